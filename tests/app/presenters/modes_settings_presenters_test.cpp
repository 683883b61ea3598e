// The Modes page and editor over a small in-memory mode list, and the
// settings panes' texts.

#include <gtest/gtest.h>

#include <fstream>

#include "app/presenters/modes_screen.h"
#include "app/presenters/settings_pane_texts.h"
#include "base/text/ascii.h"
#include "core/catalog/vantoril_models.h"
#include "support/common/temp_dir.h"
#include "support/modes/memory_modes.h"

namespace {

using namespace vantoril::app;
using test_support::MemoryModes;
using vantoril::capture::AudioCaptureSource;
using vantoril::core::TranscriptionMode;

// The source is fixed to the microphone here, so a test that needs another source must set it on
// the result. An omitted prompt stays empty. The braces fill the profile's fields by position, so
// reordering those fields would break this helper.
CaptureModeProfile custom(std::string id, std::string name, TranscriptionMode base, std::string prompt = {}) {
    return {std::move(id), std::move(name), base, AudioCaptureSource::microphone, std::move(prompt)};
}

// Two marks are kept apart: isActive follows the id held by the store, isHighlighted follows the
// selected row. They fall on the same row after the first appear() and part as soon as another row
// is selected.
TEST(ModesScreenPresenterTest, TheActiveModeIsShownFirstAndRowsMoveOnlyTheSelection) {
    MemoryModes modes;
    modes.custom = {custom("custom.a", "Interviews", TranscriptionMode::notes, "Quote people")};
    modes.active = "custom.a";
    ModesScreenPresenter screen(modes);
    screen.appear();
    std::vector<std::string> builtInNames;
    for (const auto& row : screen.builtInRows()) builtInNames.push_back(row.name);
    EXPECT_EQ(builtInNames, (std::vector<std::string>{"Dictation", "Meeting", "Notes", "Code", "Verbatim"}));
    ASSERT_EQ(screen.customRows().size(), 1u);
    EXPECT_TRUE(screen.customRows()[0].isActive);
    EXPECT_TRUE(screen.customRows()[0].isHighlighted);
    auto detail = screen.detail();
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->primaryTitle, "Current mode");
    // The selected mode is already the active one, so the button only names that state and cannot
    // be pressed.
    EXPECT_FALSE(detail->primaryEnabled);
    EXPECT_EQ(detail->instruction, "Quote people");
    EXPECT_FALSE(detail->instructionIsPlaceholder);
    EXPECT_EQ(detail->secondaryButtons, (std::vector<std::string>{"Edit", "Delete"}));

    // Selecting changes the rows' highlight and the detail, while the store's active id stays
    // until useSelectedMode() is called.
    screen.selectRow("builtin.verbatim");
    EXPECT_EQ(modes.active, "custom.a");
    // Read again, since the value held so far was taken for the previous selection.
    detail = screen.detail();
    EXPECT_TRUE(detail->isProtected);
    EXPECT_EQ(detail->instruction, "Uses the built-in verbatim instruction.");
    EXPECT_TRUE(detail->instructionIsPlaceholder);
    EXPECT_EQ(detail->secondaryButtons, std::vector<std::string>{"Duplicate"});
    EXPECT_EQ(detail->primaryTitle, "Use this mode");
    EXPECT_TRUE(screen.customRows()[0].isActive);
    EXPECT_FALSE(screen.customRows()[0].isHighlighted);
    screen.useSelectedMode();
    EXPECT_EQ(modes.active, "builtin.verbatim");
    // A second appearance keeps the selection.
    screen.selectRow("builtin.code");
    // The active mode is builtin.verbatim by now, so a second appear() that went back to the
    // active mode would be caught here.
    screen.appear();
    EXPECT_EQ(screen.selectedModeID(), "builtin.code");
}

