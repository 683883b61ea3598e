/*
 * Clicks the recorder and sends keys to a text field beside it, then reads the outcome from the
 * button's title, the caption and the ordered list of calls the store wrote down. In these tests a
 * recording opens with "begin" and closes either with "finish" and the shortcut or with "clear"
 * and "apply", so comparing the whole list also shows that nothing came between. The last two
 * tests use no widgets and call shortcutKeyEvent() directly, first with a Qt key and modifiers,
 * then with an X keycode and a keyboard map too.
 */
#include "app/views/shortcut_recorder_button.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QShortcut>
#include <QTest>

#include "app/views/qt_key_event.h"
#include "support/qt/recording_shortcut_store.h"
#include "support/qt/shortcut_recorder_window.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using vantoril::testing::RecordingShortcutStore;

// The control in a window beside a text field that has the focus: keys go
// to the field unless the recorder takes them.
class ShortcutRecorderButtonTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no keys are sent to a
    // window that did not come up.
    void SetUp() override { ASSERT_TRUE(ui_.show()); }
    QString title() const { return recorder_->mainButton()->text(); }
    // A hidden caption reads as empty, whatever text it still holds.
    QString caption() const { return recorder_->caption()->isVisibleTo(&window_) ? recorder_->caption()->text() : ""; }

    QApplication& application_ = vantoril::testing::testApplication();  // before any widget
    // ui_ works on store_, and the members after it point into ui_, so this order of declaration
    // has to stay.
    RecordingShortcutStore store_;
    vantoril::testing::ShortcutRecorderWindow ui_{store_};
    QWidget& window_ = ui_.window;
    QLineEdit* field_ = ui_.field;
    ShortcutRecorderButton* recorder_ = ui_.recorder;
};

TEST_F(ShortcutRecorderButtonTest, RecordsShiftAWhateverWidgetHasTheFocus) {
    EXPECT_EQ(title(), QString::fromUtf8("Ctrl+Alt+Space"));
    EXPECT_EQ(caption(), "");
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    EXPECT_EQ(title(), QString::fromUtf8("Press shortcut\u2026"));
    EXPECT_EQ(caption(), "Press Escape to cancel");

    QTest::keyClick(field_, Qt::Key_Shift);  // a modifier alone does nothing
    EXPECT_TRUE(recorder_->presenter().session().isRecording());
    QTest::keyClick(field_, Qt::Key_A, Qt::ShiftModifier);
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"begin", "finish Shift+A"}));
    EXPECT_EQ(title(), QString::fromUtf8("Shift+A"));
    EXPECT_EQ(caption(), "");
    EXPECT_EQ(field_->text(), "") << "the recorded key reached the field";

    QTest::keyClick(field_, Qt::Key_B);
    EXPECT_EQ(field_->text(), "b") << "after recording, keys belong to the application again";
}

TEST_F(ShortcutRecorderButtonTest, RefusesAKeyWithoutModifiersAndKeepsListening) {
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    // The key is refused but still swallowed: the field stays empty and the same recording goes
    // on, which is why the store sees a single "begin" before the F5 shortcut.
    QTest::keyClick(field_, Qt::Key_A);
    EXPECT_EQ(caption(), "Include at least one modifier key.");
    EXPECT_EQ(title(), QString::fromUtf8("Press shortcut\u2026"));
    EXPECT_EQ(field_->text(), "");
    QTest::keyClick(field_, Qt::Key_F5, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"begin", "finish Ctrl+Alt+F5"}));
    EXPECT_EQ(caption(), "Include at least one modifier key.") << "the message stays until the next recording";
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    EXPECT_EQ(caption(), "Press Escape to cancel");
}

TEST_F(ShortcutRecorderButtonTest, EscapeCancelsEvenWhenAnApplicationShortcutUsesIt) {
    int fired = 0;
    QShortcut escape(QKeySequence(Qt::Key_Escape), &window_);
    QObject::connect(&escape, &QShortcut::activated, [&] { ++fired; });
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    // Shift is held, yet the key cancels instead of being recorded as Shift+Escape.
    QTest::keyClick(field_, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"begin", "clear", "apply"}));
    EXPECT_EQ(title(), QString::fromUtf8("Ctrl+Alt+Space"));
    EXPECT_EQ(caption(), "");
    EXPECT_EQ(fired, 0);
    QTest::keyClick(field_, Qt::Key_Escape);
    EXPECT_EQ(fired, 1) << "the application's own shortcut works once recording ended";
}

