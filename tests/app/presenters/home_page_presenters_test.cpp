/*
 * Checks the logic behind the home page: the capture header, the choice of files to transcribe,
 * the sheet and editor for app rules, and the benchmark figures. Many tests walk a table, build a
 * fresh input for each row and compare the text derived from it. A rule goes through the sheet by
 * open, save and saveFinished, while the editor turns its keywords and aliases into plain text and
 * parses them back on saving. The benchmark decision gets its models from a lookup function, so a
 * fixture can remove a model or change one figure; the last test uses the built-in catalogue
 * instead.
 */
#include <gtest/gtest.h>

#include "app/presenters/app_rule_editor.h"
#include "app/presenters/benchmarks_page.h"
#include "app/presenters/capture_header.h"
#include "app/presenters/home_page.h"
#include "core/catalog/vantoril_models.h"

namespace {

using namespace vantoril::app;
using vantoril::capture::AudioCaptureSource;
using vantoril::core::SpeechLanguage;
using vantoril::core::TranscriptionMode;
using MenuPhase = MenuCapturePhase;

// The failure message and the language are set for every case, yet each may appear only in the
// phase that uses it: failed shows the message and recording names the language. The hint is
// missing only while a file is being transcribed, and the header is hidden when idle or failed.
TEST(CaptureHeaderTextsTest, TitleWaveformAndHintFollowThePhase) {
    struct Case {
        MenuPhase phase;
        const char* title;
        WaveformMode waveform;
        bool hasHint;
    };
    const Case cases[] = {
        {MenuPhase::preparing, "Bringing the model online\u2026", WaveformMode::live, true},
        {MenuPhase::recording, "Listening in English", WaveformMode::live, true},
        {MenuPhase::finalizing, "Resolving the final words\u2026", WaveformMode::processing, true},
        {MenuPhase::transcribingFile, "Transcribing the audio\u2026", WaveformMode::processing, false},
        {MenuPhase::idle, "Ready.", WaveformMode::inactive, true},
        {MenuPhase::failed, "The microphone is busy.", WaveformMode::inactive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CaptureHeaderInput input;
        input.phase = c.phase;
        input.failureMessage = "The microphone is busy.";
        input.activeLanguage = SpeechLanguage::english;
        input.shortcutLabel = "Super Space";
        const auto texts = CaptureHeaderTexts::make(input);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.waveform, c.waveform);
        EXPECT_EQ(texts.shortcutHint.has_value(), c.hasHint);
        EXPECT_EQ(showsCaptureHeader(c.phase), c.phase != MenuPhase::idle && c.phase != MenuPhase::failed);
    }
}

// The source is named only for a meeting whose source is known. A dictation reads "Listening" even
// when it has a source, and a missing language becomes "your language" in both forms of the line.
TEST(CaptureHeaderTextsTest, ListeningLineNamesTheMeetingSourceAndLanguage) {
    struct Case {
        std::optional<TranscriptionMode> mode;
        std::optional<AudioCaptureSource> source;
        std::optional<SpeechLanguage> language;
        const char* title;
    };
    const Case cases[] = {
        {TranscriptionMode::meeting, AudioCaptureSource::microphoneAndSystem, SpeechLanguage::spanish,
         "Recording Mic + system audio in Spanish"},
        {TranscriptionMode::meeting, AudioCaptureSource::systemAudio, std::nullopt,
         "Recording System audio in your language"},
        {TranscriptionMode::meeting, AudioCaptureSource::microphone, SpeechLanguage::english,
         "Recording Microphone in English"},
        // A meeting without a source reads like a dictation.
        {TranscriptionMode::meeting, std::nullopt, SpeechLanguage::english, "Listening in English"},
        {TranscriptionMode::dictation, AudioCaptureSource::microphoneAndSystem, SpeechLanguage::english,
         "Listening in English"},
        {std::nullopt, std::nullopt, std::nullopt, "Listening in your language"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        CaptureHeaderInput input;
        input.phase = MenuPhase::recording;
        input.activeMode = c.mode;
        input.activeSource = c.source;
        input.activeLanguage = c.language;
        EXPECT_EQ(CaptureHeaderTexts::make(input).title, c.title);
    }
}

// One input is changed step by step, so each check also relies on the values set before it.
TEST(CaptureHeaderTextsTest, HintPartialTextAndTint) {
    CaptureHeaderInput input;
    input.phase = MenuPhase::recording;
    input.shortcutLabel = "Ctrl+Alt+Space";
    // A held shortcut ends the capture when it is let go, a toggled one when it is pressed again,
    // so the verb of the hint follows the activation.
    input.activation = CaptureActivationBehavior::hold;
    EXPECT_EQ(CaptureHeaderTexts::make(input).shortcutHint, "Release Ctrl+Alt+Space to insert");
    input.activation = CaptureActivationBehavior::toggle;
    EXPECT_EQ(CaptureHeaderTexts::make(input).shortcutHint, "Press Ctrl+Alt+Space to finish");

    // Nothing has been heard yet, and the result holds no value at all.
    EXPECT_FALSE(CaptureHeaderTexts::make(input).partialTranscript);
    input.partialTranscript = "hello wor";
    EXPECT_EQ(CaptureHeaderTexts::make(input).partialTranscript, "hello wor");

    // The tint needs both the setting and a phase that shows the header. It therefore covers
    // preparing, finalizing and file transcription as well as recording, and switching the setting
    // off removes it in every phase.
    for (MenuPhase phase : {MenuPhase::idle, MenuPhase::failed, MenuPhase::preparing, MenuPhase::recording,
                            MenuPhase::finalizing, MenuPhase::transcribingFile}) {
        input.phase = phase;
        input.redRecordingIndicator = true;
        EXPECT_EQ(CaptureHeaderTexts::make(input).tintIsRecording, showsCaptureHeader(phase));
        input.redRecordingIndicator = false;
        EXPECT_FALSE(CaptureHeaderTexts::make(input).tintIsRecording);
    }
}

// Failed counts as being at rest, like idle. The other four phases block the command, including a
// file transcription that is already under way.
TEST(HomePageTest, TranscribeFileOnlyWhileNothingRuns) {
    for (MenuPhase phase : {MenuPhase::idle, MenuPhase::failed}) EXPECT_TRUE(TranscribeFileCommand::isEnabled(phase));
    for (MenuPhase phase :
         {MenuPhase::preparing, MenuPhase::recording, MenuPhase::finalizing, MenuPhase::transcribingFile})
        EXPECT_FALSE(TranscribeFileCommand::isEnabled(phase));
}

// A type passes by its own prefix or by that of an ancestor: the RealMedia type is accepted
// through its video ancestor, while application/ogg is refused here because it comes with none.
// The slash belongs to the prefix, so audiobook/x does not pass as audio.
TEST(HomePageTest, AcceptsAudioAndVideoWithTheirSubtypes) {
    struct Case {
        const char* type;
        std::vector<std::string> ancestors;
        bool accepted;
    };
    const Case cases[] = {
        {"audio/x-wav", {}, true},
        {"video/mp4", {}, true},
        {"application/vnd.rn-realmedia", {"video/x-generic"}, true},
        {"application/ogg", {}, false},
        {"text/plain", {"application/octet-stream"}, false},
        {"audiobook/x", {}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isAudioOrVideoType(c.type, c.ancestors), c.accepted);
    }
}

// Derives the bundle identifier from the name, so Mail gives org.example.Mail. The id comes from
// the caller, because the sheet tests need both the same rule twice and two different rules. It
// must be a valid UUID, since the parse result is dereferenced at once.
AppRule homeRule(const char* uuid, const char* name) {
    AppRule rule;
    rule.id = *base::UUID::fromString(uuid);
    rule.bundleIdentifier = std::string("org.example.") + name;
    rule.applicationName = name;
    return rule;
}

// The result of save says whether a save was started, not whether it worked; the outcome arrives
// later through saveFinished. The sheet goes from editing to saving, then back to editing on an
// error or to closed on success.
TEST(HomeRuleSheetTest, ClosesOnlyWhenTheSaveSucceeded) {
    HomeRuleSheet sheet;
    // Nothing has been opened yet, so there is no edit to save and the call is refused.
    EXPECT_FALSE(sheet.save(homeRule("00000000-0000-4000-8000-000000000001", "Mail")));
    sheet.open(homeRule("00000000-0000-4000-8000-000000000001", "Mail"));
    ASSERT_EQ(sheet.stage(), HomeRuleSheet::Stage::editing);
    const int opened = sheet.generation();

    // This is a copy, so the sheet learns of the new prompt only when the copy is passed to save.
    AppRule typed = *sheet.rule();
    typed.prompt = "Formal tone.";
    EXPECT_TRUE(sheet.save(typed));
    EXPECT_EQ(sheet.stage(), HomeRuleSheet::Stage::saving);
    // A second Save while the first is under way starts nothing.
    EXPECT_FALSE(sheet.save(typed));

    // A failure must not lose what was typed: the sheet returns to editing with the submitted rule
    // and the message. The generation grows as it does when another rule is opened.
    sheet.saveFinished(std::string("The rules file could not be written."));
    EXPECT_EQ(sheet.stage(), HomeRuleSheet::Stage::editing);
    EXPECT_EQ(sheet.rule()->prompt, "Formal tone.");
    EXPECT_EQ(sheet.error(), "The rules file could not be written.");
    EXPECT_GT(sheet.generation(), opened);

    // The old error is cleared as soon as the next save starts, before its outcome is known.
    EXPECT_TRUE(sheet.save(typed));
    EXPECT_FALSE(sheet.error());
    sheet.saveFinished(std::nullopt);
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_FALSE(sheet.rule());
    // A late answer after the sheet closed changes nothing.
    sheet.saveFinished(std::string("late"));
    EXPECT_FALSE(sheet.isOpen());
}

TEST(HomeRuleSheetTest, OpeningAndClosing) {
    HomeRuleSheet sheet;
    sheet.open(homeRule("00000000-0000-4000-8000-000000000001", "Mail"));
    const int first = sheet.generation();
    // The same rule again keeps the editor and what was typed in it.
    sheet.open(homeRule("00000000-0000-4000-8000-000000000001", "Mail"));
    EXPECT_EQ(sheet.generation(), first);
    // Another rule takes the place of the open one without a close in between, and the larger
    // generation marks the change.
    sheet.open(homeRule("00000000-0000-4000-8000-000000000002", "Notes"));
    EXPECT_GT(sheet.generation(), first);
    EXPECT_EQ(sheet.rule()->applicationName, "Notes");
    // Closing ends the edit, so a save that comes in afterwards is refused as it is before the
    // first open.
    sheet.close();
    EXPECT_FALSE(sheet.isOpen());
    EXPECT_FALSE(sheet.save(homeRule("00000000-0000-4000-8000-000000000002", "Notes")));
}

// Gives the editor nothing but the built-in profiles, so builtin.meeting and builtin.code can be
// found while an id such as custom.deleted matches none.
std::vector<CaptureModeProfile> editorProfiles() {
    return CaptureModeProfile::builtIns(AudioCaptureSource::microphone);
}

TEST(AppRuleEditorModelTest, StartsFromTheRule) {
    // No profile id is set on this rule, only a mode, so the editor has to find the built-in
    // profile from the mode: meeting selects builtin.meeting.
    AppRule rule = homeRule("00000000-0000-4000-8000-000000000001", "Firefox");
    rule.mode = TranscriptionMode::meeting;
    rule.keywords = {"Kubernetes", "kubectl"};
    rule.aliases = {{"cube control", "kubectl"}, {"", "orphan"}, {"fire fox", "Firefox"}};
    AppRuleEditorModel editor(rule, editorProfiles());
    EXPECT_EQ(editor.selectedModeID, "builtin.meeting");
    ASSERT_TRUE(editor.selectedProfileIndex());
    EXPECT_EQ(editor.profiles()[*editor.selectedProfileIndex()].id, "builtin.meeting");
    EXPECT_EQ(editor.keywordText, "Kubernetes, kubectl");
    // An alias with an empty side is not shown, and is gone after saving.
    EXPECT_EQ(editor.aliasText, "cube control => kubectl\nfire fox => Firefox");
    const auto saved = editor.finishedRule();
    ASSERT_TRUE(saved);
    // Three aliases went in, and the one with an empty spoken side is dropped.
    EXPECT_EQ(saved->aliases.size(), 2u);
    // Saving stores the built-in profile's id.
    EXPECT_EQ(saved->modeProfileID, "builtin.meeting");
    EXPECT_EQ(saved->mode, TranscriptionMode::meeting);
    // The saved keywords reappear joined by ", ".
    EXPECT_EQ(AppRuleEditorModel(*saved, editorProfiles()).keywordText, "Kubernetes, kubectl");
    EXPECT_NE(editor.aliasPlaceholder().find(" => Firefox"), std::string::npos);
}

// The text is cut at commas, each piece is trimmed of spaces, tabs and line breaks, and empty
// pieces are dropped. The second case leaves Alpha, alpha and Beta: keywords that differ only in
// case are both kept. Spaces inside a piece stay, so a phrase is one keyword.
TEST(AppRuleEditorModelTest, KeywordsAreSplitTrimmedAndKeptInOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> keywords;
    };
    const Case cases[] = {
        {"alpha, beta ,gamma", {"alpha", "beta", "gamma"}},
        {" ,, Alpha ,\n, alpha,\tBeta\n", {"Alpha", "alpha", "Beta"}},
        {" , ,, \n ,", {}},
        {"", {}},
        {"one phrase with spaces", {"one phrase with spaces"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppRuleEditorModel::parseKeywords(c.text), c.keywords);
    }
}

// The error, canSave and finishedRule have to agree: text that does not parse gives a message,
// blocks saving and yields no rule. Empty text is valid and simply means no corrections.
TEST(AppRuleEditorModelTest, PhraseCorrectionsMustParseBeforeSaving) {
    // One line more than the limit of 100. The spoken sides run from word0 to word100 and are all
    // different, so the count is at fault and not a repeated phrase.
    std::string hundredAndOne;
    for (int i = 0; i < 101; ++i) hundredAndOne += "word" + std::to_string(i) + " => Word\n";
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"a b => AB\n\nc d => CD", std::nullopt},
        {"", std::nullopt},
        {"a b => AB\n\nc d =>", "Line 3 needs a written term after =>."},
        {"Cafe au lait => A\ncafé  AU lait => B", "duplicate"},
        {hundredAndOne, "Use at most 100 phrase corrections per app."},
    };
    for (const Case& c : cases) {
        // Forty bytes are enough to recognise a case and keep the text of 101 lines out of the
        // failure output.
        SCOPED_TRACE(c.text.substr(0, 40));
        AppRuleEditorModel editor(homeRule("00000000-0000-4000-8000-000000000001", "Mail"), editorProfiles());
        editor.aliasText = c.text;
        const auto error = editor.aliasError();
        EXPECT_EQ(error.has_value(), c.error.has_value());
        if (c.error && *c.error == "duplicate") {
            EXPECT_NE(error->find("ine 2"), std::string::npos) << *error;
        } else if (c.error) {
            EXPECT_EQ(*error, *c.error);
        }
        EXPECT_EQ(editor.canSave(), !c.error);
        EXPECT_EQ(editor.finishedRule().has_value(), !c.error);
    }
}