TEST(ModesScreenPresenterTest, NewAndDuplicateOpenTheEditorWithFreshCustomIDs) {
    MemoryModes modes;
    ModesScreenPresenter screen(modes);
    screen.appear();
    screen.newMode();
    // Copied out, because cancelEditor() ends this edit and the next newMode() puts another
    // profile in its place.
    const auto first = *screen.editingMode();
    screen.cancelEditor();
    screen.newMode();
    const auto second = *screen.editingMode();
    EXPECT_EQ(first.name, "New mode");
    EXPECT_EQ(first.id.rfind("custom.", 0), 0u);
    // The prefix "custom." takes 7 characters, which leaves 36 for the generated part.
    EXPECT_EQ(first.id.size(), 7u + 36u);
    // Equal to its own lowercased copy, so the id holds no ASCII capitals.
    EXPECT_EQ(first.id, base::text::asciiLowercased(first.id));
    EXPECT_NE(first.id, second.id);
    screen.cancelEditor();
    // Two editors were opened and cancelled, and neither reached the store: only saveFromEditor()
    // writes.
    EXPECT_TRUE(modes.saved.empty());

    screen.selectRow("builtin.code");
    screen.duplicateSelected();
    ASSERT_TRUE(screen.editingMode());
    // A copy takes the name with " Copy" added and the base mode, but gets a new custom id, so
    // saving it cannot replace the built-in it came from.
    EXPECT_EQ(screen.editingMode()->name, "Code Copy");
    EXPECT_EQ(screen.editingMode()->baseMode, TranscriptionMode::code);
    EXPECT_EQ(screen.editingMode()->captureSource, AudioCaptureSource::microphone);
    EXPECT_EQ(screen.editingMode()->id.rfind("custom.", 0), 0u);
    // Built-ins are neither edited nor deleted.
    screen.cancelEditor();
    screen.editSelected();
    screen.requestDeleteSelected();
    EXPECT_FALSE(screen.editingMode());
    EXPECT_FALSE(screen.pendingDeletion());

    auto saved = custom("custom.z", "Zed", TranscriptionMode::code);
    // The in-memory store records the save without listing the mode. The selection therefore
    // already names custom.z while detail() has nothing to show for it.
    screen.saveFromEditor(saved);
    EXPECT_EQ(modes.saved, std::vector<CaptureModeProfile>{saved});
    EXPECT_EQ(screen.selectedModeID(), "custom.z");
    EXPECT_FALSE(screen.editingMode());
    // Not stored yet: the detail shows the placeholder until the store lists it.
    EXPECT_FALSE(screen.detail());
}

TEST(ModesScreenPresenterTest, DeletingTheSelectedModeMovesTheSelectionToItsBuiltIn) {
    MemoryModes modes;
    modes.custom = {custom("custom.n", "Lectures", TranscriptionMode::notes),
                    custom("custom.o", "Other", TranscriptionMode::code)};
    ModesScreenPresenter screen(modes);
    // selectRow() works without an appear() before it.
    screen.selectRow("custom.n");
    screen.requestDeleteSelected();
    // The title names the mode waiting for confirmation. With nothing pending it falls back to the
    // general wording checked below.
    EXPECT_EQ(deleteModeTitle(screen.pendingDeletion()), "Delete Lectures?");
    screen.confirmDelete();
    // The fallback follows the deleted mode's base: custom.n is built on notes, so builtin.notes
    // is selected, not the first row or the other custom mode.
    EXPECT_EQ(screen.selectedModeID(), "builtin.notes");
    ASSERT_EQ(modes.deleted.size(), 1u);
    EXPECT_EQ(modes.deleted[0].id, "custom.n");
    EXPECT_FALSE(screen.pendingDeletion());
    EXPECT_EQ(deleteModeTitle(std::nullopt), "Delete mode?");

    // Dismissing the dialog deletes nothing.
    screen.selectRow("custom.o");
    screen.requestDeleteSelected();
    screen.dismissDelete();
    // dismissDelete() cleared the pending mode, so this confirmation has nothing to act on. The
    // count stays at the one deletion made above, and the selection does not move.
    screen.confirmDelete();
    EXPECT_EQ(modes.deleted.size(), 1u);
    EXPECT_EQ(screen.selectedModeID(), "custom.o");
}

