// Transcribing a file the user picked into a new history entry: no capture,
// no application context and no paste.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "base/text/character_set.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "core/catalog/vantoril_models.h"
#include "core/models/raw_enum.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "base/error/error.h"
#include "app/store/store_logs.h"

namespace vantoril::app {

namespace {

// Why no text came back: the file's signal says whether there was speech.
base::Async<std::string> emptyTextMessage(std::filesystem::path file) {
    // The path is copied into the lambda, so the inspection does not depend on this function's
    // parameter.
    base::Task<bool> inspect([file] { return capture::AudioSignalInspector::inspect(file).hasUsableSignal(); });
    bool usable = false;
    try {
        usable = co_await std::move(inspect);
    } catch (...) {
        // A file that cannot be inspected is reported as having no speech, not as an error of its
        // own.
        usable = false;
    }
    co_return usable ? "Audio contains speech, but the model returned no transcript" : "No speech detected";
}

}  // namespace

// Gives the descriptor when the model can be used now. Otherwise it has already reported the
// reason through fail, so the caller only has to stop; nullopt without a report means the store is
// gone. Text parameters are taken by value because the coroutine suspends before it is done.
base::Async<std::optional<core::SpeechModelDescriptor>> AppStore::fileTranscriptionModel(core::SpeechModelID model,
                                                                                         std::string cloudDisabled,
                                                                                         std::string notInstalledAction,
                                                                                         bool refuseAutomaticCloud) {
    const StoreLifetime life = lifetime();
    const auto descriptor = core::VantorilModels::descriptor(model);
    // An unknown id and a model that is for research only get the same answer.
    if (!descriptor || descriptor->integrationStatus == core::ModelIntegrationStatus::researchOnly) {
        fail("The selected model is not available in this build.");
        co_return std::nullopt;
    }
    const bool cloud = descriptor->location == core::ModelLocation::cloud;
    // Comes before the availability check, and needs all three conditions: a cloud model, a caller
    // that asked for the refusal, and automatic selection. transcribeFile passes false, so an
    // automatically chosen cloud model is accepted there.
    if (cloud && refuseAutomaticCloud && preferences().usesAutomaticModel()) {
        fail("Select an OpenAI model before sending retained audio to the cloud.");
        co_return std::nullopt;
    }
    // The last use of model, so it can be moved; the name comes from the descriptor. For a model
    // named X, a file import builds "Download or configure X before importing audio."
    auto check = modelUnavailability(std::move(model), cloud, std::move(cloudDisabled),
                                     "Download or configure " + descriptor->name + " " + notInstalledAction);
    const std::optional<std::string> unavailable = co_await check;
    // The store may have gone during the wait, and fail would then use a dead object.
    if (life.expired()) co_return std::nullopt;
    if (unavailable) {
        fail(*unavailable);
        co_return std::nullopt;
    }
    co_return descriptor;
}

void AppStore::startFileTranscription(std::filesystem::path file) { startTask(transcribeFile(std::move(file))); }

base::Async<void> AppStore::transcribeFile(std::filesystem::path file) {
    const StoreLifetime life = lifetime();
    // Refuses before the claim is taken, so returning here must not release it: a pending start
    // belongs to someone else. A failed phase does not block a new file.
    if (!recordingPhase().isIdleOrFailed() || isStartPending()) {
        setNotice("Finish the current recording before transcribing a file");
        co_return;
    }
    // Claimed before the first wait, so a second call made during the model check is refused
    // above.
    setStartPending(true);
    setNotice(std::nullopt);
    setPartialTranscript("");
    setLastTranscript("");

    // Every way out after the claim releases it and lets a waiting review go.
    auto body = [&]() -> base::Async<void> {
        // Profile, mode and language are read once and used through to the history entry, so a
        // preference changed during a wait does not mix two settings in one result.
        const CaptureModeProfile profile = selectedModeProfile();
        const core::TranscriptionMode mode = profile.baseMode;
        const core::SpeechLanguage language = preferences().language();
        const core::SpeechModelID model =
            preferences().resolvedModel(language, mode, core::TranscriptionTiming::afterRecording);
        auto check =
            fileTranscriptionModel(model, "Cloud transcription is disabled.", "before importing audio.", false);
        const std::optional<core::SpeechModelDescriptor> descriptor = co_await check;
        // A missing descriptor has been reported already, and the phase has not yet moved to
        // transcribing.
        if (life.expired() || !descriptor) co_return;
        const bool cloud = descriptor->location == core::ModelLocation::cloud;

        setRecordingPhase(RecordingPhase::transcribingFile());
        prewarmDictationCleanupIfNeeded(mode);
        // An automatic language leaves the list empty; a chosen one gives a list of exactly one.
        std::vector<core::SpeechLanguage> languages;
        if (language != core::SpeechLanguage::automatic) languages.push_back(language);
        // The file is copied, not moved, because it is inspected again if no text comes back.
        core::TranscriptionRequest request(file, model, std::move(languages), mode, std::nullopt, std::nullopt,
                                           effectivePrompt(mode, profile, std::nullopt));
        core::TranscriptionResult result;
        // The exception is held until the life check has passed, since reporting it uses the
        // store.
        std::exception_ptr failure;
        try {
            auto transcribe = deps_.coordinator.transcribeFile(std::move(request));
            result = co_await transcribe;
        } catch (...) {
            failure = std::current_exception();
        }
        if (life.expired()) co_return;
        if (failure) {
            fail(base::describe(failure));
            co_return;
        }
        // A result from the cloud shows that the service accepted the request, so the state is set
        // as after a successful key check.
        if (cloud) markCloudReady();

        // Without a vocabulary model the list stays empty and the transcript is presented without
        // aliases.
        std::vector<core::TranscriptAlias> aliases;
        if (deps_.vocabularyModel)
            aliases = core::VocabularyRules::aliases(deps_.vocabularyModel->entries(), std::nullopt);
        PresentedDictationResult presented = presentTranscription(result, mode, aliases);
        auto recordUse = recordVocabularyUse(presented.matchedAliases);
        co_await recordUse;
        if (life.expired()) co_return;
        // Cleanup works on the presented text, not on the raw result, so it comes after
        // presentation.
        auto clean = cleanDictationIfNeeded(presented.transcription, mode, language);
        const DictationCleanupResult cleaned = co_await clean;
        if (life.expired()) co_return;
        transcriptionLog().info(
            "File cleanup deterministicTime={:.4f}s deterministicRemoved={} smartCleanup={} smartCleanupTime={:.4f}s "
            "smartInserted={} smartDeleted={} smartRejection={}",
            presented.deterministicCleanupTime, presented.removedFillers, core::toString(cleaned.outcome),
            cleaned.duration, cleaned.validationMetrics.insertedTokens, cleaned.validationMetrics.deletedTokens,
            cleaned.rejectionReason ? core::toString(*cleaned.rejectionReason) : std::string_view("none"));

        // Refers into cleaned, which lives to the end of the body, so it stays valid across the
        // wait below.
        const core::TranscriptionResult& text = cleaned.transcription;
        // Text of nothing but whitespace counts as empty. It makes no history entry, and the phase
        // returns to idle instead of failed, with a notice giving the cause.
        if (base::text::trimmed(text.text).empty()) {
            auto inspect = emptyTextMessage(file);
            const std::string message = co_await inspect;
            if (life.expired()) co_return;
            setNotice(message);
            setRecordingPhase(RecordingPhase::idle());
            co_return;
        }

        HistoryEntry entry;
        entry.id = base::UUID::random();
        entry.createdAt = now();
        entry.takeTranscript(text);
        entry.mode = mode;
        // Holds the preference as it is, so automatic is recorded here although the request got an
        // empty list for it.
        entry.languages = {language};
        // Copied before the entry is moved away, for the selection below.
        const base::UUID id = entry.id;
        // Saving comes before anything is shown: if it throws, the last transcript stays empty,
        // the selection is unchanged and the failure is reported.
        try {
            saveHistoryEntry(std::move(entry));
        } catch (...) {
            fail(base::describe(std::current_exception()));
            co_return;
        }
        setLastTranscript(text.text);
        if (deps_.historyModel) deps_.historyModel->setSelectedID(id);
        setDestination(AppDestination::history);
        setNotice("File transcribed");
        setRecordingPhase(RecordingPhase::idle());
        flashMenuBarCompletion();
    };
    // The closure captures by reference and its coroutine goes on using it after each wait, so
    // both stay as locals of this frame, which outlives the run.
    auto run = body();
    try {
        co_await run;
    } catch (...) {
        // Each failure above has been reported already.
    }
    // With the store gone there is no claim to release and no review to resume.
    if (life.expired()) co_return;
    setStartPending(false);
    resumePendingMeetingReview();
}

}  // namespace vantoril::app
