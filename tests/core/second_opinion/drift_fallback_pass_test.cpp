/*
 * Runs DriftFallbackPass::apply against hooks that keep a log, then compares the returned result,
 * the order of the hook calls and the report. Two builder functions make a primary result that
 * qualifies for a second decoding and a Spanish answer to it, and the tests vary these, the hook
 * answers or the requested languages. RecordingHooks supplies both the hooks and the clock, and
 * apply must get the clock of the same recorder because the hooks move it. Control runs from the
 * installed check to the resident check, the rerun and the report, and the primary comes back
 * unless the fallback's reading wins.
 */
#include "core/second_opinion/drift_fallback_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/time/manual_clock.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::core {
namespace {

using namespace std::chrono_literals;
using Action = DiagnosticFallbackAction;
using Lang = SpeechLanguage;

// Both sentences have twelve words, so the default pair never fails on lost words, and "the" alone
// occurs three times, which is enough for an English majority.
const std::string kEnglishDrift = "the dog and the cat were in the house with my friend";
const std::string kSpanishReading = "el perro y el gato estaban en la casa de mi amigo";

// The defaults pass the gates: confidence 0.5 is below the 0.9 ceiling, ten seconds lies within
// the allowed durations and the text has an English majority. A test overrides just the argument
// that should disqualify the result.
TranscriptionResult primaryResult(std::string text = kEnglishDrift, std::optional<double> confidence = 0.5,
                                  double duration = 10, SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch) {
    TranscriptionMetrics metrics;
    metrics.audioDuration = duration;
    metrics.modelConfidence = confidence;
    return TranscriptionResult(text, std::nullopt, std::move(model), {Lang::english}, {}, {}, metrics);
}

// Differs from the primary in more than its text: it has a processing time, a timed word tagged
// with the model and a "raw " string, and no confidence. A swap must return all of this, not only
// the new text.
TranscriptionResult fallbackResult(const SpeechModelID& model, std::string text = kSpanishReading) {
    TranscriptionMetrics metrics;
    metrics.audioDuration = 10;
    metrics.processingTime = 1.25;
    TranscriptWord word{
        .text = "el", .startTime = 0.5, .endTime = 0.7, .confidence = std::nullopt, .sourceModelID = model};
    return TranscriptionResult(text, "raw " + text, model, {Lang::spanish}, {}, {word}, metrics);
}

// Hooks that write down every call in order and answer as configured. The
// clock moves forward inside the calls so the report's duration is known.
struct RecordingHooks {
    base::ManualClock clock;
    bool installed = true;
    bool resident = true;
    std::optional<TranscriptionResult> rerunAnswer;  // nothing: the rerun throws
    std::vector<std::string> calls;
    std::vector<DriftFallbackPass::Report> reports;

