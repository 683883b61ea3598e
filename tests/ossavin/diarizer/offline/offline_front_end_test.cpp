// The offline diarizer's front ends over tiny compiled models: 0.1 s
// windows of 1600 samples in 10 frames.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/diarizer/offline/offline_embedding_stage.h"
#include "ossavin/diarizer/offline/offline_segmentation.h"
#include "ossavin/diarizer/offline/segmentation_chunk_channel.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The first debug message that starts with `start`.
std::string debugLine(const base::CaptureLogSink& sink, const std::string& start) {
    // rfind with a start position of 0 can match only at the front of the message, so this is a
    // prefix test and a phrase further in does not count.
    for (const auto& m : sink.messages(base::LogLevel::debug))
        if (m.rfind(start, 0) == 0) return m;
    // The miss is returned as text that names the prefix, so the caller's failed comparison shows
    // which message was never logged.
    return "(missing) " + start;
}

// A window of 0.1 s is 1600 samples, and the step ratio of 0.5 starts a new one every 800. The
// zero minimum duration takes the length rule out of play; tests that need it set their own value.
OfflineDiarizerConfig tinyConfig() {
    OfflineDiarizerConfig config;
    config.segmentation.windowDurationSeconds = 0.1;
    config.segmentation.stepRatio = 0.5;
    config.embedding.minSegmentDurationSeconds = 0.0;
    return config;
}

// Scores [1, 10, classes] from the first window of the batch: every class
// scores the frame's mean sample, so class 0 (silence) wins every frame.
// `batch` is the input's first dimension ("?" for any); `outputShape`
// reshapes the scores.
std::shared_ptr<mlrt::Model> segmentationModel(const fs::path& folder, const std::string& batch, int classes,
                                               const std::string& outputShape = "") {
    // Builds the operand list for the concat below: three classes give "m, m, m", so every class
    // channel is the same tensor and all scores in a frame tie.
    std::string copies;
    for (int c = 0; c < classes; ++c) copies += c ? ", m" : "m";
    const std::string scores = "tensor<fp32, [1, 10, " + std::to_string(classes) + "]>";
    // The slice keeps window 0 whatever the batch size is, so the output always has a first
    // dimension of 1. With a batch of three this gives the mismatch that the refusal test relies
    // on.
    std::string body =
        "tensor<fp32, [1, 1, 1600]> first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = "
        "tensor<int32, [3]>([1, 1, 1600]), x = audio);\n"
        "tensor<fp32, [1, 10, 160]> frames = reshape(shape = tensor<int32, [3]>([1, 10, 160]), x = first);\n"
        "tensor<fp32, [1, 10, 1]> m = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = "
        "frames);\n" +
        scores + (outputShape.empty() ? " segments" : " scores") + " = concat(axis = int32(2), values = (" + copies +
        "));\n";
    // The program has to end in a tensor called "segments", so the concat result is named "scores"
    // only when this reshape follows it. The shape operand needs the rank as its own length, which
    // is the number of commas plus one: "[1, 1, 10, 7]" has three commas and gives 4.
    if (!outputShape.empty())
        body += "tensor<fp32, " + outputShape + "> segments = reshape(shape = tensor<int32, [" +
                std::to_string(std::count(outputShape.begin(), outputShape.end(), ',') + 1) + "]>(" + outputShape +
                "), x = scores);\n";
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program("tensor<fp32, [" + batch + ", 1, 1600]> audio", body, "segments")));
}

// A classifier: a label and its probabilities, no multi-array at all.
std::shared_ptr<mlrt::Model> labellingModel(const fs::path& folder) {
    // Only the first three samples of the window are used. The squeeze mask drops the channel
    // axis, turning [1, 1, 3] into the [1, 3] that softmax and classify take as one probability
    // per name. The outputs are a string and a dictionary, so a search for a tensor output finds
    // none.
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program(
                    "tensor<fp32, [1, 1, 1600]> audio",
                    "tensor<fp32, [1, 3]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = "
                    "tensor<int32, [3]>([1, 1, 3]), squeeze_mask = tensor<bool, [3]>([false, true, false]), x = "
                    "audio);\n"
                    "tensor<fp32, [1, 3]> p = softmax(axis = int32(-1), x = head);\n"
                    "list<string, 3> names = const()[val = list<string, 3>([\"a\", \"b\", \"c\"])];\n"
                    "string label, dict<string, fp64> probs = classify(classes = names, probabilities = p);",
                    "label, probs")));
}

