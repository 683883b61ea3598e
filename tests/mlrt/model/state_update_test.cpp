// States read, written and updated in bulk, a slice of a cache updated in
// place, and products that read a cache as it is: every result is compared
// bit for bit with the element-by-element arithmetic of the program (or with
// the same product over the same values given as an input), on random data
// and shapes, and the planned steps show which pattern was recognised.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>

#include "mlrt/array/half.h"
#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"
#include "support/mlrt/model_folder.h"
#include "support/mlrt/pool_workers.h"

namespace mlrt::testing {
namespace {

using Halves = std::vector<std::uint16_t>;

std::string dims(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

std::string type(const std::string& dtype, const Shape& shape) { return "tensor<" + dtype + ", " + dims(shape) + ">"; }

std::string ints(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + dims(values) + ")";
}

// Finite binary16 values of both signs, subnormals included.
Halves randomHalves(std::int64_t n, unsigned seed) {
    std::mt19937 random(seed);
    Halves h(static_cast<std::size_t>(n));
    for (auto& v : h) {
        do v = static_cast<std::uint16_t>(random());
        while ((v & 0x7c00) == 0x7c00);
    }
    return h;
}

std::vector<double> randomValues(std::int64_t n, unsigned seed) {
    std::vector<double> v;
    for (float f : randomWeights(static_cast<std::size_t>(n), seed, 300.0f)) v.push_back(f);
    return v;
}

Halves bitsOf(const MultiArray& state) {
    const auto* p = state.dataAs<const std::uint16_t>();
    return Halves(p, p + state.count());
}

void setBits(State& state, const std::string& name, const Halves& bits) {
    state.withMultiArray(name, [&](MultiArray& a) { std::memcpy(a.data(), bits.data(), bits.size() * 2); });
}

std::vector<std::string> planSteps(const std::string& mil, std::size_t function = 0) {
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "p.mlmodelc", mil);
    ConstantLoader loader(folder);
    return FunctionPlan(mil::parseProgram(mil).functions.at(function), loader).stepTypes();
}

bool has(const std::vector<std::string>& steps, const std::string& type) {
    return std::find(steps.begin(), steps.end(), type) != steps.end();
}

// before = read_state, total = before + x, written back, after = read again
// (or coreml_update_state), on states of fp16 and fp32 declared type; the
// state keeps binary16 values either way.
TEST(StateUpdates, ReadWriteAndUpdateMatchTheElementPath) {
    struct Case {
        Shape shape;
        std::string dtype;
        bool updateOp;
    };
    const std::vector<Case> cases = {
        {{7}, "fp16", false},          {{3, 5, 11}, "fp32", false},      {{2, 1, 9, 13}, "fp16", true},
        {{4, 33}, "fp32", true},       {{2, 8, 512, 64}, "fp16", false},  // large enough to split over threads
        {{1, 3, 1, 17}, "fp16", true},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dtype + " " + dims(c.shape) + (c.updateOp ? " coreml_update_state" : " write_state"));
        const std::string t = type(c.dtype, c.shape);
        const std::string write =
            c.updateOp ? t + " after = coreml_update_state(state = s, value = total);"
                       : "write_state(data = total, input = s);\n" + t + " after = read_state(input = s);";
        const std::string mil =
            program(t + " x, state<" + t + "> s",
                    t + " before = read_state(input = s);\n" + t + " total = add(x = before, y = x);\n" + write,
                    "before, after");
        ModelConfiguration configuration;
        configuration.maximumThreads = 4;
        ProgramRunner runner(mil, nullptr, {}, configuration);
        auto state = runner.model()->makeState();
        const std::int64_t n = elementCount(c.shape);
        const Halves start = randomHalves(n, seed++);
        const std::vector<double> x = randomValues(n, seed++);
        setBits(*state, "s", start);
        auto out = runner.model()->prediction(DictionaryFeatureProvider{{"x", makeArray(c.shape, x)}}, *state);

        Halves want(static_cast<std::size_t>(n));
        for (std::size_t k = 0; k < want.size(); ++k) {
            float xv = static_cast<float>(x[k]);
            if (c.dtype == "fp16") xv = roundToHalf(xv);
            want[k] = floatToHalf(halfToFloat(start[k]) + xv);
        }
        const Halves got = bitsOf(state->multiArray("s"));
        ASSERT_TRUE(got == want);
        const auto before = values(out->multiArray("before")), after = values(out->multiArray("after"));
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(before[k], halfToFloat(start[k])) << k;
            ASSERT_EQ(after[k], halfToFloat(want[k])) << k;
        }
    }
}

