// The error boundary: where a C++ exception becomes the pending Python error, and traceback entries.
#pragma once

#include "ref.h"

#include <utility>

namespace pm {

// Makes whatever C++ threw into the pending Python exception; called in a catch (...) block.
void set_python_error_from_current_exception() noexcept;

// Runs `work`; whatever it throws becomes the pending Python exception, and false is returned.
template <class Work>
bool guarded(Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        set_python_error_from_current_exception();
        return false;
    }
}

// A code object that carries nothing but a name and a location, for traceback entries.
Ref traceback_code(const char* file, const char* name, int line);

// Adds an entry for `code`, over the namespace `globals`, to the pending exception's traceback.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

}  // namespace pm