// Each model loads and predicts normally but has an output of the wrong form. The test wants a
// specific message for each, and wants it before any window reaches the callback.
TEST(OfflineSegmentation, RefusesOutputsItCannotReadBeforeReadingThem) {
    mlrt::testing::TempDir dir;
    // 2400 samples with a window every 800 give starts at 0, 800 and 1600. The flexible model of
    // the first case therefore gets all three in one batch, which is the 3 in its message.
    const ArrayAudioSampleSource threeWindows(std::vector<float>(3 * 800, 0.1f));
    const struct {
        const char* name;
        std::shared_ptr<mlrt::Model> model;
        const char* message;
    } cases[] = {
        {"one window for a batch of three", segmentationModel(dir.path() / "a.mlmodelc", "?", 7),
         "Segmentation model output holds 1 windows for a batch of 3"},
        {"rank four", segmentationModel(dir.path() / "b.mlmodelc", "1", 7, "[1, 1, 10, 7]"),
         "Unexpected segmentation output shape [1, 1, 10, 7]"},
        {"too many classes", segmentationModel(dir.path() / "c.mlmodelc", "1", 65),
         "Segmentation model output holds 65 classes per frame, not 1 to 64"},
        {"no multi-array", labellingModel(dir.path() / "d.mlmodelc"),
         "Segmentation model missing expected multiarray output. Available: [\"label\", \"probs\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records each window the callback receives. It has to stay empty, because a window handed
        // on before the check would already have been decoded from an output of the wrong shape.
        std::vector<std::int64_t> handed;
        try {
            OfflineSegmentationProcessor().process(threeWindows, *c.model, tinyConfig(), [&](SegmentationChunk chunk) {
                handed.push_back(chunk.chunkIndex);
                return SegmentationChunkContinuation::proceed;
            });
            // Reached only when process returns normally. An exception of another type is not
            // caught below, so it fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        EXPECT_TRUE(handed.empty());
    }
}

// Covers batch capacity, window placement and the callback's stop answer in one run, with a model
// whose scores tie so that the decoded values are known in advance.
TEST(OfflineSegmentation, SlidesWindowsInBatchesAndHandsEveryWindowOnUntilTold) {
    mlrt::testing::TempDir dir;
    // Windows start every 800 samples: 0, 800, 1600, 2400 for 2500 samples.
    const ArrayAudioSampleSource source(std::vector<float>(2500, 0.25f));
    // A flexible batch takes up to 32 windows a call; this model's fixed
    // batch of one takes one.
    EXPECT_EQ(OfflineSegmentationProcessor::batchCapacity(*segmentationModel(dir.path() / "f.mlmodelc", "?", 8)), 32);
    const auto model = segmentationModel(dir.path() / "m.mlmodelc", "1", 8);
    EXPECT_EQ(OfflineSegmentationProcessor::batchCapacity(*model), 1);
    std::vector<std::int64_t> handed;
    const SegmentationOutput out =
        OfflineSegmentationProcessor().process(source, *model, tinyConfig(), [&](SegmentationChunk chunk) {
            handed.push_back(chunk.chunkIndex);
            EXPECT_EQ(chunk.speakerWeights.size(), 10u);
            // The second window answers stop. That ends the handing over but not the segmentation:
            // the output checked below still holds all four windows, while only indices 0 and 1
            // were handed on.
            return handed.size() == 2 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
        });
    EXPECT_EQ(out.numChunks, 4);
    // The offsets are in seconds from the start of the recording: a step of 800 samples at 1600
    // samples per 0.1 s is 0.05 s.
    EXPECT_EQ(out.chunkOffsets, (std::vector<double>{0.0, 0.05, 0.1, 0.15}));
    EXPECT_EQ(handed, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(out.numFrames, 10);
    // The frame length follows from the model's output, 0.1 s of window divided by 10 frames.
    EXPECT_NEAR(out.frameDuration, 0.01, 1e-12);
    // Equal scores: class 0 (silence) wins, every log-probability is −ln 8.
    EXPECT_EQ(out.speakerWeights[3][9], (std::vector<float>{0, 0, 0}));
    // Eight equal scores share the probability, 1/8 each, so the log is about -2.079 for the last
    // class just as for the first.
    EXPECT_NEAR(out.logProbs[0][0][7], -std::log(8.0), 1e-5);
    // A recording without samples is reported as an error, not returned as an output with zero
    // windows.
    EXPECT_THROW(OfflineSegmentationProcessor().process(
                     ArrayAudioSampleSource({}), *segmentationModel(dir.path() / "e.mlmodelc", "1", 7), tinyConfig()),
                 OfflineDiarizationError);
}

// Two classes per frame of every window of the batch: speaker 0 talks in a
// frame whose mean sample exceeds 0.5 (class 1 scores the mean, class 0 a
// constant 0.5). `batch` fixes the input's window count.
std::shared_ptr<mlrt::Model> meanVoiceModel(const fs::path& folder, int batch = 1) {
    // The batch size appears in every tensor type of the program, so a model built for two windows
    // accepts exactly two.
    const std::string b = std::to_string(batch);
    // The constant score for class 0 is made as mean × 0 + 0.5, not written as a literal tensor,
    // so that it takes the [batch, 10, 1] shape of the mean and can be joined with it along the
    // class axis.
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program(
                    "tensor<fp32, [" + b + ", 1, 1600]> audio",
                    "tensor<fp32, [" + b + ", 10, 160]> frames = reshape(shape = tensor<int32, [3]>([" + b +
                        ", 10, 160]), x = audio);\n"
                        "tensor<fp32, [" +
                        b +
                        ", 10, 1]> m = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = "
                        "frames);\n"
                        "tensor<fp32, [" +
                        b + ", 10, 1]> zero = mul(x = m, y = fp32(0x0p+0));\n" + "tensor<fp32, [" + b +
                        ", 10, 1]> c0 = add(x = zero, y = fp32(" + mlrt::testing::hexFloat(0.5) + "));\n" +
                        "tensor<fp32, [" + b + ", 10, 2]> segments = concat(axis = int32(2), values = (c0, m));\n",
                    "segments")));
}

TEST(OfflineSegmentation, OverlappingWindowsHoldTheirOwnSamplesAndTheLastOnesEndInZeros) {
    mlrt::testing::TempDir dir;
    const auto model = meanVoiceModel(dir.path() / "m.mlmodelc");
    // Blocks of 160 samples, every third one loud; windows start every 800
    // samples, so the shifted part of a window and its new tail both matter.
    std::vector<float> samples(4000, 0.0f);
    // A step of 800 samples is five blocks, and five is not a multiple of three, so neighbouring
    // windows differ: window 0 is loud in frames 0, 3, 6 and 9, window 1 in frames 1, 4 and 7. A
    // window that kept its predecessor's samples would show the wrong pattern.
    for (std::size_t i = 0; i < samples.size(); ++i)
        if ((i / 160) % 3 == 0) samples[i] = 1.0f;
    const SegmentationOutput out =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *model, tinyConfig());
    // Starts at 0, 800, 1600, 2400 and 3200 cover the 4000 samples. The last window has 800 real
    // samples, and its frames 5 to 9 lie past the end.
    ASSERT_EQ(out.numChunks, 5);
    for (std::int64_t w = 0; w < 5; ++w)
        for (std::int64_t f = 0; f < 10; ++f) {
            // The frame's first sample, counted from the start of the recording. Window 1, frame 1
            // gives 800 + 160 = 960, which is block 6 and loud.
            const std::int64_t first = w * 800 + f * 160;
            // The bound on the recording's length is needed for the padded tail: window 4, frame 7
            // starts at 4320, block 27, which the pattern alone would call loud although the
            // window holds zeros there.
            const bool loud = first < 4000 && (first / 160) % 3 == 0;
            EXPECT_EQ(out.speakerWeights[w][f][0], loud ? 1.0f : 0.0f) << "window " << w << ", frame " << f;
        }
}

