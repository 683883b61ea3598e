// Encoder frame views, prediction-output normalisation and the joint step's
// output checks.

#include <gtest/gtest.h>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/tdt_model_inference.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

// Runs fn and hands back the message of the ASRError it throws. A normal return gives "no error",
// so a missing throw shows up as a text mismatch, while exceptions of other types pass through and
// fail the test by themselves.
std::string asrMessageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ASRError& e) {
        return e.message();
    }
    return "no error";
}

// The view finds its axes by looking for the expected hidden size in the shape, and caps the frame
// count at what the array holds: 150 requested of 188 stays 150, while 500 requested of 188
// becomes 188.
TEST(EncoderFrameViewTest, LayoutsAndErrors) {
    MultiArray hiddenFirst({1, 1024, 188}, MultiArrayDataType::Float32);
    EncoderFrameView a(hiddenFirst, 150, 1024);
    EXPECT_EQ(a.hiddenAxis, 1);
    EXPECT_EQ(a.timeAxis, 2);
    EXPECT_EQ(a.count, 150);
    EncoderFrameView b(MultiArray({1, 188, 1024}, MultiArrayDataType::Float32), 500, 1024);
    EXPECT_EQ(b.hiddenAxis, 2);
    EXPECT_EQ(b.count, 188);

    EXPECT_EQ(asrMessageOf([] {
                  EncoderFrameView(MultiArray({1, 512, 188}, MultiArrayDataType::Float32), 10, 1024);
              }),
              "Encoder hidden size mismatch: [1, 512, 188], expected 1024");
    // A missing batch or time axis is rejected by rank, before the hidden size matters: 1024 is
    // present here and still does not help.
    EXPECT_EQ(asrMessageOf([] {
                  EncoderFrameView(MultiArray({1, 1024}, MultiArrayDataType::Float32), 10, 1024);
              }),
              "Invalid encoder output shape: [1, 1024]");
    EXPECT_EQ(asrMessageOf([] {
                  EncoderFrameView(MultiArray({2, 1024, 4}, MultiArrayDataType::Float32), 10, 1024);
              }),
              "Unsupported batch dimension: 2");
    // The array has 188 frames, but a requested length of 0 leaves none to view, which is an error
    // and not an empty view.
    EXPECT_EQ(asrMessageOf([&] { EncoderFrameView(hiddenFirst, 0, 1024); }), "Encoder output has no frames");
    // Shape and hidden size 4 both fit, so only the element type is left to refuse.
    EXPECT_EQ(asrMessageOf([] {
                  EncoderFrameView(MultiArray({1, 4, 3}, MultiArrayDataType::Float16), 3, 4);
              }),
              "Unsupported encoder output type: Float16");
}

TEST(EncoderFrameViewTest, CopiesStridedFrames) {
    // [1, hidden 3, time 4] holding value 10 * h + t.
    MultiArray out({1, 3, 4}, MultiArrayDataType::Float32);
    // Each element encodes its own position, so a swapped axis or wrong stride changes the copied
    // numbers. Frame 2 must read 2, 12, 22.
    for (int h = 0; h < 3; ++h)
        for (int t = 0; t < 4; ++t) out.setValue(mlrt::Shape{0, h, t}, 10.0 * h + t);
    EncoderFrameView view(out, 4, 3);
    float dest[6] = {-1, -1, -1, -1, -1, -1};
    // A destination stride of 2 writes slots 0, 2 and 4. The -1 fill proves that the slots between
    // them stay untouched.
    view.copyFrame(2, dest, 2);
    EXPECT_EQ(std::vector<float>(dest, dest + 6), (std::vector<float>{2, -1, 12, -1, 22, -1}));
    // With four frames the valid indices are 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(asrMessageOf([&] { view.copyFrame(4, dest, 1); }), "Encoder frame index out of range: 4");
    EXPECT_EQ(asrMessageOf([&] { view.copyFrame(-1, dest, 1); }), "Encoder frame index out of range: -1");
}

TEST(DecoderProjection, NormalisesBothLayouts) {
    // Both axis orders hold the same 640 values in the same linear order, so one set of checks
    // covers the two, and the result has the hidden axis in the middle either way.
    for (mlrt::Shape shape : {mlrt::Shape{1, 1, 640}, mlrt::Shape{1, 640, 1}}) {
        MultiArray projection(shape, MultiArrayDataType::Float32);
        for (int i = 0; i < 640; ++i) projection.setValue(std::int64_t{i}, i);
        MultiArray out = TdtModelInference::normalizeDecoderProjection(projection, std::nullopt);
        EXPECT_EQ(out.shape(), (mlrt::Shape{1, 640, 1}));
        EXPECT_EQ(out.value(639), 639.0);
        MultiArray prepared({1, 640, 1}, MultiArrayDataType::Float32);
        // When the caller supplies a prepared array, the result must be that array's storage and
        // not a fresh copy.
        EXPECT_TRUE(TdtModelInference::normalizeDecoderProjection(projection, prepared).sharesStorageWith(prepared));
    }
    EXPECT_EQ(asrMessageOf([] {
                  TdtModelInference::normalizeDecoderProjection(MultiArray({1, 2, 640}, MultiArrayDataType::Float32),
                                                                std::nullopt);
              }),
              "Decoder projection time axis must be 1: [1, 2, 640]");
    EXPECT_EQ(asrMessageOf([] {
                  TdtModelInference::normalizeDecoderProjection(MultiArray({640}, MultiArrayDataType::Float32),
                                                                std::nullopt);
              }),
              "Invalid decoder projection rank: [640]");
    // The projection itself is valid here; the prepared array has a last axis of 2 and is what
    // gets refused.
    EXPECT_EQ(asrMessageOf([] {
                  TdtModelInference::normalizeDecoderProjection(MultiArray({1, 1, 640}, MultiArrayDataType::Float32),
                                                                MultiArray({1, 640, 2}, MultiArrayDataType::Float32));
              }),
              "Prepared decoder step shape mismatch: 1x640x2");
}

