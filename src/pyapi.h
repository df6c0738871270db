// Throwing wrappers over the C API calls that the method bodies are written with.
#pragma once

#include "ref.h"

#include <array>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace pm {

// An interned string for a name used on every call, made once and kept for the process (the
// module is loaded into one interpreter only). Borrowed. Keyed by the literal's address.
inline PyObject* name(const char* literal) {
    static std::map<const char*, PyObject*> names;
    auto it = names.find(literal);
    if (it != names.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(literal);
    if (s == nullptr) throw_python_error();
    names.emplace(literal, s);
    return s;
}

// The same string, as an owned reference.
inline Ref interned(const char* literal) { return Ref::borrow(name(literal)); }
inline Ref integer(long v) { return check(PyLong_FromLong(v)); }
inline Ref floating(double v) { return check(PyFloat_FromDouble(v)); }
inline Ref none() { return Ref::borrow(Py_None); }

// o.attribute. A method call o.m(args) is attr(o, "m") and then call(), in two statements: Python
// looks the method up before it evaluates the arguments, and whatever they read or call comes
// in between.
inline Ref attr(PyObject* o, const char* attribute) { return check(PyObject_GetAttr(o, name(attribute))); }

inline void set_attr(PyObject* o, const char* attribute, PyObject* value) {
    check_status(PyObject_SetAttr(o, name(attribute), value));
}

inline bool truthy(PyObject* o) { return check_status(PyObject_IsTrue(o)) != 0; }

// isinstance(o, type), with its rules: subclasses, and a __class__ that claims the type.
inline bool isinstance(PyObject* o, PyTypeObject* type) {
    return check_status(PyObject_IsInstance(o, reinterpret_cast<PyObject*>(type))) != 0;
}

inline Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

inline Ref list(std::initializer_list<PyObject*> items) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyList_SET_ITEM(l.get(), i++, Py_NewRef(item));
    return l;
}

// o[key], with Python's subscription rules.
inline Ref item(PyObject* o, PyObject* key) { return check(PyObject_GetItem(o, key)); }
inline Ref item(PyObject* o, long index) { return item(o, integer(index).get()); }

// A keyword argument for call().
struct Kw {
    const char* name;
    PyObject* value;
};

// The tuple of keyword names of a call site, made once like name(). Borrowed.
inline PyObject* kwnames(std::initializer_list<Kw> kwargs) {
    static std::map<std::vector<const char*>, PyObject*> tuples;
    std::vector<const char*> key;
    for (const Kw& kw : kwargs) key.push_back(kw.name);
    auto it = tuples.find(key);
    if (it != tuples.end()) return it->second;
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
    Py_ssize_t i = 0;
    for (const char* n : key) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(name(n)));
    return tuples.emplace(std::move(key), t.release()).first->second;
}

// f(*args, **kwargs) through the vectorcall protocol.
inline Ref call(PyObject* f, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs = {}) {
    constexpr std::size_t max_args = 8;
    std::array<PyObject*, max_args> vector{};
    std::size_t n = 0;
    for (PyObject* a : args) vector.at(n++) = a;
    for (const Kw& kw : kwargs) vector.at(n++) = kw.value;
    PyObject* names = kwargs.size() == 0 ? nullptr : kwnames(kwargs);
    return check(PyObject_Vectorcall(f, vector.data(), args.size(), names));
}

// The interpreter's own builtins module, kept by the module's exec step. Borrowed.
PyObject* interpreter_builtins() noexcept;

// A module global read at its use: the module's namespace first, then the interpreter's builtins
// module (never the caller's __builtins__, and without importing), else NameError, as a name in
// a Python function's body.
inline Ref global(PyObject* globals, const char* global_name) {
    PyObject* key = name(global_name);
    PyObject* value = nullptr;
    if (check_status(PyDict_GetItemRef(globals, key, &value)) != 0) return Ref::steal(value);
    if (check_status(PyObject_GetOptionalAttr(interpreter_builtins(), key, &value)) != 0) return Ref::steal(value);
    PyObject* name_attribute = name("name");
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    // The missing name on the exception as well, as the interpreter puts it there: tracebacks
    // read it for their "Did you mean" hint. Failing to set it leaves the NameError as it is.
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttr(error, name_attribute, key) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    throw_python_error();
}

// a, b, ... = o: exactly N items, with the messages of an unpacking assignment. As in the
// interpreter, only an exact tuple or list is read from its storage; anything else, subclasses
// included, is iterated.
template <std::size_t N>
std::array<Ref, N> unpack(PyObject* o) {
    std::array<Ref, N> out;
    auto too_few = [](std::size_t got) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", static_cast<Py_ssize_t>(got),
                     got == 1 ? "" : "s");
        throw_python_error();
    };
    auto too_many = [] {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(N));
        throw_python_error();
    };
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        const auto size = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
        if (size > N) too_many();
        if (size < N) too_few(size);
        for (std::size_t i = 0; i < N; ++i)
            out[i] = Ref::borrow(PySequence_Fast_GET_ITEM(o, static_cast<Py_ssize_t>(i)));
        return out;
    }
    PyObject* iterator = PyObject_GetIter(o);
    if (iterator == nullptr) {
        // The assignment's own message for what has no way of being iterated at all.
        const bool type_error = PyErr_ExceptionMatches(PyExc_TypeError) != 0;
        if (type_error && Py_TYPE(o)->tp_iter == nullptr && PySequence_Check(o) == 0) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        throw_python_error();
    }
    Ref it = Ref::steal(iterator);
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* next = PyIter_Next(it.get());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw_python_error();
            too_few(i);
        }
        out[i] = Ref::steal(next);
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) too_many();
    if (PyErr_Occurred()) throw_python_error();
    return out;
}

// Python's number rules, for the few scalars that the letterbox computes.
inline Ref add(PyObject* a, PyObject* b) { return check(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) { return check(PyNumber_Subtract(a, b)); }
inline Ref multiply(PyObject* a, PyObject* b) { return check(PyNumber_Multiply(a, b)); }
inline Ref true_divide(PyObject* a, PyObject* b) { return check(PyNumber_TrueDivide(a, b)); }
inline Ref floor_divide(PyObject* a, PyObject* b) { return check(PyNumber_FloorDivide(a, b)); }
inline Ref remainder(PyObject* a, PyObject* b) { return check(PyNumber_Remainder(a, b)); }
inline Ref to_float(PyObject* o) { return check(PyNumber_Float(o)); }
inline Ref to_int(PyObject* o) { return check(PyNumber_Long(o)); }

// max(a, b): the first argument unless the second is greater.
inline Ref max(const Ref& a, const Ref& b) {
    return check_status(PyObject_RichCompareBool(b.get(), a.get(), Py_GT)) != 0 ? b : a;
}

}  // namespace pm