TEST(ModeEditorPresenterTest, TitleCaptionsNoteAndSaveFollowTheCopy) {
    ModeEditorPresenter editor(newModeProfile());
    EXPECT_EQ(editor.title(), "Create a mode");
    // One trailing space is enough to change the title: the name is compared exactly with the
    // default, without trimming. Putting the default name back restores the first title, so it is
    // worked out on each call and not fixed at construction.
    editor.mode().name = "New mode ";
    EXPECT_EQ(editor.title(), "Edit mode");
    editor.mode().name = "New mode";
    EXPECT_EQ(editor.title(), "Create a mode");

    // A name can be saved once it holds something other than whitespace. U+3000, the ideographic
    // space, counts as whitespace too, so a check for ASCII blanks alone would fail. Blanks around
    // a real name, as in "  Calls  ", do not prevent saving.
    struct NameCase {
        const char* name;
        bool canSave;
    } names[] = {{"", false}, {"   ", false}, {"\t\n \r", false}, {"\u3000", false}, {"  Calls  ", true}, {"x", true}};
    for (const auto& c : names) {
        editor.mode().name = c.name;
        EXPECT_EQ(editor.canSave(), c.canSave) << "[" << c.name << "]";
    }

    // The note goes with both sources that include system audio, not only with the one that
    // captures nothing else.
    struct SourceCase {
        AudioCaptureSource source;
        bool note;
        const char* caption;
    } sources[] = {
        {AudioCaptureSource::microphone, false, "Capture only the selected microphone."},
        {AudioCaptureSource::systemAudio, true, "Capture app and call playback without the microphone."},
        {AudioCaptureSource::microphoneAndSystem, true,
         "Mix timestamp-aligned microphone and system playback for meetings."},
    };
    for (const auto& c : sources) {
        // mode() gives access to the edited profile itself, so the next question to the editor
        // sees the change without any further call.
        editor.mode().captureSource = c.source;
        EXPECT_EQ(editor.showsSystemAudioNote(), c.note);
        EXPECT_EQ(editor.sourceCaption(), c.caption);
    }
    editor.mode().baseMode = TranscriptionMode::code;
    EXPECT_EQ(editor.styleCaption(), "Preserve technical terms, symbols, and identifiers");
}

TEST(SettingsTextsTest, CaptionsFollowTheirChoices) {
    EXPECT_EQ(activationCaption(CaptureActivationBehavior::hold), "Recording stops when the shortcut is released.");
    EXPECT_EQ(activationCaption(CaptureActivationBehavior::toggle),
              "Press once to start, then press the same shortcut again to finish.");
    EXPECT_EQ(activationTitle(CaptureActivationBehavior::toggle), "Press to start or stop");
    EXPECT_EQ(playbackCaption(PlaybackBehavior::lowerVolume),
              "Keeps playback running quietly while the microphone records. Applies only to microphone-only "
              "recording.");
    for (auto behavior : {PlaybackBehavior::pause, PlaybackBehavior::lowerVolume, PlaybackBehavior::mute,
                          PlaybackBehavior::keepPlaying}) {
        // Each caption is the behaviour's help text plus one shared sentence. The std::string is
        // there so that the literal can be appended with +.
        EXPECT_EQ(playbackCaption(behavior),
                  std::string(playbackHelp(behavior)) + " Applies only to microphone-only recording.");
    }
    EXPECT_EQ(accentCaption(false, AccentTheme::cobalt), "Cobalt \u00b7 used for selection, links, and status.");
    EXPECT_EQ(accentCaption(false, AccentTheme::claret), "Claret \u00b7 used for selection, links, and status.");
    // When the desktop's accent is followed, the chosen theme no longer appears in the text.
    EXPECT_EQ(accentCaption(true, AccentTheme::claret), "Vantoril follows the accent colour of your desktop.");
}