// A joint whose outputs are chosen by the test: extra outputs and shapes.
std::shared_ptr<mlrt::Model> jointWith(const mlrt::testing::TempDir& dir, const std::string& name,
                                       const std::string& body, const std::string& outputs) {
    // Token 3, probability 0.5 and duration 2 are constants, so the decision does not depend on
    // the inputs. The body can declare further constants, and the outputs list decides which names
    // the model exposes.
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        dir.path() / name,
        mlrt::testing::program(
            "tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
            "tensor<int32, [1, 1, 1]> token_id = const()[val = tensor<int32, [1, 1, 1]>([[[3]]])];\n"
            "tensor<fp32, [1, 1, 1]> token_prob = const()[val = tensor<fp32, [1, 1, 1]>([[[0.5]]])];\n"
            "tensor<int32, [1, 1, 1]> duration = const()[val = tensor<int32, [1, 1, 1]>([[[2]]])];\n" +
                body,
            outputs)));
}

TEST(JointStep, OutputChecks) {
    mlrt::testing::TempDir dir;
    MultiArray encoder({1, 4, 2}, MultiArrayDataType::Float32);
    // The hidden size 4 has to match the encoder_step input declared by the models, [1, 4, 1].
    EncoderFrameView view(encoder, 2, 4);
    MultiArray encoderStep({1, 4, 1}, MultiArrayDataType::Float32);
    MultiArray decoderStep({1, 640, 1}, MultiArrayDataType::Float32);
    // The provider is built over the same two step arrays that run passes to the joint call, so
    // the frame written there is the one the model reads.
    ReusableJointInputProvider input(encoderStep, decoderStep);
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_FALSE(input.featureValue("other"));
    MultiArray id({1, 1, 1}, MultiArrayDataType::Int32), prob({1, 1, 1}, MultiArrayDataType::Float32),
        dur({1, 1, 1}, MultiArrayDataType::Int32);
    TdtModelInference inference;
    auto run = [&](const mlrt::Model& model, bool topK) {
        // Decodes frame 1 of the two. The stride of axis 1 is passed because the hidden values of
        // encoderStep lie along that axis.
        return inference.runJointPrepared(view, 1, decoderStep, model, encoderStep, encoderStep.dataAs<float>(),
                                          encoderStep.strides()[1], input, id, prob, dur, topK);
    };

    // Asking for top-K from a model that has neither output is not an error; the decision just
    // comes back without ids.
    auto plain = jointWith(dir, "plain.mlmodelc", "", "token_id, token_prob, duration");
    TdtJointDecision d = run(*plain, true);
    EXPECT_EQ(d.token, 3);
    EXPECT_FLOAT_EQ(d.probability, 0.5f);
    EXPECT_EQ(d.durationBin, 2);
    EXPECT_FALSE(d.topKIds);

    // Ids without logits are tolerated while top-K is off, since the pair is checked only on
    // request.
    auto onlyIds =
        jointWith(dir, "ids.mlmodelc", "tensor<int32, [2]> top_k_ids = const()[val = tensor<int32, [2]>([1, 2])];\n",
                  "token_id, token_prob, duration, top_k_ids");
    EXPECT_NO_THROW(run(*onlyIds, false));
    EXPECT_EQ(asrMessageOf([&] { run(*onlyIds, true); }),
              "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");

    // Both outputs are present this time, so the pair check passes and the differing lengths, 2
    // ids against 3 logits, are what fails.
    auto mismatch = jointWith(dir, "mismatch.mlmodelc",
                              "tensor<int32, [2]> top_k_ids = const()[val = tensor<int32, [2]>([1, 2])];\n"
                              "tensor<fp32, [3]> top_k_logits = const()[val = tensor<fp32, [3]>([1.0, 2.0, 3.0])];\n",
                              "token_id, token_prob, duration, top_k_ids, top_k_logits");
    EXPECT_EQ(asrMessageOf([&] { run(*mismatch, true); }), "Joint decision top-K length mismatch: 2 vs 3");

    // Loading succeeds with token_id alone; the gap is reported when the step runs. Duration is
    // absent too, but token_prob is the one named.
    auto missing = mlrt::Model::load(mlrt::testing::writeModelFolder(
        dir.path() / "missing.mlmodelc",
        mlrt::testing::program(
            "tensor<fp32, [1, 4, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step",
            "tensor<int32, [1, 1, 1]> token_id = const()[val = tensor<int32, [1, 1, 1]>([[[3]]])];\n", "token_id")));
    EXPECT_EQ(asrMessageOf([&] { run(*missing, false); }), "Joint decision output missing token_prob");

    mlrt::DictionaryFeatureProvider outputs;
    outputs.set("x", MultiArray({2}, MultiArrayDataType::Float32));
    // A present value of the wrong type throws, and the message gives the actual type as a number.
    // An absent name, checked next, returns an empty result.
    EXPECT_EQ(asrMessageOf([&] { TdtModelInference::extractInt32Array(outputs, "x"); }),
              "Expected Int32 for x, got 65568");
    EXPECT_FALSE(TdtModelInference::extractInt32Array(outputs, "absent"));
}

}  // namespace
}  // namespace ossavin
