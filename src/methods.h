// VantelPortraitMain's methods, each defined beside its body, and the class that holds them.
#pragma once

#include "function.h"
#include "pyapi.h"

namespace pm {

// cv2.<name> and np.<name>, with the module global looked up at each use.
inline Ref cv2(PyObject* globals, const char* name) { return attr(global(globals, "cv2").get(), name); }
inline Ref np(PyObject* globals, const char* name) { return attr(global(globals, "np").get(), name); }

// Model session (session.cpp).
extern const MethodDefinition init_method;
extern const MethodDefinition set_model_method;

// Matting pipeline (pipeline.cpp).
extern const MethodDefinition image_method;

// Letterbox fit (letterbox.cpp).
extern const MethodDefinition process_image_method;

// Creates the class VantelPortraitMain over the module namespace `globals`.
Ref create_class(PyObject* globals);

}  // namespace pm
