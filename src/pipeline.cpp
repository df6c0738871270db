// The matting pipeline: _image, from a photograph file to the subject on white in a file.
#include "methods.h"
#include "pyapi.h"

namespace pm {

Ref image_body(PyObject* /*globals*/, const Args& /*args*/) {
    PyErr_SetString(PyExc_NotImplementedError, "_image");
    throw_python_error();
}

}  // namespace pm
