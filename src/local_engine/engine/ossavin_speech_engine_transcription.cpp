// File and sample transcription of the local engine: the in-memory versus
// disk-backed choice, the per-family recognition paths, the streaming
// families fed through a session, and the private folder of decoded audio.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/concurrency/cancellation.h"
#include "base/value/uuid.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "local_engine/streaming/streaming_sessions.h"
#include "local_engine/transcription/local_transcript_merger.h"
#include "local_engine/transcription/transcript_word_alignment.h"
#include "local_engine/transcription/transcription_helpers.h"
#include "ossavin/asr/parakeet/tdt_decoder_state.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_source_factory.h"
#include "ossavin/shared/system_info.h"
#include "platform/audio/audio_file_reader.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

using core::SpeechEngineError;
using Clock = std::chrono::steady_clock;

// Samples handed to a streaming session per append when transcribing a batch.
constexpr std::size_t kStreamingFeedSamples = 1600;
// Windows of a long file for the offline Unified recogniser: 60 s, sharing
// 2 s with the next.
constexpr std::int64_t kUnifiedWindowSamples = 960000;
// Must stay below the window length, or audio between two windows would never be read. The overlap
// is the difference: 960000 - 928000 = 32000 samples, which is 2 s at 16 kHz.
constexpr std::int64_t kUnifiedAdvanceSamples = 928000;

// Used by the file paths, so a file opened through a session or handed on as samples carries the
// same languages, mode, context, prompt and vocabulary as the request.
core::StreamingSessionConfiguration configurationOf(const core::TranscriptionRequest& request) {
    return core::StreamingSessionConfiguration(request.modelID, request.languages, request.mode, request.context,
                                               request.prompt, request.vocabulary);
}

// These two families have no whole-buffer call in this engine: their audio goes in through
// openSession, which refuses every other family.
bool isStreamingFamily(const OssaModelFamily& family) {
    return family.is<OssaModelFamily::UnifiedStreaming>() || family.is<OssaModelFamily::Nemotron>();
}

}  // namespace

// The folder is made on first use and then kept for the life of the engine object. The lock covers
// both the check and the creation, so two files transcribed at the same time end up sharing one
// folder instead of each making its own.
fs::path OssavinSpeechEngine::privateAudioFolder() {
    std::lock_guard lock(mutex_);
    if (!privateAudioFolder_.empty()) return privateAudioFolder_;
    std::error_code ec;
    fs::path root = options_.temporaryRoot;
    if (root.empty()) root = fs::temp_directory_path(ec);
    // With an error code, temp_directory_path returns an empty path on failure instead of
    // throwing, and this line then falls back. When a root is configured, ec is never set, so the
    // configured root stands.
    if (root.empty() || ec) root = "/tmp";
    // A fresh folder only we can enter: mkdir fails rather than reuse a
    // name someone else made, so no planted link or file is ever followed.
    const fs::path folder = root / ("vantoril-audio-" + base::UUID::random().uuidString());
    // mkdir creates only the last path component, so a root that does not exist makes this throw.
    // Mode 0700 leaves the folder closed to other users.
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not create " + folder.string());
    // Stored only once the folder exists. After a failure the field stays empty, so the next call
    // tries again under a new random name.
    privateAudioFolder_ = folder;
    return folder;
}

// The source comes back already converted to the engine's sample rate. Whoever calls this must
// call cleanup() on it, on success and on failure alike, as the callers below do.
ossavin::DiskBackedSourceResult OssavinSpeechEngine::makePrivateDiskBackedSource(const fs::path& audioFile) {
    return ossavin::AudioSourceFactory(privateAudioFolder()).makeDiskBackedSource(audioFile, kEngineSampleRate);
}

// Both transcribe overloads and openSession come through here before they look up a manager or a
// resident. They still check what they find and report modelNotPrepared, because the lookup is a
// separate step after preparation. The model is captured by value, so the lambda does not lean on
// the caller's reference.
void OssavinSpeechEngine::prepareForUse(const core::SpeechModelID& model) {
    preparations_.run(model.rawValue, [this, model] { performPrepare(model, {}, true); });
}

