/*
 * Gives kernels checked access to their operands, outputs and states. Named lookups go through
 * find or list, which pass numeric tensors to requireData, and the typed readers add their own
 * shape checks on top. Problems end in fail, which throws, so code after a check can rely on it
 * having held. The free helpers at the end normalise axes and indices and turn weights into plain
 * floats.
 */
#include "mlrt/ops/op_context.h"

#include <algorithm>

#include "mlrt/array/model_error.h"
#include "mlrt/ops/kernels.h"

namespace mlrt {

void OpContext::fail(const std::string& message) const {
    throw ModelError(ModelError::Kind::generic, "op '" + opType_ + "': " + message);
}

// Returns null when the name is absent or a non-tuple parameter does not hold exactly one slot,
// which callers treat as "not given". Strings skip requireData so that stringArg can receive them;
// in() applies it again and rejects them.
const Tensor* OpContext::find(std::string_view name) const {
    for (auto& p : params_) {
        if (p.name != name) continue;
        if (p.tuple) fail("argument '" + std::string(name) + "' must be a single value, not a tuple");
        if (p.slots.size() != 1) return nullptr;
        const Tensor& t = slot(p.slots[0]);
        if (!t.isString()) requireData(name, t);
        return &t;
    }
    return nullptr;
}

namespace {
bool isStateOp(const std::string& type) {
    return type == "read_state" || type == "write_state" || type == "coreml_update_state";
}
bool isListOp(const std::string& type) { return type.starts_with("list_"); }
bool isStateOperand(const std::string& type, std::string_view name) {
    for (const auto& o : kStateOperands)
        if (o.op == type && o.name == name) return true;
    return false;
}
}  // namespace

// Data arguments hold numbers; text and states only reach the ops made for them.
void OpContext::requireData(std::string_view name, const Tensor& t) const {
    if (!t.isValid()) fail("argument '" + std::string(name) + "' has no value");
    if (t.isString()) fail("argument '" + std::string(name) + "' must be numeric, not a string");
    if (t.stateIndex >= 0 && !isStateOp(opType_) && !isStateOperand(opType_, name))
        fail("argument '" + std::string(name) + "' is a state; read it with read_state");
    if (t.list) {
        if (!isListOp(opType_)) fail("argument '" + std::string(name) + "' is a list; read it with list_read");
        return;
    }
    if (t.stateIndex < 0 && !t.storage && !t.packed) fail("argument '" + std::string(name) + "' has no data");
}

const Tensor& OpContext::in(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) fail("missing argument '" + std::string(name) + "'");
    requireData(name, *t);
    return *t;
}

// Prefers the state operand paired with this argument in kStateOperands, and falls back to the
// ordinary argument, which must then exist.
const Tensor& OpContext::inOrState(std::string_view name) const {
    for (const auto& o : kStateOperands)
        if (o.op == opType_ && o.argument == name)
            if (const Tensor* t = find(o.name)) return *t;
    return in(name);
}

// Accepts tuples and single values alike, in slot order. An absent name gives an empty vector, not
// an error. The pointers refer to the context's tensors and own nothing.
std::vector<const Tensor*> OpContext::list(std::string_view name) const {
    std::vector<const Tensor*> out;
    for (auto& p : params_) {
        if (p.name != name) continue;
        for (int s : p.slots) {
            const Tensor& t = slot(s);
            requireData(name, t);
            out.push_back(&t);
        }
    }
    return out;
}

const TensorList& OpContext::listArg(std::string_view name) const {
    const Tensor& t = in(name);
    if (!t.list) fail("argument '" + std::string(name) + "' must be a list");
    return *t.list;
}

namespace {
// Tests the element count, not the rank, so shapes {} and {1, 1} both pass.
void requireScalar(const OpContext& ctx, const Tensor& t, std::string_view name) {
    if (t.count() != 1 || t.isString()) ctx.fail("argument '" + std::string(name) + "' must be a single number");
}
}  // namespace

// The fallback covers only an argument that find reports as not given. One that is present but
// malformed throws.
std::int64_t OpContext::intArg(std::string_view name, std::int64_t fallback) const {
    const Tensor* t = find(name);
    if (!t) return fallback;
    requireScalar(*this, *t, name);
    return t->intAt(0);
}