// A profile id that matches nothing leaves the picker without a selection, yet saving hands back
// both the id and the mode unchanged. Opening and saving a rule whose profile is gone thus does
// not alter how it works.
TEST(AppRuleEditorModelTest, UnknownModeProfileKeepsTheRulesMode) {
    AppRule rule = homeRule("00000000-0000-4000-8000-000000000001", "Mail");
    rule.mode = TranscriptionMode::notes;
    rule.modeProfileID = "custom.deleted";
    AppRuleEditorModel editor(rule, editorProfiles());
    EXPECT_FALSE(editor.selectedProfileIndex());
    auto saved = editor.finishedRule();
    EXPECT_EQ(saved->modeProfileID, "custom.deleted");
    EXPECT_EQ(saved->mode, TranscriptionMode::notes);

    // Choosing a known profile replaces the id and takes the mode from that profile, so notes
    // becomes code.
    editor.selectedModeID = "builtin.code";
    saved = editor.finishedRule();
    EXPECT_EQ(saved->modeProfileID, "builtin.code");
    EXPECT_EQ(saved->mode, TranscriptionMode::code);
    // The prompt is handed on exactly as typed.
    editor.rule.prompt = "  keep my spaces \n";
    EXPECT_EQ(editor.finishedRule()->prompt, "  keep my spaces \n");
}

