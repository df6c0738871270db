// Construction and the model session: __init__ and _set_model.
#include "methods.h"
#include "pyapi.h"

namespace pm {

Ref init_body(PyObject* /*globals*/, const Args& args) {
    PyObject* self = args[0].get();
    // Looked up on the instance, so that a subclass's override is the one called.
    call_method(self, "_set_model", {args[1].get()});
    return none();
}

Ref set_model_body(PyObject* globals, const Args& args) {
    PyObject* self = args[0].get();
    Ref onnx_path = args[1];

    // The default model lies beside the module's own file; computed on every call.
    Ref os_path = attr(global(globals, "os").get(), "path");
    Ref file = global(globals, "__file__");
    Ref absolute = call_method(os_path.get(), "abspath", {file.get()});
    Ref directory = call_method(os_path.get(), "dirname", {absolute.get()});
    Ref acquiesce_model = call_method(os_path.get(), "join", {directory.get(), str("modnet.onnx").get()});

    if (!truthy(onnx_path.get())) onnx_path = acquiesce_model;

    // The old session stays in place unless the new one could be created.
    Ref session = call_method(global(globals, "rt").get(), "InferenceSession", {onnx_path.get()});
    set_attr(self, "_session", session.get());
    return none();
}

}  // namespace pm
