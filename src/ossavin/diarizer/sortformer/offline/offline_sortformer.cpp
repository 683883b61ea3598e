/*
 * Diarizes a whole recording with a fixed-size model by running it on overlapping windows and
 * stitching their speaker columns together. For each window processComplete computes mel features
 * straight from the sample source, runs the model, and matches the window's speaker order to the
 * frames already written before it blends the new values in. The models object reuses its input
 * arrays between calls, so runOffline must not run twice at once on one object; the diarizer holds
 * its lock for the whole run. Models must be initialized first. The overloads for raw samples and
 * for files only prepare a source and then take the same path.
 */
#include "ossavin/diarizer/sortformer/offline/offline_sortformer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/concurrency/cancellation.h"
#include "ossavin/diarizer/sortformer/sortformer_models.h"
#include "ossavin/ml/ane_memory_utils.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_source_factory.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The longest recording accepted: a day of audio.
constexpr std::int64_t kMaxSamples = std::int64_t{24} * 3600 * 16000;

std::string offlineSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

double offlineElapsed(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const AppLogger& offlineModelsLogger() {
    static const AppLogger logger("OfflineSortformerModels");
    return logger;
}

// Scores every permutation of the window slots against the correlation
// matrix by swapping in place; the identity is scored first and a later
// permutation wins only when strictly better.
void searchPermutations(std::vector<int>& p, int depth, const std::vector<float>& correlation, int S, float& bestScore,
                        std::vector<int>& best) {
    // A full permutation assigns window slot p[j] to global slot j, and its score sums those S
    // correlation entries.
    if (depth == S) {
        float score = 0;
        for (int j = 0; j < S; ++j)
            score += correlation[static_cast<std::size_t>(j * S + p[static_cast<std::size_t>(j)])];
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
        return;
    }
    // Pass i = 0 leaves the order as it is, which is why the identity is reached first. The second
    // swap undoes the first, so each pass starts from the same order. The work grows with the
    // factorial of S: 4 slots mean 24 permutations.
    for (int i = 0; i < S - depth; ++i) {
        if (i > 0) std::swap(p[static_cast<std::size_t>(depth)], p[static_cast<std::size_t>(depth + i)]);
        searchPermutations(p, depth + 1, correlation, S, bestScore, best);
        if (i > 0) std::swap(p[static_cast<std::size_t>(depth)], p[static_cast<std::size_t>(depth + i)]);
    }
}

}  // namespace

