// Owned references to Python objects, and the C++ exception that carries a pending Python error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pm {

// Thrown when a C API call failed and left its exception set; caught once, at the
// boundary where control goes back to Python.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// An owned (strong) reference. Construction is explicit about ownership: steal() takes
// over a new reference, borrow() adds one. release() hands the reference back to the C API.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { Py_XDECREF(p_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes over a new reference returned by the C API; a null result means the call failed.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw_python_error();
    return Ref::steal(p);
}

// For C API calls that report failure with -1.
inline int check_status(int rc) {
    if (rc < 0) throw_python_error();
    return rc;
}

}  // namespace pm