// The decode pattern: a cache read, a slice of it replaced, the cache
// written back. Where it is safe the three steps are one in-place write;
// the cache then holds exactly what the program's element-wise update gives.
struct SliceCase {
    std::string name;
    std::vector<std::int64_t> begin, end;
    Shape update;
    // Rows, columns... of the slice along each dimension of the cache.
    std::vector<std::vector<std::int64_t>> indices;
    std::string extra = "";        // further slice_update arguments
    std::string afterRead = "";    // statements between the read and the update
    std::string beforeWrite = "";  // and between the update and the write
    std::string outputs = "";      // returned besides "count"
    bool folded = true;
};

TEST(StateUpdates, SliceUpdatesOfACacheMatchTheElementPath) {
    const Shape cache = {2, 3, 10, 5};
    auto all = [](std::int64_t n) {
        std::vector<std::int64_t> v(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
        return v;
    };
    const std::vector<SliceCase> cases = {
        {"first position", {0, 0, 0, 0}, {2, 3, 1, 5}, {2, 3, 1, 5}, {all(2), all(3), {0}, all(5)}},
        {"last position", {0, 0, 9, 0}, {2, 3, 10, 5}, {2, 3, 1, 5}, {all(2), all(3), {9}, all(5)}},
        {"a block of rows", {0, 0, 6, 0}, {2, 3, 10, 5}, {2, 3, 4, 5}, {all(2), all(3), {6, 7, 8, 9}, all(5)}},
        {"every third row",
         {0, 0, 1, 0},
         {2, 3, 10, 5},
         {2, 3, 3, 5},
         {all(2), all(3), {1, 4, 7}, all(5)},
         ", stride = " + ints({1, 1, 3, 1})},
        {"every other column",
         {0, 1, 4, 0},
         {2, 3, 5, 5},
         {2, 2, 1, 3},
         {all(2), {1, 2}, {4}, {0, 2, 4}},
         ", stride = " + ints({1, 1, 1, 2})},
        {"rows backwards",
         {0, 0, 9, 0},
         {2, 3, 6, 5},
         {2, 3, 3, 5},
         {all(2), all(3), {9, 8, 7}, all(5)},
         ", stride = " + ints({1, 1, -1, 1})},
        {"a squeezed position",
         {0, 0, 3, 0},
         {2, 3, 4, 5},
         {2, 3, 5},
         {all(2), all(3), {3}, all(5)},
         ", squeeze_mask = tensor<bool, [4]>([false, false, true, false])"},
        {"the updated cache returned too",
         {0, 0, 9, 0},
         {2, 3, 10, 5},
         {2, 3, 1, 5},
         {all(2), all(3), {9}, all(5)},
         "",
         "",
         "",
         "updated"},
        {"the updated cache read before the write",
         {0, 0, 2, 0},
         {2, 3, 3, 5},
         {2, 3, 1, 5},
         {all(2), all(3), {2}, all(5)},
         "",
         "",
         "tensor<fp16, []> early = reduce_sum(x = updated);",
         "early",
         false},
        // Only the update of the value read may land in the cache.
        {"another write in between",
         {0, 0, 5, 0},
         {2, 3, 6, 5},
         {2, 3, 1, 5},
         {all(2), all(3), {5}, all(5)},
         "",
         type("fp16", cache) + " zeros = fill(shape = " + ints(cache) +
             ", value = fp16(0x0p+0));\nwrite_state(data = zeros, input = cache);",
         "",
         "",
         false},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = type("fp16", cache) + " old = read_state(input = cache);\n" + c.afterRead + "\n";
        body += type("fp16", cache) + " updated = slice_update(begin = " + ints(c.begin) + ", end = " + ints(c.end) +
                c.extra + ", update = u, x = old);\n" + c.beforeWrite + "\n";
        body += "write_state(data = updated, input = cache);\n";
        body += "tensor<fp16, []> count = reduce_sum(x = u);";
        const std::string outputs = c.outputs.empty() ? "count" : "count, " + c.outputs;
        const std::string mil =
            program(type("fp16", c.update) + " u, state<" + type("fp16", cache) + "> cache", body, outputs);
        const auto steps = planSteps(mil);
        EXPECT_EQ(!has(steps, "slice_update"), c.folded) << ::testing::PrintToString(steps);

        ProgramRunner runner(mil);
        auto state = runner.model()->makeState();
        const Halves start = randomHalves(elementCount(cache), seed++);
        setBits(*state, "cache", start);
        const std::vector<double> u = randomValues(elementCount(c.update), seed++);
        auto out = runner.model()->prediction(DictionaryFeatureProvider{{"u", makeArray(c.update, u)}}, *state);

        // The element-wise update: slice elements in row-major order.
        Halves want = start;
        const Shape strides = contiguousStrides(cache);
        std::size_t k = 0;
        std::vector<std::size_t> at(4, 0);
        for (bool more = true; more;) {
            std::int64_t offset = 0;
            for (std::size_t d = 0; d < 4; ++d) offset += c.indices[d][at[d]] * strides[d];
            want[static_cast<std::size_t>(offset)] = floatToHalf(static_cast<float>(u[k++]));
            more = false;
            for (std::size_t d = 4; d-- > 0;) {
                if (++at[d] < c.indices[d].size()) {
                    more = true;
                    break;
                }
                at[d] = 0;
            }
        }
        ASSERT_EQ(k, u.size());
        EXPECT_TRUE(bitsOf(state->multiArray("cache")) == want);
        if (c.outputs == "updated") {
            const auto returned = values(out->multiArray("updated"));
            for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(returned[i], halfToFloat(want[i])) << i;
        }
    }
}

// A cache declared fp32 still holds binary16 values, so an updated value
// that is also returned keeps its own fp32 values: the update is not
// folded and the value is not read back from the cache.
TEST(StateUpdates, AnFp32CacheUpdateReturnedKeepsItsValues) {
    const std::string mil = program("tensor<fp32, [1, 3]> u, state<tensor<fp32, [4, 3]>> cache",
                                    "tensor<fp32, [4, 3]> old = read_state(input = cache);\n"
                                    "tensor<fp32, [4, 3]> updated = slice_update(begin = " +
                                        ints({3, 0}) + ", end = " + ints({4, 3}) +
                                        ", update = u, x = old);\n"
                                        "write_state(data = updated, input = cache);",
                                    "updated");
    EXPECT_TRUE(has(planSteps(mil), "slice_update"));
    ProgramRunner runner(mil);
    auto state = runner.model()->makeState();
    auto out = runner.model()->prediction(DictionaryFeatureProvider{{"u", makeArray({1, 3}, {0.1, 0.2, 0.3})}}, *state);
    const auto updated = values(out->multiArray("updated"));
    EXPECT_EQ(updated[10], static_cast<double>(0.2f));
    EXPECT_EQ(values(state->multiArray("cache"))[10], static_cast<double>(roundToHalf(0.2f)));
}

// A prefill and a decode function share one cache: the prefill writes a
// block from the first position, the decode one row at the last, each in
// place, and a decode past the end fails before it touches the cache.
TEST(StateUpdates, TwoFunctionsUpdateOneCacheInPlace) {
    const Shape cache = {1, 2, 8, 6};
    const std::string state = "state<" + type("fp16", cache) + "> keys";
    auto function = [&](const std::string& name, std::int64_t rows) {
        const Shape update = {1, 2, rows, 6};
        return "    func " + name + "<ios18>(" + type("fp16", update) + " rows, tensor<int32, [1]> pos, " + state +
               ") {\n        tensor<int32, [4]> begin = concat(axis = int32(0), interleave = bool(false), values = (" +
               ints({0, 0}) + ", pos, " + ints({0}) +
               "));\n        tensor<int32, [4]> end = add(x = begin, y = " + ints({1, 2, rows, 6}) + ");\n        " +
               type("fp16", cache) + " k0 = read_state(input = keys);\n        " + type("fp16", cache) +
               " k1 = slice_update(begin = begin, end = end, update = rows, x = k0);\n"
               "        write_state(data = k1, input = keys);\n        tensor<fp16, []> total = reduce_sum(x = rows);\n"
               "    } -> (total);\n";
    };
    const std::string mil = "program(1.3)\n{\n" + function("prefill", 3) + function("decode", 1) + "}\n";
    for (std::size_t f = 0; f < 2; ++f) EXPECT_FALSE(has(planSteps(mil, f), "slice_update"));
    TempDir dir;
    auto folder = writeModelFolder(dir.path() / "cache.mlmodelc", mil);
    ModelConfiguration config;
    config.functionName = "prefill";
    auto prefill = Model::load(folder, config);
    config.functionName = "decode";
    auto decode = Model::load(folder, config);
    auto cacheState = prefill->makeState();
    const Halves start = randomHalves(elementCount(cache), 7);
    setBits(*cacheState, "keys", start);
    auto pos = [](double p) { return makeArray({1}, {p}, MultiArrayDataType::Int32); };
    const auto block = randomValues(36, 8), row = randomValues(12, 9);
    prefill->prediction(DictionaryFeatureProvider{{"rows", makeArray({1, 2, 3, 6}, block)}, {"pos", pos(0)}},
                        *cacheState);
    decode->prediction(DictionaryFeatureProvider{{"rows", makeArray({1, 2, 1, 6}, row)}, {"pos", pos(7)}}, *cacheState);
    Halves want = start;
    for (std::int64_t h = 0; h < 2; ++h)
        for (std::int64_t col = 0; col < 6; ++col) {
            for (std::int64_t r = 0; r < 3; ++r)
                want[static_cast<std::size_t>(h * 48 + r * 6 + col)] =
                    floatToHalf(static_cast<float>(block[static_cast<std::size_t>(h * 18 + r * 6 + col)]));
            want[static_cast<std::size_t>(h * 48 + 7 * 6 + col)] =
                floatToHalf(static_cast<float>(row[static_cast<std::size_t>(h * 6 + col)]));
        }
    EXPECT_TRUE(bitsOf(cacheState->multiArray("keys")) == want);
    EXPECT_THROW(decode->prediction(DictionaryFeatureProvider{{"rows", makeArray({1, 2, 1, 6}, row)}, {"pos", pos(8)}},
                                    *cacheState),
                 ModelError);
    EXPECT_TRUE(bitsOf(cacheState->multiArray("keys")) == want);
}

// Attention over a cache: scores = q · kᵀ and the weighted sum s · v, and
// the attention op over the same, with k and v read from states (through
// casts to fp32). The products read the
// states' binary16 values as they are and give exactly what they give over
// the same values passed in as inputs, with either family of kernels, for
// one row of queries and several, sizes that leave partial panels and an
// odd depth, and a batch that broadcasts.
TEST(StateUpdates, ProductsOverACacheEqualProductsOverItsValues) {
    struct Case {
        Shape q, k;
    };
    const std::vector<Case> cases = {
        {{1, 2, 1, 64}, {1, 2, 100, 64}},
        {{2, 3, 3, 9}, {2, 3, 37, 9}},
        {{1, 4, 2, 16}, {1, 1, 33, 16}},  // one cache for every head
    };
    unsigned seed = 300;
    for (auto family : {MatrixKernels::avx512, MatrixKernels::avx2})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(toString(family)) + " " + dims(c.q) + " " + dims(c.k));
            Shape scores = c.q;
            scores.back() = c.k[2];
            Shape sums = scores;
            sums.back() = c.k.back();
            const std::string tk = type("fp16", c.k);
            auto attention = [&](const std::string& keys, const std::string& values) {
                return type("fp32", scores) +
                       " s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = " + keys + ");\n" +
                       type("fp32", c.k) + " vf = cast(dtype = string(\"fp32\"), x = " + values + ");\n" +
                       type("fp32", sums) + " o = matmul(x = s, y = vf);\n" + type("fp32", sums) +
                       " a = scaled_dot_product_attention(key = " + keys + ", query = q, value = vf);";
            };
            const std::string stateful =
                program(type("fp32", c.q) + " q, state<" + tk + "> keys, state<" + tk + "> vals",
                        tk + " k = read_state(input = keys);\n" + type("fp32", c.k) +
                            " kf = cast(dtype = string(\"fp32\"), x = k);\n" + tk + " v = read_state(input = vals);\n" +
                            attention("kf", "v"),
                        "s, o, a");
            const std::string given = program(
                type("fp32", c.q) + " q, " + tk + " k, " + tk + " v",
                type("fp32", c.k) + " kf = cast(dtype = string(\"fp32\"), x = k);\n" + attention("kf", "v"), "s, o, a");
            EXPECT_FALSE(has(planSteps(stateful), "read_state")) << ::testing::PrintToString(planSteps(stateful));

            ModelConfiguration configuration;
            configuration.matrixKernels = family;
            ProgramRunner withState(stateful, nullptr, {}, configuration),
                withInputs(given, nullptr, {}, configuration);
            const std::int64_t n = elementCount(c.k);
            const Halves keys = randomHalves(n, seed++), vals = randomHalves(n, seed++);
            // Scores small enough that the sums of values stay finite.
            std::vector<double> q = randomValues(elementCount(c.q), seed++);
            for (auto& v : q) v *= 1e-6;
            auto state = withState.model()->makeState();
            setBits(*state, "keys", keys);
            setBits(*state, "vals", vals);
            auto fromState = withState.model()->prediction(DictionaryFeatureProvider{{"q", makeArray(c.q, q)}}, *state);
            auto asArray = [&](const Halves& bits) {
                MultiArray a(c.k, MultiArrayDataType::Float16);
                std::memcpy(a.data(), bits.data(), bits.size() * 2);
                return a;
            };
            auto fromInputs = withInputs.run(
                DictionaryFeatureProvider{{"q", makeArray(c.q, q)}, {"k", asArray(keys)}, {"v", asArray(vals)}});
            for (const char* name : {"s", "o", "a"}) {
                const auto a = values(fromState->multiArray(name)), b = values(fromInputs->multiArray(name));
                ASSERT_EQ(a.size(), b.size());
                for (std::size_t i = 0; i < a.size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << name << i;
            }
        }
}

