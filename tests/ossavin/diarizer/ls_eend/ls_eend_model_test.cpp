/*
 * Exercises LS-EEND from configuration to prediction: decoding and checking sizes, opening or
 * downloading a model folder, running chunks and carrying state between them. Tests that need a
 * model write a tiny one into a temporary folder, open it and drive it through an LSEENDInput.
 * That model's probabilities depend on the mel features alone, while its scale state grows by one
 * per completed prediction. Reading encRetScale therefore tells how often the model has run on a
 * given state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ls_eend_model_writer.h"
#include "ossavin/diarizer/ls_eend/ls_eend_feature_provider.h"
#include "ossavin/diarizer/ls_eend/ls_eend_model.h"
#include "ossavin/download/repo.h"
#include "support/hub_server/hub_server.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using ::testing::HasSubstr;
using testing::tinyLSEENDMetadata;
using testing::writeLSEENDModel;

// Serves both as the decoding sample and as the valid base that the refusal cases alter one by
// one, so changing a number here moves the derived sizes expected below and may turn a refusal
// case into another one.
const char* kSnakeConfig = R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 4,
    "sample_rate": 8000, "max_nspks": 5, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7,
    "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4, "enc_n_layers": 4, "dec_n_layers": 2,
    "conv_kernel_size": 15})";

TEST(LSEENDMetadata, DecodesEitherKeySpellingAndDerivesSizes) {
    const LSEENDMetadata m = LSEENDMetadata::decode(kSnakeConfig);
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_EQ(m.frameDurationSeconds, 0.1f);
    EXPECT_EQ(m.encNLayers, 4);
    EXPECT_EQ(m.convKernelSize, 15);
    // The first and last output frames lie (10 - 1) × 10 = 90 mel frames apart, 7 context frames
    // are added on each side, and the 1 counts the starting frame itself.
    EXPECT_EQ(m.melFrames(), 105);  // 90 + 14 + 1
    EXPECT_EQ(m.nFFT(), 256);
    EXPECT_EQ(m.headDim(), 64);
    EXPECT_EQ(LSEENDMetadata::decode(m.encode()), m);

    // The transform length is the smallest power of two that holds the window: 512 stays 512, 513
    // needs 1024, and a window of 1 gives 1.
    for (auto [win, fft] : {std::pair{400, 512}, {512, 512}, {513, 1024}, {1, 1}}) {
        LSEENDMetadata w = m;
        w.winLength = win;
        EXPECT_EQ(w.nFFT(), fft) << win;
    }
}

// Every size is checked before anything is allocated from it, so a model
// whose configuration asks for absurd tensors fails with a clear error.
TEST(LSEENDMetadata, InvalidSizesAreRefusedBeforeAnyAllocation) {
    struct Case {
        const char* name;
        void (*change)(LSEENDMetadata&);
        const char* message;
    };
    // Each edit breaks one rule of the valid configuration. For example, 256 units leave a
    // remainder of 1 when divided by 3 heads, and a hop of 300 exceeds the 256-point transform
    // derived from a window of 200.
    const Case cases[] = {
        {"zero chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }, "\"chunkSize\" must lie in"},
        {"negative delay", [](LSEENDMetadata& m) { m.convDelay = -1; }, "\"convDelay\" must lie in"},
        {"heads not dividing units", [](LSEENDMetadata& m) { m.nHeads = 3; }, "must divide"},
        {"zero frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; }, "frameDurationSeconds"},
        {"context shorter than the subsampling", [](LSEENDMetadata& m) { m.contextSize = 4; }, "too small"},
        {"hop beyond the transform", [](LSEENDMetadata& m) { m.hopLength = 300; }, "longer than its transform"},
        {"state of a trillion values",
         [](LSEENDMetadata& m) {
             // One head makes the head size equal to nUnits, so a single key-value matrix already
             // has 2^20 × 2^20 = 2^40 values before the layer count multiplies it. The check has
             // to work on the computed sizes, because allocating them to find out is not an
             // option.
             m.nUnits = 1 << 20;
             m.nHeads = 1;
             m.decNLayers = 1 << 20;
         },
         "state would exceed"},
        {"features of a trillion values",
         [](LSEENDMetadata& m) {
             // About 10.5 million mel frames times 2^20 bands is roughly 1.1 × 10^13 values,
             // although each of the two numbers alone fits easily in an int.
             m.chunkSize = 1 << 20;
             m.nMels = 1 << 20;
         },
         "chunk would exceed"},
    };
    const LSEENDMetadata valid = LSEENDMetadata::decode(kSnakeConfig);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LSEENDMetadata m = valid;
        c.change(m);
        // Decoding, state allocation and provider construction are separate entry points, and
        // metadata can be built in code without being decoded, so each must refuse the sizes by
        // itself. ADD_FAILURE lets the remaining steps and cases run after one is wrongly
        // accepted.
        for (int step = 0; step < 3; ++step) {
            try {
                if (step == 0) LSEENDMetadata::decode(m.encode());
                if (step == 1) LSEENDState::allocate(m);
                if (step == 2) LSEENDFeatureProvider provider(m);
                ADD_FAILURE() << "accepted at step " << step;
            } catch (const LSEENDError& e) {
                EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
                EXPECT_THAT(e.what(), HasSubstr(c.message));
            }
        }
    }
    try {
        // The camel case key is accepted here, so the error names the next required key rather
        // than chunkSize.
        LSEENDMetadata::decode(R"({"chunkSize": 10})");
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_STREQ(e.what(), "The LS-EEND model configuration lacks \"frameDurationSeconds\".");
    }
    EXPECT_THROW(LSEENDMetadata::decode(std::string(LSEENDMetadata::maxConfigBytes + 1, ' ')), LSEENDError);
    // Valid JSON that is not an object must end in the same error type as a missing key.
    EXPECT_THROW(LSEENDMetadata::decode("[1, 2]"), LSEENDError);
}

TEST(LSEENDModel, OpeningReadsTheConfigEntry) {
    mlrt::testing::TempDir dir;
    const auto model = LSEENDModel::open(writeLSEENDModel(dir.path() / "ok.mlmodelc", tinyLSEENDMetadata()));
    EXPECT_EQ(model->metadata(), tinyLSEENDMetadata());

    try {
        // The last argument leaves the entry out altogether, which is reported differently from an
        // entry that is present but incomplete, as in the case after it.
        LSEENDModel::open(writeLSEENDModel(dir.path() / "none.mlmodelc", tinyLSEENDMetadata(), 0, 0, {}, true));
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_STREQ(e.what(), "No `config` found in model metadata");
    }
    EXPECT_THROW(LSEENDModel::open(writeLSEENDModel(dir.path() / "short.mlmodelc", tinyLSEENDMetadata(), 0, 0,
                                                    R"({"chunkSize": 4})")),
                 LSEENDError);
}

// A variant and step missing from the models root is fetched from the hub
// into the repository's folder once; after that the cached copy is opened
// without any request.
TEST(LSEENDModel, LoadsFromTheModelsRootOrDownloadsOnce) {
    using ModelNames::LSEEND::StepSize;
    using ModelNames::LSEEND::Variant;
    mlrt::testing::TempDir dir;
    test_support::HubServer hub;
    const Repo repo = ModelNames::LSEEND::repo(Variant::ami);
    // The hub must offer the folder under the same relative path that the loader asks for, so both
    // sides build it from the repo's sub path and the model's file name.
    const std::string relative = *subPath(repo) + "/" + ModelNames::LSEEND::fileName(Variant::ami, StepSize::step200ms);
    const auto source = writeLSEENDModel(dir.path() / "source" / "m.mlmodelc", tinyLSEENDMetadata());
    ASSERT_GT(hub.addLocalFolder(remotePath(repo), revision(repo), relative, source.string()), 0u);

    DownloadContext context;
    context.baseURL = hub.baseUrl();
    context.modelsRoot = dir.path() / "models";
    context.temporaryDirectory = dir.path() / "tmp";
    const auto expected = dir.path() / "models" / "ls-eend/ami" / "optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc";
    EXPECT_EQ(LSEENDModel::modelPath(context.modelsRoot, Variant::ami, StepSize::step200ms), expected);

    const auto model = LSEENDModel::load(context, Variant::ami, StepSize::step200ms);
    EXPECT_EQ(model->metadata(), tinyLSEENDMetadata());
    EXPECT_TRUE(std::filesystem::exists(expected / "model.mil"));
    // Forgets the requests made by the download, so the zero expected below belongs to the second
    // load alone. Going offline as well makes any attempt to fetch fail instead of passing
    // unnoticed.
    hub.clearRequests();
    context.offline = true;
    EXPECT_NO_THROW(LSEENDModel::load(context, Variant::ami, StepSize::step200ms));
    EXPECT_EQ(hub.requestCount(), 0u);
    // Another step is not on the hub; offline, nothing can fetch it.
    EXPECT_ANY_THROW(LSEENDModel::load(context, Variant::ami, StepSize::step300ms));
}

// Runs one input several times with different warm-up counts. Since the probabilities ignore the
// state, repeated runs can be compared exactly, and only the counter shows that the state moved
// on.
TEST(LSEENDModel, PredictionKeepsTheFramesAfterTheWarmUpAndAdvancesTheState) {
    mlrt::testing::TempDir dir;
    const LSEENDMetadata m = tinyLSEENDMetadata();
    const auto model = LSEENDModel::open(writeLSEENDModel(dir.path() / "m.mlmodelc", m));
    LSEENDInput input(m);
    // Output frame t reads mel frames [10t, 10t + 10): give each its own level.
    std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * m.nMels));
    for (std::size_t i = 0; i < mel.size(); ++i) {
        const std::size_t frame = i / m.nMels, band = i % m.nMels;
        // The lower four bands get +level and the upper four -level, so the two halves cancel in
        // the sum and differ by twice the level. Output frame 1 has level 0.1 and gives speaker 0
        // the value 0.5 × sigmoid(0.8), about 0.345. As every frame differs, returning the wrong
        // frames would show.
        mel[i] = (band < 4 ? 1.0f : -1.0f) * static_cast<float>(frame / 10) * 0.1f;
    }
    const std::vector<float> mask{0, 0, 1, 1};
    input.loadInputs(mel, mask);
    // Loading sets the warm-up from the mask: its two leading zeros give 2. The calls below
    // override that number without touching the mask.
    EXPECT_EQ(input.warmupFrames(), 2);

    input.setWarmupFrames(0);
    const std::vector<float> all = model->predict(input);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(input.state().encRetScale.value(0), 1.0);
    input.setWarmupFrames(2);
    const std::vector<float> kept = model->predict(input);
    // Four frames of two speakers give 8 values, so skipping 2 warm-up frames drops the first 2 ×
    // 2 = 4.
    EXPECT_EQ(kept, std::vector<float>(all.begin() + 4, all.end()));
    input.setWarmupFrames(4);
    EXPECT_TRUE(model->predict(input).empty());
    EXPECT_EQ(input.state().encRetScale.value(0), 3.0);  // the model still ran

    // The output's padded frame stride is honoured.
    EXPECT_EQ(input.outputProbs().strides(), (mlrt::Shape{64, 16, 1}));

    // An output whose innermost stride is not 1 is refused, and the model's
    // lock is released for the next prediction.
    mlrt::MultiArray storage({1, 2, 8}, mlrt::MultiArrayDataType::Float32);
    // Frames are 2 apart and speakers 8 apart, so the last element sits at 3 × 2 + 8 = 14, inside
    // the 16 stored values. The view is thus valid memory and is refused for its layout only.
    input.setOutputProbs(mlrt::MultiArray::view(storage, 0, {1, 4, 2}, {16, 2, 8}));
    input.setWarmupFrames(0);
    try {
        model->predict(input);
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::inferenceFailed);
        EXPECT_THAT(e.what(), HasSubstr("strides: [16, 2, 8]."));
    }
    input.setOutputProbs(mlrt::MultiArray({1, 4, 2}, mlrt::MultiArrayDataType::Float16));
    EXPECT_THROW(model->predict(input), LSEENDError);
    input.setOutputProbs(mlrt::MultiArray({1, 4, 2}, mlrt::MultiArrayDataType::Float32));
    // A suitable array makes the same input work again after two refusals. The warm-up is still 0,
    // so all eight values return.
    EXPECT_EQ(model->predict(input), all);
}

TEST(LSEENDInput, LoadingChecksLengthsMaskFirst) {
    const LSEENDMetadata m = tinyLSEENDMetadata();
    LSEENDInput input(m);
    const std::vector<float> mel(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.5f);
    try {
        // The features have the right length here, so the error can only come from the mask, which
        // needs one entry per output frame of the chunk.
        input.loadInputs(mel, std::vector<float>(3, 1.0f));
        FAIL();
    } catch (const LSEENDError& e) {
        EXPECT_EQ(e.kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_STREQ(e.what(), "Input size mismatch: new=3 expected=4");
    }
    try {
        input.loadInputs(std::vector<float>(5, 0.0f), std::vector<float>{0, 1, 1, 1});
        FAIL();
    } catch (const LSEENDError& e) {
        // The expected 408 is 51 mel frames × 8 bands, where 51 = 3 × 10 + 2 × 10 + 1.
        EXPECT_STREQ(e.what(), "Input size mismatch: new=5 expected=408");
    }
    // The mask was copied before the features were refused.
    EXPECT_EQ(input.decoderMask().value(0), 0.0);
    EXPECT_EQ(input.decoderMask().value(1), 1.0);
}

TEST(LSEENDState, CopiesAreIndependentAndAssignedStatesReceiveTheOutputs) {
    mlrt::testing::TempDir dir;
    const LSEENDMetadata m = tinyLSEENDMetadata();
    const auto model = LSEENDModel::open(writeLSEENDModel(dir.path() / "m.mlmodelc", m));
    LSEENDInput input(m);
    model->predict(input);
    // copy() must own its arrays: resetting the input afterwards clears the counter there while
    // the saved one keeps its 1.
    const LSEENDState saved = input.state().copy();
    input.resetState();
    EXPECT_EQ(input.state().encRetScale.value(0), 0.0);
    EXPECT_EQ(saved.encRetScale.value(0), 1.0);

    // Assigning shares the arrays instead of duplicating them, so the next prediction changes
    // saved as well. A caller that needs the old values must take a copy first.
    input.setState(saved);
    model->predict(input);
    EXPECT_EQ(saved.encRetScale.value(0), 2.0);  // written in place into the assigned arrays
    LSEENDState other = LSEENDState::allocate(m);
    // copyTo fills arrays that already exist, so the target is allocated from the same metadata to
    // have matching shapes.
    saved.copyTo(other);
    EXPECT_EQ(other.encRetScale.value(0), 2.0);
}

}  // namespace
}  // namespace ossavin