    // The lambdas capture this, so the recorder must stay in place and outlive the returned hooks.
    DriftFallbackPass::Hooks hooks() {
        return {
            .isInstalled =
                [this](const SpeechModelID& m) {
                    calls.push_back("isInstalled " + m.rawValue);
                    clock.advance(1s);
                    return installed;
                },
            .isResident =
                [this](const SpeechModelID& m) {
                    calls.push_back("isResident " + m.rawValue);
                    clock.advance(250ms);
                    return resident;
                },
            .onNotResident = [this](const SpeechModelID& m) { calls.push_back("onNotResident " + m.rawValue); },
            .rerun =
                [this](const SpeechModelID& m) {
                    calls.push_back("rerun " + m.rawValue);
                    // One microsecond short of three seconds. With the 1000 ms and 250 ms of the
                    // two checks the total is 4249.999 ms, so the expected 4249 shows that the
                    // report cuts off fractions; rounding would give 4250.
                    clock.advance(2999999us);
                    // Throws after the clock has moved, so a failed rerun reports the same 4249 ms
                    // as a successful one.
                    if (!rerunAnswer) throw std::runtime_error("decoder failed");
                    return *rerunAnswer;
                },
            .report =
                [this](const DriftFallbackPass::Report& r) {
                    calls.push_back("report");
                    reports.push_back(r);
                },
        };
    }
};

// Each row breaks one condition of an otherwise qualifying call. "hola mundo" fails because it has
// no function words, and English alone fails because no fallback model is chosen for it.
TEST(DriftFallbackPass, PrimariesItDoesNotTouchComeBackWithoutAnyCall) {
    struct Row {
        const char* label;
        TranscriptionResult primary;
        std::vector<Lang> languages;
    };
    const Row rows[] = {
        {"another local batch model",
         primaryResult(kEnglishDrift, 0.5, 10, VantorilModels::parakeetUnifiedEnglishBatch),
         {Lang::spanish}},
        {"a streaming model",
         primaryResult(kEnglishDrift, 0.5, 10, VantorilModels::nemotronLatin2240),
         {Lang::spanish}},
        {"a cloud model", primaryResult(kEnglishDrift, 0.5, 10, VantorilModels::openAITranscribe), {Lang::spanish}},
        {"no confidence", primaryResult(kEnglishDrift, std::nullopt), {Lang::spanish}},
        {"confident", primaryResult(kEnglishDrift, 0.95), {Lang::spanish}},
        {"short audio", primaryResult(kEnglishDrift, 0.5, 3), {Lang::spanish}},
        {"long audio", primaryResult(kEnglishDrift, 0.5, 200), {Lang::spanish}},
        {"no drift majority", primaryResult("hola mundo", 0.5), {Lang::spanish}},
        {"english alone has no fallback model", primaryResult(), {Lang::english}},
    };
    for (const auto& row : rows) {
        RecordingHooks recorder;
        // The recorder also says installed and resident by default, so a pass that went ahead by
        // mistake would find nothing in the hooks to stop it.
        recorder.rerunAnswer = fallbackResult(VantorilModels::nemotronLatin2240);
        auto result = DriftFallbackPass::apply(row.primary, row.languages, recorder.hooks(), recorder.clock);
        EXPECT_EQ(result, row.primary) << row.label;
        // Reports are logged as calls too, so an empty list also proves that nothing was reported.
        EXPECT_TRUE(recorder.calls.empty()) << row.label;
    }
}

// Both checks are made even when the model is not installed, which is why that row expects an
// isResident call and 1250 ms. The onNotResident hook is called only for a model that is installed
// but not loaded, and the report comes last in every row.
TEST(DriftFallbackPass, OutcomesCallTheHooksInOrderAndReportOnce) {
    const auto latin = VantorilModels::nemotronLatin2240;
    const std::string L = latin.rawValue;
    struct Row {
        const char* label;
        bool installed;
        bool resident;
        std::optional<TranscriptionResult> rerunAnswer;
        std::vector<std::string> calls;
        Action action;
        std::int64_t durationMs;
        bool swapped;
    };
    // In the last row "el perro y la" has four words against the primary's twelve, far below the
    // four fifths a swap requires, so the rerun happens but the primary is kept.
    const Row rows[] = {
        {"not installed",
         false,
         true,
         fallbackResult(latin),
         {"isInstalled " + L, "isResident " + L, "report"},
         Action::skippedNotInstalled,
         1250,
         false},
        {"installed, not loaded",
         true,
         false,
         fallbackResult(latin),
         {"isInstalled " + L, "isResident " + L, "onNotResident " + L, "report"},
         Action::skippedNotResident,
         1250,
         false},
        {"rerun fails",
         true,
         true,
         std::nullopt,
         {"isInstalled " + L, "isResident " + L, "rerun " + L, "report"},
         Action::failed,
         4249,
         false},
        {"fallback reads as spanish",
         true,
         true,
         fallbackResult(latin),
         {"isInstalled " + L, "isResident " + L, "rerun " + L, "report"},
         Action::swapped,
         4249,
         true},
        {"fallback lost words",
         true,
         true,
         fallbackResult(latin, "el perro y la"),
         {"isInstalled " + L, "isResident " + L, "rerun " + L, "report"},
         Action::kept,
         4249,
         false},
    };
    const auto primary = primaryResult();
    for (const auto& row : rows) {
        RecordingHooks recorder;
        recorder.installed = row.installed;
        recorder.resident = row.resident;
        recorder.rerunAnswer = row.rerunAnswer;
        auto result = DriftFallbackPass::apply(primary, {Lang::spanish}, recorder.hooks(), recorder.clock);

        EXPECT_EQ(recorder.calls, row.calls) << row.label;
        // Must be an ASSERT, since the next check reads element 0 and would run past an empty
        // vector.
        ASSERT_EQ(recorder.reports.size(), 1u) << row.label;
        // The parentheses around the braced Report keep the macro from splitting it at its commas.
        EXPECT_EQ(recorder.reports[0], (DriftFallbackPass::Report{primary.modelID, latin, row.action, row.durationMs}))
            << row.label;
        // A swap hands back the fallback's whole result, model id included.
        EXPECT_EQ(result, row.swapped ? *row.rerunAnswer : primary) << row.label;
    }
}

// Spanish alone leads to the Latin model, while automatic or two different languages need the full
// one.
TEST(DriftFallbackPass, RequestedLanguagesChooseTheFallbackModel) {
    struct Row {
        std::vector<Lang> languages;
        SpeechModelID fallback;
    };
    const Row rows[] = {
        {{Lang::spanish}, VantorilModels::nemotronLatin2240},
        {{Lang::automatic}, VantorilModels::nemotronFull1120},
        {{Lang::english, Lang::spanish}, VantorilModels::nemotronFull1120},
    };
    for (const auto& row : rows) {
        RecordingHooks recorder;
        // Stopping at the installed check is enough here: the report still names the chosen model,
        // and no rerun answer has to be set up.
        recorder.installed = false;
        DriftFallbackPass::apply(primaryResult(), row.languages, recorder.hooks(), recorder.clock);
        ASSERT_EQ(recorder.reports.size(), 1u);
        EXPECT_EQ(recorder.reports[0].fallback, row.fallback);
        EXPECT_EQ(recorder.calls.front(), "isInstalled " + row.fallback.rawValue);
    }
}

TEST(DriftFallbackPass, WorksWithoutOptionalHooks) {
    RecordingHooks recorder;
    // Installed but not resident is the one outcome that would use both onNotResident and report,
    // so a single call covers both null hooks.
    recorder.resident = false;
    auto hooks = recorder.hooks();
    hooks.onNotResident = nullptr;
    hooks.report = nullptr;
    const auto primary = primaryResult();
    EXPECT_EQ(DriftFallbackPass::apply(primary, {Lang::spanish}, hooks, recorder.clock), primary);
}

}  // namespace
}  // namespace vantoril::core