// Prepares the model, reads the length and rate from the file, and only then decides how to
// decode. Preparation is timed alone, so that decoding and recognition do not count as model load
// time.
core::TranscriptionResult OssavinSpeechEngine::transcribe(const core::TranscriptionRequest& request) {
    const auto mark = Clock::now();
    prepareForUse(request.modelID);
    const double modelLoadTime = secondsSince(mark);
    const auto family = OssaModelFamily::classify(request.modelID);
    std::int64_t frames = 0;
    double rate = 0;
    bool lengthKnown = false;
    {
        // The reader lives only in this block, so it is destroyed before the conversion below
        // opens the same file again.
        platform::AudioFileReader reader(request.audioURL);
        frames = reader.length();
        rate = reader.processingFormat().sampleRate;
        lengthKnown = reader.lengthKnown();
    }
    // Runs before any decoding, for every family. Its result is not used here, so it can stop the
    // request only by throwing.
    checkFileLength(frames, rate);
    // The families named here are the ones with a disk-backed path. Any other model skips the
    // block, and one without a family is refused later in transcribePrepared.
    if (family && (isStreamingFamily(*family) || family->is<OssaModelFamily::ParakeetV3Batch>() ||
                   family->is<OssaModelFamily::UnifiedBatch>() || family->is<OssaModelFamily::Canary>())) {
        // A file that does not announce its length might be of any length:
        // it is never decoded into memory whole.
        if (!lengthKnown || usesDiskBackedFile(frames, rate)) {
            if (isStreamingFamily(*family)) return transcribeDiskBackedStreamingFile(request, modelLoadTime);
            if (family->is<OssaModelFamily::Canary>()) return transcribeDiskBackedCanaryFile(request, modelLoadTime);
            if (family->is<OssaModelFamily::UnifiedBatch>())
                return transcribeDiskBackedUnifiedFile(request, modelLoadTime);
            // Only the batch Parakeet family can reach this line, since the three checks above
            // have returned for the others. A family added to the outer condition needs its own
            // check before it.
            return transcribeDiskBackedParakeetFile(request, modelLoadTime);
        }
    }
    const auto decodeMark = Clock::now();
    const std::vector<float> samples = ossavin::AudioConverter().resampleAudioFile(request.audioURL);
    const double audioDecodeTime = secondsSince(decodeMark);
    return transcribePrepared(samples, configurationOf(request), modelLoadTime, audioDecodeTime);
}

// The samples are taken as they are, with no resampling, so they must already be at the engine's
// rate. The decode time is reported as 0.0 and not as absent, because there was nothing to decode.
core::TranscriptionResult OssavinSpeechEngine::transcribe(const std::vector<float>& samples,
                                                          const core::StreamingSessionConfiguration& configuration) {
    const auto mark = Clock::now();
    prepareForUse(configuration.modelID);
    return transcribePrepared(samples, configuration, secondsSince(mark), 0.0);
}

// The in-memory path shared by both transcribe overloads. It expects the model to be prepared
// already and the samples to be at the engine's rate, and it picks the recogniser by family. The
// two time values are only passed on into the metrics.
core::TranscriptionResult OssavinSpeechEngine::transcribePrepared(
    const std::vector<float>& samples, const core::StreamingSessionConfiguration& configuration, double modelLoadTime,
    std::optional<double> audioDecodeTime) {
    const auto family = OssaModelFamily::classify(configuration.modelID);
    if (!family) throw SpeechEngineError::unsupportedModel(configuration.modelID);
    if (family->is<OssaModelFamily::ParakeetV3Batch>())
        return transcribeParakeet(samples, configuration, modelLoadTime, audioDecodeTime);
    if (family->is<OssaModelFamily::Cohere>())
        return transcribeCohere(samples, configuration, modelLoadTime, audioDecodeTime);
    // Wrapping the vector as a sample source lets one transcribeCanary serve both memory and a
    // mapped file.
    if (family->is<OssaModelFamily::Canary>())
        return transcribeCanary(ossavin::ArrayAudioSampleSource(samples), configuration.modelID, modelLoadTime,
                                audioDecodeTime);
    // The whole buffer goes to the recogniser in one call; windows are cut only on the disk-backed
    // path.
    if (family->is<OssaModelFamily::UnifiedBatch>()) {
        const auto manager = unifiedBatchManager();
        if (!manager) throw SpeechEngineError::modelNotPrepared(configuration.modelID);
        const auto mark = Clock::now();
        std::string text = manager->transcribe(std::span<const float>(samples));
        core::TranscriptionMetrics metrics;
        // The cast makes this a floating-point division: 24000 samples at 16 kHz give 1.5 s.
        metrics.audioDuration = static_cast<double>(samples.size()) / kEngineSampleRate;
        metrics.modelLoadTime = modelLoadTime;
        metrics.audioDecodeTime = audioDecodeTime;
        metrics.processingTime = secondsSince(mark);
        metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
        return core::TranscriptionResult(std::move(text), std::nullopt, configuration.modelID,
                                         {core::SpeechLanguage::english}, {}, {}, metrics);
    }
    // Every family that classify can return today is either handled above or is a streaming one.
    // This catches a family added later without a branch of its own.
    if (!isStreamingFamily(*family)) throw SpeechEngineError::modelNotPrepared(configuration.modelID);

    const auto session = openSession(configuration, {}, StreamOwnership::Use::batch);
    // The last piece may be short: 4000 samples go in as 1600, 1600 and 800. With no samples the
    // loop does not run and the session is finished at once.
    for (std::size_t offset = 0; offset < samples.size(); offset += kStreamingFeedSamples) {
        const std::size_t count = std::min(kStreamingFeedSamples, samples.size() - offset);
        // A failed append drops the session; the next one resets the recogniser.
        session->append(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                           samples.begin() + static_cast<std::ptrdiff_t>(offset + count)));
    }
    core::TranscriptionResult result = session->finish();
    // Preparation and decoding happened outside the session, so their times are written over
    // whatever it reported. The provider figures are cleared because the work was done locally.
    result.metrics.modelLoadTime = modelLoadTime;
    result.metrics.audioDecodeTime = audioDecodeTime;
    result.metrics.providerUsage.reset();
    result.metrics.providerRequestCount.reset();
    return result;
}