// The debug log describes the decoded frames. Two windows of 10 frames: the
// first window's frames 0-4 are loud (speaker 0 wins with e^0.5 / (1 +
// e^0.5) = 0.622), everything else is silence (class 0 wins with 0.622).
// The model takes batches of exactly two windows, so the one-window warm-up
// fails; the run goes on.
TEST(OfflineSegmentation, LogsTheDecodedFramesTheTimingsAndASkippedWarmUp) {
    mlrt::testing::TempDir dir;
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    std::vector<float> samples(1600, 0.0f);
    // The loud half fills frames 0 to 4 of window 0. Window 1 starts at sample 800, just after it,
    // and so is silent throughout, its second half being padding.
    std::fill_n(samples.begin(), 800, 1.0f);
    ::testing::internal::CaptureStderr();
    const SegmentationOutput out = OfflineSegmentationProcessor().process(
        ArrayAudioSampleSource(samples), *meanVoiceModel(dir.path() / "m.mlmodelc", 2), tinyConfig());
    // The capture ends before the first ASSERT, because a failing ASSERT leaves the test at once
    // and would otherwise leave standard error redirected.
    const std::string standardError = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.numChunks, 2);
    EXPECT_EQ(out.speakerWeights[0][4], (std::vector<float>{1, 0, 0}));
    const auto logged = [&](const std::string& start) { return debugLine(*sink, start); };
    // The error names the model's input, "audio", whose fixed batch of two rejects the single
    // warm-up window.
    EXPECT_THAT(logged("Segmentation warmup skipped due to error: "), HasSubstr("audio"));
    EXPECT_EQ(logged("Chunk 0"), "Chunk 0 speaker frame counts: [5, 0, 0]");
    // The non-speech average runs over all 20 frames: 5 speech frames with 1 - 0.622 = 0.378 and
    // 15 silent ones with 0.622 give (1.89 + 9.33) / 20 = 0.561.
    EXPECT_EQ(logged("Segmentation histogram"),
              "Segmentation histogram: speechFrames=5 totalFrames=20 speechRatio=0.250 avgNonSpeechProb=0.561");
    EXPECT_THAT(logged("Segmentation mask"), HasSubstr("Segmentation mask speech frames = 5 / 20 (ratio=0.250, "));
    EXPECT_EQ(logged("Winning speaker"), "Winning speaker probability stats: count=5, avg=0.622, min=0.622, max=0.622");
    EXPECT_EQ(logged("Winning probability distribution"),
              "Winning probability distribution \u22650.500:5, \u22650.700:0, \u22650.800:0, \u22650.900:0, "
              "\u22650.950:0, \u22650.980:0, \u22650.990:0, \u22650.995:0, \u22650.999:0");
    // Averaged over the five speech frames only, unlike the histogram's value: class 0 has what
    // speaker 0 leaves, 1 - 0.622.
    EXPECT_EQ(logged("Empty-class"), "Empty-class probability on speech frames: avg=0.378");
    const std::string timing = logged("Segmentation timings");
    // Durations differ from run to run, so only their format is checked. MatchesRegex has to match
    // the whole line, which also pins its end.
    EXPECT_THAT(timing, ::testing::MatchesRegex("Segmentation timings: windows=2 prepareTotal=[0-9.]+ms "
                                                "\\(perWindow=[0-9.]+ms\\) predictionTotal=[0-9.]+ms "
                                                "\\(perWindow=[0-9.]+ms\\)"));
    // The timing summary goes to two places: the debug log, read above, and standard error, where
    // it has a prefix and a line end of its own.
    EXPECT_THAT(standardError, HasSubstr("[Profiling] " + timing + "\n"));
}

