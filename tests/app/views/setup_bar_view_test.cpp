/*
 * Drives the setup bar without a user: fills a state and its menus by hand, shows them, then reads
 * the chips' texts and triggers entries in their menus. What the bar reports back lands as strings
 * in a recording object, so a test can compare a whole run of clicks with one expected list. The
 * chips are addressed by position, and the menus by the text of their entries. Showing the bar
 * again after a change to the state or menus is what brings that change to the widgets, and
 * showing an equal setup must leave the existing chips in place.
 */
#include "app/views/setup_bar_view.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using vantoril::core::SpeechLanguage;

// Turns each callback into one string in a shared vector, so order and repeats are checked along
// with the values. Meeting audio and timing drop their argument, so a test can see that they were
// called but not with what.
struct Recorded : SetupBarActions {
    void selectModeProfile(const std::string& id) override { calls.push_back("mode " + id); }
    void manageModes() override { calls.push_back("manage modes"); }
    void setLanguage(SpeechLanguage language) override {
        calls.push_back("language " + std::string(vantoril::core::displayName(language)));
    }
    void setInputDeviceUID(const std::optional<std::string>& uid) override {
        // An absent uid is recorded as "mic default", which keeps it apart from a chosen device
        // such as "mic usb".
        calls.push_back("mic " + uid.value_or("default"));
    }
    void refreshMicrophones() override { calls.push_back("refresh"); }
    void manageMicrophones() override { calls.push_back("manage mics"); }
    void setMeetingAudioSource(vantoril::capture::AudioCaptureSource) override { calls.push_back("meeting audio"); }
    void setTiming(vantoril::core::TranscriptionTiming) override { calls.push_back("timing"); }
    void useAutomaticRouting() override { calls.push_back("automatic"); }
    void useModel(const std::string& id) override { calls.push_back("model " + id); }
    void openModels() override { calls.push_back("models"); }
    void editRule() override { calls.push_back("rule"); }
    void adjustSettings() override { calls.push_back("adjust"); }
    std::vector<std::string> calls;
};

// Returns the first entry whose text matches exactly, or nullptr. The chip must already have a
// menu, and callers that use the result directly rely on the title being there.
QAction* item(QPushButton* chip, const QString& title) {
    for (QAction* action : chip->menu()->actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

TEST(SetupBarView, ChipsMenusAndLinks) {
    vantoril::testing::testApplication();
    Recorded actions;
    SetupBarView bar(actions);
    SetupBarState state;
    state.profile.id = "builtin.dictation";
    state.profile.name = "Dictation";
    // No entry in the device list has this uid, which is what makes the microphone chip read
    // "Unavailable microphone" below.
    state.inputDeviceUID = "gone";
    state.inputDevices = {{"usb", "USB Mic", true}};
    state.resolvedModelName = "Parakeet v3 · Multilingual";
    SetupBarMenus menus;
    menus.profiles = {state.profile};
    menus.models = {{"local.a", "Model A"}, {"local.b", "Model B"}};
    menus.selectedModelID = "local.b";
    bar.show(state, menus);

    ASSERT_EQ(bar.chips().size(), 5u);
    EXPECT_EQ(bar.chips()[2]->text(), "Unavailable microphone");
    // The chip shows the part of the model name before the separator: "Parakeet v3 · Multilingual"
    // becomes "Parakeet v3".
    EXPECT_EQ(bar.chips()[4]->text(), "Parakeet v3");
    EXPECT_FALSE(bar.ruleLink()->isVisibleTo(&bar));

    item(bar.chips()[1], "German")->trigger();
    ASSERT_NE(item(bar.chips()[2], "System default (USB Mic)"), nullptr);
    QAction* unavailable = item(bar.chips()[2], "Unavailable microphone");
    ASSERT_NE(unavailable, nullptr);
    EXPECT_TRUE(unavailable->isChecked());
    item(bar.chips()[2], "USB Mic")->trigger();
    item(bar.chips()[2], "Refresh microphones")->trigger();
    EXPECT_TRUE(item(bar.chips()[4], "Model B")->isChecked());
    QAction* automatic = item(bar.chips()[4], "Automatic routing");
    automatic->trigger();  // switching off leaves it on
    EXPECT_TRUE(automatic->isChecked());
    item(bar.chips()[4], "Model A")->trigger();
    bar.adjustLink()->click();
    // Comparing the complete list also shows that triggering the automatic entry above reported
    // nothing, since no "automatic" stands between "refresh" and "model local.a".
    EXPECT_EQ(actions.calls,
              (std::vector<std::string>{"language German", "mic usb", "refresh", "model local.a", "adjust"}));

    state.ruleCandidate = SetupBarState::RuleCandidate{"Mail", false};
    bar.show(state, menus);
    EXPECT_TRUE(bar.ruleLink()->isVisibleTo(&bar));
    EXPECT_EQ(bar.ruleLink()->text(), "Add rule for Mail");
    bar.ruleLink()->click();
    EXPECT_EQ(actions.calls.back(), "rule");
    // The microphone chip lists the groups every microphone list shares.
    state.inputDevices.push_back({"desk", "Desk Mic", false});
    state.favoriteInputDeviceUIDs = {"desk"};
    state.excludedInputDeviceUIDs = {"usb"};
    bar.show(state, menus);
    QStringList rows;
    for (QAction* action : bar.chips()[2]->menu()->actions()) rows << action->text();
    // The first six rows alone are compared, so entries after the groups can change without
    // breaking this. An excluded microphone still gives the system default row its name, while its
    // own row is listed but disabled.
    EXPECT_EQ(rows.mid(0, 6), (QStringList{"System default (USB Mic)", "Unavailable microphone", "Favorites",
                                           "Desk Mic", "Excluded", "USB Mic"}));
    EXPECT_FALSE(item(bar.chips()[2], "USB Mic")->isEnabled());
    EXPECT_EQ(bar.summary()->text().toStdString(),
              "Fillers cleaned · Smart cleanup off · App context on · Inserts at the cursor");
}

TEST(SetupBarView, TheSameSetupKeepsItsChipsAndAChangeRebuildsThem) {
    vantoril::testing::testApplication();
    Recorded actions;
    SetupBarView bar(actions);
    SetupBarState state;
    state.profile = {"builtin.dictation", "Dictation"};
    SetupBarMenus menus;
    menus.profiles = {state.profile};
    menus.models = {{"local.a", "Model A"}};
    bar.show(state, menus);
    // A copy of the button pointers, so it still holds the old ones after the bar rebuilds. Equal
    // vectors mean the same button objects, not merely chips that look alike.
    const std::vector<QPushButton*> first = bar.chips();
    ASSERT_EQ(first.size(), 5u);

    bar.show(state, menus);
    EXPECT_EQ(bar.chips(), first);

    // A change in either the state or the menus shows through.
    state.language = SpeechLanguage::german;
    bar.show(state, menus);
    EXPECT_NE(bar.chips(), first);
    EXPECT_EQ(bar.chips()[1]->text(), "German");
    const std::vector<QPushButton*> second = bar.chips();
    menus.models.push_back({"local.b", "Model B"});
    bar.show(state, menus);
    EXPECT_NE(bar.chips(), second);
    EXPECT_NE(item(bar.chips()[4], "Model B"), nullptr);
}

}  // namespace
