/*
 * Takes a transcription request from an audio file to a finished result, and opens live sessions.
 * transcribe checks the model, the key and the duration in that order, then either uploads the
 * recording whole for speaker labels or sends pieces in sequence, each prompted with the text
 * merged so far. Both paths end in assemble, which adds up usage and times and moves segment times
 * onto the source timeline. Between calls the engine remembers the last key that passed the check,
 * under a mutex, and resumable runs keep their progress in the checkpoint store.
 */
#include "cloud/openai/speech_engine.h"

#include <algorithm>

#include "cloud/openai/file_audio_segmenter.h"
#include "cloud/openai/input_sanitizer.h"
#include "cloud/openai/realtime_session.h"
#include "cloud/openai/speech_error.h"
#include "cloud/openai/transcript_merger.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "platform/audio/audio_file_reader.h"

namespace vantoril::cloud {

namespace {

constexpr const char* kMissingKey = "Add an OpenAI API key in Vantoril Settings";

// One answered piece and the second at which it starts in the source audio.
struct Upload {
    OpenAIFileUploadResult result;
    double offset = 0;
};

// Combines the uploads, which must be in source order. A given text is used as it is; nullopt
// makes this function merge the response texts itself, which for a single upload just trims it.
core::TranscriptionResult assemble(const core::TranscriptionRequest& request, double duration,
                                   const std::vector<Upload>& uploads, std::optional<double> preparationTime,
                                   std::optional<std::string> text) {
    OpenAIProviderUsageAccumulator usage;
    std::vector<core::SpeechLanguage> detected;
    std::vector<core::TranscriptSegment> segments;
    double processing = 0;
    for (const auto& upload : uploads) {
        const auto& response = upload.result.response;
        usage.add(response.usage);
        if (response.languages) {
            for (const auto& language : *response.languages) {
                const auto mapped = speechLanguage(language.code);
                // Codes that speechLanguage cannot map are dropped, and the others are kept once
                // each, in order of first appearance.
                if (mapped && std::find(detected.begin(), detected.end(), *mapped) == detected.end()) {
                    detected.push_back(*mapped);
                }
            }
        }
        if (response.segments) {
            for (const auto& s : *response.segments) {
                core::TranscriptSegment segment;
                segment.id = base::UUID::random();
                segment.text = s.text;
                // The service counts time from the start of the piece: 12.5 s in a piece that
                // starts at 600 s becomes 612.5 s. A missing time stays unset, since adding the
                // offset would invent one.
                if (s.start) segment.startTime = *s.start + upload.offset;
                if (s.end) segment.endTime = *s.end + upload.offset;
                segment.speaker = s.speaker;
                segments.push_back(std::move(segment));
            }
        }
        // Pieces restored from a checkpoint bring their saved times, so a resumed run reports the
        // processing time of the whole file. The request count below includes them in the same
        // way.
        processing += upload.result.processingTime;
    }
    if (!text) {
        std::string merged;
        for (const auto& upload : uploads) merged = transcript_merger::merge(merged, upload.result.response.text);
        text = merged;
    }
    core::TranscriptionMetrics metrics;
    metrics.audioDuration = duration;
    metrics.modelLoadTime = 0;
    metrics.audioDecodeTime = preparationTime;
    metrics.processingTime = processing;
    metrics.providerUsage = usage.result();
    metrics.providerRequestCount = static_cast<std::int64_t>(uploads.size());
    return core::TranscriptionResult(*text, std::nullopt, request.modelID, std::move(detected), std::move(segments), {},
                                     std::move(metrics));
}

// Removes the temporary pieces on every way out.
struct TemporaryPieces {
    // A reference, so the guarded object must be declared before the guard; locals are destroyed
    // in reverse order, which keeps it alive until the files are removed.
    const OpenAIPreparedFileAudio& prepared;
    // Destructors are noexcept by default, so an exception leaving this call would terminate the
    // program.
    ~TemporaryPieces() { prepared.removeTemporaryFiles(); }
};

}  // namespace

// The configuration is copied into its member, not moved, because client_ is built from the same
// parameter afterwards.
OpenAISpeechEngine::OpenAISpeechEngine(OpenAIConfiguration configuration, APIKeyProvider apiKeyProvider,
                                       std::filesystem::path checkpointRoot, platform::HttpSessionConfig session)
    : configuration_(configuration),
      apiKeyProvider_(std::move(apiKeyProvider)),
      client_(configuration, std::move(session)),
      checkpointStore_(std::move(checkpointRoot)) {}

const std::vector<core::SpeechModelDescriptor>& OpenAISpeechEngine::modelDescriptors() const noexcept {
    return core::VantorilModels::cloud();
}

// Tells whether the cloud catalog lists the model, not whether transcribe takes it; transcribe and
// makeStreamingSession each compare against their own ids.
bool OpenAISpeechEngine::serves(const core::SpeechModelID& model) const {
    const auto& descriptors = modelDescriptors();
    return std::any_of(descriptors.begin(), descriptors.end(), [&](const auto& d) { return d.id == model; });
}

bool OpenAISpeechEngine::isPrepared(const core::SpeechModelID& model) {
    if (!serves(model)) return false;
    try {
        // Only the presence of a key is tested, so this sends no request and a wrong key still
        // counts as prepared. A provider that throws is treated like one without a key.
        return !apiKeyProvider_().empty();
    } catch (...) {
        return false;
    }
}

void OpenAISpeechEngine::prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) {
    if (!serves(model)) throw core::SpeechEngineError::unsupportedModel(model);
    const std::string key = apiKeyProvider_();
    if (key.empty()) throw core::SpeechEngineError::unavailable(kMissingKey);
    bool checked = false;
    {
        // The lock covers the comparison alone and is released before the request. Two threads may
        // therefore both send the check, which costs one extra request. An unset validatedAPIKey_
        // equals no string, and a changed key is checked again.
        std::lock_guard lock(mutex_);
        checked = validatedAPIKey_ == key;
    }
    if (!checked) validateCredentials(key);
    // The handler may be empty, as when transcribe passes nullptr. Progress is reported once,
    // after the key has passed.
    if (progress) progress(core::ModelPreparationProgress{model, 1.0, "API ready", std::nullopt});
}