// A chunk known only by its index. The channel tests check order and delivery, so the other fields
// keep their defaults.
SegmentationChunk numbered(std::int64_t index) {
    SegmentationChunk chunk;
    chunk.chunkIndex = index;
    return chunk;
}

// A fast producer and a stalled consumer: the channel has to make the producer wait, not grow, and
// still deliver every chunk in order.
TEST(SegmentationChunkChannel, AProducerFarAheadHoldsNoMoreThanTheCapacity) {
    SegmentationChunkChannel channel(4);
    // Written by the producer thread and polled by this one, hence atomic. It also ends the wait
    // below if the producer never has to block.
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i)
            if (!channel.push(numbered(i))) break;
        // Marks the end of the stream. Without it the consumer's last pop would have no sign that
        // nothing more is coming, and its loop could not end.
        channel.finish();
        produced = true;
    });
    // The consumer stalls until the producer waits on a full channel (or,
    // were the channel unbounded, has queued everything).
    while (!produced && !(channel.producerWaiting() && channel.size() == channel.capacity())) std::this_thread::yield();
    EXPECT_LE(channel.highWaterMark(), 4u);
    // Counts the chunks and serves as the next expected index, so a lost, repeated or reordered
    // chunk shows up as a mismatch. The loop ends when pop returns an empty value.
    std::int64_t expected = 0;
    while (auto chunk = channel.pop()) EXPECT_EQ(chunk->chunkIndex, expected++);
    // Joining has to come after draining. The producer is blocked on the full channel until pops
    // make room, so a join placed before the loop would wait for ever.
    producer.join();
    EXPECT_EQ(expected, 200);
    // Checked a second time because the first check saw only the stalled phase; here the mark also
    // covers the time when both sides were running.
    EXPECT_LE(channel.highWaterMark(), 4u);
}

// Either side can end the channel early: the producer by finishing with an error, which pop throws
// on the consumer's side, and the consumer by abandoning it, which makes push return false.
TEST(SegmentationChunkChannel, EndsAreSeenFromTheOtherSide) {
    SegmentationChunkChannel failed(2);
    ASSERT_TRUE(failed.push(numbered(7)));
    failed.finish(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
    EXPECT_EQ(failed.pop()->chunkIndex, 7);  // chunks queued before the error come first
    EXPECT_THROW(failed.pop(), OfflineDiarizationError);

    // A producer waiting on a full channel is released when the consumer leaves.
    SegmentationChunkChannel abandoned(1);
    // Fills the only place, so that the next push has to wait.
    ASSERT_TRUE(abandoned.push({}));
    // The leaving side runs in its own thread because the push under test blocks this one. It
    // abandons the channel only once the producer is waiting, so the test exercises the release of
    // a blocked push and not just a push into a channel already left.
    std::thread consumer([&] {
        while (!abandoned.producerWaiting()) std::this_thread::yield();
        abandoned.abandon();
    });
    EXPECT_FALSE(abandoned.push({}));
    consumer.join();
}

// FBANK: 1600 samples in 10 frames of 160, squared. Embedding: `values`
// copies of Σ w_f · mean(features_f).
std::shared_ptr<mlrt::Model> fbankModel(const fs::path& folder) {
    // Squaring makes the features a measure of power that is easy to work out by hand: samples of
    // 0.5 give features of 0.25, and so a frame mean of 0.25.
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder,
        mlrt::testing::program(
            "tensor<fp32, [1, 1, 1600]> audio",
            "tensor<fp32, [1, 10, 160]> frames = reshape(shape = tensor<int32, [3]>([1, 10, 160]), x = audio);\n"
            "tensor<fp32, [1, 10, 160]> fbank_features = mul(x = frames, y = frames);\n",
            "fbank_features")));
}

