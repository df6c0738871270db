// The function type of the class's methods: binds like a Python function, with exact argument binding.
#pragma once

#include "ref.h"

#include <array>

namespace pm {

constexpr std::size_t max_params = 4;

// A method body: called with the module's namespace and the bound parameters, self first.
using Body = Ref (*)(PyObject* globals, const std::array<Ref, max_params>& args);

// Everything fixed about one method at compile time.
struct MethodDefinition {
    const char* name;
    std::array<const char*, max_params> params;
    Py_ssize_t nparams;
    bool last_defaults_to_none;  // the last parameter is optional, with the default None
    const char* doc;
    const char* text_signature;
    Body body;
    const char* file;  // shown in traceback entries
    int line;
};

// Readies the type; once per process.
int ready_function_type() noexcept;

// A new method object of the module `module_name`, qualified as class_qualname.name.
Ref new_function(const MethodDefinition& method, PyObject* globals, const char* module_name, const char* class_qualname);

// Adds a traceback entry named `name` over `globals` to the pending exception.
void add_traceback_entry(PyObject* code, PyObject* globals) noexcept;

// A code object that carries nothing but a name and a location, for traceback entries.
Ref traceback_code(const char* file, const char* name, int line);

// Makes whatever C++ threw into the pending Python exception.
void set_python_error_from_current_exception() noexcept;

}  // namespace pm
