// The matting pipeline: _image, from a photograph file to the subject on white in a file.
#include "methods.h"

#include <string_view>
#include <vector>

namespace pm {
namespace {

// Whether o is exactly NumPy's array type. Told without the module global np, which a caller
// may have rebound to a namespace without ndarray: the array type is the static type that NumPy
// names "numpy.ndarray", and no Python class is a static type.
bool is_exact_ndarray(PyObject* o) noexcept {
    PyTypeObject* type = Py_TYPE(o);
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && std::string_view(type->tp_name) == "numpy.ndarray";
}

std::vector<Py_ssize_t> shape_of(PyObject* array) {
    Ref shape = attr(array, "shape");
    std::vector<Py_ssize_t> dims;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.get()); ++i) {
        const Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), i));
        if (d == -1 && PyErr_Occurred()) throw_python_error();
        dims.push_back(d);
    }
    return dims;
}

// Whether `target op other` may be computed into target, as NumPy does for the temporaries of
// a Python expression: only when the result is certain to be the array the expression would
// have made. target is an exact ndarray that nothing else holds, writeable and owning its
// memory, of a floating type (so a Python float keeps its type, and the operations commute);
// other is a Python float, or an exact ndarray whose type casts safely to target's (so the
// result has target's type) and which broadcasts to target's shape. Only arrays are read here.
bool can_compute_into(PyObject* target, PyObject* other) {
    if (Py_REFCNT(target) != 1 || !is_exact_ndarray(target)) return false;
    if (!truthy(attr(attr(target, "flags").get(), "writeable").get())) return false;
    if (attr(target, "base").get() != Py_None) return false;
    Ref dtype = attr(target, "dtype");
    if (PyUnicode_CompareWithASCIIString(attr(dtype.get(), "kind").get(), "f") != 0) return false;
    if (PyFloat_CheckExact(other)) return true;
    if (!is_exact_ndarray(other)) return false;
    // For NumPy's types, a <= b says that a casts safely to b.
    if (check_status(PyObject_RichCompareBool(attr(other, "dtype").get(), dtype.get(), Py_LE)) == 0) return false;
    const auto t = shape_of(target);
    const auto o = shape_of(other);
    if (t.empty() || o.size() > t.size()) return false;  // a 0-d result would be a scalar
    for (std::size_t i = 1; i <= o.size(); ++i) {
        const Py_ssize_t od = o[o.size() - i];
        if (od != t[t.size() - i] && od != 1) return false;
    }
    return true;
}

// An operation of the pipeline with a temporary operand: `fresh` is what the
// expression computes, `in_place` the same operation into that temporary.
struct Operation {
    binaryfunc fresh;
    binaryfunc in_place;
    bool temporary_is_right;  // the expression is `other op temporary` (only for commutative ops)
};

constexpr Operation divide{PyNumber_TrueDivide, PyNumber_InPlaceTrueDivide, false};
constexpr Operation times{PyNumber_Multiply, PyNumber_InPlaceMultiply, true};
constexpr Operation plus{PyNumber_Add, PyNumber_InPlaceAdd, true};

// The caller hands its reference over, so that the temporary can be the only one.
Ref compute_into(const Operation& op, Ref&& temporary, PyObject* other) {
    const Ref owned = std::move(temporary);
    if (can_compute_into(owned.get(), other)) return check(op.in_place(owned.get(), other));
    return check(op.temporary_is_right ? op.fresh(other, owned.get()) : op.fresh(owned.get(), other));
}

// The model input: red, green, blue scaled to -1..1 at the photograph's size, stretched to
// the working size, channel first, with a batch axis.
Ref model_input(PyObject* globals, PyObject* self, PyObject* raw_image) {
    Ref float32 = np(globals, "float32");
    Ref image = call_method(raw_image, "astype", {float32.get()}, {{"copy", Py_False}});
    image = compute_into(divide, std::move(image), floating(255.0).get());
    Ref half = floating(0.5);
    image = check(PyNumber_InPlaceSubtract(image.get(), list({half.get(), half.get(), half.get()}).get()));
    image = check(PyNumber_InPlaceTrueDivide(image.get(), list({half.get(), half.get(), half.get()}).get()));

    Ref w2 = item(attr(self, "_input_size").get(), 0L);
    Ref h2 = item(attr(self, "_input_size").get(), 1L);
    Ref resize_fn = cv2(globals, "resize");
    Ref linear = cv2(globals, "INTER_LINEAR");
    image = call(resize_fn.get(), {image.get(), tuple({w2.get(), h2.get()}).get()}, {{"interpolation", linear.get()}});

    Ref transpose = np(globals, "transpose");
    Ref axes = list({integer(2).get(), integer(0).get(), integer(1).get()});
    image = call(transpose.get(), {image.get(), axes.get()});

    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    return item(image.get(), tuple({Py_None, all.get(), all.get(), all.get()}).get());
}

