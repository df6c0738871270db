// The function type of the class's methods: attributes, descriptor binding, calls and argument binding.
#include "function.h"

#include <frameobject.h>
#include <structmember.h>

#include <new>
#include <string>

namespace pm {
namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDefinition* method;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;  // a tuple, or None
    PyObject* dict;
    PyObject* code;  // for the traceback entry that every failure passing the method gets
    PyObject* weakrefs;
};

Function* as_function(PyObject* o) noexcept { return reinterpret_cast<Function*>(o); }

// Binds positional and keyword arguments to the parameters, in the order and with the
// messages of a Python-level function.
class Binder {
public:
    explicit Binder(const MethodDefinition& method) noexcept : method_(method) {}

    void positional(PyObject* const* args, Py_ssize_t nargs) {
        if (nargs > method_.nparams) {
            count_error(method_.last_defaults_to_none ? "at most" : "exactly", method_.nparams, nargs);
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) bound_[static_cast<std::size_t>(i)] = Ref::borrow(args[i]);
    }

    void keyword(PyObject* key, PyObject* value, bool from_dict) {
        if (!PyUnicode_Check(key)) {
            if (from_dict) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            } else {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", method_.name);
            }
            throw_python_error();
        }
        for (Py_ssize_t i = 0; i < method_.nparams; ++i) {
            const auto slot = static_cast<std::size_t>(i);
            if (PyUnicode_EqualToUTF8(key, method_.params[slot]) == 0) continue;
            if (bound_[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", method_.name, key);
                throw_python_error();
            }
            bound_[slot] = Ref::borrow(value);
            return;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method_.name, key);
        throw_python_error();
    }

    const std::array<Ref, max_params>& finish() {
        const Py_ssize_t required = method_.nparams - (method_.last_defaults_to_none ? 1 : 0);
        for (Py_ssize_t i = 0; i < required; ++i) {
            if (!bound_[static_cast<std::size_t>(i)]) {
                count_error(method_.last_defaults_to_none ? "at least" : "exactly", required, i);
            }
        }
        auto& last = bound_[static_cast<std::size_t>(method_.nparams - 1)];
        if (!last) last = Ref::borrow(Py_None);
        return bound_;
    }

private:
    [[noreturn]] void count_error(const char* more_or_less, Py_ssize_t expected, Py_ssize_t given) const {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", method_.name,
                     more_or_less, expected, expected == 1 ? "" : "s", given);
        throw_python_error();
    }

    const MethodDefinition& method_;
    std::array<Ref, max_params> bound_;
};

// The one place where a method's failure crosses into Python: whatever was thrown becomes
// the pending exception, and the method's traceback entry is added to it.
template <class Bind>
PyObject* invoke(Function* f, Bind&& bind) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) return nullptr;
    PyObject* result = nullptr;
    try {
        Binder binder(*f->method);
        bind(binder);
        result = f->method->body(f->globals, binder.finish()).release();
    } catch (...) {
        set_python_error_from_current_exception();
    }
    Py_LeaveRecursiveCall();
    if (result == nullptr) add_traceback_entry(f->code, f->globals);
    return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // cppcheck-suppress throwInNoexceptFunction ; invoke() catches whatever binding throws
    return invoke(as_function(callable), [&](Binder& binder) {
        binder.positional(args, nargs);
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) binder.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i], false);
    });
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    // cppcheck-suppress throwInNoexceptFunction ; invoke() catches whatever binding throws
    return invoke(as_function(callable), [&](Binder& binder) {
        binder.positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
        if (kwargs == nullptr) return;
        // Hold the dictionary: a key's __eq__ could otherwise drop it while we iterate.
        Ref hold = Ref::borrow(kwargs);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) binder.keyword(key, value, true);
    });
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

// __name__ and __qualname__ follow a Python function's rules: readable, and writable with a str.
int set_str_field(PyObject** field, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(&as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_doc(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}
PyObject* get_defaults(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->defaults); }
PyObject* get_text_signature(PyObject* self, void*) noexcept {
    return PyUnicode_FromString(as_function(self)->method->text_signature);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    // inspect.signature reads the parameters from here.
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "portrait_main.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A method of VantelPortraitMain.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();
#pragma GCC diagnostic pop

}  // namespace

int ready_function_type() noexcept { return PyType_Ready(&FunctionType); }

Ref traceback_code(const char* file, const char* name, int line) {
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    if (code == nullptr) throw_python_error();
    return Ref::steal(reinterpret_cast<PyObject*>(code));
}

Ref new_function(const MethodDefinition& method, PyObject* globals, const char* module_name, const char* class_qualname) {
    const std::string qualname = std::string(class_qualname) + "." + method.name;
    const std::string traceback_name = std::string(module_name) + "." + qualname;
    Ref name = check(PyUnicode_FromString(method.name));
    Ref qual = check(PyUnicode_FromString(qualname.c_str()));
    Ref module = check(PyUnicode_FromString(module_name));
    Ref doc = check(PyUnicode_FromString(method.doc));
    Ref defaults = method.last_defaults_to_none ? check(PyTuple_Pack(1, Py_None)) : Ref::borrow(Py_None);
    Ref code = traceback_code(method.file, traceback_name.c_str(), method.line);

    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) throw_python_error();
    f->vectorcall = function_vectorcall;
    f->method = &method;
    f->name = name.release();
    f->qualname = qual.release();
    f->module = module.release();
    f->doc = doc.release();
    f->globals = Py_NewRef(globals);
    f->defaults = defaults.release();
    f->dict = nullptr;
    f->code = code.release();
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

void add_traceback_entry(PyObject* code, PyObject* globals) noexcept {
    // Creating the frame must not disturb the exception it is for.
    PyObject* exc = PyErr_GetRaisedException();
    PyFrameObject* frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (frame == nullptr) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace pm