// Unlike prepare, this sends the request even when the same key has already passed.
void OpenAISpeechEngine::validateCredentials() {
    const std::string key = apiKeyProvider_();
    if (key.empty()) throw core::SpeechEngineError::unavailable(kMissingKey);
    validateCredentials(key);
}

void OpenAISpeechEngine::validateCredentials(const std::string& apiKey) {
    // Throws on failure, so the key is remembered only after it was accepted; a failed check
    // leaves the earlier accepted key in place.
    client_.validateCredentials(apiKey);
    std::lock_guard lock(mutex_);
    validatedAPIKey_ = apiKey;
}

double OpenAISpeechEngine::audioDuration(const std::filesystem::path& audio) {
    try {
        platform::AudioFileReader reader(audio);
        // The negated test rejects a NaN rate as well as zero, which would otherwise spoil the
        // division: a length of 480,000 at 16,000 Hz gives 30 s.
        if (!reader.lengthKnown() || !(reader.sampleRate() > 0)) {
            throw core::SpeechEngineError::invalidAudio("Could not read the audio duration");
        }
        return static_cast<double>(reader.length()) / reader.sampleRate();
    } catch (const core::SpeechEngineError&) {
        throw;
    } catch (const std::exception&) {
        // Other exceptions from the reader are folded into the same error type, so callers have
        // one case to handle for an unreadable file.
        throw core::SpeechEngineError::invalidAudio("Could not read the audio duration");
    }
}

core::TranscriptionResult OpenAISpeechEngine::transcribe(const core::TranscriptionRequest& request) {
    const bool diarize = request.modelID == core::VantorilModels::openAIDiarize;
    if (!diarize && request.modelID != core::VantorilModels::openAITranscribe) {
        throw core::SpeechEngineError::unsupportedModel(request.modelID);
    }
    // Comes before the file is opened, so a missing or rejected key is reported first.
    prepare(request.modelID, nullptr);
    const double duration = audioDuration(request.audioURL);
    // A recording of exactly the maximum length is still accepted.
    if (duration > configuration_.maximumFileAudioDuration()) {
        throw OpenAISpeechError::durationLimit(configuration_.maximumFileAudioDuration());
    }
    // Fetched once and handed down, so all pieces of one run go out with the same key.
    const std::string key = apiKeyProvider_();
    return diarize ? transcribeWithSpeakers(request, duration, key) : transcribeInPieces(request, duration, key);
}

// The recording is sent whole because a speaker label has meaning only within one answer; assemble
// copies labels unchanged and could not match those of separate uploads. This path has its own
// duration limit and makes no use of checkpoints.
core::TranscriptionResult OpenAISpeechEngine::transcribeWithSpeakers(const core::TranscriptionRequest& request,
                                                                     double duration, const std::string& apiKey) {
    if (duration > configuration_.maximumDiarizationAudioDuration()) {
        throw OpenAISpeechError::diarizationDurationLimit(configuration_.maximumDiarizationAudioDuration());
    }
    OpenAIPreparedFileAudio prepared;
    try {
        prepared = file_audio_segmenter::prepareSingleUpload(request.audioURL, duration);
    } catch (const std::exception& error) {
        throw core::SpeechEngineError::invalidAudio(error.what());
    }
    TemporaryPieces cleanup{prepared};
    // front() needs at least one prepared piece. The offset below is 0 because the upload starts
    // where the source does.
    auto upload = client_.upload(prepared.segments.front().audioURL, request, std::nullopt, apiKey);
    return assemble(request, duration, {{std::move(upload), 0}}, prepared.preparationTime, std::nullopt);
}