// With `failsOnSilence` the model reads an index one past its table when
// every weight is zero, as the warm-up's weights are, and fails there.
std::shared_ptr<mlrt::Model> embeddingModel(const fs::path& folder, int values, bool failsOnSilence = false) {
    // As in the segmentation model, the operand list repeats one scalar, so all values of an
    // embedding are equal and a test needs to look only at the first.
    std::string copies;
    for (int i = 0; i < values; ++i) copies += i ? ", s" : "s";
    std::string body =
        "tensor<fp32, [1, 10]> e = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(false), x = "
        "fbank_features);\n"
        "tensor<fp32, [1, 10]> we = mul(x = weights, y = e);\n"
        "tensor<fp32, [1, 1]> s = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = we);\n";
    if (failsOnSilence) {
        // Renames the plain sum to s0, which frees the name s for the guarded sum at the end of
        // the added lines. The concat that follows can then stay the same for both variants.
        body.replace(body.find("> s ="), 5, "> s0 =");
        // Turns the weight sum into a table index without a branch. A sum of 2 is capped to 1,
        // rounded up to 1 and subtracted from 1, giving index 0, which reads 0 and leaves the
        // embedding unchanged. A sum of 0 gives index 1, which the one-entry table does not have.
        body +=
            "tensor<fp32, [1, 1]> n = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = "
            "weights);\n"
            "tensor<fp32, [1, 1]> most = minimum(x = n, y = fp32(0x1p+0));\n"
            "tensor<fp32, [1, 1]> heard = ceil(x = most);\n"
            "tensor<fp32, [1, 1]> off = sub(x = fp32(0x1p+0), y = heard);\n"
            "tensor<int32, [1, 1]> index = cast(dtype = string(\"int32\"), x = off);\n"
            "tensor<fp32, [1, 1]> nothing = gather(x = tensor<fp32, [1]>([0x0p+0]), indices = index, axis = "
            "int32(0));\n"
            "tensor<fp32, [1, 1]> s = add(x = s0, y = nothing);\n";
    }
    body += "tensor<fp32, [1, " + std::to_string(values) + "]> embedding = concat(axis = int32(1), values = (" +
            copies + "));\n";
    return mlrt::Model::load(mlrt::testing::writeModelFolder(
        folder, mlrt::testing::program("tensor<fp32, [1, 10, 160]> fbank_features, tensor<fp32, [1, 10]> weights", body,
                                       "embedding")));
}

// Shares the model folder, a constant recording and the builders for a stage and for a one-window
// segmentation among the embedding tests.
struct EmbeddingStageFixture : ::testing::Test {
    mlrt::testing::TempDir dir;
    // `values` sets the embedding's length, so a test can ask for the expected 256 or for a wrong
    // size. The PLDA transform has no model here, which is enough for runs that stop at an error
    // or embed a single span; tests that expect finished embeddings from extractEmbeddings load a
    // scripted one.
    OfflineEmbeddingStage stage(int values) {
        return OfflineEmbeddingStage(
            OfflineEmbeddingExtractor(fbankModel(dir.path() / "f.mlmodelc"),
                                      embeddingModel(dir.path() / "e.mlmodelc", values), {1600, 32}),
            PLDATransform(nullptr, std::vector<double>(128, 1.0)), tinyConfig());
    }
    const ArrayAudioSampleSource audio{std::vector<float>(1600, 0.5f)};
    // Static, so that tests outside the fixture can call it too.
    static SegmentationOutput oneWindow(std::vector<std::vector<float>> weights) {
        SegmentationOutput s;
        s.numChunks = 1;
        // Has to be read before the weights are moved into the output at the end, since the
        // moved-from vector no longer tells the frame count.
        s.numFrames = static_cast<std::int64_t>(weights.size());
        // Stays at 3 whatever the weights hold. The mask checks therefore have to look at the
        // frames themselves: the wide case below has 17 slots a frame with 3 declared.
        s.numSpeakers = 3;
        s.chunkOffsets = {0.0};
        s.frameDuration = 0.01;
        s.speakerWeights = {std::move(weights)};
        return s;
    }
};

