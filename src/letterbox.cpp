// The letterbox fit: _process_image scales an image into the working size and pads it with white.
#include "methods.h"
#include "pyapi.h"

namespace pm {

Ref process_image_body(PyObject* /*globals*/, const Args& /*args*/) {
    PyErr_SetString(PyExc_NotImplementedError, "_process_image");
    throw_python_error();
}

}  // namespace pm