void OfflineSortformerConfig::validate() const {
    // A default-constructed configuration is the reference, so changing a default in the struct
    // also changes what is accepted here.
    const OfflineSortformerConfig fixed;
    if (numSpeakers != fixed.numSpeakers || melFeatures != fixed.melFeatures ||
        subsamplingFactor != fixed.subsamplingFactor || sampleRate != fixed.sampleRate ||
        melWindow != fixed.melWindow || melStride != fixed.melStride)
        throw SortformerError::configurationError("the fixed model sizes (speakers, mel) were changed");
    if (windowOutputFrames < 1 || windowOutputFrames > 8192)
        throw SortformerError::configurationError("windowOutputFrames must lie in 1...8192");
}

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<mlrt::Model> main, double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config) {
    // Validated before the arrays are made, because their dimensions come from these fields.
    config_.validate();
    // Allocated once and overwritten by each runOffline call, although that method is const.
    melArray_ = ANEMemoryUtils::createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                   mlrt::MultiArrayDataType::Float32, true);
    melLengthArray_ = ANEMemoryUtils::createAlignedArray({1}, mlrt::MultiArrayDataType::Int32, true);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config, const fs::path& modelPath,
                                                      mlrt::ComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    if (modelPath.extension() != ".mlmodelc")
        throw SortformerError::modelLoadFailed("only compiled model folders (.mlmodelc) can be loaded");
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = mlrt::Model::load(modelPath, configuration);
    const double elapsed = offlineElapsed(start);
    offlineModelsLogger().info("Loaded offline Sortformer model in " + offlineSeconds(elapsed) +
                               "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHub(const DownloadContext& context,
                                                             const OfflineSortformerConfig& config,
                                                             const std::optional<fs::path>& cacheDirectory,
                                                             mlrt::ComputeUnits computeUnits,
                                                             const DownloadProgressHandler& progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    // Checked before the download, so that an invalid configuration fails without any transfer;
    // the constructor checks it again.
    config.validate();
    const fs::path directory = cacheDirectory.value_or(context.modelsRoot);
    const std::string file = ModelNames::Sortformer::offlineBundle(config.precision);
    offlineModelsLogger().info("Downloading offline Sortformer model: " + file + "...");
    auto model = SortformerModels::loadRepositoryModel(context, directory, file, computeUnits, progressHandler);
    if (!model) throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from the model hub");
    const double elapsed = offlineElapsed(start);
    offlineModelsLogger().info("Offline Sortformer model loaded from the model hub in " + offlineSeconds(elapsed) +
                               "s");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const std::int64_t W = config_.windowMelFrames(), B = config_.melFeatures;
    // The frame count is limited by what the caller claims, by the whole frames the span really
    // holds, and by the window. With 128 bands, 1000 values hold 7 whole frames, and the remainder
    // is ignored.
    const std::int64_t n = std::clamp<std::int64_t>(
        std::min<std::int64_t>(validMelFrames, static_cast<std::int64_t>(melTimeMajor.size()) / B), 0, W);
    float* mel = melArray_.dataAs<float>();
    // The aligned layout pads each band's row to a multiple of 16 frames.
    const std::int64_t bandStride = melArray_.strides()[1];
    for (std::int64_t f = 0; f < B; ++f) {
        // Rows are addressed by the array's stride, not by W, because the padding can make them
        // longer. The inner loop transposes: input is frame by frame, the model wants band by
        // band.
        float* row = mel + f * bandStride;
        for (std::int64_t t = 0; t < n; ++t) row[t] = melTimeMajor[static_cast<std::size_t>(t * B + f)];
        // The array still holds the previous window, so the tail must be cleared or a short last
        // window would carry old frames.
        std::fill(row + n, row + W, 0.0f);
    }
    melLengthArray_.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(n);
    const mlrt::DictionaryFeatureProvider inputs{{"mel", melArray_}, {"mel_length", melLengthArray_}};
    const auto outputs = mainModel_->prediction(inputs);
    const auto value = outputs->featureValue("speaker_preds");
    if (!value || !value->multiArrayValue().isValid() ||
        value->multiArrayValue().dataType() != mlrt::MultiArrayDataType::Float32)
        throw SortformerError::inferenceFailed("Missing speaker_preds");
    const mlrt::MultiArray& preds = value->multiArrayValue();
    const std::int64_t limit = std::int64_t{config_.numSpeakers} * config_.windowOutputFrames;
    // Only too many values are refused. A shorter output passes, and processComplete derives the
    // usable frame count from the size returned.
    if (preds.count() > limit)
        throw SortformerError::inferenceFailed("speaker_preds holds more than " + std::to_string(limit) + " values");
    // Copying into a fresh array drops any row padding of the model's output, so the values can be
    // returned as one contiguous run.
    mlrt::MultiArray dense(preds.shape(), mlrt::MultiArrayDataType::Float32);
    dense.copyFrom(preds);
    return {dense.dataAs<float>(), dense.dataAs<float>() + dense.count()};
}

std::vector<int> SortformerSpeakerStitcher::alignment(std::span<const float> global, std::span<const float> window,
                                                      std::int64_t frames, int numSpeakers) {
    const int S = numSpeakers;
    std::vector<int> identity(static_cast<std::size_t>(std::max(S, 0)));
    std::iota(identity.begin(), identity.end(), 0);
    if (frames <= 0 || S <= 0) return identity;
    const auto needed = static_cast<std::size_t>(frames) * static_cast<std::size_t>(S);
    // With too few values for the stated frames the window keeps its own order, instead of reading
    // past a span.
    if (global.size() < needed || window.size() < needed) return identity;
    std::vector<float> correlation(static_cast<std::size_t>(S * S), 0.0f);
    for (std::int64_t i = 0; i < frames; ++i)
        for (int j = 0; j < S; ++j) {
            // Entry (j, k) sums the product of global slot j and window slot k over the shared
            // frames, so it is large when both are active at the same time.
            const float g = global[static_cast<std::size_t>(i * S + j)];
            if (g == 0) continue;
            for (int k = 0; k < S; ++k)
                correlation[static_cast<std::size_t>(j * S + k)] += g * window[static_cast<std::size_t>(i * S + k)];
        }
    std::vector<int> p = identity, best = identity;
    // Starts at the lowest finite value so that the identity, scored first, is taken even with a
    // negative score. A NaN score does not compare greater, so it cannot replace the best one.
    float bestScore = -std::numeric_limits<float>::max();
    searchPermutations(p, 0, correlation, S, bestScore, best);
    std::vector<int> result(static_cast<std::size_t>(S));
    // best maps global slots to window slots, and the caller needs the reverse. For best = 2, 0, 1
    // the result is 1, 2, 0: window slot 0 goes to global slot 1.
    for (int j = 0; j < S; ++j) result[static_cast<std::size_t>(best[static_cast<std::size_t>(j)])] = j;
    return result;
}