// Trims the audio, recognises it, then lets the request's vocabulary correct the text. Words come
// from the token timings, and are laid out again over the corrected text if there is one.
core::TranscriptionResult OssavinSpeechEngine::transcribeParakeet(
    const std::vector<float>& samples, const core::StreamingSessionConfiguration& configuration, double modelLoadTime,
    std::optional<double> audioDecodeTime) {
    const auto language = parakeetLanguage(configuration.languages);
    const auto manager = parakeetManager();
    if (!manager) throw SpeechEngineError::modelNotPrepared(configuration.modelID);
    const std::optional<std::vector<float>> cut = ShortUtteranceEndpointTrimmer::trim(samples, kEngineSampleRate);
    // Refers either to the trimmed copy or to the caller's samples, which avoids copying when
    // nothing was cut. The optional above must therefore outlive every use of this reference.
    const std::vector<float>& trimmed = cut ? *cut : samples;
    // A new decoder state for each call, so nothing carries over from an earlier utterance.
    auto state = ossavin::TdtDecoderState::make(manager->decoderLayerCount());
    const auto mark = Clock::now();
    const ossavin::ASRResult recognised = manager->transcribe(trimmed, state, language);
    const std::vector<ossavin::TokenTiming> timings =
        recognised.tokenTimings.value_or(std::vector<ossavin::TokenTiming>{});
    // Gets the trimmed audio, not the original, because the token timings were measured on the
    // trimmed audio.
    const VocabularyRescoring rescoring =
        vocabularyRescoring(recognised.text, timings, trimmed, configuration.vocabulary);
    // Time spent preparing the vocabulary is moved from processing to model load. With 5.0 s
    // elapsed and 1.5 s of preparation, processing is 3.5 s and the load time below grows by 1.5
    // s. The lower bound keeps the result from going negative.
    const double processing = std::max(0.0, secondsSince(mark) - rescoring.preparationSeconds);

    std::vector<core::TranscriptWord> words = transcriptWords(timings, configuration.modelID, 0);
    std::string text = recognised.text;
    if (rescoring.correctedText) {
        // The words carry the corrected text too, keeping the recogniser's
        // timings where the words are unchanged.
        words = wordsFollowingText(words, *rescoring.correctedText);
        text = *rescoring.correctedText;
    }
    core::TranscriptionMetrics metrics;
    // Measured on the untrimmed samples, so the reported duration is that of the audio the caller
    // gave.
    metrics.audioDuration = static_cast<double>(samples.size()) / kEngineSampleRate;
    metrics.modelLoadTime = modelLoadTime + rescoring.preparationSeconds;
    metrics.audioDecodeTime = audioDecodeTime;
    metrics.processingTime = processing;
    metrics.modelConfidence = recognised.confidence;
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    // The second argument keeps the recogniser's own text, so the wording before any vocabulary
    // correction stays available beside the final text.
    return core::TranscriptionResult(std::move(text), recognised.text, configuration.modelID, {}, {}, std::move(words),
                                     metrics);
}

