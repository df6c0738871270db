// The class VantelPortraitMain: its method table, and its creation by calling type.
#include "methods.h"
#include "pyapi.h"

namespace pm {
namespace {

constexpr const char* module_name = "portrait_main";
constexpr const char* class_name = "VantelPortraitMain";

// In the order in which they are stored in the class namespace.
const MethodDefinition methods[] = {
    {"__init__", {"self", "onnx_path"}, 2, false, "VantelPortraitMain.__init__(self, onnx_path)", "(self, onnx_path)",
     init_body, "src/session.cpp", 1},
    {"_set_model", {"self", "onnx_path"}, 2, false, "VantelPortraitMain._set_model(self, onnx_path)",
     "(self, onnx_path)", set_model_body, "src/session.cpp", 1},
    {"_image", {"self", "image_path", "save_path", "input_size"}, 4, true,
     "VantelPortraitMain._image(self, image_path, save_path, input_size=None)",
     "(self, image_path, save_path, input_size=None)", image_body, "src/pipeline.cpp", 1},
    {"_process_image", {"self", "resize_img"}, 2, false, "VantelPortraitMain._process_image(self, resize_img)",
     "(self, resize_img)", process_image_body, "src/letterbox.cpp", 1},
};

}  // namespace

Ref create_class(PyObject* globals) {
    Ref ns = check(PyDict_New());
    check_status(PyDict_SetItemString(ns.get(), "__module__", str(module_name).get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", str(class_name).get()));
    for (const MethodDefinition& method : methods) {
        Ref f = new_function(method, globals, module_name, class_name);
        check_status(PyDict_SetItemString(ns.get(), method.name, f.get()));
    }
    Ref bases = check(PyTuple_New(0));
    PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
    return call(type, {str(class_name).get(), bases.get(), ns.get()});
}

}  // namespace pm