core::TranscriptionResult OpenAISpeechEngine::transcribeInPieces(const core::TranscriptionRequest& request,
                                                                 double duration, const std::string& apiKey) {
    OpenAIPreparedFileAudio prepared;
    try {
        prepared = file_audio_segmenter::prepare(request.audioURL, duration, configuration_);
    } catch (const std::exception& error) {
        throw core::SpeechEngineError::invalidAudio(error.what());
    }
    TemporaryPieces cleanup{prepared};

    std::optional<OpenAIFileTranscriptionCheckpoint> checkpoint;
    if (request.resumeID) {
        std::error_code error;
        // The source size goes into the metadata with the duration and the cut pieces, which
        // describe this run to the checkpoint store.
        const auto size = std::filesystem::file_size(request.audioURL, error);
        if (error) throw core::SpeechEngineError::invalidAudio("Could not inspect the source audio");
        const auto metadata =
            checkpointStore_.metadata(request, duration, static_cast<std::int64_t>(size), prepared.segments);
        // Without a usable checkpoint the run starts from an empty one carrying the same metadata.
        checkpoint = checkpointStore_.loadValidated(*request.resumeID, metadata);
        if (!checkpoint) checkpoint = OpenAIFileTranscriptionCheckpoint{metadata, {}};
        // Saved before any upload, so a store that cannot be written stops the run before anything is sent.
        checkpointStore_.save(*checkpoint, *request.resumeID);
    }

    std::string merged;
    std::vector<Upload> uploads;
    for (std::size_t i = 0; i < prepared.segments.size(); ++i) {
        const auto& segment = prepared.segments[i];
        // Pieces finish strictly in order, so entry i of the checkpoint belongs to piece i and the
        // list's size is the first piece still to do. With 3 of 5 done, indexes 0 to 2 are
        // replayed and uploading starts at 3.
        if (checkpoint && i < checkpoint->completedSegments.size()) {
            const auto& done = checkpoint->completedSegments[i];
            // Replaying the merge rebuilds the text an uninterrupted run would have had here, so
            // the next prompt gets the same context.
            merged = transcript_merger::merge(merged, done.response.text);
            uploads.push_back({{done.response, done.processingTime}, done.sourceStartTime});
            continue;
        }
        // The first piece has no earlier text, which is passed as nullopt and not as an empty
        // string.
        const auto prompt =
            input_sanitizer::prompt(request.prompt, request.context ? request.context->selectedText : std::nullopt,
                                    i == 0 ? std::nullopt : std::optional<std::string>(merged));
        auto result = client_.upload(segment.audioURL, request, prompt, apiKey);
        merged = transcript_merger::merge(merged, result.response.text);
        if (checkpoint) {
            // Recorded and saved before the next upload begins, so a failure at piece 3 loses none
            // of pieces 0 to 2. The response is copied here because result is moved into uploads
            // only afterwards.
            checkpoint->completedSegments.push_back({static_cast<int>(i), segment.sourceStartTime,
                                                     segment.sourceEndTime, result.response, result.processingTime});
            checkpointStore_.save(*checkpoint, *request.resumeID);
        }
        uploads.push_back({std::move(result), segment.sourceStartTime});
    }

    // Passes the text merged in the loop, so assemble does not merge again. The checkpoint is
    // removed after this step, so an exception here leaves it in place for another run.
    auto transcript = assemble(request, duration, uploads, prepared.preparationTime, merged);
    if (request.resumeID) {
        // Every piece is transcribed: a checkpoint that cannot be deleted must not
        // cost the user the transcript. A later run with this id finds it complete
        // and uploads nothing.
        try {
            // Only the store's own error type is swallowed; any other exception still reaches the
            // caller.
            checkpointStore_.remove(*request.resumeID);
        } catch (const OpenAIFileTranscriptionCheckpointError&) {}
    }
    return transcript;
}

std::shared_ptr<core::StreamingTranscriptionSession> OpenAISpeechEngine::makeStreamingSession(
    const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) {
    if (configuration.modelID != core::VantorilModels::openAILiveTranscribe) {
        throw core::SpeechEngineError::unsupportedStreaming(configuration.modelID);
    }
    // Ensures a key that is present and has passed the check before the WebSocket is opened.
    prepare(configuration.modelID, nullptr);
    auto session = std::make_shared<OpenAIRealtimeTranscriptionSession>(configuration_, configuration,
                                                                        apiKeyProvider_(), onPartial);
    session->connect();  // a session that fails to connect is dropped here
    return session;
}

}  // namespace vantoril::cloud
