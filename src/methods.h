// The bodies of VantelPortraitMain's methods, and the class that holds them.
#pragma once

#include "function.h"
#include "pyapi.h"

namespace pm {

using Args = std::array<Ref, max_params>;

// cv2.<name> and np.<name>, with the module global looked up at each use.
inline Ref cv2(PyObject* globals, const char* name) { return attr(global(globals, "cv2").get(), name); }
inline Ref np(PyObject* globals, const char* name) { return attr(global(globals, "np").get(), name); }

// Model session: __init__ and _set_model.
Ref init_body(PyObject* globals, const Args& args);
Ref set_model_body(PyObject* globals, const Args& args);

// Matting pipeline: _image.
Ref image_body(PyObject* globals, const Args& args);

// Letterbox fit: _process_image.
Ref process_image_body(PyObject* globals, const Args& args);

// Creates the class VantelPortraitMain over the module namespace `globals`.
Ref create_class(PyObject* globals);

}  // namespace pm
