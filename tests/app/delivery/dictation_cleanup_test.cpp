/*
 * Checks dictation cleanup at its edges: which outcome a cleaner that cannot run reports, and how
 * the prompt helpers turn text, model and languages into a request and read the answer back. The
 * cleaner returns a flow that runs on a manual executor, so each case drives it to completion on
 * the test's own thread before reading the result. The prompt helpers are plain static calls
 * compared with literal values.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/delivery/dictation_cleanup.h"
#include "base/concurrency/manual_executor.h"

namespace vantoril::app {
namespace {

using core::SpeechLanguage;

// The raw text and model are fixed, so two calls with the same text compare equal. The first test
// uses this to rebuild the expected transcription instead of keeping a copy.
core::TranscriptionResult transcription(std::string text) {
    core::TranscriptionResult result;
    result.text = std::move(text);
    result.rawText = "raw";
    result.modelID = core::SpeechModelID("local.parakeet-tdt-v3-es-batch");
    return result;
}

// Counts pieces, not bytes: 1200 copies of a two-byte letter make 2400 bytes. A count of zero or
// less gives an empty string.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(DictationCleanup, UnavailableCleanerDecidesLengthBeforeAvailability) {
    UnavailableDictationCleaner cleaner;
    EXPECT_EQ(cleaner.availability().unavailableReason, "Smart cleanup is not available on this system.");
    struct Case {
        const char* name;
        std::string text;
        DictationCleanupOutcome outcome;
    };
    // The limit is 1200 user-visible characters after trimming. A flag is two code points of four
    // bytes each, so 1200 flags take 9600 bytes yet still pass, and the three padding characters
    // do not push them over. Empty and overlong text get their own outcomes even though the
    // cleaner is unavailable.
    const Case cases[] = {
        {"only spaces and line breaks", " \n\t\u2028 ", DictationCleanupOutcome::skippedEmpty},
        {"short", "hello there", DictationCleanupOutcome::unavailable},
        {"exactly 1200 accented letters", repeat("é", 1200), DictationCleanupOutcome::unavailable},
        {"1200 flags padded with spaces", "  " + repeat("\U0001F1EB\U0001F1F7", 1200) + "\n",
         DictationCleanupOutcome::unavailable},
        {"1201 characters", repeat("a", 1201), DictationCleanupOutcome::skippedLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::ManualExecutor executor;
        auto flow = cleaner.clean(transcription(c.text), SpeechLanguage::automatic, std::chrono::seconds(2));
        flow.start(executor);
        ASSERT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
        const DictationCleanupResult& result = flow.result();
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.transcription, transcription(c.text));  // untouched, not even trimmed
        EXPECT_EQ(result.duration, 0);
        EXPECT_EQ(result.validationMetrics, core::TranscriptCleanupEditMetrics::empty());
        EXPECT_EQ(result.rejectionReason, std::nullopt);
    }
}

TEST(DictationCleanup, ResponseBudgetFollowsTheSourceBytes) {
    struct Case {
        std::size_t bytes;
        int budget;
    };
    // The budget is the byte count clamped to 128 through 1024: 40 rises to 128, 129 stays as it
    // is, and 1100 drops to 1024.
    for (Case c : {Case{0, 128}, Case{40, 128}, Case{128, 128}, Case{129, 129}, Case{700, 700}, Case{1024, 1024},
                   Case{1100, 1024}}) {
        EXPECT_EQ(DictationCleanupPrompt::responseTokenBudget(std::string(c.bytes, 'a')), c.budget) << c.bytes;
    }
    // 550 two-byte letters: 550 characters, 1100 bytes.
    EXPECT_EQ(DictationCleanupPrompt::responseTokenBudget(repeat("ñ", 550)), 1024);
}

TEST(DictationCleanup, LanguageDescription) {
    const core::SpeechModelID detecting("local.nemotron-multilingual-latin-2240");
    const core::SpeechModelID plain("local.parakeet-tdt-v3-es-batch");
    const std::string open = "English, Spanish, or mixed Spanish-English";
    struct Case {
        SpeechLanguage configured;
        std::optional<core::SpeechModelID> model;
        std::vector<SpeechLanguage> detected;
        std::string description;
    };
    // A configured language wins outright. Under automatic, detected languages count only for some
    // models: English detected by the plain model, or with no model, still gives the open wording.
    // Languages other than English and Spanish are dropped, so Spanish with French gives
    // "Spanish", and French alone falls back to the open wording.
    const Case cases[] = {
        {SpeechLanguage::automatic, plain, {SpeechLanguage::english}, open},
        {SpeechLanguage::automatic,
         detecting,
         {SpeechLanguage::english, SpeechLanguage::spanish},
         "mixed Spanish-English"},
        {SpeechLanguage::automatic, detecting, {SpeechLanguage::spanish, SpeechLanguage::french}, "Spanish"},
        {SpeechLanguage::automatic, detecting, {SpeechLanguage::french}, open},
        {SpeechLanguage::automatic, std::nullopt, {SpeechLanguage::english}, open},
        {SpeechLanguage::french, plain, {}, "French"},
        {SpeechLanguage::automatic,
         core::SpeechModelID("cloud.openai.gpt-4o-transcribe-diarize"),
         {SpeechLanguage::english},
         "English"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DictationCleanupPrompt::languageDescription(c.configured, c.model, c.detected), c.description);
}

TEST(DictationCleanup, PromptEnvelopeAndAnswerMarkers) {
    EXPECT_EQ(DictationCleanupPrompt::envelope("Spanish", "hola hola"),
              "The expected language is Spanish. Preserve the original language and any Spanish-English "
              "code-switching.\n\nBEGIN VANTORIL DICTATED TEXT\nhola hola\nEND VANTORIL DICTATED TEXT");
    // Both markers go, and so does the whitespace left around the text, here a leading space and
    // the line breaks.
    EXPECT_EQ(DictationCleanupPrompt::candidate("BEGIN VANTORIL DICTATED TEXT\n We should test.\nEND VANTORIL "
                                                "DICTATED TEXT\n"),
              "We should test.");
    // Markers are literal and case-sensitive.
    EXPECT_EQ(DictationCleanupPrompt::candidate("begin vantoril dictated text x"), "begin vantoril dictated text x");
    const std::string& instructions = DictationCleanupPrompt::instructions();
    // These two counts pin the instruction text, so any edit to its wording or line breaks has to
    // update them as well.
    EXPECT_EQ(instructions.size(), 1569u);
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 11);
}

}  // namespace
}  // namespace vantoril::app
