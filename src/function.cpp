// The function type of the class's methods: attributes, descriptor binding, calls and argument binding.
#include "function.h"

#include "boundary.h"
#include "names.h"

#include <structmember.h>

#include <string>
#include <string_view>

namespace pm {
namespace {

struct Function {
    PyObject ob_base;
    vectorcallfunc vectorcall;
    const MethodDefinition* method;
    PyObject* name;      // never NULL, like code and qualname: clearing replaces it by ""
    PyObject* qualname;  // never NULL
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;  // a tuple, or None
    PyObject* dict;
    PyObject* code;  // never NULL; for the traceback entry that every failure passing the method gets
    PyObject* weakrefs;
};

Function* as_function(PyObject* o) noexcept { return reinterpret_cast<Function*>(o); }

// "(self, image_path, save_path, input_size=None)"
std::string signature(const MethodDefinition& method) {
    std::string s = "(";
    for (Py_ssize_t i = 0; i < method.nparams; ++i) {
        if (i > 0) s += ", ";
        s += method.params.at(static_cast<std::size_t>(i));
        if (i >= method.nrequired) s += "=None";
    }
    return s + ")";
}

// "src/pipeline.cpp" from the compiler's path of the file.
std::string source_file(const MethodDefinition& method) {
    const std::string_view path = method.file;
    const auto src = path.rfind("src/");
    return std::string(src == std::string_view::npos ? path : path.substr(src));
}

// Binds positional and keyword arguments to the parameters in order, with the classic messages
// ("takes at least 3 positional arguments (2 given)").
class Binder {
public:
    explicit Binder(const MethodDefinition& method) noexcept : method_(method) {}

    void positional(PyObject* const* args, Py_ssize_t nargs) {
        if (nargs > method_.nparams) count_error(has_defaults() ? "at most" : "exactly", method_.nparams, nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound_.at(static_cast<std::size_t>(i)) = Ref::borrow(args[i]);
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
            if (PyUnicode_EqualToUTF8(key, method_.params.at(slot)) == 0) continue;
            if (bound_.at(slot)) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", method_.name, key);
                throw_python_error();
            }
            bound_.at(slot) = Ref::borrow(value);
            return;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method_.name, key);
        throw_python_error();
    }

    const Args& finish() {
        for (Py_ssize_t i = 0; i < method_.nparams; ++i) {
            Ref& slot = bound_.at(static_cast<std::size_t>(i));
            if (slot) continue;
            if (i < method_.nrequired) {
                count_error(has_defaults() ? "at least" : "exactly", method_.nrequired, i);
            }
            slot = Ref::borrow(Py_None);
        }
        return bound_;
    }

private:
    bool has_defaults() const noexcept { return method_.nrequired < method_.nparams; }

    [[noreturn]] void count_error(const char* more_or_less, Py_ssize_t expected, Py_ssize_t given) const {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", method_.name,
                     more_or_less, expected, expected == 1 ? "" : "s", given);
        throw_python_error();
    }

    const MethodDefinition& method_;
    Args bound_;
};

// Every call: binding, then the body; a failure of either, or of entering the call at all,
// leaves the method's traceback entry.
template <class Bind>
PyObject* invoke(Function* f, Bind&& bind) noexcept {
    if (f->globals == nullptr) {
        // Only the garbage collector clears a method, while it frees the method's cycle.
        PyErr_SetString(PyExc_ReferenceError,
                        "a method of " PM_CLASS_NAME " used after the garbage collector cleared it");
        return nullptr;
    }
    PyObject* result = nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        // cppcheck-suppress throwInNoexceptFunction ; guarded() catches whatever it throws
        guarded([&] {
            Binder binder(*f->method);
            bind(binder);
            result = f->method->body(f->globals, binder.finish()).release();
        });
        Py_LeaveRecursiveCall();
    }
    if (result == nullptr) add_traceback_entry(f->code, f->globals);
    return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // cppcheck-suppress throwInNoexceptFunction ; invoke() runs it under guarded(), which catches
    return invoke(as_function(callable), [&](Binder& binder) {
        binder.positional(args, nargs);
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) binder.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i], false);
    });
}

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    // cppcheck-suppress throwInNoexceptFunction ; invoke() runs it under guarded(), which catches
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

// Copied as itself and pickled by its qualified name, as a Python function is.
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) noexcept {
    return Py_NewRef(as_function(self)->qualname);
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

// As CPython does for its functions: name, qualname and code stay valid for the getters, repr
// and calls that can still reach a cleared method; the name and qualname (a str subclass can
// be part of a cycle) become "".
int function_clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    Py_SETREF(f->name, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    Py_SETREF(f->qualname, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_DECREF(f->name);
    Py_DECREF(f->qualname);
    Py_DECREF(f->code);
    PyObject_GC_Del(self);
}

// __name__ and __qualname__ follow a Python function's rules: readable, and writable with a str.
int set_str_field(PyObject** field, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void* /*closure*/) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    return set_str_field(&as_function(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void* /*closure*/) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    return set_str_field(&as_function(self)->qualname, value, "__qualname__");
}
PyObject* get_doc(PyObject* self, void* /*closure*/) noexcept {
    PyObject* doc = as_function(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void* /*closure*/) noexcept {
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}
PyObject* get_defaults(PyObject* self, void* /*closure*/) noexcept {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}
PyObject* get_text_signature(PyObject* self, void* /*closure*/) noexcept {
    PyObject* result = nullptr;
    // cppcheck-suppress throwInNoexceptFunction ; guarded() catches whatever it throws
    guarded([&] { result = check(PyUnicode_FromString(signature(*as_function(self)->method).c_str())).release(); });
    return result;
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

// The vectorcall offset is set on the type only: as a member it would show a function pointer.
PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = PM_MODULE_NAME ".function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A method of " PM_CLASS_NAME ".";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();
#pragma GCC diagnostic pop

}  // namespace

int ready_function_type() noexcept { return PyType_Ready(&FunctionType); }

Ref new_function(const MethodDefinition& method, PyObject* globals) {
    const std::string qualname = std::string(class_name) + "." + method.name;
    const std::string doc = qualname + signature(method);
    const std::string traceback_name = std::string(module_name) + "." + qualname;
    Ref name = check(PyUnicode_FromString(method.name));
    Ref qual = check(PyUnicode_FromString(qualname.c_str()));
    Ref module = check(PyUnicode_FromString(module_name));
    Ref doc_str = check(PyUnicode_FromString(doc.c_str()));
    Ref defaults = Ref::borrow(Py_None);
    if (method.nrequired < method.nparams) {
        defaults = check(PyTuple_New(method.nparams - method.nrequired));
        for (Py_ssize_t i = 0; i < method.nparams - method.nrequired; ++i) {
            PyTuple_SET_ITEM(defaults.get(), i, Py_NewRef(Py_None));
        }
    }
    Ref code = traceback_code(source_file(method).c_str(), traceback_name.c_str(), method.line);

    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) throw_python_error();
    f->vectorcall = function_vectorcall;
    f->method = &method;
    f->name = name.release();
    f->qualname = qual.release();
    f->module = module.release();
    f->doc = doc_str.release();
    f->globals = Py_NewRef(globals);
    f->defaults = defaults.release();
    f->dict = nullptr;
    f->code = code.release();
    f->weakrefs = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace pm
