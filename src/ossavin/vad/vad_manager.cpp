/*
 * Scores 16 kHz audio with a recurrent speech model, 4096 samples at a time, and turns the scores
 * into segments or stream events. A chunk passes through processChunk, which brings it to full
 * length, and runModel, which fills the shared pooled inputs, predicts and copies the outputs out
 * under one lock. The result carries the state and trailing samples that the next chunk needs:
 * processAudioSamples chains them itself, while a streaming caller has to hand them back in order.
 * Segmentation sees only the probabilities, never the model.
 */
#include "ossavin/vad/vad_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/download_mlrt/mlrt_model_loader.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/vad/vad_segmentation.h"

namespace ossavin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStateLength = VadState::stateLength;
constexpr std::int64_t kContextLength = VadState::contextLength;

// Measures on the steady clock, so a change of the system time cannot distort the duration or make
// it negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Run from the constructor, so an unsuitable model is refused there and not at the first
// prediction.
void checkInput(const mlrt::ModelDescription& description, const std::string& name, const mlrt::Shape& shape) {
    const auto* input = description.input(name);
    if (!input || input->type != mlrt::FeatureType::multiArray)
        throw VadError::invalidModel("the model has no array input " + name);
    // Whatever standard exception the shape check throws is replaced, so the caller sees one error
    // kind that names the input.
    try {
        input->validateShape(shape);
    } catch (const std::exception&) {
        throw VadError::invalidModel("the input " + name + " does not take the detector's shape");
    }
}

// The output named exactly like a candidate, else the first whose lower-cased
// name contains a lower-cased candidate; only array values count.
mlrt::MultiArray findOutput(const mlrt::FeatureProvider& outputs, const std::string& candidate) {
    // A value that exists under the exact name but holds no valid array does not end the search;
    // the containment pass below still runs.
    if (const auto value = outputs.featureValue(candidate); value && value->multiArrayValue().isValid())
        return value->multiArrayValue();
    // For example, the candidate "vad_output" also matches an output called "VAD_Output_1".
    const std::string wanted = base::text::asciiLowercased(candidate);
    for (const auto& name : outputs.featureNames()) {
        if (base::text::asciiLowercased(name).find(wanted) == std::string::npos) continue;
        const auto value = outputs.featureValue(name);
        if (value && value->multiArrayValue().isValid()) return value->multiArrayValue();
        // Only the first containing name is tried. If it holds no array, the caller gets an
        // invalid one and has to test isValid().
        break;
    }
    return {};
}

// The first `count` values of an output, after checking that it holds them.
std::vector<float> leadingValues(const mlrt::MultiArray& array, std::int64_t count, const std::string& name) {
    // Checked before the loop, so that no index passes the end of the array. A larger output is
    // accepted and its extra values are ignored.
    if (array.count() < count)
        throw VadError::modelProcessingFailed("The output " + name + " holds " + std::to_string(array.count()) +
                                              " values; " + std::to_string(count) + " are needed");
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
    return values;
}

// Zeroes a pooled array, then copies head to its start and tail from
// tailOffset on, each cut to the room the array has.
void fillPooled(mlrt::MultiArray& array, std::span<const float> head, std::span<const float> tail = {},
                std::int64_t tailOffset = 0) {
    ANEMemoryOptimizer::optimizedCopy(head, array, 0, true);
    // The second copy must not clear the array, or it would wipe out the head that was just
    // written.
    if (!tail.empty()) ANEMemoryOptimizer::optimizedCopy(tail, array, tailOffset, false);
}

}  // namespace

VadManager::VadManager(VadConfig config, std::shared_ptr<const mlrt::Model> model)
    : config_(config), model_(std::move(model)) {
    // Has to come before the description is read, since that dereferences the model.
    if (!model_) throw VadError::notInitialized();
    const auto& description = model_->description();
    checkInput(description, "audio_input", {1, modelInputLength});
    checkInput(description, "hidden_state", {1, kStateLength});
    checkInput(description, "cell_state", {1, kStateLength});
    logger_.info("VAD initialized with provided model");
}