TEST_F(ShortcutRecorderButtonTest, ResetAndHidingEndListening) {
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    // Reset during a recording stores Ctrl+Alt+Space through "finish", so listening ends without a
    // cancel.
    QTest::mouseClick(recorder_->resetButton(), Qt::LeftButton);
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"begin", "finish Ctrl+Alt+Space"}));
    QTest::mouseClick(recorder_->mainButton(), Qt::LeftButton);
    // Hiding the window takes the cancel path: "clear" and "apply" follow the second "begin".
    window_.hide();
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"begin", "finish Ctrl+Alt+Space", "begin", "clear", "apply"}));
    EXPECT_FALSE(recorder_->presenter().session().isRecording());
}

TEST(QtKeyEvent, KeysMapToTheirStoredCodesAndModifiers) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<std::uint16_t> code;
        std::uint64_t flags;
    };
    // The flags are one bit per modifier, added up: Shift 0x20000 and Meta 0x100000 give 0x120000.
    // The keypad modifier adds no bit. A row without a code expects no event, so its flags are not
    // compared.
    const Case cases[] = {
        {Qt::Key_A, Qt::ShiftModifier, 0, 0x20000},
        {Qt::Key_Space, Qt::AltModifier, 49, 0x80000},
        {Qt::Key_Exclam, Qt::ShiftModifier, 18, 0x20000},  // Shift+1 names the 1 key
        {Qt::Key_Question, Qt::ShiftModifier | Qt::MetaModifier, 44, 0x120000},
        {Qt::Key_F12, Qt::ControlModifier, 111, 0x40000},
        {Qt::Key_PageDown, Qt::NoModifier, 121, 0},
        {Qt::Key_Enter, Qt::KeypadModifier, 36, 0},
        {Qt::Key_Escape, Qt::NoModifier, 53, 0},
        {Qt::Key_Shift, Qt::ShiftModifier, std::nullopt, 0},
        {Qt::Key_Alt, Qt::AltModifier, std::nullopt, 0},
        {Qt::Key_VolumeUp, Qt::NoModifier, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto event = shortcutKeyEvent(c.key, c.modifiers);
        ASSERT_EQ(event.has_value(), c.code.has_value());
        // Both sides are empty here, so neither may be dereferenced.
        if (!event) continue;
        EXPECT_EQ(event->keyCode, *c.code);
        EXPECT_EQ(event->modifierFlags, c.flags);
    }
    // The label names the key, not the character typed with Shift.
    EXPECT_EQ(GlobalShortcut::label(*shortcutKeyEvent(Qt::Key_Exclam, Qt::ShiftModifier)), "1");
}

// With the X keycode, the key is its position on the keyboard and its label
// what the layout prints there, whatever Qt names the key.
TEST(QtKeyEvent, AKeycodeDecidesTheKeyAndTheLayoutItsLabel) {
    // The first list gives the position name of a keycode, the second the keysym printed there.
    // AD06 is the sixth key of the top letter row, stored as 16, though a German layout prints z
    // on it.
    const platform::x11::KeyboardMap german({{29, "AD06"}, {47, "AC10"}, {37, "LCTL"}},
                                            {{29, 'z'}, {47, 0xf6}});  // z, o with diaeresis
    struct Case {
        int key;
        unsigned int keycode;
        std::optional<std::uint16_t> code;
        const char* label;
    };
    const Case cases[] = {
        {Qt::Key_Z, 29, 16, "Z"},
        {Qt::Key_Odiaeresis, 47, 41, "\u00d6"},
        {Qt::Key_Control, 37, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto event = shortcutKeyEvent(c.key, Qt::ControlModifier | Qt::AltModifier, c.keycode, german);
        ASSERT_EQ(event.has_value(), c.code.has_value());
        if (!event) continue;
        EXPECT_EQ(event->keyCode, *c.code);
        // Control 0x40000 plus Alt 0x80000.
        EXPECT_EQ(event->modifierFlags, 0xC0000u);
        // The map holds the lower case keysyms; the label is their capital.
        EXPECT_EQ(GlobalShortcut::label(*event), c.label);
    }
}

}  // namespace