// Unlike the in-memory path, this one neither trims the audio nor applies the vocabulary, and it
// passes no separate raw text. The clock starts before the conversion, so processing time includes
// it and no decode time is set.
core::TranscriptionResult OssavinSpeechEngine::transcribeDiskBackedParakeetFile(
    const core::TranscriptionRequest& request, double modelLoadTime) {
    const auto language = parakeetLanguage(request.languages);
    const auto manager = parakeetManager();
    if (!manager) throw SpeechEngineError::modelNotPrepared(request.modelID);
    std::optional<double> duration;
    {
        platform::AudioFileReader reader(request.audioURL);
        const double rate = reader.processingFormat().sampleRate;
        // 1323000 frames at 44100 Hz give 30 s. If the file does not announce its length, the
        // duration stays empty and is worked out below from the converted sample count.
        if (reader.lengthKnown()) duration = rate > 0 ? static_cast<double>(reader.length()) / rate : 0;
    }
    const auto mark = Clock::now();
    // Converted once into a private mapped file and read by the chunk
    // processor window by window; the file goes on every path.
    ossavin::DiskBackedSourceResult made = makePrivateDiskBackedSource(request.audioURL);
    ossavin::ASRResult recognised;
    try {
        recognised = manager->transcribe(made.source, language);
    } catch (...) {
        // Removes the converted audio before the same exception goes on to the caller.
        made.source.cleanup();
        throw;
    }
    made.source.cleanup();
    const double processing = secondsSince(mark);
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = duration.value_or(static_cast<double>(made.source.sampleCount()) / kEngineSampleRate);
    metrics.modelLoadTime = modelLoadTime;
    metrics.processingTime = processing;
    metrics.modelConfidence = recognised.confidence;
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    auto words =
        transcriptWords(recognised.tokenTimings.value_or(std::vector<ossavin::TokenTiming>{}), request.modelID, 0);
    return core::TranscriptionResult(recognised.text, std::nullopt, request.modelID, {}, {}, std::move(words), metrics);
}

// Recognises a long file in overlapping windows, so memory use depends on the window and not on
// the file's length. Here the clock starts after the conversion, whose time is reported separately
// as decode time.
core::TranscriptionResult OssavinSpeechEngine::transcribeDiskBackedUnifiedFile(
    const core::TranscriptionRequest& request, double modelLoadTime) {
    const auto manager = unifiedBatchManager();
    if (!manager) throw SpeechEngineError::modelNotPrepared(request.modelID);
    ossavin::DiskBackedSourceResult made = makePrivateDiskBackedSource(request.audioURL);
    const auto mark = Clock::now();
    const std::int64_t total = made.source.sampleCount();
    std::string merged;
    try {
        // One window at a time is copied out of the mapping; the windows
        // overlap by 2 s and their texts are joined at the shared words.
        std::vector<float> window;
        // A file of 130 s has 2080000 samples and takes three windows: from 0 and from 928000 with
        // 960000 samples each, then from 1856000 with the remaining 224000. An empty file takes
        // none and yields an empty text.
        for (std::int64_t offset = 0; offset < total; offset += kUnifiedAdvanceSamples) {
            // Checked once per window, so a cancelled request stops before the next one is
            // recognised. The exception passes through the handler below, which cleans up.
            base::checkCancellation();
            const std::int64_t count = std::min(kUnifiedWindowSamples, total - offset);
            // Sized to the actual count, so a short last window carries no leftover samples from
            // the window before. The vector's storage is reused between windows.
            window.assign(static_cast<std::size_t>(count), 0.0f);
            made.source.copySamples(window.data(), offset, count);
            // The text so far goes first and the new window second; swapping them would join the
            // wrong ends.
            merged = LocalTranscriptMerger::merge(merged, manager->transcribe(std::span<const float>(window)));
            // Needed as well as the loop condition. With exactly 960000 samples the first window
            // covers everything, yet the next offset, 928000, is still below the total and would
            // recognise the last 2 s again on their own.
            if (offset + count >= total) break;
        }
    } catch (...) {
        made.source.cleanup();
        throw;
    }
    made.source.cleanup();
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = static_cast<double>(total) / kEngineSampleRate;
    metrics.modelLoadTime = modelLoadTime;
    metrics.audioDecodeTime = made.loadDuration;
    metrics.processingTime = secondsSince(mark);
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    return core::TranscriptionResult(std::move(merged), std::nullopt, request.modelID, {core::SpeechLanguage::english},
                                     {}, {}, metrics);
}

