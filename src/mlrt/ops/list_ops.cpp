// Lists of tensors, as loops carry them: make_list, list_length, list_read,
// list_write, list_gather and list_scatter. A list is a value like any other:
// the ops that change one return a new list sharing the untouched elements.

#include <algorithm>
#include <cstring>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Longest list accepted; a hostile index cannot grow a list without bound.
constexpr std::int64_t kMaxListLength = std::int64_t(1) << 20;

// Falls back to fp32 when the argument is absent. A name outside these four ends in c.fail, which
// has to leave the function because no value is returned after it.
DType listDType(OpContext& c) {
    std::string name = c.stringArg("dtype", "fp32");
    if (name == "fp32") return DType::F32;
    if (name == "fp16") return DType::F16;
    if (name == "int32") return DType::I32;
    if (name == "bool") return DType::Bool;
    c.fail("unsupported list dtype '" + name + "'");
}

// Wraps a finished list as an op result. The dtype is read before the pointer is moved, since list
// is null afterwards.
Tensor listValue(std::shared_ptr<const TensorList> list) {
    Tensor t;
    t.dtype = list->dtype;
    t.list = std::move(list);
    return t;
}

// Takes one integer of whatever shape, so both a scalar and a [1] tensor pass. The range is not
// checked here: writable and readElement do that against the list.
std::int64_t indexArg(OpContext& c, const char* name) {
    const Tensor& t = c.in(name);
    if (t.count() != 1 || t.floatStorage()) c.fail(std::string("'") + name + "' must be a single integer");
    return t.intAt(0);
}

// A list whose element shape is still unknown accepts a value of any shape here; the first write
// or non-empty scatter then fixes the shape for later ones.
void checkElementShape(OpContext& c, const TensorList& list, const Shape& shape) {
    if (list.elementShape && *list.elementShape != shape)
        c.fail("element of shape " + shapeText(shape) + " does not fit a list of " + shapeText(*list.elementShape));
}

// `value` (of `shape`) in the list's dtype.
Tensor element(OpContext& c, const TensorList& list, const Tensor& value, const Shape& shape) {
    if (value.isString()) c.fail("list elements must be numeric");
    // Conversion stays within a family: an fp32 value can enter an fp16 list, but a float value is
    // refused by an int32 or bool list.
    if (isFloat(value.dtype) != isFloat(list.dtype))
        c.fail("element type does not match the list's " + std::string(isFloat(list.dtype) ? "float" : "integer") +
               " dtype");
    Tensor t = value;
    t.shape = shape;
    t.dtype = list.dtype;
    // convertTensor replaces t as a whole, so the shape set above is lost and has to be set again.
    if (value.dtype != list.dtype) {
        t = convertTensor(value, list.dtype);
        t.shape = shape;
    }
    return t;
}

// A list with room for index `at`: grown when the list is dynamic.
std::shared_ptr<TensorList> writable(OpContext& c, const TensorList& list, std::int64_t at) {
    // Changes go to a copy of the list, so values that still hold the old list keep seeing its old
    // elements.
    auto copy = std::make_shared<TensorList>(list);
    auto length = static_cast<std::int64_t>(copy->items.size());
    if (at < 0) c.fail("index " + std::to_string(at) + " is negative");
    // Growing a list of length 1 for index 4 resizes it to 5. Slots 1 to 3 stay unwritten, and
    // readElement gives zeros for them once the element shape is known.
    if (at >= length) {
        if (!copy->dynamic)
            c.fail("index " + std::to_string(at) + " past the end of a fixed list of " + std::to_string(length));
        // Tested before the resize, so a huge index fails without allocating. The largest index
        // that can grow a list is 2^20 - 1, which gives exactly 2^20 elements.
        if (at >= kMaxListLength) c.fail("list would grow past 2^20 elements");
        copy->items.resize(static_cast<std::size_t>(at + 1));
    }
    return copy;
}

// Element `at` for reading; an element never written reads as zeros.
Tensor readElement(OpContext& c, const TensorList& list, std::int64_t at) {
    auto length = static_cast<std::int64_t>(list.items.size());
    if (at < 0 || at >= length) c.fail("index " + std::to_string(at) + " outside a list of " + std::to_string(length));
    const Tensor& t = list.items[static_cast<std::size_t>(at)];
    // Slots added by resize hold default tensors, which are not valid; that is how an unwritten
    // element is recognised.
    if (t.isValid()) return t;
    if (!list.elementShape) c.fail("element " + std::to_string(at) + " was never written and has no known shape");
    return Tensor::make(list.dtype, *list.elementShape, true);
}

void kMakeList(OpContext& c) {
    auto list = std::make_shared<TensorList>();
    list->dtype = listDType(c);
    list->dynamic = c.boolArg("dynamic_length", true);
    std::int64_t length = c.intArg("init_length", 1);
    if (length < 0 || length > kMaxListLength) c.fail("init_length must be between 0 and 2^20");
    // Without elem_shape the list's element shape stays unset, and reading an unwritten slot fails
    // until a write supplies it.
    if (auto shape = c.intsArg("elem_shape")) {
        for (auto d : *shape)
            if (d < 0) c.fail("elem_shape entries must not be negative");
        list->elementShape = *shape;
        c.checkScratch({elementCount(*shape)});
    }
    // The slots start unwritten even when the shape is known. Zeros are made on reading, so a long
    // initial list costs no element storage.
    list->items.resize(static_cast<std::size_t>(length));
    c.setOutput(0, listValue(std::move(list)));
}

