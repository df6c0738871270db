// The error boundary: C++ exceptions into Python errors, and the traceback entries added on the way out.
#include "boundary.h"

#include <frameobject.h>

#include <exception>
#include <new>

namespace pm {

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

Ref traceback_code(const char* file, const char* name, int line) {
    PyCodeObject* code = PyCode_NewEmpty(file, name, line);
    if (code == nullptr) throw_python_error();
    return Ref::steal(reinterpret_cast<PyObject*>(code));
}

void add_traceback_entry(PyObject* code, PyObject* globals) noexcept {
    // Creating the frame must not disturb the exception it is for; if it fails, the entry is
    // lost and the exception kept.
    PyObject* exc = PyErr_GetRaisedException();
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
    if (frame == nullptr) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace pm
