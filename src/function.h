// The function type of the class's methods, and the definition from which each method is made.
#pragma once

#include "ref.h"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace pm {

constexpr std::size_t max_params = 4;

using Args = std::array<Ref, max_params>;

// What runs once the arguments are bound: the module's namespace and the parameters, self first.
using Body = Ref (*)(PyObject* globals, const Args& args);

// Everything fixed about one method. Its doc, its text signature and the binding errors'
// counts are all derived from these fields.
struct MethodDefinition {
    const char* name;
    std::array<const char*, max_params> params;
    Py_ssize_t nparams;
    Py_ssize_t nrequired;  // the parameters after these default to None
    Body body;
    const char* file;  // the definition's own place, shown in traceback entries
    int line;
};

namespace detail {

template <class F>
struct Arity;
template <class... Params>
struct Arity<Ref (*)(PyObject*, Params...)> : std::integral_constant<std::size_t, sizeof...(Params)> {};

template <auto body, std::size_t... I>
Ref call_body(PyObject* globals, const Args& args, std::index_sequence<I...> /*params*/) {
    return body(globals, args[I].get()...);
}

}  // namespace detail

// The definition of the method `name` whose body is `Ref body(PyObject* globals, PyObject* self, ...)`,
// one name in `params` for each of its parameters; the last `ndefaults` of them default to None.
// Placed beside the body, it records that place for the traceback entries (__builtin_FILE and
// __builtin_LINE as default arguments give the caller's: std::source_location is beyond clang 14).
template <auto body, std::size_t N>
constexpr MethodDefinition define(const char* name, const char* const (&params)[N], std::size_t ndefaults = 0,
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    static_assert(N == detail::Arity<decltype(body)>::value, "one name for each parameter of the body");
    static_assert(N <= max_params);
    MethodDefinition method{name,
                            {},
                            static_cast<Py_ssize_t>(N),
                            static_cast<Py_ssize_t>(N - ndefaults),
                            [](PyObject* globals, const Args& args) {
                                return detail::call_body<body>(globals, args, std::make_index_sequence<N>{});
                            },
                            file,
                            line};
    for (std::size_t i = 0; i < N; ++i) method.params.at(i) = params[i];
    return method;
}

// Readies the type; once per process.
int ready_function_type() noexcept;

// A new method object of the class, over the module namespace `globals`.
Ref new_function(const MethodDefinition& method, PyObject* globals);

}  // namespace pm