// Reads through the source interface and does not own the source: a caller with a mapped file must
// keep it alive during the call and clean it up afterwards.
core::TranscriptionResult OssavinSpeechEngine::transcribeCanary(const ossavin::AudioSampleSource& source,
                                                                const core::SpeechModelID& model, double modelLoadTime,
                                                                std::optional<double> audioDecodeTime) {
    const auto manager = canaryManager();
    if (!manager) throw SpeechEngineError::modelNotPrepared(model);
    const auto mark = Clock::now();
    // The recogniser runs with the English transcription prompt.
    std::string text = manager->transcribe(source);
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = static_cast<double>(source.sampleCount()) / kEngineSampleRate;
    metrics.modelLoadTime = modelLoadTime;
    metrics.audioDecodeTime = audioDecodeTime;
    metrics.processingTime = secondsSince(mark);
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    // Copied before the call below, because text is moved from there and the order in which
    // arguments are evaluated is not fixed.
    std::string raw = text;
    return core::TranscriptionResult(std::move(text), std::move(raw), model, {}, {}, {}, metrics);
}

core::TranscriptionResult OssavinSpeechEngine::transcribeCohere(
    const std::vector<float>& samples, const core::StreamingSessionConfiguration& configuration, double modelLoadTime,
    std::optional<double> audioDecodeTime) {
    std::shared_ptr<const ossavin::CoherePipeline> pipeline;
    std::optional<ossavin::CohereLoadedModels> models;
    {
        // Both are copied out under the lock, which is then released. The long recognition runs
        // without blocking other users of the engine, and the shared pointer keeps the pipeline
        // alive even if the engine lets go of it meanwhile.
        std::lock_guard lock(mutex_);
        pipeline = coherePipeline_;
        models = cohereModels_;
    }
    if (!pipeline || !models) throw SpeechEngineError::modelNotPrepared(configuration.modelID);
    // One explicit language: the model's own detection is not reliable.
    std::vector<core::SpeechLanguage> languages;
    // Automatic is dropped before counting: automatic plus Spanish leaves one language and is
    // accepted, while Spanish plus English leaves two and is refused below, as is an empty list.
    for (const auto language : configuration.languages)
        if (language != core::SpeechLanguage::automatic) languages.push_back(language);
    std::optional<ossavin::CohereAsrConfig::Language> language;
    if (languages.size() == 1) {
        const auto chosen = languages.front();
        // Both Chinese scripts map to the recogniser's single Chinese; other languages are looked
        // up by their string form.
        language =
            chosen == core::SpeechLanguage::chineseSimplified || chosen == core::SpeechLanguage::chineseTraditional
                ? ossavin::CohereAsrConfig::Language::chinese
                : ossavin::CohereAsrConfig::languageFromRawValue(core::toString(chosen));
    }
    if (!language)
        throw SpeechEngineError::unavailable(
            "Cohere requires one explicit supported language; automatic and code-switching are not reliable");
    const auto recognised = pipeline->transcribeLong(samples, *models, *language, {108, 1.1f, 3});
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = static_cast<double>(samples.size()) / kEngineSampleRate;
    metrics.modelLoadTime = modelLoadTime;
    metrics.audioDecodeTime = audioDecodeTime;
    // Taken from the pipeline's own total, unlike the other families, which are timed with a clock
    // here.
    metrics.processingTime = recognised.totalSeconds;
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    return core::TranscriptionResult(recognised.text, recognised.text, configuration.modelID, std::move(languages), {},
                                     {}, metrics);
}

core::TranscriptionResult OssavinSpeechEngine::transcribeDiskBackedCanaryFile(const core::TranscriptionRequest& request,
                                                                              double modelLoadTime) {
    // Checked before the conversion, so a missing model is reported without first writing a large
    // file. transcribeCanary fetches the manager again for its own use.
    if (!canaryManager()) throw SpeechEngineError::modelNotPrepared(request.modelID);
    // Converted once into a private mapped file that the recogniser reads
    // window by window; the file goes on every path.
    ossavin::DiskBackedSourceResult made = makePrivateDiskBackedSource(request.audioURL);
    try {
        // Held in a local so that the source is cleaned up only after the recogniser and the
        // metrics have finished reading it.
        auto result = transcribeCanary(made.source, request.modelID, modelLoadTime, made.loadDuration);
        made.source.cleanup();
        return result;
    } catch (...) {
        made.source.cleanup();
        throw;
    }
}