// Slices of a cache read from the state take only their own elements and
// give exactly what the same slices of the cache given as an input give.
TEST(StateUpdates, SlicesOfACacheEqualSlicesOfItsValues) {
    const Shape cache = {2, 3, 10, 5};
    struct Case {
        std::string slice;  // arguments besides x; the result is [2, 3, n, m] or squeezed
        Shape shape;
    };
    const std::vector<Case> cases = {
        {"begin = " + ints({0, 0, 0, 0}) + ", end = " + ints({2, 3, 1, 5}), {2, 3, 1, 5}},
        {"begin = " + ints({0, 1, 9, 0}) + ", end = " + ints({2, 3, 10, 5}), {2, 2, 1, 5}},
        {"begin = " + ints({0, 0, 9, 4}) + ", end = " + ints({2, 3, 0, 0}) + ", stride = " + ints({1, 1, -3, -2}),
         {2, 3, 3, 2}},
        {"begin = " + ints({1, 0, 4, 0}) + ", end = " + ints({2, 3, 5, 5}) +
             ", squeeze_mask = tensor<bool, [4]>([true, false, true, false])",
         {3, 5}},
    };
    unsigned seed = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slice);
        const std::string body = type("fp16", c.shape) + " a = slice_by_index(" + c.slice + ", x = k);\n" +
                                 type("fp32", cache) + " kf = cast(dtype = string(\"fp32\"), x = k);\n" +
                                 "tensor<fp32, [1, 2, 3, 5]> b = slice_by_size(begin = " + ints({1, 1, 7, 0}) +
                                 ", size = " + ints({1, -1, 3, -1}) + ", x = kf);";
        const std::string stateful = program("state<" + type("fp16", cache) + "> cache",
                                             type("fp16", cache) + " k = read_state(input = cache);\n" + body, "a, b");
        const std::string given = program(type("fp16", cache) + " k", body, "a, b");
        EXPECT_FALSE(has(planSteps(stateful), "read_state"));
        ProgramRunner withState(stateful), withInput(given);
        const Halves bits = randomHalves(elementCount(cache), seed++);
        auto state = withState.model()->makeState();
        setBits(*state, "cache", bits);
        MultiArray input(cache, MultiArrayDataType::Float16);
        std::memcpy(input.data(), bits.data(), bits.size() * 2);
        auto fromState = withState.model()->prediction(DictionaryFeatureProvider{}, *state);
        auto fromInput = withInput.run(DictionaryFeatureProvider{{"k", input}});
        for (const char* name : {"a", "b"})
            EXPECT_EQ(values(fromState->multiArray(name)), values(fromInput->multiArray(name))) << name;
    }
}

