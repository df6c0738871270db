// Construction and the model session: __init__ and _set_model.
#include "methods.h"

namespace pm {
namespace {

Ref init(PyObject* /*globals*/, PyObject* self, PyObject* onnx_path) {
    // Looked up on the instance, so that a subclass's override is the one called.
    call_method(self, "_set_model", {onnx_path});
    return none();
}

Ref set_model(PyObject* globals, PyObject* self, PyObject* onnx_path) {
    // The default model lies beside the module's own file; computed on every call.
    Ref os_path = attr(global(globals, "os").get(), "path");
    Ref file = global(globals, "__file__");
    Ref absolute = call_method(os_path.get(), "abspath", {file.get()});
    Ref directory = call_method(os_path.get(), "dirname", {absolute.get()});
    Ref acquiesce_model = call_method(os_path.get(), "join", {directory.get(), interned("modnet.onnx").get()});

    PyObject* selected = truthy(onnx_path) ? onnx_path : acquiesce_model.get();

    // The old session stays in place unless the new one could be created.
    Ref session = call_method(global(globals, "rt").get(), "InferenceSession", {selected});
    set_attr(self, "_session", session.get());
    return none();
}

}  // namespace

const MethodDefinition init_method = define<init>("__init__", {"self", "onnx_path"});
const MethodDefinition set_model_method = define<set_model>("_set_model", {"self", "onnx_path"});

}  // namespace pm