// Both lists begin with a choice whose id is empty, which leaves the decision open: the global
// default for timing and Automatic for models.
TEST(AppRuleEditorModelTest, PickerChoices) {
    const auto timings = AppRuleEditorModel::timingChoices();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0], (RuleEditorChoice{"", "Use global default"}));
    EXPECT_EQ(timings[1].title, "Live partials");
    EXPECT_EQ(timings[2].title, "After recording");

    vantoril::core::SpeechModelDescriptor offered;
    offered.id = vantoril::core::SpeechModelID("local.offered");
    offered.name = "Offered";
    // Copied from the offered model, so the two differ only in id and integration status. It also
    // stands first in the input, where the list has to skip it and still keep the model that
    // follows.
    auto research = offered;
    research.id = vantoril::core::SpeechModelID("local.research");
    research.integrationStatus = vantoril::core::ModelIntegrationStatus::researchOnly;
    const auto models = AppRuleEditorModel::modelChoices({research, offered});
    EXPECT_EQ(models, (std::vector<RuleEditorChoice>{{"", "Automatic"}, {"local.offered", "Offered"}}));
}

// Rates are fractions shown times 100 with two decimals, speeds have two and seconds three.
// Missing, not-a-number and infinite figures read as a dash. The tiny negative rate rounds to zero
// and must lose its minus sign, and large numbers get no thousands separator.
TEST(BenchmarkFormatsTest, FixedFormatsWithoutLocale) {
    struct Case {
        std::string text;
        const char* expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {benchmarkPercent(0.044657), "4.47%"},
        {benchmarkPercent(0.058823529411764705), "5.88%"},
        {benchmarkPercent(std::nullopt), "\u2014"},
        {benchmarkPercent(nan), "\u2014"},
        {benchmarkPercent(-0.00001), "0.00%"},
        {benchmarkPercent(12345.678), "1234567.80%"},
        {benchmarkSpeed(23.2365205744754), "23.24\u00d7"},
        {benchmarkSpeed(std::nullopt), "\u2014"},
        {benchmarkSeconds(0.15), "0.150 s"},
        {benchmarkSeconds(std::numeric_limits<double>::infinity()), "\u2014"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
    // The label shows only the first eight of the revision's 40 characters.
    EXPECT_EQ(pinnedRevisionLabel("0123456789abcdef0123456789abcdef01234567"), "Pinned Ossavin 01234567");
    EXPECT_EQ(pinnedSpeechRevision().size(), 40u);
}

TEST(BenchmarkFormatsTest, ConstantTablesReadAsShown) {
    // Each row is joined into one string, so a single comparison covers the names, the figures and
    // the order of the rows, and a failure prints whole rows.
    std::vector<std::string> shortRows;
    for (const auto& row : TrueShortBenchmarkPresentation::rows)
        shortRows.push_back(std::string(row.name) + " " + benchmarkPercent(row.strictWER) + " " +
                            std::string(row.exactCases) + " " + benchmarkSpeed(row.wallSpeedX));
    EXPECT_EQ(shortRows, (std::vector<std::string>{"Parakeet v3 local 5.88% 9 / 10 23.24\u00d7",
                                                   "OpenAI Transcribe 7.84% 8 / 10 2.64\u00d7"}));
    // The order is part of the check: the rates stand in the table from the lowest error to the
    // highest.
    std::vector<std::string> wers;
    for (const auto& row : PriorEvidence::spanish) wers.push_back(benchmarkPercent(row.wer));
    EXPECT_EQ(wers, (std::vector<std::string>{"7.43%", "7.45%", "7.54%", "8.11%", "29.62%"}));
}

using vantoril::core::SpeechModelDescriptor;
using vantoril::core::SpeechModelID;
using vantoril::core::VantorilModels;

// Either model can be left empty, which makes the lookup answer as if the catalogue did not know
// it. Any other id gets no answer either.
struct DecisionFixture {
    std::optional<SpeechModelDescriptor> local;
    std::optional<SpeechModelDescriptor> cloud;
    // The lookup captures a pointer to this fixture, so the fixture must outlive the decision. The
    // tests ask for a new decision for each question and use it within the same expression.
    BenchmarkDecision decision() const {
        return BenchmarkDecision([this](const SpeechModelID& id) -> std::optional<SpeechModelDescriptor> {
            if (id == VantorilModels::parakeetTDTSpanishBatch) return local;
            if (id == VantorilModels::openAITranscribe) return cloud;
            return std::nullopt;
        });
    }
};

// The local model has every figure, while the cloud model lacks the product error rate, the
// preparation time and the artifact, so the rows show both cases. The remaining figures give round
// results: 8.11% against 7.61%, and a speed of 66.7 against 2.5.
DecisionFixture completeDecision() {
    DecisionFixture fixture;
    fixture.local = SpeechModelDescriptor{};
    fixture.local->id = VantorilModels::parakeetTDTSpanishBatch;
    fixture.local->name = "Parakeet local";
    fixture.local->measuredWER = 0.0811;
    fixture.local->measuredProductWER = 0.07;
    fixture.local->measuredSpeedX = 66.7;
    fixture.local->measuredPreparationSeconds = 0.15;
    fixture.local->benchmarkArtifact = "local-artifact";
    fixture.cloud = SpeechModelDescriptor{};
    fixture.cloud->id = VantorilModels::openAITranscribe;
    fixture.cloud->name = "Cloud";
    fixture.cloud->location = vantoril::core::ModelLocation::cloud;
    fixture.cloud->measuredWER = 0.0761;
    fixture.cloud->measuredSpeedX = 2.5;
    return fixture;
}

TEST(BenchmarkDecisionTest, RowsLocalFirstWithRoles) {
    const DecisionFixture fixture = completeDecision();
    // The lookup has no order of its own, so placing the local model first is up to the decision.
    const auto rows = fixture.decision().rows();
    ASSERT_EQ(rows.size(), 2u);
    // The product rate stands beside the strict one and is taken from its own field: 0.0811 gives
    // 8.11% and 0.07 gives 7.00%.
    EXPECT_EQ(rows[0],
              (BenchmarkDecisionRow{"local.parakeet-tdt-v3-es-batch", "Parakeet local", "8.11%", "7.00%", "66.70\u00d7",
                                    "0.150 s", "Default", BenchmarkTint::success, std::string("local-artifact")}));
    EXPECT_EQ(rows[1].role, "Opt-in");
    EXPECT_EQ(rows[1].roleTint, BenchmarkTint::info);
    EXPECT_EQ(rows[1].productWER, "\u2014");
    EXPECT_EQ(rows[1].preparation, "\u2014");
    // No artifact: the row stays, the artifact list gets nothing.
    EXPECT_FALSE(rows[1].artifact);
    // Local strict rate minus cloud strict rate in percentage points: 8.11 - 7.61 = 0.50. The
    // product rate plays no part.
    EXPECT_EQ(fixture.decision().qualitySummary(), "OpenAI lowers aggregate strict WER by 0.50 points");
    // Local speed over cloud speed: 66.7 / 2.5 = 26.68.
    EXPECT_EQ(fixture.decision().speedSummary(), "Parakeet is 26.68\u00d7 faster after preparation");
}

// Each case makes one change to a complete decision. The two summaries are worked out apart from
// each other, so a missing error rate leaves the speed sentence as it was and a missing speed
// leaves the quality sentence; an unknown model takes away both.
TEST(BenchmarkDecisionTest, SummariesFallBackWhenFiguresAreMissing) {
    struct Case {
        const char* name;
        std::function<void(DecisionFixture&)> change;
        const char* quality;
        const char* speed;
    };
    // The difference keeps its sign: 7.11% local against 7.61% cloud gives -0.50 points, and equal
    // rates give 0.00. A cloud speed of zero is handled like a missing one, because it is the
    // divisor.
    const Case cases[] = {
        {"cloud better by less", [](DecisionFixture& f) { f.local->measuredWER = 0.0711; },
         "OpenAI lowers aggregate strict WER by -0.50 points", "Parakeet is 26.68\u00d7 faster after preparation"},
        {"equal", [](DecisionFixture& f) { f.local->measuredWER = 0.0761; },
         "OpenAI lowers aggregate strict WER by 0.00 points", "Parakeet is 26.68\u00d7 faster after preparation"},
        {"cloud speed zero", [](DecisionFixture& f) { f.cloud->measuredSpeedX = 0.0; },
         "OpenAI lowers aggregate strict WER by 0.50 points", "Speed comparison pending"},
        {"cloud speed missing", [](DecisionFixture& f) { f.cloud->measuredSpeedX.reset(); },
         "OpenAI lowers aggregate strict WER by 0.50 points", "Speed comparison pending"},
        {"local WER missing", [](DecisionFixture& f) { f.local->measuredWER.reset(); }, "Quality comparison pending",
         "Parakeet is 26.68\u00d7 faster after preparation"},
        {"cloud unknown", [](DecisionFixture& f) { f.cloud.reset(); }, "Quality comparison pending",
         "Speed comparison pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for every case, so that one change does not carry over into the next.
        DecisionFixture fixture = completeDecision();
        c.change(fixture);
        EXPECT_EQ(fixture.decision().qualitySummary(), c.quality);
        EXPECT_EQ(fixture.decision().speedSummary(), c.speed);
    }
    // A model that the lookup does not know loses its row. The cloud model then comes first but
    // stays "Opt-in", so the role does not follow from the position.
    DecisionFixture onlyCloud = completeDecision();
    onlyCloud.local.reset();
    ASSERT_EQ(onlyCloud.decision().rows().size(), 1u);
    EXPECT_EQ(onlyCloud.decision().rows()[0].role, "Opt-in");
}

// A model missing from the catalogue just drops out of the list without an error, so this check is
// what notices when one of the two ids no longer resolves.
TEST(BenchmarkDecisionTest, TheBuiltInCatalogueKnowsBothRoutes) {
    const auto models = BenchmarkDecision().models();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].id, VantorilModels::parakeetTDTSpanishBatch);
    EXPECT_EQ(models[1].id, VantorilModels::openAITranscribe);
}

}  // namespace