// Decode steps on one model with a state per thread, run at once, give
// what the same steps give one after the other on a model that runs on one
// thread: buffers a prediction reuses belong to it, never to the model. The
// scores of sixteen queries over the cache (eight heads of 1024 rows) split
// by heads on every matrix family, so the decoder that holds the pool runs
// them on the workers while the others run theirs inline; the workers the
// model starts show that its pool ran jobs. Each query's scores are summed
// (a wrong score changes its sum), and the pools are of several sizes.
TEST(StateUpdates, ConcurrentDecodersWithTheirOwnStatesMatchSequentialOnes) {
    const std::string mil = program(
        "tensor<fp16, [1, 8, 1, 64]> row, tensor<int32, [1]> pos, tensor<fp32, [1, 8, 16, 64]> q, "
        "state<tensor<fp16, [1, 8, 1024, 64]>> cache",
        "tensor<int32, [4]> begin = concat(axis = int32(0), interleave = bool(false), values = (" + ints({0, 0}) +
            ", pos, " + ints({0}) + "));\ntensor<int32, [4]> end = add(x = begin, y = " + ints({1, 8, 1, 64}) +
            ");\n"
            "tensor<fp16, [1, 8, 1024, 64]> old = read_state(input = cache);\n"
            "tensor<fp16, [1, 8, 1024, 64]> updated = slice_update(begin = begin, end = end, update = row, x = old);\n"
            "write_state(data = updated, input = cache);\n"
            "tensor<fp16, [1, 8, 1024, 64]> k = read_state(input = cache);\n"
            "tensor<fp32, [1, 8, 1024, 64]> kf = cast(dtype = string(\"fp32\"), x = k);\n"
            "tensor<fp32, [1, 8, 16, 1024]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = "
            "kf);\n"
            "tensor<fp32, [1, 8, 16]> total = reduce_sum(axes = tensor<int32, [1]>([-1]), x = s);",
        "total");
    constexpr int kDecoders = 4, kSteps = 64;
    auto decode = [&](const Model& model, int decoder, State& state) {
        std::vector<std::vector<double>> scores;
        for (int step = 0; step < kSteps; ++step) {
            const unsigned seed = static_cast<unsigned>(1000 + decoder * kSteps + step);
            DictionaryFeatureProvider in{{"row", makeArray({1, 8, 1, 64}, randomValues(512, seed))},
                                         {"pos", makeArray({1}, {double(step)}, MultiArrayDataType::Int32)},
                                         {"q", makeArray({1, 8, 16, 64}, randomValues(8192, seed + 7))}};
            scores.push_back(values(model.prediction(in, state)->multiArray("total")));
        }
        return std::make_pair(scores, bitsOf(state.multiArray("cache")));
    };
    std::vector<std::pair<std::vector<std::vector<double>>, Halves>> alone;
    {
        ModelConfiguration oneThread;
        oneThread.maximumThreads = 1;
        ProgramRunner reference(mil, nullptr, {}, oneThread);
        for (int d = 0; d < kDecoders; ++d)
            alone.push_back(decode(*reference.model(), d, *reference.model()->makeState()));
    }
    for (int poolThreads : {2, 3, 4}) {
        SCOPED_TRACE(poolThreads);
        const std::set<pid_t> workersBefore = poolWorkerThreads();
        ModelConfiguration configuration;
        configuration.maximumThreads = poolThreads;
        ProgramRunner runner(mil, nullptr, {}, configuration);
        const Model& model = *runner.model();
        std::vector<std::shared_ptr<State>> states;
        for (int d = 0; d < kDecoders; ++d) states.push_back(model.makeState());
        std::vector<std::pair<std::vector<std::vector<double>>, Halves>> together(kDecoders);
        std::vector<std::thread> threads;
        for (int d = 0; d < kDecoders; ++d)
            threads.emplace_back([&, d] {
                together[static_cast<std::size_t>(d)] = decode(model, d, *states[static_cast<std::size_t>(d)]);
            });
        for (auto& t : threads) t.join();
        for (std::size_t d = 0; d < kDecoders; ++d) {
            // The cache to the bit; a race would give garbage scores, summation
            // order may differ only in their last bits.
            EXPECT_TRUE(together[d].second == alone[d].second) << d;
            const auto& [got, want] = std::tie(together[d].first, alone[d].first);
            bool same = got.size() == want.size();
            for (std::size_t step = 0; same && step < got.size(); ++step) {
                same = got[step].size() == want[step].size();
                for (std::size_t i = 0; same && i < got[step].size(); ++i)
                    same = std::abs(got[step][i] - want[step][i]) <= 1e-6 * (1 + std::abs(want[step][i]));
            }
            EXPECT_TRUE(same) << d;
        }
        EXPECT_EQ(poolWorkersStartedSince(workersBefore), workersOfAPool(poolThreads));
    }
}

