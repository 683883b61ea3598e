/*
 * Sends a transcript to a language model and accepts the answer only if the validator does. clean
 * first filters out texts and states that need no model, then takes the prepared session, races
 * its response against the timeout and turns the answer or the exception into an outcome. It ends
 * by calling prewarm, so that the next clean can find a session ready. preparedSession_ is the
 * state these two methods pass between them.
 */
#include "app/delivery/language_model_dictation_cleaner.h"

#include <exception>
#include <optional>

#include "app/delivery/dictation_cleanup_race.h"
#include "base/text/character_set.h"
#include "core/cleanup/transcript_cleanup_validator.h"

namespace vantoril::app {

namespace {

// Keeps the session alive for as long as its answer may still be running,
// which can be after the clean has given up on it.
base::Async<std::string> respondHolding(std::shared_ptr<DictationCleanupSession> session, std::string prompt,
                                        DictationCleanupGenerationOptions options) {
    co_return co_await session->respond(std::move(prompt), options);
}

double secondsSince(base::Clock& clock, base::Clock::Instant start) {
    return base::durationToSeconds(clock.now() - start);
}

}  // namespace

// Can be called repeatedly: an existing session is kept and warmed again instead of being
// replaced.
void LanguageModelDictationCleaner::prewarm() {
    if (!model_->availability().isAvailable()) return;
    if (!preparedSession_) preparedSession_ = model_->makeSession(DictationCleanupPrompt::instructions());
    if (preparedSession_) preparedSession_->prewarm();
}

base::Async<DictationCleanupResult> LanguageModelDictationCleaner::clean(core::TranscriptionResult transcription,
                                                                         core::SpeechLanguage language,
                                                                         base::Clock::Duration timeout) {
    // This return and the next come before the session is taken, so a prepared one stays for a
    // later clean.
    if (auto skipped = precheckCleanup(transcription.text)) co_return untouchedCleanupResult(transcription, *skipped);
    if (!availability().isAvailable())
        co_return untouchedCleanupResult(transcription, DictationCleanupOutcome::unavailable);

    // The trimmed text serves as prompt content, validation base and comparison value, so outer
    // white space alone does not count as a change.
    const std::string source = base::text::trimmed(transcription.text);
    const base::Clock::Instant start = clock_->now();
    // Every clean runs on a session without earlier exchanges.
    std::shared_ptr<DictationCleanupSession> session = std::move(preparedSession_);
    preparedSession_ = nullptr;
    if (!session) session = model_->makeSession(DictationCleanupPrompt::instructions());

    std::optional<core::SpeechModelID> modelID;
    // An empty identifier is passed on as absent.
    if (!transcription.modelID.rawValue.empty()) modelID = transcription.modelID;
    const std::string prompt = DictationCleanupPrompt::envelope(
        DictationCleanupPrompt::languageDescription(language, modelID, transcription.detectedLanguages), source);
    const DictationCleanupGenerationOptions options{true, DictationCleanupPrompt::responseTokenBudget(source)};

    DictationCleanupResult result;
    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that a missing session ends as failed, like an error from the
        // model.
        if (!session) throw std::runtime_error("no language model session");
        answer =
            co_await DictationCleanupTimeoutRace::value(respondHolding(session, prompt, options), timeout, *clock_);
    } catch (...) {
        failure = std::current_exception();
    }

    // Either answer or failure is set after the try. The else branch relies on this, since
    // rethrowing a null exception_ptr is undefined.
    if (answer) {
        const std::string candidate = DictationCleanupPrompt::candidate(*answer);
        const core::TranscriptCleanupValidation validation =
            core::TranscriptCleanupValidator::validate(source, candidate);
        // Starts as rejected; an accepted answer replaces the outcome below, and the text is
        // overwritten only when it differs from the source.
        result = untouchedCleanupResult(transcription, DictationCleanupOutcome::rejected);
        result.validationMetrics = validation.metrics;
        if (!validation.accepted) {
            result.rejectionReason = validation.rejectionReason;
        } else if (candidate == source) {
            result.outcome = DictationCleanupOutcome::unchanged;
        } else {
            result.outcome = DictationCleanupOutcome::applied;
            result.transcription.text = candidate;
        }
    } else {
        bool timedOut = false;
        try {
            // Rethrown to find its type: the time limit has its own outcome, and other exceptions
            // become failed.
            std::rethrow_exception(failure);
        } catch (const DictationCleanupTimeout&) {
            timedOut = true;
        } catch (...) {}
        result = untouchedCleanupResult(transcription,
                                        timedOut ? DictationCleanupOutcome::timedOut : DictationCleanupOutcome::failed);
    }
    // Set last because both branches assign result as a whole, which would discard an earlier
    // duration. The prewarm that follows is not counted.
    result.duration = secondsSince(*clock_, start);
    prewarm();
    co_return result;
}

}  // namespace vantoril::app