void kListLength(OpContext& c) {
    const TensorList& list = c.listArg("ls");
    Tensor out = c.makeOutput(0, {});
    // Counts unwritten slots too. The 2^20 limit kept by make_list and writable fits int32 and is
    // also exact as a float.
    auto n = static_cast<std::int32_t>(list.items.size());
    if (out.floatStorage())
        out.f()[0] = static_cast<float>(n);
    else
        out.i()[0] = n;
    c.setOutput(0, std::move(out));
}

void kListWrite(OpContext& c) {
    const TensorList& list = c.listArg("ls");
    std::int64_t at = indexArg(c, "index");
    const Tensor& value = c.in("value");
    checkElementShape(c, list, value.shape);
    auto next = writable(c, list, at);
    Tensor t = element(c, list, value, value.shape);
    // Fixes the shape of a list that had none; for the others checkElementShape has already made
    // sure that it is the same.
    next->elementShape = t.shape;
    next->items[static_cast<std::size_t>(at)] = std::move(t);
    c.setOutput(0, listValue(std::move(next)));
}

void kListRead(OpContext& c) {
    const TensorList& list = c.listArg("ls");
    c.setOutput(0, readElement(c, list, indexArg(c, "index")));
}

// [len(indices), *element shape]: the elements at `indices`, stacked.
void kListGather(OpContext& c) {
    const TensorList& list = c.listArg("ls");
    const Tensor& indices = c.in("indices");
    if (indices.rank() != 1 || indices.floatStorage()) c.fail("indices must be a vector of integers");
    std::int64_t n = indices.count();
    // All elements are fetched before the output is made, so a bad index fails first and the
    // element shape can come from a real element.
    std::vector<Tensor> picked;
    for (std::int64_t k = 0; k < n; ++k) picked.push_back(readElement(c, list, indices.intAt(k)));
    Shape elementShape = picked.empty() ? list.elementShape.value_or(Shape{}) : picked[0].shape;
    // With no indices there is no element to take a shape from. A list of [2, 3] elements then
    // gives a [0, 2, 3] result, but an unknown shape cannot.
    if (picked.empty() && !list.elementShape) c.fail("cannot gather no elements from a list of unknown shape");
    Shape shape{n};
    shape.insert(shape.end(), elementShape.begin(), elementShape.end());
    c.checkScratch({n, elementCount(elementShape)});
    Tensor out = c.makeOutput(0, shape);
    // The loop below copies raw 4-byte elements without converting them, so float bits must not
    // land in an integer result or the other way round.
    if (isFloat(out.dtype) != isFloat(list.dtype)) c.fail("result type does not match the list");
    std::int64_t each = elementCount(elementShape);
    for (std::int64_t k = 0; k < n; ++k) {
        const Tensor& t = picked[static_cast<std::size_t>(k)];
        // With 6 values per element, slice 2 starts at byte 2 * 6 * 4 = 48.
        std::memcpy(static_cast<char*>(out.storage.get()) + k * each * 4, t.storage.get(),
                    static_cast<std::size_t>(each) * 4);
    }
    c.setOutput(0, std::move(out));
}

// Writes slice k of `value` ([len(indices), *element shape]) at indices[k].
void kListScatter(OpContext& c) {
    const TensorList& list = c.listArg("ls");
    const Tensor& indices = c.in("indices");
    const Tensor& value = c.in("value");
    if (indices.rank() != 1 || indices.floatStorage()) c.fail("indices must be a vector of integers");
    std::int64_t n = indices.count();
    if (value.rank() < 1 || value.shape[0] != n)
        c.fail("value " + shapeText(value.shape) + " must have one slice per index (" + std::to_string(n) + ")");
    Shape elementShape(value.shape.begin() + 1, value.shape.end());
    checkElementShape(c, list, elementShape);
    // The largest index sizes the list once for all writes: indices [4, 0] on a dynamic list of 2
    // give top = 4 and a length of 5.
    std::int64_t top = -1;
    for (std::int64_t k = 0; k < n; ++k) top = std::max(top, indices.intAt(k));
    // With no indices top is still -1, which writable would refuse, so an empty scatter takes a
    // plain copy instead.
    auto next = n > 0 ? writable(c, list, top) : std::make_shared<TensorList>(list);
    Tensor whole = element(c, list, value, value.shape);
    std::int64_t each = elementCount(elementShape);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t at = indices.intAt(k);
        // writable saw only the largest index. In [-1, 2] the 2 passes there, and the -1 has to be
        // caught here before it is used as a subscript.
        if (at < 0) c.fail("index " + std::to_string(at) + " is negative");
        // Each slice gets storage of its own, so an element does not depend on the whole converted
        // value staying alive.
        Tensor t = Tensor::make(list.dtype, elementShape);
        std::memcpy(t.storage.get(), static_cast<const char*>(whole.storage.get()) + k * each * 4,
                    static_cast<std::size_t>(each) * 4);
        next->items[static_cast<std::size_t>(at)] = std::move(t);  // repeated indices: the last one wins
    }
    // An empty scatter writes nothing and so must not fix the element shape of a list that has
    // none yet.
    if (n > 0) next->elementShape = elementShape;
    c.setOutput(0, listValue(std::move(next)));
}

}  // namespace

void addListKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"make_list", kMakeList},
                       {"list_length", kListLength},
                       {"list_write", kListWrite},
                       {"list_read", kListRead},
                       {"list_gather", kListGather},
                       {"list_scatter", kListScatter}});
}

}  // namespace mlrt