// A write between the read and the product: the product multiplies the
// values read, not the ones written after, so the read stays.
TEST(StateUpdates, AProductAfterAWriteUsesTheValuesRead) {
    const std::string mil =
        program("tensor<fp32, [1, 4]> q, state<tensor<fp16, [3, 4]>> keys",
                "tensor<fp16, [3, 4]> k = read_state(input = keys);\n"
                "tensor<fp16, [3, 4]> zeros = fill(shape = tensor<int32, [2]>([3, 4]), value = fp16(0x0p+0));\n"
                "write_state(data = zeros, input = keys);\n"
                "tensor<fp32, [3, 4]> kf = cast(dtype = string(\"fp32\"), x = k);\n"
                "tensor<fp32, [1, 3]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = kf);",
                "s");
    EXPECT_TRUE(has(planSteps(mil), "read_state"));
    ProgramRunner runner(mil);
    auto state = runner.model()->makeState();
    state->withMultiArray("keys", [](MultiArray& a) {
        for (std::int64_t i = 0; i < 12; ++i) a.setValue(i, static_cast<double>(i));
    });
    auto out = runner.model()->prediction(DictionaryFeatureProvider{{"q", makeArray({1, 4}, {1, 1, 1, 1})}}, *state);
    EXPECT_EQ(values(out->multiArray("s")), (std::vector<double>{6, 22, 38}));
    EXPECT_EQ(values(state->multiArray("keys")), std::vector<double>(12, 0.0));
}

}  // namespace
}  // namespace mlrt::testing
