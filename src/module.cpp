// The module's entry point and its two initialisation steps, create and exec, with their guards.
#include "methods.h"
#include "pyapi.h"

namespace pm {
namespace {

constexpr const char* module_name = "portrait_main";

// Process-wide, written only during import with the interpreter lock held. The module
// belongs to the first interpreter that creates it, and is executed once.
constexpr int64_t no_interpreter = -1;
int64_t owner_interpreter = no_interpreter;
PyObject* executed_module = nullptr;  // owned

// Copies spec.<from> to module.<to>; an attribute the spec lacks is skipped.
void copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    PyObject* value = nullptr;
    if (check_status(PyObject_GetOptionalAttrString(spec, from, &value)) == 0) return;
    Ref held = Ref::steal(value);
    if (skip_none && value == Py_None) return;
    check_status(PyObject_SetAttrString(module, to, value));
}

PyObject* module_create(PyObject* spec, PyModuleDef* /*def*/) noexcept {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (owner_interpreter == no_interpreter) owner_interpreter = id;
    if (owner_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (executed_module != nullptr) return Py_NewRef(executed_module);
    try {
        Ref name = attr(spec, "name");
        Ref module = check(PyModule_NewObject(name.get()));
        copy_spec_attr(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attr(spec, module.get(), "origin", "__file__", false);
        copy_spec_attr(spec, module.get(), "parent", "__package__", false);
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module.release();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// The running interpreter's version, as sys.version_info reports it.
std::pair<long, long> runtime_version() {
    PyObject* info = PySys_GetObject("version_info");  // borrowed
    if (info == nullptr) return {(Py_Version >> 24) & 0xff, (Py_Version >> 16) & 0xff};
    const long major = PyLong_AsLong(item(info, 0L).get());
    if (major == -1 && PyErr_Occurred()) throw_python_error();
    const long minor = PyLong_AsLong(item(info, 1L).get());
    if (minor == -1 && PyErr_Occurred()) throw_python_error();
    return {major, minor};
}

void check_version() {
    const auto [major, minor] = runtime_version();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    check_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match",
                                  static_cast<int>(major), static_cast<int>(minor)));
}

// The libraries, then the class; each name is bound as soon as it exists.
void fill_namespace(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) throw_python_error();
    const std::pair<const char*, const char*> imports[] = {
        {"os", "os"}, {"cv2", "cv2"}, {"numpy", "np"}, {"onnxruntime", "rt"}};
    for (const auto& [library, bound_as] : imports) {
        Ref lib = check(PyImport_ImportModuleLevel(library, globals, nullptr, nullptr, 0));
        check_status(PyDict_SetItemString(globals, bound_as, lib.get()));
    }
    check_status(ready_function_type());
    Ref cls = create_class(globals);
    check_status(PyDict_SetItemString(globals, "VantelPortraitMain", cls.get()));
}

void add_init_traceback_entry(PyObject* module) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    PyCodeObject* code = PyCode_NewEmpty(module_name, "init portrait_main", 1);
    if (code == nullptr) PyErr_Clear();  // the entry is lost, the exception is kept
    PyErr_SetRaisedException(exc);
    if (code == nullptr) return;
    add_traceback_entry(reinterpret_cast<PyObject*>(code), PyModule_GetDict(module));
    Py_DECREF(code);
}

int module_exec(PyObject* module) noexcept {
    if (executed_module != nullptr) {
        if (executed_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'portrait_main' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    executed_module = Py_NewRef(module);
    bool in_body = false;
    try {
        check_version();
        in_body = true;
        fill_namespace(module);
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
    }
    if (in_body) add_init_traceback_entry(module);
    // The next import must start over from a fresh module object.
    Py_CLEAR(executed_module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    module_name,
    "Portrait background removal.\n"
    "\n"
    "VantelPortraitMain(onnx_path) loads a portrait-matting ONNX model; its\n"
    "_image(image_path, save_path, input_size=None) puts the subject of a\n"
    "photograph on pure white and writes the result.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace pm

PyMODINIT_FUNC PyInit_portrait_main() {
    return PyModuleDef_Init(&pm::module_def);
}