std::unique_ptr<VadManager> VadManager::load(const VadConfig& config, const DownloadContext& context,
                                             const std::optional<std::filesystem::path>& modelsDirectory,
                                             const DownloadProgressHandler& progressHandler) {
    // Taken before the models are fetched, so the logged time includes any download.
    const auto started = Clock::now();
    const std::string file(ModelNames::VAD::sileroVadFile);
    // The models root stands in only for an absent directory. One that is given but empty is kept,
    // and is refused just below.
    const auto directory = modelsDirectory.value_or(context.modelsRoot);
    // A relative folder would land wherever the process happens to run.
    if (directory.empty() || !directory.is_absolute()) throw VadError::noModelsFolder();
    auto models = loadMlrtModels(context, Repo::vad, {file}, directory, config.computeUnits, std::nullopt,
                                 DownloadConfig{}, progressHandler);
    const auto found = models.find(file);
    // Covers both a missing entry and a null model, so the constructor below receives a real one.
    // It can still throw invalidModel when the inputs do not fit.
    if (found == models.end() || !found->second) {
        AppLogger("VadManager").error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    auto manager = std::make_unique<VadManager>(config, found->second);
    manager->logger_.info("VAD model loaded successfully");
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.2fs", secondsSince(started));
    manager->logger_.info(std::string("VAD system initialized in ") + elapsed);
    return manager;
}

VadManager::ModelOutput VadManager::runModel(std::span<const float> chunk, const VadState& state) const {
    try {
        // The state comes from the caller and its vectors may have any length. Longer ones are cut
        // to what the model takes; shorter ones leave zeros in the rest of the cleared array.
        const std::span<const float> context(state.context.data(),
                                             std::min<std::size_t>(state.context.size(), kContextLength));
        const auto firstState = [](const std::vector<float>& values) {
            return std::span<const float>(values.data(), std::min<std::size_t>(values.size(), kStateLength));
        };
        // Taken before the buffers are fetched, because each call asks the pool for the same three
        // names and a second thread would overwrite inputs still in use. It is held until the
        // returned vectors are built.
        const std::lock_guard lock(predictionLock_);
        auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength},
                                                      mlrt::MultiArrayDataType::Float32);
        auto hidden =
            memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, kStateLength}, mlrt::MultiArrayDataType::Float32);
        auto cell =
            memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, kStateLength}, mlrt::MultiArrayDataType::Float32);
        // With a context of 64 samples, indices 0 to 63 hold the context and 64 to 4159 the new
        // chunk. The chunk starts at 64 even when the context is shorter.
        fillPooled(audio, context, chunk, kContextLength);
        fillPooled(hidden, firstState(state.hiddenState));
        fillPooled(cell, firstState(state.cellState));
        const auto outputs = model_->prediction(
            mlrt::DictionaryFeatureProvider{{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
        const auto probability = findOutput(*outputs, "vad_output");
        if (!probability.isValid()) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = findOutput(*outputs, "new_hidden_state");
        if (!newHidden.isValid()) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = findOutput(*outputs, "new_cell_state");
        if (!newCell.isValid()) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // The values are copied into vectors of their own, so the result stays valid when the next
        // call reuses the pooled arrays.
        return {leadingValues(probability, 1, "vad_output").front(),
                leadingValues(newHidden, kStateLength, "new_hidden_state"),
                leadingValues(newCell, kStateLength, "new_cell_state")};
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) const {
    if (!model_) throw VadError::notInitialized();
    const auto started = Clock::now();
    // Works on a copy, so the caller's state is unchanged and the same chunk can be scored again
    // from it.
    const VadState state = inputState.value_or(VadState::initial());
    std::vector<float> samples(chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), chunkSize));
    // A chunk of 1000 samples gets 3096 copies of its last one. Repeating that value avoids the
    // sudden jump to zero that silence would add.
    samples.resize(chunkSize, samples.empty() ? 0.0f : samples.back());
    auto output = runModel(samples, state);
    VadResult result;
    result.probability = output.probability;
    // A probability exactly equal to the threshold counts as active.
    result.isVoiceActive = output.probability >= config_.defaultThreshold;
    // The context is taken from the padded samples, here indices 4032 to 4095. After a chunk of
    // 1000 samples it is therefore 64 copies of the last one.
    result.outputState = VadState{std::move(output.hidden), std::move(output.cell),
                                  std::vector<float>(samples.end() - kContextLength, samples.end())};
    // Includes the time spent waiting for the prediction lock, so it grows when several threads
    // share the manager.
    result.processingTime = secondsSince(started);
    return result;
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) const {
    std::vector<VadResult> results;
    // Rounds up: 10000 samples give (10000 + 4095) / 4096 = 3 chunks, starting at 0, 4096 and
    // 8192, the last with 1808 samples. Empty input gives no results.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    for (std::size_t start = 0; start < samples.size(); start += chunkSize) {
        // Cancellation leaves by exception, so the results gathered so far are dropped.
        base::checkCancellation();
        const auto chunk = samples.subspan(start, std::min<std::size_t>(chunkSize, samples.size() - start));
        // The argument is evaluated before the new result is added, so back() still means the
        // previous chunk.
        results.push_back(processChunk(chunk, results.empty() ? VadState::initial() : results.back().outputState));
    }
    return results;
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) const {
    // The converted samples are a temporary that lives until this statement ends, so the span over
    // them stays valid for the whole run.
    return processAudioSamples(AudioConverter().resampleAudioFile(audioFile));
}

std::vector<VadResult> VadManager::process(const platform::PcmBuffer& buffer) const {
    return processAudioSamples(AudioConverter().resampleBuffer(buffer));
}

// Batch segmentation and streaming both take their thresholds from here, so equal configurations
// give them equal thresholds.
VadThresholds VadManager::thresholds(const VadSegmentationConfig& config) const {
    return VadThresholds::make(config_.defaultThreshold, config);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) const {
    // Passes the true sample count, not the padded one: 10000 samples give three results spanning
    // 12288 positions, yet the total stays 10000.
    return segmentSpeech(processAudioSamples(samples), static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    // Only the probabilities are used. isVoiceActive is ignored, because the thresholds are worked
    // out anew from the segmentation configuration.
    for (const auto& result : results) probabilities.push_back(result.probability);
    return speechSegments(probabilities, totalSamples, thresholds(config), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) const {
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        // Both ends are held inside the samples, and the end never falls before the start. With
        // 10000 samples, a segment from 9000 to 10500 yields the 1000 samples from 9000 on.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) const {
    // The chunk is scored from the model state inside the stream state, so the caller must pass
    // the state returned for the preceding chunk.
    auto result = processChunk(chunk, state.modelState);
    // Moving outputState leaves the probability untouched, so the order in which the arguments are
    // evaluated does not matter. The step carries the chunk's own length: 1000 samples count as
    // 1000, although the model saw 4096.
    return advanceSpeechStream(state, std::move(result.outputState), result.probability,
                               VadStreamStep{static_cast<std::int64_t>(chunk.size()), returnSeconds, timeResolution},
                               thresholds(config), config);
}

}  // namespace ossavin