// One run of the instance's session; the matte of batch 0, channel 0.
Ref run_model(PyObject* globals, PyObject* self, PyObject* image) {
    Ref session = attr(self, "_session");
    Ref output_names = list({interned("output").get()});
    Ref feed = check(PyDict_New());
    Ref tensor = call_method(image, "astype", {np(globals, "float32").get()});
    check_status(PyDict_SetItem(feed.get(), name("input"), tensor.get()));
    Ref outputs = call_method(session.get(), "run", {output_names.get(), feed.get()});
    Ref mask = item(outputs.get(), 0L);
    Ref zero = integer(0);
    return item(mask.get(), tuple({zero.get(), zero.get()}).get());
}

// The subject over white at the photograph's size, in the photograph's channel order.
Ref composite(PyObject* globals, PyObject* img, PyObject* pred, PyObject* h1, PyObject* w1) {
    Ref resize_fn = cv2(globals, "resize");
    Ref nearest = cv2(globals, "INTER_NEAREST");
    Ref matte_np = call(resize_fn.get(), {pred, tuple({w1, h1}).get()}, {{"interpolation", nearest.get()}});
    Ref expand_dims = np(globals, "expand_dims");
    matte_np = call(expand_dims.get(), {matte_np.get()}, {{"axis", integer(-1).get()}});

    Ref subject = multiply(matte_np.get(), img);
    Ref transparency = subtract(integer(1).get(), matte_np.get());
    matte_np = Ref();
    Ref full = np(globals, "full");
    Ref white = call(full.get(), {attr(img, "shape").get(), floating(255.0).get()});
    Ref background = compute_into(times, std::move(white), transparency.get());
    transparency = Ref();
    Ref matting_frame = compute_into(plus, std::move(background), subject.get());
    subject = Ref();

    // A matte outside 0..1 must not wrap around in the 8-bit conversion; clipped in place.
    Ref clip = np(globals, "clip");
    call(clip.get(), {matting_frame.get(), integer(0).get(), integer(255).get()}, {{"out", matting_frame.get()}});
    return call_method(matting_frame.get(), "astype", {interned("uint8").get()});
}

void write(PyObject* globals, PyObject* save_path, PyObject* image) {
    Ref written = call(cv2(globals, "imwrite").get(), {save_path, image});
    if (truthy(written.get())) return;
    // cv2.imwrite reports most failures only by its result; they must not pass for success.
    PyErr_Format(PyExc_OSError, "could not write the image to %R", save_path);
    throw_python_error();
}

Ref image(PyObject* globals, PyObject* self, PyObject* image_path, PyObject* save_path, PyObject* input_size) {
    if (truthy(input_size)) {
        set_attr(self, "_input_size", input_size);
    } else {
        Ref side = integer(512);
        set_attr(self, "_input_size", tuple({side.get(), side.get()}).get());
    }

    Ref img = call(cv2(globals, "imread").get(), {image_path});
    Ref cvt_color = cv2(globals, "cvtColor");
    Ref bgr2rgb = cv2(globals, "COLOR_BGR2RGB");
    Ref raw_image = call(cvt_color.get(), {img.get(), bgr2rgb.get()});
    auto [h1, w1, c] = unpack<3>(attr(raw_image.get(), "shape").get());

    // Each full-size array is let go after its last use.
    Ref image = model_input(globals, self, raw_image.get());
    raw_image = Ref();
    Ref pred = run_model(globals, self, image.get());
    image = Ref();
    Ref matting_frame = composite(globals, img.get(), pred.get(), h1.get(), w1.get());
    img = Ref();
    pred = Ref();

    if (truthy(input_size)) matting_frame = call_method(self, "_process_image", {matting_frame.get()});
    write(globals, save_path, matting_frame.get());
    return none();
}

}  // namespace

const MethodDefinition image_method =
    define<image>("_image", {"self", "image_path", "save_path", "input_size"}, /*ndefaults=*/1);

}  // namespace pm
