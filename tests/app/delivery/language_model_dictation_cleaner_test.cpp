/*
 * Drives the dictation cleaner and its timeout race on a manual executor and clock, so a limit of
 * two seconds passes without real waiting. A fake model hands out sessions that sleep on the same
 * clock and then answer or throw, and both record what they were asked in one log. The cleaner
 * tests set the answer, let the cleaner make its session, then step the flow to its end and
 * compare the result with the log. The last tests run the race directly, with a plain coroutine as
 * the answering side.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/delivery/dictation_cleanup_race.h"
#include "app/delivery/language_model_dictation_cleaner.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using core::SpeechLanguage;

// How the fake model answers: after `delay` on the test's clock, with the
// text, or with an error when `error` is set.
struct Answer {
    base::Clock::Duration delay = 0ms;
    std::string text;
    bool error = false;
};

// Owned by the model and shared by its sessions, so the counts go on after the cleaner replaces a
// used session. The same index in prompts and options belongs to one call.
struct ModelLog {
    int sessionsMade = 0;
    int prewarms = 0;
    int cancelledAnswers = 0;
    std::vector<std::string> prompts;
    std::vector<DictationCleanupGenerationOptions> options;
};

class FakeSession final : public DictationCleanupSession {
public:
    // The answer is copied, so changing the model's answer later does not reach a session already
    // made. The clock and the log are only pointed to and must outlive the session.
    FakeSession(base::Clock& clock, Answer answer, ModelLog& log) : clock_(&clock), answer_(answer), log_(&log) {}
    void prewarm() override { ++log_->prewarms; }
    base::Async<std::string> respond(std::string prompt, DictationCleanupGenerationOptions options) override {
        log_->prompts.push_back(prompt);
        log_->options.push_back(options);
        // A cancelled sleep ends in CancellationError. It is counted and then thrown on, so the
        // awaiting side still sees a cancellation.
        try {
            co_await base::sleepAsync(answer_.delay, *clock_);
        } catch (const base::CancellationError&) {
            ++log_->cancelledAnswers;
            throw;
        }
        if (answer_.error) throw std::runtime_error("model refused");
        co_return answer_.text;
    }

private:
    base::Clock* clock_;
    Answer answer_;
    ModelLog* log_;
};

class FakeModel final : public DictationCleanupLanguageModel {
public:
    explicit FakeModel(base::Clock& clock) : clock_(&clock) {}
    DictationCleanupAvailability availability() const override { return availability_; }
    std::shared_ptr<DictationCleanupSession> makeSession(const std::string& instructions) override {
        EXPECT_EQ(instructions, DictationCleanupPrompt::instructions());
        ++log.sessionsMade;
        return std::make_shared<FakeSession>(*clock_, answer, log);
    }

    DictationCleanupAvailability availability_ = DictationCleanupAvailability::available();
    Answer answer;
    ModelLog log;

private:
    base::Clock* clock_;
};

// Only the text varies, so a test can call this again to get the expected value of the other
// fields. The raw text is unlike the source, which shows whether cleaning overwrites it.
core::TranscriptionResult transcription(std::string text) {
    core::TranscriptionResult result;
    result.text = std::move(text);
    result.rawText = "we should um we should test the signed application";
    result.modelID = core::SpeechModelID("local.parakeet-tdt-v3-es-batch");
    result.words.push_back({});
    return result;
}

// Runs the flow, moving the clock in 100 ms steps, until it ends.
template <class T>
const T& drive(base::Async<T>& flow, base::ManualExecutor& executor, base::ManualClock& clock) {
    flow.start(executor);
    // At most 100 steps, 10 s on the test's clock, so a flow that keeps waiting fails the
    // expectation below and does not loop for ever. The executor runs first because a sleep must
    // be registered before time can reach it. With an answer at 3 s and a limit of 2 s, the limit
    // falls due on the 20th step.
    for (int step = 0; step < 100 && !flow.isDone(); ++step) {
        executor.runUntilIdle();
        if (flow.isDone()) break;
        clock.advance(100ms);
        executor.runUntilIdle();
    }
    EXPECT_TRUE(flow.isDone());
    // This refers into the flow, so the caller must keep the flow alive while reading it.
    return flow.result();
}

TEST(LanguageModelDictationCleaner, OutcomesOfOneCall) {
    const std::string source = "We should we should test the signed application.";
    const std::string markers = "BEGIN VANTORIL DICTATED TEXT\n" + source + "\nEND VANTORIL DICTATED TEXT";
    struct Case {
        const char* name;
        std::string input;
        Answer answer;
        DictationCleanupOutcome outcome;
        std::string delivered;
        // Seconds on the manual clock. The delays are multiples of the 100 ms step, so no time is
        // added by stepping: 300ms gives 0.3, and the late answer gives the limit, 2.0, not its
        // own 3.
        double duration;
        std::optional<core::TranscriptCleanupRejectionReason> reason;
        // True when there was no text to measure: a late answer, an error, or markers with nothing
        // between them.
        bool metricsEmpty;
    };
    const Case cases[] = {
        {"accepted rewrite",
         source,
         {300ms, "We should test the signed application."},
         DictationCleanupOutcome::applied,
         "We should test the signed application.",
         0.3,
         std::nullopt,
         false},
        {"answer in markers equal to the source keeps the input's spaces",
         "  " + source + "\n",
         {200ms, markers},
         DictationCleanupOutcome::unchanged,
         "  " + source + "\n",
         0.2,
         std::nullopt,
         false},
        {"only markers",
         source,
         {100ms, "BEGIN VANTORIL DICTATED TEXT\nEND VANTORIL DICTATED TEXT"},
         DictationCleanupOutcome::rejected,
         source,
         0.1,
         core::TranscriptCleanupRejectionReason::emptyCandidate,
         true},
        {"answer after the limit",
         source,
         {3s, "We should test the signed application."},
         DictationCleanupOutcome::timedOut,
         source,
         2.0,
         std::nullopt,
         true},
        {"model error inside the limit",
         source,
         {500ms, "", true},
         DictationCleanupOutcome::failed,
         source,
         0.5,
         std::nullopt,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualExecutor executor;
        base::ManualClock clock;
        FakeModel model(clock);
        model.answer = c.answer;
        LanguageModelDictationCleaner cleaner(model, clock);
        // This makes the session that copies the answer, so the answer has to be set first.
        cleaner.prewarm();
        ASSERT_EQ(model.log.sessionsMade, 1);

        auto flow = cleaner.clean(transcription(c.input), SpeechLanguage::automatic, 2s);
        const DictationCleanupResult& result = drive(flow, executor, clock);
        EXPECT_EQ(result.outcome, c.outcome);
        // Unless the rewrite is accepted, this is the input as it came, with its outer spaces and
        // line break, although the prompt below holds the trimmed text.
        EXPECT_EQ(result.transcription.text, c.delivered);
        EXPECT_EQ(result.transcription.rawText, transcription(c.input).rawText);
        EXPECT_EQ(result.transcription.words.size(), 1u);
        EXPECT_NEAR(result.duration, c.duration, 1e-9);
        EXPECT_EQ(result.rejectionReason, c.reason);
        EXPECT_EQ(result.validationMetrics == core::TranscriptCleanupEditMetrics::empty(), c.metricsEmpty);
        // The prepared session was used once and a fresh one prepared after.
        EXPECT_EQ(model.log.sessionsMade, 2);
        EXPECT_EQ(model.log.prewarms, 2);
        EXPECT_TRUE(cleaner.hasPreparedSession());
        ASSERT_EQ(model.log.prompts.size(), 1u);
        EXPECT_EQ(model.log.prompts[0],
                  DictationCleanupPrompt::envelope("English, Spanish, or mixed Spanish-English", source));
        EXPECT_EQ(model.log.options[0], (DictationCleanupGenerationOptions{true, 128}));
        // Only a timeout leaves the answer still asleep, and it must be cancelled, not left
        // running.
        EXPECT_EQ(model.log.cancelledAnswers, c.outcome == DictationCleanupOutcome::timedOut ? 1 : 0);
    }
}

TEST(LanguageModelDictationCleaner, StopsBeforeTheModel) {
    struct Case {
        const char* name;
        std::string input;
        bool available;
        DictationCleanupOutcome outcome;
    };
    const Case cases[] = {
        {"white space only", " \n\t ", true, DictationCleanupOutcome::skippedEmpty},
        {"1201 characters", std::string(1201, 'a'), true, DictationCleanupOutcome::skippedLength},
        {"model not ready", "hello there", false, DictationCleanupOutcome::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualExecutor executor;
        base::ManualClock clock;
        FakeModel model(clock);
        LanguageModelDictationCleaner cleaner(model, clock);
        cleaner.prewarm();
        // Switched off only after prewarm, so a session is already prepared. That is not enough:
        // clean must still notice that the model is unavailable.
        if (!c.available)
            model.availability_ = DictationCleanupAvailability::unavailable("The language model is not ready yet.");
        auto flow = cleaner.clean(transcription(c.input), SpeechLanguage::english, 2s);
        const DictationCleanupResult& result = drive(flow, executor, clock);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.transcription, transcription(c.input));
        EXPECT_EQ(result.duration, 0);
        EXPECT_TRUE(model.log.prompts.empty());
        // The prepared session is left as it was.
        EXPECT_EQ(model.log.sessionsMade, 1);
        EXPECT_TRUE(cleaner.hasPreparedSession());
    }
}

// The upper edge of the length check, one below the 1201 turned away above. Two-byte characters
// make it 2400 bytes, so it passes only if characters are counted.
TEST(LanguageModelDictationCleaner, ExactlyTwelveHundredCharactersReachTheModel) {
    base::ManualExecutor executor;
    base::ManualClock clock;
    FakeModel model(clock);
    model.answer = {10ms, "x"};
    LanguageModelDictationCleaner cleaner(model, clock);
    std::string text;
    for (int i = 0; i < 1200; ++i) text += "é";
    // Nothing was prewarmed here, so clean has to obtain a session itself.
    auto flow = cleaner.clean(transcription(text), SpeechLanguage::spanish, 2s);
    drive(flow, executor, clock);
    ASSERT_EQ(model.log.options.size(), 1u);
    EXPECT_EQ(model.log.options[0].maximumResponseTokens, 1024);  // 2400 bytes
    EXPECT_NE(model.log.prompts[0].find("The expected language is Spanish."), std::string::npos);
}

// One side of a race, noting whether it was cancelled. The flag is left alone when the delay runs
// out, and must outlive the coroutine.
base::Async<std::string> answerAfter(base::Clock& clock, base::Clock::Duration delay, bool* cancelled) {
    try {
        co_await base::sleepAsync(delay, clock);
    } catch (const base::CancellationError&) {
        *cancelled = true;
        throw;
    }
    co_return "answer";
}

TEST(DictationCleanupTimeoutRace, CancellingTheCallerStopsBothSides) {
    base::ManualExecutor executor;
    base::ManualClock clock;
    bool cancelled = false;
    auto race = DictationCleanupTimeoutRace::value(answerAfter(clock, 5s, &cancelled), 2s, clock);
    race.start(executor);
    executor.runUntilIdle();
    // One timer is the 5 s answer, the other the 2 s limit. The clock never moves in this test, so
    // the race can end only through the cancel.
    ASSERT_EQ(clock.pendingTimers(), 2u);
    race.cancel();
    ASSERT_TRUE(executor.runUntil([&] { return race.isDone(); }));
    EXPECT_THROW(race.result(), base::CancellationError);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(DictationCleanupTimeoutRace, FirstSideDecides) {
    struct Case {
        base::Clock::Duration answerDelay;
        bool answered;
    };
    for (Case c : {Case{1999ms, true}, Case{2100ms, false}}) {
        base::ManualExecutor executor;
        base::ManualClock clock;
        bool cancelled = false;
        auto race = DictationCleanupTimeoutRace::value(answerAfter(clock, c.answerDelay, &cancelled), 2s, clock);
        race.start(executor);
        executor.runUntilIdle();
        // Moves just far enough for one side. At 1999 ms the limit still has 1 ms to go; at 2 s
        // the slower answer still has 100 ms. They are never due together, so the order of running
        // cannot pick the winner.
        clock.advance(c.answerDelay < 2s ? c.answerDelay : 2s);
        ASSERT_TRUE(executor.runUntil([&] { return race.isDone(); }));
        if (c.answered) {
            EXPECT_EQ(race.result(), "answer");
        } else {
            EXPECT_THROW(race.result(), DictationCleanupTimeout);
        }
        executor.runUntilIdle();
        EXPECT_EQ(cancelled, !c.answered);
        EXPECT_EQ(clock.pendingTimers(), 0u);  // the losing side is gone
    }
}

}  // namespace
}  // namespace vantoril::app
