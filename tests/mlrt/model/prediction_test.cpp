/*
 * Runs small model programs, written as text, through prediction and checks what a caller can
 * observe: which inputs are refused and with what message, which shapes and values come out, and
 * whose memory the results live in. Each test wraps its own program in a ProgramRunner and
 * predicts with run(), or through model() where options or a batch are needed. No state passes
 * between tests, but several predictions often go through one runner, so anything wrongly kept or
 * shared by an earlier one shows in a later one. Values are compared exactly except in the
 * concurrency test, which allows for rounding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "mlrt/array/model_error.h"
#include "support/mlrt/model_folder.h"
#include "support/mlrt/pool_workers.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;

// The program alone would take any second dimension of x and any length of e; the metadata narrows
// these. Each case breaks one rule and expects a piece of the message that belongs to that rule,
// so a refusal for another reason does not pass unnoticed.
TEST(Prediction, InputsAreCheckedAgainstTheDescription) {
    std::string mil =
        program("tensor<fp32, [1, ?]> x, tensor<fp32, [?]> e", "tensor<fp32, [1, ?]> y = relu(x = x);", "y, e");
    // Range bounds are inclusive: [1, 1] pins the first dimension and [2, 8] admits 8, used in the
    // last run, but not 9. For e only the listed shapes count, so length 3 is refused although it
    // lies between 2 and 4.
    std::string meta = R"([{"inputSchema": [
        {"name": "x", "dataType": "Float32", "shape": "[1, 4]", "shapeRange": "[[1, 1], [2, 8]]"},
        {"name": "e", "dataType": "Float32", "shape": "[2]", "enumeratedShapes": "[[2], [4]]"}]}])";
    ProgramRunner runner(mil, nullptr, meta);
    struct Case {
        std::string name;
        DictionaryFeatureProvider inputs;
        std::string message;
    };
    // A wrong rank or fixed dimension is reported against the type the program declares, while a
    // range or enumeration error is reported against the metadata's limits.
    const std::vector<Case> cases = {
        {"missing input", {{"x", makeArray({1, 4}, {1, 2, 3, 4})}}, "missing input 'e'"},
        {"wrong rank",
         {{"x", makeArray({4}, {1, 2, 3, 4})}, {"e", makeArray({2}, {0, 0})}},
         "declares tensor<fp32, [1, ?]>"},
        {"fixed dimension differs",
         {{"x", makeArray({2, 4}, std::vector<double>(8, 0))}, {"e", makeArray({2}, {0, 0})}},
         "declares"},
        {"outside the range",
         {{"x", makeArray({1, 9}, std::vector<double>(9, 0))}, {"e", makeArray({2}, {0, 0})}},
         "must lie in 2...8"},
        {"not an enumerated shape",
         {{"x", makeArray({1, 4}, std::vector<double>(4, 0))}, {"e", makeArray({3}, {0, 0, 0})}},
         "enumerated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runner.run(c.inputs);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run; FAIL would return here.
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::featureType);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    // Both inputs sit at the far end of what is allowed: the top of the range for x and the second
    // listed shape for e.
    auto ok = runner.run({{"x", makeArray({1, 8}, std::vector<double>(8, -1))}, {"e", makeArray({4}, {1, 2, 3, 4})}});
    EXPECT_EQ(ok->multiArray("y").shape(), (Shape{1, 8}));
}

// A length regulator, as synthesis models use: each token's row repeats as
// many frames as its predicted duration, so the output's length is only
// known from the input's values.
TEST(Prediction, OutputsWhoseShapeDependsOnInputValues) {
    // The token of a frame is the number of ends at or before it. Durations 2, 0, 3 give ends 2,
    // 2, 5 and frames 0 to 4; frames 0 and 1 pass no end and pick row 0, while frames 2 to 4 pass
    // two ends and pick row 2. The token of duration zero is skipped because its end equals the
    // one before it.
    std::string mil =
        program("tensor<fp32, [3, 2]> tokens, tensor<int32, [3]> durations",
                "tensor<int32, [3]> ends = cumsum(axis = int32(0), x = durations);\n"
                "tensor<int32, []> total = reduce_sum(x = durations);\n"
                "tensor<int32, [?]> frames = range_1d(end = total, start = int32(0), step = int32(1));\n"
                "tensor<int32, [?, 1]> column = expand_dims(axes = tensor<int32, [1]>([1]), x = frames);\n"
                "tensor<bool, [?, 3]> passed = greater_equal(x = column, y = ends);\n"
                "tensor<int32, [?, 3]> counts = cast(dtype = string(\"int32\"), x = passed);\n"
                "tensor<int32, [?]> token = reduce_sum(axes = tensor<int32, [1]>([1]), x = counts);\n"
                "tensor<fp32, [?, 2]> y = gather(axis = int32(0), indices = token, x = tokens);",
                "y");
    ProgramRunner runner(mil);
    // The row count is unknown until the durations are read, so the description can only offer a
    // range for this output, not one fixed shape.
    const auto& described = runner.model()->description().outputs[0];
    EXPECT_EQ(described.shapeConstraint.kind, ShapeConstraint::Kind::range);
    struct Case {
        std::vector<double> durations;
        std::vector<double> expected;
    };
    // Durations 0, 1, 0 give ends 0, 1, 1, so the single frame passes one end and picks row 1.
    // All-zero durations make the total 0 and every tensor built from frames empty, which must
    // give an empty result, not an error.
    for (const auto& c :
         std::vector<Case>{{{2, 0, 3}, {1, 2, 1, 2, 5, 6, 5, 6, 5, 6}}, {{0, 1, 0}, {3, 4}}, {{0, 0, 0}, {}}}) {
        auto out = runner.run({{"tokens", makeArray({3, 2}, {1, 2, 3, 4, 5, 6})},
                               {"durations", makeArray({3}, c.durations, MultiArrayDataType::Int32)}});
        const MultiArray y = out->multiArray("y");
        // Rows hold two values, so ten expected values mean five frames, and none mean the shape
        // {0, 2}: the second dimension stays even when there are no rows.
        EXPECT_EQ(y.shape(), (Shape{static_cast<std::int64_t>(c.expected.size() / 2), 2}));
        EXPECT_EQ(values(y), c.expected);
    }
}

// A batch runs every item as its own prediction, in order; the first
// failing item names its index.
TEST(Prediction, BatchPredictionsKeepTheOrderOfTheirItems) {
    // The unknown length lets the items of one batch differ in shape; 0x1p+1 is 2 in hexadecimal
    // float notation.
    ProgramRunner runner(program("tensor<fp32, [?]> x", "tensor<fp32, [?]> y = mul(x = x, y = fp32(0x1p+1));", "y"));
    auto item = [](std::vector<double> v) {
        // The length is read before v is moved into makeArray, since a moved-from vector can no
        // longer be relied on for its size.
        auto n = static_cast<std::int64_t>(v.size());
        return std::make_shared<DictionaryFeatureProvider>(
            DictionaryFeatureProvider{{"x", makeArray({n}, std::move(v))}});
    };
    auto out = runner.model()->predictions(ArrayBatchProvider({item({1}), item({2, 3}), item({-4, 5, 6})}));
    ASSERT_EQ(out->count(), 3u);
    std::vector<std::vector<double>> got;
    for (std::size_t i = 0; i < out->count(); ++i)
        got.push_back(values(out->features(i).featureValue("y")->multiArrayValue()));
    EXPECT_EQ(got, (std::vector<std::vector<double>>{{2}, {4, 6}, {-8, 10, 12}}));
    // An empty batch is valid and gives an empty result.
    EXPECT_EQ(runner.model()->predictions(ArrayBatchProvider({}))->count(), 0u);

    // This provider has no features at all. It stands second, and item indices count from zero, so
    // the error must name item 1 as well as the missing input.
    auto broken = std::make_shared<DictionaryFeatureProvider>();
    try {
        runner.model()->predictions(ArrayBatchProvider({item({1}), broken}));
        FAIL() << "expected an error";
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing input 'x'"));
        EXPECT_THAT(e.what(), HasSubstr("batch item 1"));
    }
    // The backing has the same length as the output, and the batch has just one item, so the throw
    // shows that batches refuse output backings as such, not that this one fails to fit.
    PredictionOptions backed;
    backed.outputBackings.emplace("y", makeArray({1}, {0}));
    EXPECT_THROW(runner.model()->predictions(ArrayBatchProvider({item({1})}), backed), ModelError);
}

// Enumerated shapes are matched by position across inputs: entry 0 is a of length 1 with b of
// length 3, entry 1 is lengths 2 and 4. The program never uses b, so only the input check can
// object to a wrong pairing.
TEST(Prediction, EnumeratedShapesOfSeveralInputsAreChosenTogether) {
    std::string mil = program("tensor<fp32, [?]> a, tensor<fp32, [?]> b", "tensor<fp32, [?]> y = relu(x = a);", "y");
    std::string meta = R"([{"inputSchema": [
        {"name": "a", "dataType": "Float32", "shape": "[1]", "enumeratedShapes": "[[1], [2]]"},
        {"name": "b", "dataType": "Float32", "shape": "[3]", "enumeratedShapes": "[[3], [4]]"}]}])";
    ProgramRunner runner(mil, nullptr, meta);
    EXPECT_NO_THROW(runner.run({{"a", makeArray({2}, {1, 2})}, {"b", makeArray({4}, {1, 2, 3, 4})}}));
    EXPECT_NO_THROW(runner.run({{"a", makeArray({1}, {1})}, {"b", makeArray({3}, {1, 2, 3})}}));
    try {
        // Each shape is listed for its own input, but a picks entry 0 and b picks entry 1, so the
        // combination must be refused.
        runner.run({{"a", makeArray({1}, {1})}, {"b", makeArray({4}, {1, 2, 3, 4})}});
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_THAT(e.what(), HasSubstr("different enumerated shape entry"));
    }
}

TEST(Prediction, InputsOfAnyArrayTypeAndStridesAreConverted) {
    ProgramRunner runner(
        program("tensor<fp32, [2, 2]> x", "tensor<fp32, [2, 2]> y = mul(x = x, y = fp32(0x1p+1));", "y"));
    // A view with padded rows (stride 3) over a Float64 array.
    MultiArray padded({2, 3}, MultiArrayDataType::Float64);
    // The rows become 0, 1, 2 and 3, 4, 5, and the view skips the last column, leaving 0, 1, 3, 4.
    // Reading the memory without regard to strides would take 0, 1, 2, 3 and give 6 as the last
    // result instead of 8.
    for (int i = 0; i < 6; ++i) padded.setValue(i, i);
    MultiArray view = MultiArray::view(padded, 0, {2, 2}, {3, 1});
    for (auto in : {view, makeArray({2, 2}, {0, 1, 3, 4}, MultiArrayDataType::Float16),
                    makeArray({2, 2}, {0, 1, 3, 4}, MultiArrayDataType::Int32)}) {
        auto out = runner.run({{"x", in}});
        EXPECT_EQ(values(out->multiArray("y")), (std::vector<double>{0, 2, 6, 8}));
        // The output's type comes from the program, whatever type the input had.
        EXPECT_EQ(out->multiArray("y").dataType(), MultiArrayDataType::Float32);
    }
}

TEST(Prediction, OutputBackingsReceiveOutputsEvenWhenTheyAliasAnInput) {
    ProgramRunner runner(program("tensor<fp32, [2, 2]> x",
                                 "tensor<fp32, [2, 2]> t = transpose(perm = tensor<int32, [2]>([1, 0]), x = x);\n"
                                 "tensor<fp32, [2, 2]> y = add(x = t, y = x);",
                                 "y, t"));
    // Copies of a MultiArray share storage here, so x, the backing for y and the input feature are
    // one buffer, and the result can be read back through x.
    MultiArray x = makeArray({2, 2}, {1, 2, 3, 4});
    PredictionOptions options;
    options.outputBackings.emplace("y", x);  // written over the input
    // With a row stride of 16, the rows of t start at elements 0 and 16, and element 2 is the
    // first padding after row 0. Writing t therefore takes both a conversion to Float16 and a
    // strided copy.
    MultiArray padded({2, 16}, MultiArrayDataType::Float16);
    MultiArray t = MultiArray::view(padded, 0, {2, 2}, {16, 1});
    options.outputBackings.emplace("t", t);
    auto out = runner.model()->prediction(DictionaryFeatureProvider{{"x", x}}, options);
    // y is x plus its transpose: 1+1, 2+3, 3+2, 4+4. The transpose reads elements from other
    // positions than the one being written, so overwriting x too early would spoil later sums or
    // t.
    EXPECT_EQ(values(x), (std::vector<double>{2, 5, 5, 8}));
    EXPECT_TRUE(out->multiArray("y").sharesStorageWith(x));
    EXPECT_EQ(values(t), (std::vector<double>{1, 3, 2, 4}));
    EXPECT_EQ(padded.value(2), 0.0);  // padding untouched
    EXPECT_TRUE(out->multiArray("t").sharesStorageWith(padded));

    // A result that is a view of an input keeps the input's values even when
    // an earlier result is written over that input.
    ProgramRunner viewer(program("tensor<fp32, [2, 2]> x",
                                 "tensor<fp32, [2, 2]> twice = add(x = x, y = x);\n"
                                 "tensor<fp32, [4]> flat = reshape(shape = tensor<int32, [1]>([4]), x = x);",
                                 "twice, flat"));
    MultiArray v = makeArray({2, 2}, {1, 2, 3, 4});
    PredictionOptions overInput;
    overInput.outputBackings.emplace("twice", v);
    auto viewed = viewer.model()->prediction(DictionaryFeatureProvider{{"x", v}}, overInput);
    EXPECT_EQ(values(v), (std::vector<double>{2, 4, 6, 8}));
    // If flat still read the memory of v, it would show the doubled values 2, 4, 6, 8.
    EXPECT_EQ(values(viewed->multiArray("flat")), (std::vector<double>{1, 2, 3, 4}));

    // This backing has the right type and the right number of elements, but shape {4} instead of
    // {2, 2}; a matching count is not enough.
    PredictionOptions wrong;
    wrong.outputBackings.emplace("y", MultiArray({4}, MultiArrayDataType::Float32));
    EXPECT_THROW(runner.model()->prediction(DictionaryFeatureProvider{{"x", makeArray({2, 2}, {1, 2, 3, 4})}}, wrong),
                 ModelError);
}

// A recurrent model's state advanced in place: each new state is backed by
// the very array its input reads (one dense, one padded fp16), and one new
// state is a plain copy of the other old state written after it, so the
// result is only right when every input is read before any backing is
// written, whatever the backings' layouts.
TEST(Prediction, StateBackedByItsOwnInputArraysAdvancesInPlace) {
    ProgramRunner runner(program("tensor<fp32, [2, 3]> x, tensor<fp32, [2, 3]> a, tensor<fp32, [2, 3]> b",
                                 "tensor<fp32, [2, 3]> a_new = add(x = a, y = x);\n"
                                 "tensor<fp32, [2, 3]> b_new = identity(x = a);\n"
                                 "tensor<fp32, [2, 3]> probs = add(x = b, y = x);",
                                 "a_new, b_new, probs"));
    // None of these arrays is filled before the first step, so the test relies on new arrays
    // starting at zero, just as expectA and expectB do.
    MultiArray a({2, 3}, MultiArrayDataType::Float32);
    MultiArray bStorage({2, 16}, MultiArrayDataType::Float16);
    MultiArray b = MultiArray::view(bStorage, 0, {2, 3}, {16, 1});
    MultiArray probsStorage({2, 16}, MultiArrayDataType::Float32);
    MultiArray probs = MultiArray::view(probsStorage, 0, {2, 3}, {16, 1});
    PredictionOptions options;
    options.outputBackings.emplace("a_new", a);
    options.outputBackings.emplace("b_new", b);
    options.outputBackings.emplace("probs", probs);

    std::vector<double> expectA(6, 0.0), expectB(6, 0.0);
    for (int step = 1; step <= 3; ++step) {
        std::vector<double> xs(6);
        // The sums stay far below 2048, up to which Float16 holds every integer exactly, so the
        // state kept in b can be compared without a tolerance.
        for (int i = 0; i < 6; ++i) xs[i] = step * 10 + i;
        MultiArray x = makeArray({2, 3}, xs);
        auto out = runner.model()->prediction(DictionaryFeatureProvider{{"x", x}, {"a", a}, {"b", b}}, options);
        std::vector<double> expectProbs(6);
        // The order of these three updates matters: probs needs the old b, and b needs the old a.
        // For element 0, x is 10, 20, 30 over the steps, giving probs 10, 20, 40, b 0, 10, 30 and
        // a 10, 30, 60.
        for (int i = 0; i < 6; ++i) {
            expectProbs[i] = expectB[i] + xs[i];
            expectB[i] = expectA[i];
            expectA[i] += xs[i];
        }
        SCOPED_TRACE(step);
        EXPECT_EQ(values(probs), expectProbs);
        EXPECT_EQ(values(a), expectA);
        EXPECT_EQ(values(b), expectB);
        EXPECT_TRUE(out->multiArray("b_new").sharesStorageWith(bStorage));
    }
    // Padding between the rows stays untouched.
    EXPECT_EQ(bStorage.value(3), 0.0);
    EXPECT_EQ(probsStorage.value(3), 0.0);
}

TEST(Prediction, OutputsNeverShareTheModelsConstants) {
    // y is a constant and z a reshape of it (same storage): writing into the
    // returned arrays must not change the next prediction.
    ProgramRunner runner(program("tensor<fp32, [2]> x",
                                 "tensor<fp32, [2]> y = const()[val = tensor<fp32, [2]>([0x1p+0, 0x1p+1])];\n"
                                 "tensor<fp32, [2, 1]> z = reshape(shape = tensor<int32, [2]>([2, 1]), x = y);",
                                 "y, z, x"));
    DictionaryFeatureProvider in{{"x", makeArray({2}, {5, 6})}};
    auto first = runner.run(in);
    first->multiArray("y").setValue(0, 100);
    first->multiArray("z").setValue(0, 100);
    first->multiArray("x").setValue(0, 100);
    auto second = runner.run(in);
    // If the first prediction had handed out the constant's own storage, 100 would appear here in
    // place of 1.
    EXPECT_EQ(values(second->multiArray("y")), (std::vector<double>{1, 2}));
    EXPECT_EQ(values(second->multiArray("z")), (std::vector<double>{1, 2}));
    EXPECT_EQ(values(in.multiArray("x")), (std::vector<double>{5, 6}));
}

TEST(Prediction, OutputsDoNotFollowLaterChangesToTheInputs) {
    // Dense Float32 and Int32 inputs are read in place; results that are
    // the inputs themselves or views of them must still be the caller's own.
    ProgramRunner runner(program("tensor<fp32, [2, 2]> x, tensor<int32, [2]> n",
                                 "tensor<fp32, [4]> flat = reshape(shape = tensor<int32, [1]>([4]), x = x);\n"
                                 "tensor<fp32, [2, 2]> twice = add(x = x, y = x);",
                                 "x, flat, twice, n"));
    MultiArray x = makeArray({2, 2}, {1, 2, 3, 4});
    MultiArray n = makeArray({2}, {7, 8}, MultiArrayDataType::Int32);
    auto out = runner.run({{"x", x}, {"n", n}});
    // The inputs are changed only after the prediction has returned, so a -1 in any output would
    // mean it still refers to the caller's memory.
    for (int i = 0; i < 4; ++i) x.setValue(i, -1);
    n.setValue(0, -1);
    EXPECT_EQ(values(out->multiArray("x")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(values(out->multiArray("flat")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(values(out->multiArray("twice")), (std::vector<double>{2, 4, 6, 8}));
    EXPECT_EQ(values(out->multiArray("n")), (std::vector<double>{7, 8}));
}

// An output is handed over in the prediction's own buffer: the model may
// reuse that buffer only once the caller has let the output go, whether it
// keeps its buffers between predictions or frees them.
TEST(Prediction, AnOutputIsNotOverwrittenByTheNextPrediction) {
    // y is three times the input and twice is an intermediate, so the program needs a buffer
    // besides the one it hands out.
    ProgramRunner runner(program("tensor<fp32, [4096]> x",
                                 "tensor<fp32, [4096]> twice = add(x = x, y = x);\n"
                                 "tensor<fp32, [4096]> y = add(x = twice, y = x);",
                                 "y"));
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        PredictionOptions options;
        options.keepBuffers = keep;
        const auto first = runner.model()->prediction(
            DictionaryFeatureProvider{{"x", makeArray({4096}, std::vector<double>(4096, 1))}}, options);
        // first stays alive across both runs, while next is let go at the end of each round. The
        // buffer behind next may thus be reused by the following run, but the one behind first may
        // not; if it were, the final check would find 6 or 9 instead of 3.
        for (int run = 2; run <= 3; ++run) {
            const auto next = runner.model()->prediction(
                DictionaryFeatureProvider{{"x", makeArray({4096}, std::vector<double>(4096, run))}}, options);
            EXPECT_EQ(values(next->multiArray("y")), std::vector<double>(4096, 3 * run));
        }
        EXPECT_EQ(values(first->multiArray("y")), std::vector<double>(4096, 3));
    }
}

// Predictions made at once on one model give what a model that runs on one
// thread gives, on pools of several sizes. Their gelu and softmax over up
// to 40 rows of 1024 split, so the prediction that holds the pool runs its
// ops on the workers while the others run theirs inline, each on buffers of
// its own; the workers the model starts show that its pool ran jobs.
TEST(Prediction, ConcurrentPredictionsOnOneModelAgree) {
    constexpr std::int64_t kWidth = 1024;
    WeightBlobWriter w;
    std::vector<float> weights(kWidth * 32);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>((i * 37 % 17) - 8) / 16.0f;
    auto off = w.addFloat32(weights);
    const std::string wide = std::to_string(kWidth);
    std::string mil =
        program("tensor<fp32, [?, 32]> x",
                "tensor<fp32, [" + wide + ", 32]> w = const()[val = " + blobTensor("fp32", {kWidth, 32}, off) +
                    "];\n"
                    "tensor<fp32, [?, " +
                    wide +
                    "]> h = linear(weight = w, x = x);\n"
                    "tensor<fp32, [?, " +
                    wide +
                    "]> g = gelu(x = h);\n"
                    "tensor<fp32, [?, " +
                    wide + "]> y = softmax(axis = int32(-1), x = g);",
                "y");
    // Row counts cycle through 8, 16, 24, 32 and 40, so buffers of different sizes are in use at
    // once. Inputs k and k + 5 have equal shapes but different values, so mixing them up cannot
    // pass on shape alone.
    auto input = [](int k) {
        std::vector<double> v(static_cast<std::size_t>((k % 5 + 1) * 8 * 32));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(double(i + k));
        return makeArray({static_cast<std::int64_t>(v.size() / 32), 32}, v);
    };
    std::vector<std::vector<double>> expected;
    {
        // The reference model lives only in this block, so it is gone before any pool's workers
        // are counted.
        ModelConfiguration oneThread;
        oneThread.maximumThreads = 1;
        ProgramRunner reference(mil, &w, {}, oneThread);
        for (int k = 0; k < 10; ++k) expected.push_back(values(reference.run({{"x", input(k)}})->multiArray("y")));
    }
    for (int poolThreads : {2, 3, 4}) {
        SCOPED_TRACE(poolThreads);
        // The snapshot must be taken before the runner exists, so that the later difference holds
        // only threads started for this configuration.
        const std::set<pid_t> workersBefore = poolWorkerThreads();
        ModelConfiguration configuration;
        configuration.maximumThreads = poolThreads;
        ProgramRunner runner(mil, &w, {}, configuration);
        std::vector<std::thread> threads;
        // The threads only count mismatches; the check itself runs on the main thread after the
        // joins, where the trace naming the pool size applies.
        std::atomic<int> mismatches{0};
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < 20; ++r) {
                    // The six threads start at inputs 0, 7, 4, 1, 8 and 5, and twenty rounds take
                    // each of them through all ten inputs twice, so different shapes tend to
                    // overlap.
                    int k = (t * 7 + r) % 10;
                    // A race would give garbage; summation order may differ only in the last bits.
                    auto got = values(runner.run({{"x", input(k)}})->multiArray("y"));
                    const auto& want = expected[static_cast<std::size_t>(k)];
                    // The size is compared first so that want is not indexed past its end. The
                    // tolerance is 1e-6 near zero and grows with the expected value; a NaN fails
                    // the comparison and so counts as a mismatch.
                    bool same = got.size() == want.size();
                    for (std::size_t i = 0; same && i < got.size(); ++i)
                        same = std::abs(got[i] - want[i]) <= 1e-6 * (1 + std::abs(want[i]));
                    if (!same) ++mismatches;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(mismatches.load(), 0);
        // Workers are counted while the runner is still in scope, and after all predictions have
        // finished.
        EXPECT_EQ(poolWorkersStartedSince(workersBefore), workersOfAPool(poolThreads));
    }
}

}  // namespace
}  // namespace mlrt::testing
