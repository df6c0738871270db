// The class VantelPortraitMain: the order of its methods, and its creation by calling type.
#include "methods.h"
#include "names.h"

namespace pm {
namespace {

// In the order in which they are stored in the class namespace.
const MethodDefinition* const methods[] = {&init_method, &set_model_method, &image_method, &process_image_method};

}  // namespace

Ref create_class(PyObject* globals) {
    Ref ns = check(PyDict_New());
    check_status(PyDict_SetItemString(ns.get(), "__module__", interned(module_name).get()));
    check_status(PyDict_SetItemString(ns.get(), "__qualname__", interned(class_name).get()));
    for (const MethodDefinition* method : methods) {
        Ref f = new_function(*method, globals);
        check_status(PyDict_SetItemString(ns.get(), method->name, f.get()));
    }
    Ref bases = check(PyTuple_New(0));
    PyObject* type = reinterpret_cast<PyObject*>(&PyType_Type);
    return call(type, {interned(class_name).get(), bases.get(), ns.get()});
}

}  // namespace pm