// Feeds a converted file to a streaming session piece by piece, as transcribePrepared does from
// memory. Opening the session has its own try block because until it succeeds there is no session
// to cancel, only a file to remove.
core::TranscriptionResult OssavinSpeechEngine::transcribeDiskBackedStreamingFile(
    const core::TranscriptionRequest& request, double modelLoadTime) {
    ossavin::DiskBackedSourceResult made = makePrivateDiskBackedSource(request.audioURL);
    std::shared_ptr<core::StreamingTranscriptionSession> session;
    try {
        session = openSession(configurationOf(request), {}, StreamOwnership::Use::batch);
    } catch (...) {
        made.source.cleanup();
        throw;
    }
    core::TranscriptionResult result;
    try {
        const std::int64_t total = made.source.sampleCount();
        std::vector<float> slice;
        for (std::int64_t offset = 0; offset < total;) {
            base::checkCancellation();
            // The type is spelled out because the feed size is a size_t and the remainder a signed
            // 64-bit value, from which std::min could not deduce one type.
            const std::int64_t count = std::min<std::int64_t>(kStreamingFeedSamples, total - offset);
            slice.assign(static_cast<std::size_t>(count), 0.0f);
            made.source.copySamples(slice.data(), offset, count);
            session->append(slice);
            offset += count;
        }
        result = session->finish();
    } catch (...) {
        // Reached when a copy, an append, the finish or a cancellation check throws. The session
        // is ended before the audio behind it is removed.
        session->cancel();
        made.source.cleanup();
        throw;
    }
    made.source.cleanup();
    result.metrics.modelLoadTime = modelLoadTime;
    result.metrics.audioDecodeTime = made.loadDuration;
    result.metrics.providerUsage.reset();
    result.metrics.providerRequestCount.reset();
    return result;
}

// Opened as live use, whereas file and sample transcription open theirs as batch use; the ticket
// carries that difference to the resident's ownership.
std::shared_ptr<core::StreamingTranscriptionSession> OssavinSpeechEngine::makeStreamingSession(
    const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) {
    return openSession(configuration, onPartial, StreamOwnership::Use::live);
}

// Refuses unknown and non-streaming models before any preparation. Then it prepares the model,
// copies its resident, takes a ticket for the requested use and gives that ticket to the new
// session.
std::shared_ptr<core::StreamingTranscriptionSession> OssavinSpeechEngine::openSession(
    const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial,
    StreamOwnership::Use use) {
    const auto& model = configuration.modelID;
    const auto family = OssaModelFamily::classify(model);
    if (!family) throw SpeechEngineError::unsupportedModel(model);
    if (!isStreamingFamily(*family)) throw SpeechEngineError::unsupportedStreaming(model);
    // Live sessions arrive here without earlier preparation. The transcription paths have already
    // prepared the model, so for them this is a second call.
    prepareForUse(model);
    StreamingResident resident;
    {
        std::lock_guard lock(mutex_);
        const auto found = streamingResidents_.find(model.rawValue);
        // Copied so that the lock is not held while the session opens. If there is no entry, the
        // resident stays default-made and the checks below report modelNotPrepared.
        if (found != streamingResidents_.end()) resident = found->second;
    }
    if (family->is<OssaModelFamily::UnifiedStreaming>()) {
        if (!resident.unified) throw SpeechEngineError::modelNotPrepared(model);
        // Made only after the resident has been checked. Ownership moves into the session's open
        // call, so the ticket is not left behind in this function.
        auto ticket = std::make_unique<StreamTicket>(resident.ownership, use);
        return OssaUnifiedSession::open(resident.unified, std::move(ticket), model, onPartial);
    }
    if (!resident.nemotron) throw SpeechEngineError::modelNotPrepared(model);
    auto ticket = std::make_unique<StreamTicket>(resident.ownership, use);
    // Nemotron receives the whole configuration, while the unified session above is given only the
    // model.
    return OssaNemotronSession::open(resident.nemotron, std::move(ticket), configuration, onPartial);
}

}  // namespace vantoril::local
