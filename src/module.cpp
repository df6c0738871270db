// The module's entry point and its two initialisation steps, create and exec, with their guards.
#include "boundary.h"
#include "methods.h"
#include "names.h"

namespace pm {
namespace {

// Process-wide, written only during import with the interpreter lock held. The module
// belongs to the first interpreter that creates it, and is executed once.
constexpr int64_t no_interpreter = -1;
int64_t owner_interpreter = no_interpreter;
PyObject* executed_module = nullptr;  // owned
PyObject* builtins_module = nullptr;  // owned

// Marks the owner in its interpreter dictionary. A main interpreter finalised and initialised
// again has the id 0 again, but a new dictionary without the mark: the objects kept above died
// with the first one, and must not be handed to the new one.
constexpr const char* owner_mark = PM_MODULE_NAME ".owner";

PyObject* interpreter_dict() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (dict == nullptr) {
        PyErr_NoMemory();
        throw_python_error();
    }
    return dict;
}

// Whether the running interpreter is the owner, recording it as the owner if there is none yet.
bool is_owner() {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) throw_python_error();
    PyObject* dict = interpreter_dict();
    if (owner_interpreter == no_interpreter) {
        check_status(PyDict_SetItemString(dict, owner_mark, Py_True));
        owner_interpreter = id;
        return true;
    }
    return owner_interpreter == id && check_status(PyDict_ContainsString(dict, owner_mark)) != 0;
}

// Copies spec.<from> to module.<to>; an attribute the spec lacks is skipped.
void copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    PyObject* value = nullptr;
    if (check_status(PyObject_GetOptionalAttrString(spec, from, &value)) == 0) return;
    Ref held = Ref::steal(value);
    if (skip_none && value == Py_None) return;
    check_status(PyObject_SetAttrString(module, to, value));
}

PyObject* module_create(PyObject* spec, PyModuleDef* /*def*/) noexcept {
    PyObject* result = nullptr;
    // cppcheck-suppress throwInNoexceptFunction ; guarded() catches whatever it throws
    guarded([&] {
        if (!is_owner()) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            throw_python_error();
        }
        if (executed_module != nullptr) {
            result = Py_NewRef(executed_module);
            return;
        }
        Ref name = attr(spec, "name");
        Ref module = check(PyModule_NewObject(name.get()));
        copy_spec_attr(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attr(spec, module.get(), "origin", "__file__", false);
        copy_spec_attr(spec, module.get(), "parent", "__package__", false);
        copy_spec_attr(spec, module.get(), "submodule_search_locations", "__path__", true);
        result = module.release();
    });
    return result;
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
                                  "compile time Python version %d.%d of module '%.100s' %s runtime version %ld.%ld",
                                  PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor));
}

// The libraries, then the class; each name is bound as soon as it exists.
void fill_namespace(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) throw_python_error();
    // Through the import machinery, as the libraries are: never a caller's __import__.
    Ref builtins = check(PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
    Py_XSETREF(builtins_module, builtins.release());
    const std::pair<const char*, const char*> imports[] = {
        {"os", "os"}, {"cv2", "cv2"}, {"numpy", "np"}, {"onnxruntime", "rt"}};
    for (const auto& [library, bound_as] : imports) {
        Ref lib = check(PyImport_ImportModuleLevel(library, globals, nullptr, nullptr, 0));
        check_status(PyDict_SetItemString(globals, bound_as, lib.get()));
    }
    check_status(ready_function_type());
    Ref cls = create_class(globals);
    check_status(PyDict_SetItemString(globals, class_name, cls.get()));
}

int module_exec(PyObject* module) noexcept {
    if (executed_module != nullptr) {
        if (executed_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '" PM_MODULE_NAME "' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    executed_module = Py_NewRef(module);
    // A failed version check goes out as it is; a failure after it carries the entry.
    Ref entry;
    // cppcheck-suppress throwInNoexceptFunction ; guarded() catches whatever it throws
    const bool done = guarded([&] {
        check_version();
        entry = traceback_code(module_name, "init " PM_MODULE_NAME, 1);
        fill_namespace(module);
    });
    if (done) return 0;
    if (entry) add_traceback_entry(entry.get(), PyModule_GetDict(module));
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
    "\n" PM_CLASS_NAME
    "(onnx_path) loads a portrait-matting ONNX model; its\n"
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

PyObject* interpreter_builtins() noexcept { return builtins_module; }

}  // namespace pm

// The symbol's name is the module's name: the one spelling the language cannot take from names.h.
PyMODINIT_FUNC PyInit_portrait_main() { return PyModuleDef_Init(&pm::module_def); }
