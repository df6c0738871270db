// The letterbox fit: _process_image scales an image into the working size and pads it with white.
#include "methods.h"

namespace pm {
namespace {

Ref resize(PyObject* globals, PyObject* image, const Ref& new_w, const Ref& new_h) {
    Ref resize_fn = cv2(globals, "resize");
    return call(resize_fn.get(), {image, tuple({new_w.get(), new_h.get()}).get()});
}

// A pair (width, height): scale to fit inside the box, then pad with white up to it.
Ref letterbox(PyObject* globals, PyObject* resize_img, const Ref& h, const Ref& w, PyObject* input_size) {
    auto [width, height] = unpack<2>(input_size);
    Ref scale_w = true_divide(w.get(), to_float(width.get()).get());
    Ref scale_h = true_divide(h.get(), to_float(height.get()).get());
    Ref scale = max(scale_w, scale_h);
    Ref new_w = to_int(true_divide(w.get(), scale.get()).get());
    Ref new_h = to_int(true_divide(h.get(), scale.get()).get());
    Ref resized = resize(globals, resize_img, new_w, new_h);

    // The padding left to add across and down. Its whole part is split exactly, the odd pixel
    // going to the top or the left, so the result always has the box's whole-number size (for
    // even boxes this is the same split as halving and truncating).
    Ref pad_x = to_int(subtract(width.get(), new_w.get()).get());
    Ref pad_y = to_int(subtract(height.get(), new_h.get()).get());
    Ref two = integer(2);
    Ref right = floor_divide(pad_x.get(), two.get());
    Ref left = subtract(pad_x.get(), right.get());
    Ref bottom = floor_divide(pad_y.get(), two.get());
    Ref top = subtract(pad_y.get(), bottom.get());

    Ref border_fn = cv2(globals, "copyMakeBorder");
    Ref border_type = cv2(globals, "BORDER_CONSTANT");
    Ref white = integer(255);
    Ref value = list({white.get(), white.get(), white.get()});
    return call(border_fn.get(), {resized.get(), top.get(), bottom.get(), left.get(), right.get(), border_type.get()},
                {{"value", value.get()}});
}

// A single number: the longer side becomes that length; no border.
Ref longest_side(PyObject* globals, PyObject* resize_img, const Ref& h, const Ref& w, PyObject* input_size) {
    Ref longest = max(w, h);
    Ref scale = true_divide(longest.get(), to_float(input_size).get());
    Ref new_w = to_int(true_divide(w.get(), scale.get()).get());
    Ref new_h = to_int(true_divide(h.get(), scale.get()).get());
    return resize(globals, resize_img, new_w, new_h);
}

Ref process_image(PyObject* globals, PyObject* self, PyObject* resize_img) {
    // The shape is read first, whatever the mode.
    Ref size = attr(resize_img, "shape");
    Ref h = item(size.get(), 0L);
    Ref w = item(size.get(), 1L);

    // The mode follows isinstance, in the order list, tuple, int, float.
    Ref input_size = attr(self, "_input_size");
    PyObject* target = input_size.get();
    if (isinstance(target, &PyList_Type) || isinstance(target, &PyTuple_Type)) {
        return letterbox(globals, resize_img, h, w, target);
    }
    if (isinstance(target, &PyLong_Type) || isinstance(target, &PyFloat_Type)) {
        return longest_side(globals, resize_img, h, w, target);
    }
    return Ref::borrow(resize_img);
}

}  // namespace

const MethodDefinition process_image_method = define<process_image>("_process_image", {"self", "resize_img"});

}  // namespace pm
