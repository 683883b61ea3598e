/*
 * Finds speech segments in audio. detect first turns the samples into one silence probability per
 * frame by running overlapping chunks through a preprocessor and a scorer; decide then turns that
 * sequence into segments in milliseconds by voting over recent frames. Both models come from one
 * folder, which can be downloaded first, and the manager cannot be constructed without them.
 * Neither detection step stores anything in the manager, so one call's audio does not affect the
 * next.
 */
#include "ossavin/vad/fsmn_vad.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/encoder_decoder/compiled_model_loading.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/download/model_cache.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

namespace fs = std::filesystem;
using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// Brings samples in [-1, 1] to the 16-bit range: 0.5 becomes 16384.
constexpr float kWaveformScale = 32768.0f;
constexpr std::int64_t kOverlapFrames = 2;
constexpr float kSpeechSilenceLimit = 0.2f;
constexpr std::size_t kVoteWindow = 20;
constexpr int kVotesAfterVoiced = 15;  // more than this many of 20 keep a voiced run going
constexpr int kVotesToStart = 14;      // more than this many of 20 make a frame voiced
constexpr std::int64_t kStartBackdate = 35;
constexpr std::int64_t kUnvoicedFramesToEnd = 80;
constexpr std::int64_t kEndBackdate = 70;
constexpr std::int64_t kLongestSegmentFrames = 6000;
constexpr std::int64_t kMillisecondsPerFrame = 10;

std::string count(std::int64_t value) { return std::to_string(value); }

// A missing output becomes an invalid array, so callers need one isValid test and can name the
// output in their own error.
MultiArray outputArray(const mlrt::FeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    return value ? value->multiArrayValue() : MultiArray();
}

// The scorer input: the features' first frames × 400 values in stored order,
// zero-padded to the bucket.
MultiArray scorerInput(const MultiArray& features, std::int64_t frames, std::int64_t bucket) {
    // Only the real frames are written below; the padding relies on a new array starting out as
    // zeros. The caller must have checked that features holds enough values and that bucket is at
    // least frames.
    MultiArray feats({1, bucket, FsmnVadManager::featureWidth}, MultiArrayDataType::Float32);
    const std::int64_t values = frames * FsmnVadManager::featureWidth;
    float* to = feats.dataAs<float>();
    if (features.dataType() == MultiArrayDataType::Float32 && features.isContiguous())
        std::memcpy(to, features.dataAs<const float>(), static_cast<std::size_t>(values) * sizeof(float));
    else
        for (std::int64_t i = 0; i < values; ++i) to[i] = static_cast<float>(features.value(i));
    return feats;
}

}  // namespace

fs::path FsmnVadModels::repositoryFolder(const DownloadContext& context) {
    // A relative folder would land wherever the process happens to run.
    if (context.modelsRoot.empty() || !context.modelsRoot.is_absolute())
        throw ASRError::processingFailed("FSMN-VAD needs a models folder: the user's data folder is unknown");
    return context.modelsRoot / folderName(Repo::fsmnVad);
}

bool FsmnVadModels::modelsExist(const fs::path& folder, const DownloadContext& context) {
    return ModelCache::incompleteFiles(context, folder, ModelNames::FsmnVad::requiredModels()).empty();
}