// The summary has four parts in a fixed order: mode, timing, language and model. Each part falls
// back on its own, so an id that cannot be resolved changes only its own part.
TEST(SettingsTextsTest, AppRuleSummaryFallsBackForUnknownModesAndModels) {
    AppRule rule;
    rule.mode = TranscriptionMode::meeting;
    rule.language = vantoril::core::SpeechLanguage::spanish;
    // An empty result means the profile is unknown. A name that is found takes the place of the
    // base mode's title.
    auto names = [](const std::string& id) -> std::optional<std::string> {
        if (id == "custom.calls") return "Calls";
        return std::nullopt;
    };
    EXPECT_EQ(appRuleSummary(rule, names), "Meeting \u00b7 Global timing \u00b7 Spanish \u00b7 Automatic model");
    rule.modeProfileID = "custom.calls";
    rule.timing = vantoril::core::TranscriptionTiming::live;
    rule.modelID = vantoril::core::VantorilModels::parakeetTDTSpanishBatch;
    EXPECT_EQ(appRuleSummary(rule, names),
              "Calls \u00b7 Live partials \u00b7 Spanish \u00b7 Parakeet v3 \u00b7 Multilingual Batch");
    // Neither id can be resolved now. The mode falls back to rule.mode, still meeting, and the
    // model reads the same as when none was set.
    rule.modeProfileID = "custom.gone";
    rule.modelID = vantoril::core::SpeechModelID("local.gone");
    rule.timing = vantoril::core::TranscriptionTiming::afterRecording;
    EXPECT_EQ(appRuleSummary(rule, names), "Meeting \u00b7 After recording \u00b7 Spanish \u00b7 Automatic model");
}

TEST(SettingsTextsTest, VersionText) {
    EXPECT_EQ(versionText("1.4", "212"), "Version 1.4 (212)");
    // The two fallbacks are independent: a missing version reads "Development", a missing build
    // reads "local".
    EXPECT_EQ(versionText(std::nullopt, std::nullopt), "Version Development (local)");
    EXPECT_EQ(versionText("1.4", std::nullopt), "Version 1.4 (local)");
}

TEST(SettingsTextsTest, NoticeParagraphsSplitAtBlankLines) {
    using V = std::vector<std::string>;
    // Text splits at two adjacent line feeds, line separators are trimmed from the ends of each
    // piece, and empty pieces vanish. "one\n\n\ntwo" gives "one" and "\ntwo", trimmed to "two". In
    // the Windows text a carriage return stands between the line feeds, so it stays one paragraph.
    // Spaces are not separators, so the piece of three blanks survives.
    struct Case {
        const char* name;
        std::string text;
        V paragraphs;
    } cases[] = {
        {"two line feeds", "one\n\ntwo", V{"one", "two"}},
        {"three line feeds", "one\n\n\ntwo", V{"one", "two"}},
        {"four line feeds", "one\n\n\n\ntwo", V{"one", "two"}},
        {"one line feed", "one\ntwo", V{"one\ntwo"}},
        {"Windows line ends", "\r\none\r\n\r\ntwo\r\n", V{"one\r\n\r\ntwo"}},
        {"spaces and indentation stay", "a\n\n   \n\n  b", V{"a", "   ", "  b"}},
        {"separators trimmed", "\u2028a\u2029\n\nb\u0085", V{"a", "b"}},
        {"empty", "", V{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(noticeParagraphs(c.text), c.paragraphs);
    }
}

TEST(SettingsTextsTest, NoticesFileFallsBackWhenMissingUnreadableOrNotUTF8) {
    test_support::TempDir dir;
    auto write = [&](const char* name, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which closes the file
        // before its path is returned. Binary mode keeps the bytes exactly as given.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const std::vector<std::string> fallback{std::string(kNoticesFallback)};
    EXPECT_EQ(noticeParagraphsFromFile(dir / "missing.txt"), fallback);
    EXPECT_EQ(noticeParagraphsFromFile(dir.path()), fallback);  // a folder
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The valid "ok"
    // paragraph is not kept either: one bad byte rejects the whole file.
    EXPECT_EQ(noticeParagraphsFromFile(write("bad.txt", "ok\n\n\xC3\x28")), fallback);
    // 0xC0 0xAF is an overlong form of "/", which UTF-8 forbids although its bits have the right
    // shape.
    EXPECT_EQ(noticeParagraphsFromFile(write("overlong.txt", "\xC0\xAF")), fallback);
    // The second argument is a size limit: 100 bytes exceed 99.
    EXPECT_EQ(noticeParagraphsFromFile(write("big.txt", std::string(100, 'a')), 99), fallback);
    // An empty file was read successfully, so it gives no paragraphs and not the fallback.
    EXPECT_EQ(noticeParagraphsFromFile(write("empty.txt", "")), std::vector<std::string>{});
    EXPECT_EQ(noticeParagraphsFromFile(write("good.txt", "Caf\u00e9\n\nb")),
              (std::vector<std::string>{"Caf\u00e9", "b"}));
}

}  // namespace