TEST_F(EmbeddingStageFixture, ChecksMaskSizesBeforeReadingThem) {
    std::vector<std::vector<float>> ragged(10, std::vector<float>{1, 0, 0});
    // One short frame in the middle is enough. The frames before it look regular, so a check of
    // the first frame alone would miss it.
    ragged[4] = {1};
    std::vector<std::vector<float>> wide(10, std::vector<float>(17, 0.0f));
    const struct {
        const char* name;
        SegmentationOutput segmentation;
        const char* message;
    } cases[] = {
        {"a frame with fewer slots", oneWindow(ragged), "has frames with different numbers of speaker slots"},
        {"too many slots", oneWindow(wide), "holds more than 16 speaker slots"},
    };
    // One stage serves both cases, as each is expected to end in an error about its own
    // segmentation.
    auto extraction = stage(256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            extraction.extractEmbeddings(audio, c.segmentation);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST_F(EmbeddingStageFixture, RefusesAnEmbeddingOfTheWrongSize) {
    const auto segmentation = oneWindow(std::vector<std::vector<float>>(10, std::vector<float>{1, 0, 0}));
    try {
        // The mask is valid and full, so the run gets as far as the embedding model, whose two
        // values are then refused.
        stage(2).extractEmbeddings(audio, segmentation);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Embedding model returned 2 values, not 256"));
    }
    // The span embedder checks the same; an empty span is an error of its own.
    EXPECT_THROW(stage(2).embedSpan(audio, 0.0, 0.05), OfflineDiarizationError);
    EXPECT_EQ(stage(256).embedSpan(audio, 0.0, 0.05).size(), 256u);
    try {
        // Start and end are equal, so the span holds no samples. The model has the right size
        // here, which leaves the span as the only cause of the error.
        stage(256).embedSpan(audio, 0.05, 0.05);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("embedSpan: empty span [0.05s, 0.05s)"));
    }
}

// Overlapping speakers in one window. Frame f of the audio has FBANK mean
// f + 1, so an embedding's value is Σ over its mask of weight × (f + 1) and
// shows exactly which frames the mask held. Slot 0 talks in every frame;
// slot 1 joins it in frames 6 to 9 (or frames 3 to 9).
TEST_F(EmbeddingStageFixture, OverlappedFramesLeaveTheMasksUnlessTooLittleIsLeft) {
    std::vector<float> samples;
    // The samples are square roots because the FBANK model squares them: frame 3 holds samples of
    // 2 and gets a feature mean of 4.
    for (int f = 0; f < 10; ++f) samples.insert(samples.end(), 160, std::sqrt(static_cast<float>(f + 1)));
    const ArrayAudioSampleSource counting(samples);
    // Slot 0 has weight 1 throughout and slot 1 gets `weight` from frame `joinsAt` on, so the
    // overlapped frames are exactly joinsAt to 9 when that weight counts as voice.
    const auto window = [](int joinsAt, float weight) {
        std::vector<std::vector<float>> w(10, std::vector<float>{1, 0, 0});
        for (int f = joinsAt; f < 10; ++f) w[static_cast<std::size_t>(f)][1] = weight;
        return oneWindow(std::move(w));
    };
    const struct {
        const char* name;
        SegmentationOutput segmentation;
        bool excludeOverlap;
        double minSegmentSeconds;
        // The values are sums of frame numbers: frames 0-5 give 1 + … + 6 = 21, all ten give 55,
        // frames 6-9 give 7 + 8 + 9 + 10 = 34, and frames 0-2 give 6. A slot that is missing here
        // must produce no embedding at all.
        std::vector<std::pair<std::int64_t, float>> embedded;  // slot, value
    } cases[] = {
        // Slot 0 keeps frames 0-5 (sum 6 ≥ 2 = a fifth of the frames);
        // slot 1 has nothing left and gives no embedding.
        {"overlap left out", window(6, 1), true, 0, {{0, 21}}},
        {"overlap kept when not excluded", window(6, 1), false, 0, {{0, 55}, {1, 34}}},
        // A weight of 0.001 is no voice: no frame is overlapped.
        {"faint second slot", window(6, 0.001f), true, 0, {{0, 55}}},
        // Frames 0-2 are left, a fifth of the frames but fewer than the 6
        // a 0.06 s minimum needs: the full mask is used instead.
        {"too little left falls back to the full mask", window(3, 1), true, 0.06, {{0, 55}}},
        {"enough left for the minimum", window(3, 1), true, 0.03, {{0, 6}}},
    };
    const auto plda = mlrt::Model::load(testing::writeScriptedPldaModel(dir.path() / "p.mlmodelc"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config = tinyConfig();
        config.embedding.excludeOverlap = c.excludeOverlap;
        config.embedding.minSegmentDurationSeconds = c.minSegmentSeconds;
        OfflineEmbeddingStage stage(
            OfflineEmbeddingExtractor(fbankModel(dir.path() / "f.mlmodelc"),
                                      embeddingModel(dir.path() / "e.mlmodelc", 256), {1600, 32}),
            PLDATransform(plda, std::vector<double>(128, 1.0)), config);
        const auto embeddings = stage.extractEmbeddings(counting, c.segmentation);
        // Stops the case on a wrong count, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(embeddings.size(), c.embedded.size());
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            EXPECT_EQ(embeddings[i].speakerIndex, c.embedded[i].first);
            EXPECT_NEAR(embeddings[i].embedding256[0], c.embedded[i].second, 1e-3);
        }
    }
}

TEST(OfflineEmbeddingStage, ReusesAnEmbeddingForASimilarMaskOnlyWithinOneFbankBatch) {
    mlrt::testing::TempDir dir;
    const auto fbank = fbankModel(dir.path() / "f.mlmodelc");
    const auto embedding = embeddingModel(dir.path() / "e.mlmodelc", 256);
    const auto plda = mlrt::Model::load(testing::writeScriptedPldaModel(dir.path() / "p.mlmodelc"));
    // Two windows of one speaker, the second four times as loud in power.
    std::vector<float> samples(3200, 0.5f);
    // Amplitude 1 against 0.5 gives a power of 1 against 0.25. Over ten frames of weight 1 the
    // first window's embedding is 2.5 and the second's would be 10, which tells a model run from a
    // reused result.
    std::fill(samples.begin() + 1600, samples.end(), 1.0f);
    const ArrayAudioSampleSource audio(samples);
    SegmentationOutput segmentation =
        EmbeddingStageFixture::oneWindow(std::vector<std::vector<float>>(10, std::vector<float>{1, 0, 0}));
    // The chunk count, the offsets and the weights have to grow together, each with one entry per
    // window. The second window starts at 0.1 s, so the two share no samples.
    segmentation.numChunks = 2;
    segmentation.chunkOffsets = {0.0, 0.1};
    segmentation.speakerWeights.push_back(segmentation.speakerWeights[0]);
    const struct {
        const char* name;
        OfflineDiarizerConfig::EmbeddingSkipStrategy strategy;
        // The number of windows in one FBANK batch. At 32 both windows fall into the same batch;
        // at 1 the second starts a new batch, where the first window's embedding is no longer a
        // candidate even though the masks are identical.
        std::int64_t batch;
        float second;  // first value of the second window's embedding
    } cases[] = {
        {"always run the model", std::monostate{}, 32, 10.0f},
        {"same mask in one batch", OfflineDiarizerConfig::MaskSimilarity{0.9f}, 32, 2.5f},
        {"same mask in the next batch", OfflineDiarizerConfig::MaskSimilarity{0.9f}, 1, 10.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config = tinyConfig();
        config.embedding.skipStrategy = c.strategy;
        OfflineEmbeddingStage stage(OfflineEmbeddingExtractor(fbank, embedding, {1600, c.batch}),
                                    PLDATransform(plda, std::vector<double>(128, 1.0)), config);
        const auto embeddings = stage.extractEmbeddings(audio, segmentation);
        ASSERT_EQ(embeddings.size(), 2u);
        EXPECT_NEAR(embeddings[0].embedding256[0], 2.5f, 1e-4);
        EXPECT_NEAR(embeddings[1].embedding256[0], c.second, 1e-4);
        // The scripted PLDA model makes the first rho value three times the embedding's, so this
        // shows that rho belongs to the embedding in use, whether reused or computed.
        EXPECT_NEAR(embeddings[1].rho128[0], 3 * c.second, 1e-3);
        // Reuse takes over the embedding but not its place in time: the second window keeps its
        // own start.
        EXPECT_EQ(embeddings[1].startTime, 0.1);
    }
}

// One window of 10 frames, three slots that never overlap. A slot needs a
// clean weight sum of a fifth of the frames (2) to be embedded; its span
// runs from its first to its last frame with weight, and its end time is
// the end of that last frame.
TEST_F(EmbeddingStageFixture, ASlotNeedsAFifthOfTheWindowAndSpansItsActiveFrames) {
    std::vector<std::vector<float>> weights(10, std::vector<float>{0, 0, 0});
    for (int f : {3, 4}) weights[static_cast<std::size_t>(f)][0] = 1.0f;  // exactly a fifth
    weights[6][1] = 1.0f;
    weights[8][1] = 0.9f;  // 1.9: just under a fifth
    SegmentationOutput segmentation = oneWindow(weights);
    // Moves the window off zero, so the times checked below have to include the offset: 0.05 + 3 ×
    // 0.01 = 0.08 for the start and 0.05 + 5 × 0.01 = 0.10 for the end of frame 4.
    segmentation.chunkOffsets = {0.05};
    const auto plda = mlrt::Model::load(testing::writeScriptedPldaModel(dir.path() / "p.mlmodelc"));
    // The window runs from sample 800 to 2400, so the recording is just long enough to fill it
    // without padding.
    const ArrayAudioSampleSource longer(std::vector<float>(2400, 0.5f));
    const struct {
        const char* name;
        bool failingWarmUp;
    } cases[] = {{"warm-up runs", false}, {"warm-up fails", true}};
    // Both runs have to meet the same expectations except for the one log message: a failed
    // warm-up may not change the embedding. The real mask has weight, so the guarded model adds 0
    // and works normally.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<base::CaptureLogSink>();
        base::ScopedLogSinks sinks{{sink}};
        OfflineEmbeddingStage stage(
            OfflineEmbeddingExtractor(fbankModel(dir.path() / "f.mlmodelc"),
                                      embeddingModel(dir.path() / "e.mlmodelc", 256, c.failingWarmUp), {1600, 32}),
            PLDATransform(plda, std::vector<double>(128, 1.0)), tinyConfig());
        ::testing::internal::CaptureStderr();
        const auto embeddings = stage.extractEmbeddings(longer, segmentation);
        const std::string standardError = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(embeddings.size(), 1u);
        const TimedEmbedding& e = embeddings[0];
        EXPECT_EQ(e.speakerIndex, 0);
        EXPECT_EQ(e.startFrame, 3);
        // The end frame is inclusive, while the end time is where that frame stops.
        EXPECT_EQ(e.endFrame, 4);
        EXPECT_NEAR(e.startTime, 0.08, 1e-12);
        EXPECT_NEAR(e.endTime, 0.10, 1e-12);
        EXPECT_NEAR(e.embedding256[0], 0.5f, 1e-5);  // two frames of 0.25
        EXPECT_EQ(sink->contains("Embedding warmup skipped due to error: "), c.failingWarmUp);
        // One mask is used, with two active frames. The empty ones are slot 1, whose 1.9 falls
        // short of 2, and slot 2, which has no weight.
        EXPECT_TRUE(
            sink->contains("Embedding masks generated: 1 (meanActiveFrames=2.00, fallbackMasks=0, "
                           "emptyMasks=2)"));
        const std::string timing = debugLine(*sink, "Embedding timings: ");
        EXPECT_THAT(timing, ::testing::MatchesRegex(
                                "Embedding timings: fbankTotal=[0-9.]+ms \\(perWindow=[0-9.]+ms\\), "
                                "maskPrepTotal=[0-9.]+ms \\(perEval=[0-9.]+ms\\), resampleTotal=[0-9.]+ms "
                                "\\(perValid=[0-9.]+ms\\), embeddingTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), "
                                "pldaTotal=[0-9.]+ms \\(perValid=[0-9.]+ms\\), batches\\(fbank=1, plda=1\\)"));
        EXPECT_THAT(standardError, HasSubstr("[Profiling] " + timing + "\n"));
    }
}

// Without a usable slot the extraction says so and returns nothing; a
// reused embedding shows in the timings line.
TEST(OfflineEmbeddingStage, SummariesOfEmptyAndReusingRuns) {
    mlrt::testing::TempDir dir;
    const auto plda = mlrt::Model::load(testing::writeScriptedPldaModel(dir.path() / "p.mlmodelc"));
    const ArrayAudioSampleSource audio(std::vector<float>(3200, 0.5f));
    SegmentationOutput segmentation =
        EmbeddingStageFixture::oneWindow(std::vector<std::vector<float>>(10, std::vector<float>{1, 0, 0}));
    segmentation.numChunks = 2;
    segmentation.chunkOffsets = {0.0, 0.1};
    segmentation.speakerWeights.push_back(segmentation.speakerWeights[0]);
    // The silent case is a copy with the same windows and offsets but zero weights, so the masks
    // are the only difference between the two runs.
    SegmentationOutput silent = segmentation;
    for (auto& window : silent.speakerWeights)
        for (auto& frame : window) frame = {0, 0, 0};
    const struct {
        const char* name;
        // References to the two outputs above, which outlive the table. The four empty masks of
        // the second case are slots 1 and 2 in each of two windows; its skipped=1/2 is the second
        // window reusing the first one's embedding.
        const SegmentationOutput& segmentation;
        std::size_t embeddings;
        const char* summary;
        const char* timingEnd;
    } cases[] = {
        {"nothing to embed", silent, 0, "Embedding extractor produced no valid speaker masks",
         "batches(fbank=1, plda=0)"},
        {"one embedding reused", segmentation, 2,
         "Embedding masks generated: 2 (meanActiveFrames=10.00, fallbackMasks=0, emptyMasks=4)",
         "batches(fbank=1, plda=1), skipped=1/2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<base::CaptureLogSink>();
        base::ScopedLogSinks sinks{{sink}};
        OfflineDiarizerConfig config = tinyConfig();
        config.embedding.skipStrategy = OfflineDiarizerConfig::MaskSimilarity{0.9f};
        OfflineEmbeddingStage stage(
            OfflineEmbeddingExtractor(fbankModel(dir.path() / "f.mlmodelc"),
                                      embeddingModel(dir.path() / "e.mlmodelc", 256), {1600, 32}),
            PLDATransform(plda, std::vector<double>(128, 1.0)), config);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(stage.extractEmbeddings(audio, c.segmentation).size(), c.embeddings);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(sink->contains(c.summary));
        // The two summaries exclude each other, so each run must also lack the other's text.
        EXPECT_FALSE(sink->contains(c.embeddings ? "no valid speaker masks" : "Embedding masks generated"));
        const std::string timing = debugLine(*sink, "Embedding timings: ");
        // Matching the end of the line also shows that the silent run has no "skipped" part, since
        // nothing may follow its batch counts. FBANK still ran once there, but no PLDA batch did.
        EXPECT_THAT(timing, ::testing::EndsWith(c.timingEnd));
    }
}

TEST(OfflineEmbeddingStage, InterpolatesMasksWithHalfSampleCentres) {
    // Output i reads the input at (i + 0.5) × 4 / 2 - 0.5, that is at 0.5 and 2.5, halfway between
    // neighbours: (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6.
    EXPECT_EQ(OfflineEmbeddingStage::interpolate({1, 3, 5, 7}, 2), (std::vector<float>{2, 6}));
    // Stretching reads at -0.25, 0.25, 0.75 and 1.25. The outer two lie beyond the input and take
    // its end values 4 and 8; the inner two blend to 5 and 7.
    EXPECT_EQ(OfflineEmbeddingStage::interpolate({4, 8}, 4), (std::vector<float>{4, 5, 7, 8}));
    // An empty mask has nothing to read from, so the result is empty even though four values were
    // asked for.
    EXPECT_TRUE(OfflineEmbeddingStage::interpolate({}, 4).empty());
}

}  // namespace
}  // namespace ossavin