fs::path FsmnVadModels::download(const DownloadContext& context, bool force,
                                 const DownloadProgressHandler& progressHandler) {
    repositoryFolder(context);  // refuses a missing or relative models folder
    return ModelHub::downloadRepository(context,
                                        {.repo = Repo::fsmnVad,
                                         .requiredFiles = ModelNames::FsmnVad::requiredModels(),
                                         .family = "FSMN-VAD",
                                         .logCategory = "FsmnVadModels",
                                         .detail = {},
                                         .variant = {},
                                         .fetch = {}},
                                        force, progressHandler);
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    FsmnVadModels models;
    models.preprocessor = loadCompiledModel(folder, ModelNames::FsmnVad::preprocessor,
                                            configurationWithUnits(mlrt::ComputeUnits::cpuOnly), "FSMN-VAD");
    models.scorer = loadCompiledModel(folder, ModelNames::FsmnVad::scorer,
                                      configurationWithUnits(mlrt::ComputeUnits::cpuAndNeuralEngine), "FSMN-VAD");
    AppLogger("FsmnVadModels").info("Loaded FSMN-VAD models");
    return models;
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadContext& context,
                                             const DownloadProgressHandler& progressHandler) {
    return load(download(context, false, progressHandler));
}

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {
    // Tests the member because the parameter has been moved from; chunkSilence then uses both
    // models without checking.
    if (!models_.preprocessor || !models_.scorer) throw ASRError::processingFailed("FSMN-VAD models are not loaded");
}

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadContext& context,
                                                     const DownloadProgressHandler& progressHandler) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::downloadAndLoad(context, progressHandler));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) const {
    return decide(silenceProbabilities(audio));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const fs::path& audioFile) const {
    return detect(AudioConverter().resampleAudioFile(audioFile));
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) const {
    std::vector<float> silence;
    const auto total = static_cast<std::int64_t>(audio.size());
    for (std::int64_t start = 0; start < total;) {
        // Runs before each chunk, so cancellation of a long recording is noticed between chunks.
        base::checkCancellation();
        const std::int64_t end = std::min(total, start + chunkSamples);
        const auto values =
            chunkSilence(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        // Each later chunk starts two frames before the first missing one, and those two are
        // already stored. After 100 stored frames the next chunk starts at frame 98, so its values
        // 0 and 1 are dropped and value 2 becomes frame 100.
        const std::size_t skip = start == 0 ? 0 : kOverlapFrames;
        if (values.size() <= skip) break;
        silence.insert(silence.end(), values.begin() + static_cast<std::ptrdiff_t>(skip), values.end());
        if (end == total) break;
        // Derived from the frames really produced, not from the chunk length, so the seam stays
        // aligned with what is stored. A later chunk that gets here has added at least one frame
        // and so moves on; only a first chunk of one or two frames fails the test below.
        const std::int64_t next = static_cast<std::int64_t>(silence.size()) * frameHop - kOverlapFrames * frameHop;
        // A preprocessor that yields too few frames would make the chunks crawl.
        if (next <= start)
            throw ASRError::processingFailed("FSMN-VAD preprocessor produced too few frames for " + count(end - start) +
                                             " samples");
        start = next;
    }
    return silence;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> chunk) const {
    MultiArray waveform({1, static_cast<std::int64_t>(chunk.size())}, MultiArrayDataType::Float32);
    std::transform(chunk.begin(), chunk.end(), waveform.dataAs<float>(),
                   [](float sample) { return sample * kWaveformScale; });
    const auto preprocessed = models_.preprocessor->prediction(mlrt::DictionaryFeatureProvider{{"waveform", waveform}});
    const MultiArray features = outputArray(*preprocessed, "features");
    if (!features.isValid()) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    if (features.rank() < 2)
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` must have at least two dimensions");
    const std::int64_t frames = features.shape()[1];
    // No frames is a normal outcome, not an error: silenceProbabilities stops on the empty result.
    if (frames == 0) return {};
    if (frames > buckets.back())
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + count(frames) +
                                         " frames; the scorer takes at most " + count(buckets.back()));
    // scorerInput reads this many values without a check of its own.
    if (features.count() < frames * featureWidth)
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` hold " + count(features.count()) +
                                         " values; " + count(frames * featureWidth) + " are needed");
    // Picks the first bucket that fits, which is the smallest as long as buckets is in ascending
    // order. The test against buckets.back() above guarantees a match, so the iterator can be
    // dereferenced.
    const std::int64_t bucket =
        *std::find_if(buckets.begin(), buckets.end(), [&](std::int64_t b) { return b >= frames; });
    const auto scored =
        models_.scorer->prediction(mlrt::DictionaryFeatureProvider{{"feats", scorerInput(features, frames, bucket)}});
    const MultiArray scores = outputArray(*scored, "scores");
    if (!scores.isValid()) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    if (scores.rank() < 3 || scores.shape()[0] < 1 || scores.shape()[1] < frames || scores.shape()[2] < 1)
        throw ASRError::processingFailed("FSMN-VAD scorer `scores` must hold [1, " + count(frames) +
                                         ", classes] values");
    std::vector<float> silence(static_cast<std::size_t>(frames));
    // Every index but the frame stays 0, so class 0 is read as the silence probability; scores for
    // padded frames are left out.
    mlrt::Shape index(scores.rank(), 0);
    for (std::int64_t i = 0; i < frames; ++i) {
        index[1] = i;
        silence[static_cast<std::size_t>(i)] = static_cast<float>(scores.value(index));
    }
    return silence;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
    std::vector<FsmnVadSegment> segments;
    // A ring of the last 20 speech marks; starting at zero, it treats the time before the audio as
    // silent.
    std::array<int, kVoteWindow> marks{};
    int votes = 0;
    bool inSpeech = false;
    bool previousVoiced = false;
    std::int64_t start = 0;
    std::int64_t unvoiced = 0;
    const auto emit = [&](std::int64_t endFrame) {
        segments.push_back({start * kMillisecondsPerFrame, endFrame * kMillisecondsPerFrame});
        inSpeech = false;
    };
    const auto frames = static_cast<std::int64_t>(silence.size());
    for (std::int64_t i = 0; i < frames; ++i) {
        // The slot still holds the mark from 20 frames ago, so adding the difference keeps votes
        // equal to the sum of the ring.
        int& slot = marks[static_cast<std::size_t>(i) % kVoteWindow];
        const int mark = silence[static_cast<std::size_t>(i)] <= kSpeechSilenceLimit ? 1 : 0;
        votes += mark - slot;
        slot = mark;
        // With exactly 15 votes a frame is voiced after an unvoiced one, but not after a voiced
        // one, where 16 are needed.
        const bool voiced = votes > (previousVoiced ? kVotesAfterVoiced : kVotesToStart);
        previousVoiced = voiced;
        if (voiced) {
            unvoiced = 0;
            if (!inSpeech) {
                inSpeech = true;
                // The votes lag behind the onset, so the start is moved back: if the first marks
                // begin at frame 100 and continue, the fifteenth vote comes at frame 114 and the
                // segment starts at frame 79, or 790 ms.
                start = std::max<std::int64_t>(0, i - kStartBackdate);
            }
        } else if (inSpeech && ++unvoiced >= kUnvoicedFramesToEnd) {
            // If marks are unbroken up to frame 199 and then stop, votes fall to 15 at frame 204,
            // the eightieth unvoiced frame in a row is 283, and the segment ends at frame 213, or
            // 2130 ms.
            emit(i - kEndBackdate);
            continue;
        }
        // The length counts from the backdated start and includes unvoiced frames still waiting
        // for the end: a segment starting at frame 79 is cut at frame 6079, after 60 seconds.
        if (inSpeech && i - start >= kLongestSegmentFrames) {
            emit(i);
            // The next frame is judged by the start threshold; marks and votes are kept, so
            // continuing speech can open a new segment at once.
            previousVoiced = false;
        }
    }
    // Audio that ends inside a segment closes it at the last frame, along with any unvoiced tail
    // shorter than 80 frames.
    if (inSpeech) emit(frames);
    return segments;
}

}  // namespace ossavin