OfflineSortformerDiarizer::OfflineSortformerDiarizer(const OfflineSortformerConfig& config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig.value_or(
          DiarizerTimelineConfig::defaultConfig(config.numSpeakers, config.frameDurationSeconds()))) {
    config_.validate();
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const fs::path& modelPath, mlrt::ComputeUnits computeUnits) {
    // Loading happens before the lock is taken, so a slow load does not block a run on the current
    // models; only the swap is locked.
    initialize(OfflineSortformerModels::load(config_, modelPath, computeUnits));
}

void OfflineSortformerDiarizer::initializeFromHub(const DownloadContext& context, mlrt::ComputeUnits computeUnits,
                                                  const DownloadProgressHandler& progressHandler) {
    initialize(OfflineSortformerModels::loadFromHub(context, config_, std::nullopt, computeUnits, progressHandler));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

std::vector<float> OfflineSortformerDiarizer::windowFeatures(const AudioSampleSource& source, std::int64_t first,
                                                             std::int64_t count) {
    const std::int64_t hop = mel_.hopLength(), half = mel_.nFFT() / 2, total = source.sampleCount();
    // Frames are centred on multiples of the hop, so the span begins half an FFT earlier. With hop
    // 160 and FFT size 512, frame 0 starts at sample -256, and 10 frames need 9 * 160 + 512 = 1952
    // samples.
    const std::int64_t begin = first * hop - half;
    const std::int64_t length = (count - 1) * hop + mel_.nFFT();
    // Zero-filled, so positions before the start of the recording read as silence.
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    const std::int64_t from = std::max<std::int64_t>(begin, 0);
    const std::int64_t to = std::min(begin + length, total);
    if (to > from) source.copySamples(samples.data() + (from - begin), from, to - from);
    // Past the end: padding whose pre-emphasised value is zero, as the
    // centred whole-recording front end pads after pre-emphasis.
    if (begin + length > total && total > 0) {
        float last = 0;
        source.copySamples(&last, total - 1, 1);
        const auto padding =
            sortformerEndPadding(last, mel_.preemph(), static_cast<std::size_t>(begin + length - total));
        // The padding is counted from the end of the recording. If the span starts beyond that
        // end, the entries before its start are skipped, so what remains still fits the buffer.
        const std::int64_t skip = std::max<std::int64_t>(begin - total, 0);
        std::copy(padding.begin() + skip, padding.end(), samples.begin() + std::max<std::int64_t>(total - begin, 0));
    }
    float previous = 0;
    // Pre-emphasis needs the sample just before the span. Passing the real one lets a later window
    // continue as if the recording had been processed in one piece; at the start of the recording
    // it stays 0.
    if (begin - 1 >= 0 && begin - 1 < total) source.copySamples(&previous, begin - 1, 1);
    auto result = mel_.computeFlatTransposed(samples, previous, AudioMelSpectrogram::PaddingMode::prePadded,
                                             static_cast<int>(count));
    // Forces exactly count frames, zero-filled or cut, whatever number the front end returned.
    result.mel.resize(static_cast<std::size_t>(count * config_.melFeatures), 0.0f);
    return std::move(result.mel);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const AudioSampleSource& source) {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    const std::int64_t R = source.sampleCount();
    if (R > kMaxSamples) throw SortformerError::invalidAudioData();
    if (R <= 0) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    // Mel frames of the whole recording. With hop 160, FFT size 512 and a window of 400, 16000
    // samples give (16000 + 112) / 160 + 1 = 101 frames.
    const std::int64_t N = (R + mel_.nFFT() - mel_.winLength()) / mel_.hopLength() + 1;
    if (N < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const std::int64_t S = config_.numSpeakers, D = config_.subsamplingFactor, O = config_.windowOutputFrames,
                       W = config_.windowMelFrames();
    // Capping the overlap at O - 1 leaves a step of at least one output frame, without which the
    // loop would not advance.
    const std::int64_t v = std::min<std::int64_t>(O - 1, config_.overlapOutputFrames);
    const std::int64_t V = std::max<std::int64_t>(v, 0);
    // The step is a multiple of D, so s / D below is exact and the output frames of all windows
    // fall on one grid. With O = 100, V = 20 and D = 8 the step is 640 mel frames.
    const std::int64_t H = (O - V) * D;
    const std::int64_t T = (N + D - 1) / D;
    std::vector<float> global(static_cast<std::size_t>(T * S), 0.0f);
    std::vector<bool> written(static_cast<std::size_t>(T), false);
    std::int64_t windows = 0;
    for (std::int64_t s = 0; s < N; s += H) {
        base::checkCancellation();
        const std::int64_t r = N - s;
        const std::int64_t m = std::min(r, W);
        const std::vector<float> P = models_->runOffline(windowFeatures(source, s, m), m);
        // Output frames to use: the rounded-up share of the valid mel frames, but no more than the
        // window has or the model returned. With D = 8, 1001 mel frames give 126.
        const std::int64_t q = std::min((m + D - 1) / D, std::min(O, static_cast<std::int64_t>(P.size()) / S));
        const std::int64_t a = s / D;
        std::vector<int> M(static_cast<std::size_t>(S));
        std::iota(M.begin(), M.end(), 0);
        // The first window defines the global speaker order, and without overlap there is nothing
        // to compare, so M stays the identity.
        if (windows > 0 && v >= 1) {
            // The comparison must stay inside the timeline, the usable output and the overlap that
            // earlier windows have filled.
            const std::int64_t F = std::min({T - a, q, V});
            if (F >= 1)
                M = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(global).subspan(static_cast<std::size_t>(a * S),
                                                           static_cast<std::size_t>(F * S)),
                    std::span<const float>(P).first(static_cast<std::size_t>(F * S)), F, static_cast<int>(S));
        }
        for (std::int64_t i = 0; i < q && a + i < T; ++i) {
            const auto frame = static_cast<std::size_t>(a + i);
            for (std::int64_t k = 0; k < S; ++k) {
                float& slot = global[frame * static_cast<std::size_t>(S) +
                                     static_cast<std::size_t>(M[static_cast<std::size_t>(k)])];
                const float value = P[static_cast<std::size_t>(i * S + k)];
                // A frame seen before is averaged with its stored value. Where three windows meet,
                // the latest counts for half: 0.8 then 0.4 gives 0.6, and a further 0.2 gives 0.4.
                slot = written[frame] ? (slot + value) * 0.5f : value;
            }
            // Set after the speaker loop, so all slots of a frame are treated alike, either stored
            // or averaged.
            written[frame] = true;
        }
        ++windows;
        // A window that was not full has reached the end of the recording; another step would only
        // revisit frames it already covers.
        if (r < W) break;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(T) + " frames");
    return std::make_shared<DiarizerTimeline>(std::move(global), std::vector<float>{}, timelineConfig_, true);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    // Tested before copying or resampling, so that a missing model fails early.
    if (!isAvailable()) throw SortformerError::notInitialized();
    std::vector<float> audio;
    // No given rate means the samples are taken to be at the model's rate already.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate))
        audio.assign(samples.begin(), samples.end());
    else
        audio = AudioConverter(static_cast<double>(config_.sampleRate), false).resample(samples, *sourceSampleRate);
    return processComplete(ArrayAudioSampleSource(std::move(audio)));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const fs::path& audioFile) {
    if (!isAvailable()) throw SortformerError::notInitialized();
    auto prepared = AudioSourceFactory().makeDiskBackedSource(audioFile, config_.sampleRate);
    // The destructor cleans up the disk-backed source on a normal return and on an exception
    // alike. cleanup is declared after prepared, so it is destroyed first, while the source it
    // refers to still exists.
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        ~Cleanup() { source.cleanup(); }
    } cleanup{prepared.source};
    return processComplete(prepared.source);
}

}  // namespace ossavin