double OpContext::floatArg(std::string_view name, double fallback) const {
    const Tensor* t = find(name);
    if (!t) return fallback;
    requireScalar(*this, *t, name);
    return t->at(0);
}

bool OpContext::boolArg(std::string_view name, bool fallback) const {
    const Tensor* t = find(name);
    if (!t) return fallback;
    requireScalar(*this, *t, name);
    return t->at(0) != 0;
}

std::string OpContext::stringArg(std::string_view name, const std::string& fallback) const {
    const Tensor* t = find(name);
    if (!t) return fallback;
    if (!t->isString() || !t->strings || t->strings->size() != 1)
        fail("argument '" + std::string(name) + "' must be a string");
    return (*t->strings)[0];
}

// An absent argument gives nullopt, which callers can tell apart from an empty list.
std::optional<std::vector<std::int64_t>> OpContext::intsArg(std::string_view name) const {
    const Tensor* t = find(name);
    if (!t) return std::nullopt;
    if (t->isString() || t->rank() > 1) fail("argument '" + std::string(name) + "' must be a list of numbers");
    return t->toInts();
}

void OpContext::setOutput(std::size_t i, Tensor t) {
    if (i >= outputs_.size()) fail("produces more results than declared");
    outputs_[i] = std::move(t);
}

MultiArray& OpContext::stateArray(const Tensor& p) const {
    if (!states_ || p.stateIndex < 0 || static_cast<std::size_t>(p.stateIndex) >= states_->size())
        fail("argument is not a state");
    return (*states_)[static_cast<std::size_t>(p.stateIndex)];
}

// Multiplies the factors one by one, checking for overflow and the limit at each step, so a
// wrapped product is never compared. The limit is in elements, not bytes.
void OpContext::checkScratch(std::initializer_list<std::int64_t> factors) const {
    std::int64_t n = 1;
    for (auto f : factors)
        if (f < 0 || __builtin_mul_overflow(n, f, &n) || n > tensorElementLimit())
            fail("intermediate buffer exceeds the runtime's limit");
}

// Maps negative axes from the end: with rank 4, -1 becomes 3, while -5 becomes -1 and fails. Rank
// 0 accepts no axis.
std::int64_t normalizeAxis(const OpContext& ctx, std::int64_t axis, std::int64_t rank) {
    std::int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) ctx.fail("axis " + std::to_string(axis) + " out of range for rank " + std::to_string(rank));
    return a;
}

// Axes are normalised before sorting so that mixed signs order correctly: {-1, 1} at rank 3 gives
// {1, 2}. Duplicates are kept for the caller to judge, and an explicitly empty list stays empty
// instead of meaning all.
std::vector<std::int64_t> sortedAxesOrAll(const OpContext& ctx, std::size_t rank) {
    std::vector<std::int64_t> axes;
    if (auto given = ctx.intsArg("axes")) {
        for (auto v : *given) axes.push_back(normalizeAxis(ctx, v, static_cast<std::int64_t>(rank)));
    } else {
        for (std::size_t i = 0; i < rank; ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    std::sort(axes.begin(), axes.end());
    return axes;
}

// Returns w's own floats when it has them; otherwise scratch is filled and the pointer refers to
// it, so both w and scratch must outlive the result.
const float* weightData(const OpContext& c, const Tensor& w, Tensor& scratch) {
    if (w.storage && w.floatStorage()) return w.f();
    if (!w.packed) {
        scratch = convertTensor(w, DType::F32);
        return scratch.f();
    }
    c.checkScratch({w.count()});
    scratch = Tensor::make(DType::F32, w.shape);
    const PackedMatrix& packed = *w.packed;
    float* out = scratch.f();
    std::int64_t cols = packed.cols();
    // Each range decodes into its own rows of the buffer, so the threads never write to the same
    // place.
    parallelRanges(c.pool(), packed.rows(), static_cast<double>(cols) * cost::arithmetic,
                   [&](std::int64_t r0, std::int64_t r1) { packed.decodeRows(r0, r1, out + r0 * cols); });
    return out;
}

std::int64_t checkedIndex(OpContext& c, std::int64_t i, std::int64_t dim) {
    if (i < 0) i += dim;
    if (i < 0 || i >= dim)
        c.fail("index " + std::to_string(i < 0 ? i - dim : i) + " out of range for a dimension of " +
               std::to_string(dim));
    return i;
}

}  // namespace mlrt
