// The letterbox fit: _process_image scales an image into the working size and pads it with white.
#include "methods.h"

#include <cmath>

namespace pm {
namespace {

Ref resize(PyObject* globals, PyObject* image, const Ref& new_w, const Ref& new_h) {
    Ref resize_fn = cv2(globals, "resize");
    return call(resize_fn.get(), {image, tuple({new_w.get(), new_h.get()}).get()});
}

// The working size, read anew at each use as self._input_size is in a method written in Python:
// once for each test of the mode and once more for the value that the mode uses, so that a
// property answering otherwise each time gets the same reads.
Ref working_size(PyObject* self) { return attr(self, "_input_size"); }

// isinstance(o, (a, b)).
bool is_either(const Ref& o, PyTypeObject* a, PyTypeObject* b) {
    return isinstance(o.get(), a) || isinstance(o.get(), b);
}

// value % 2 != 0, for the resized lengths: ints made by int(), whose arithmetic runs no code.
bool is_odd(const Ref& value) {
    Ref rest = remainder(value.get(), integer(2).get());
    return check_status(PyObject_RichCompareBool(rest.get(), integer(0).get(), Py_NE)) != 0;
}

// The halving table gives an axis's two sides half of its padding each, and the first side (top
// or left) one more where the resized length is odd. That adds up to the padding only where the
// box's length is an even whole number. For a box of an odd or fractional length, the whole part
// of the padding is split exactly instead, the odd pixel first, so that the result always has
// the box's whole-number size. Only a padding that is exactly an int or a float is read (which
// runs no code): any other number type keeps the table's own borders, as its operations made them.
void split_odd_boxes_exactly(PyObject* padding, const Ref& length, Ref& first, Ref& second) {
    Ref whole;
    bool fractional = false;
    if (PyLong_CheckExact(padding)) {
        whole = Ref::borrow(padding);
    } else if (PyFloat_CheckExact(padding)) {
        const double value = PyFloat_AS_DOUBLE(padding);
        if (!std::isfinite(value)) return;
        const double truncated = std::trunc(value);
        fractional = truncated != value;
        whole = check(PyLong_FromDouble(truncated));
    } else {
        return;
    }
    if (!fractional && !is_odd(add(whole.get(), length.get()))) return;
    second = floor_divide(whole.get(), integer(2).get());
    first = subtract(whole.get(), second.get());
}

// A pair (width, height): scale to fit inside the box, then pad with white up to it.
Ref letterbox(PyObject* globals, PyObject* self, PyObject* resize_img, const Ref& h, const Ref& w) {
    auto [width, height] = unpack<2>(working_size(self).get());
    Ref scale_w = true_divide(w.get(), to_float(width.get()).get());
    Ref scale_h = true_divide(h.get(), to_float(height.get()).get());
    Ref scale = max(scale_w, scale_h);
    Ref new_w = to_int(true_divide(w.get(), scale.get()).get());
    Ref new_h = to_int(true_divide(h.get(), scale.get()).get());
    Ref resized = resize(globals, resize_img, new_w, new_h);

    // The padding left to add across and down, with the box's numbers as they are.
    Ref new_width = subtract(width.get(), new_w.get());
    Ref new_height = subtract(height.get(), new_h.get());

    // Half of it to each side, in true division, and the extra pixel of an odd resized length to
    // the top or the left; computed top, bottom, left, right.
    Ref two = integer(2);
    Ref one = integer(1);
    const bool w_odd = is_odd(new_w);
    const bool h_odd = is_odd(new_h);
    Ref top = true_divide(new_height.get(), two.get());
    if (h_odd) top = add(top.get(), one.get());
    Ref bottom = true_divide(new_height.get(), two.get());
    Ref left = true_divide(new_width.get(), two.get());
    if (w_odd) left = add(left.get(), one.get());
    Ref right = true_divide(new_width.get(), two.get());

    // cv2.copyMakeBorder(resized, int(top), int(bottom), int(left), int(right), cv2.BORDER_CONSTANT,
    // value=[255, 255, 255]): the function first, then its arguments from left to right.
    Ref border_fn = cv2(globals, "copyMakeBorder");
    Ref top_px = to_int(top.get());
    Ref bottom_px = to_int(bottom.get());
    Ref left_px = to_int(left.get());
    Ref right_px = to_int(right.get());
    split_odd_boxes_exactly(new_height.get(), new_h, top_px, bottom_px);
    split_odd_boxes_exactly(new_width.get(), new_w, left_px, right_px);
    Ref border_type = cv2(globals, "BORDER_CONSTANT");
    Ref white = integer(255);
    Ref value = list({white.get(), white.get(), white.get()});
    return call(border_fn.get(),
                {resized.get(), top_px.get(), bottom_px.get(), left_px.get(), right_px.get(), border_type.get()},
                {{"value", value.get()}});
}

// A single number: the longer side becomes that length; no border.
Ref longest_side(PyObject* globals, PyObject* self, PyObject* resize_img, const Ref& h, const Ref& w) {
    // max(w, h) / float(self._input_size): the left operand first.
    Ref longest = max(w, h);
    Ref scale = true_divide(longest.get(), to_float(working_size(self).get()).get());
    Ref new_w = to_int(true_divide(w.get(), scale.get()).get());
    Ref new_h = to_int(true_divide(h.get(), scale.get()).get());
    return resize(globals, resize_img, new_w, new_h);
}

Ref process_image(PyObject* globals, PyObject* self, PyObject* resize_img) {
    // The shape is read first, whatever the mode.
    Ref size = attr(resize_img, "shape");
    Ref h = item(size.get(), 0L);
    Ref w = item(size.get(), 1L);

    // The mode follows isinstance, in the order list, tuple, then int, float; each test reads the
    // working size anew.
    if (is_either(working_size(self), &PyList_Type, &PyTuple_Type)) return letterbox(globals, self, resize_img, h, w);
    if (is_either(working_size(self), &PyLong_Type, &PyFloat_Type)) {
        return longest_side(globals, self, resize_img, h, w);
    }
    return Ref::borrow(resize_img);
}

}  // namespace

const MethodDefinition process_image_method = define<process_image>("_process_image", {"self", "resize_img"});

}  // namespace pm
