// Microphone groups, the picker's option rows, the popover and the
// management menu over real preferences.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/presenters/microphone_device_groups.h"
#include "app/presenters/microphone_picker.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "microphone_fixture.h"

namespace {

using namespace vantoril::app;
using vantoril::capture::AudioInputDevice;
using Row = MicrophonePickerRow;
using Kind = MicrophonePickerRow::Kind;

// Of the four devices only this one has its third field set, the default flag. That is why titles
// below read "System default (Built-in Microphone)" whenever it is listed and plain "System
// default" when it is not.
const AudioInputDevice kBuiltIn{"builtin", "Built-in Microphone", true};
const AudioInputDevice kHeadset{"headset", "Headset", false};
const AudioInputDevice kUsb{"usb", "USB Mic", false};
// Has the same name as kUsb but another uid, so code that matched devices by name instead of uid
// would mix the two up and fail the cases below.
const AudioInputDevice kUsbTwin{"usb-2", "USB Mic", false};

// Keeps the order of the input, so comparing the result checks both membership and order. Uids are
// used because two of the devices share a name.
std::vector<std::string> uids(const std::vector<AudioInputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device.uid);
    return result;
}

// Both sets hold uids, and a device listed in both goes to the excluded group alone. Uids that
// match no listed device add nothing to a group.
TEST(MicrophoneDeviceGroups, EveryDeviceInOneGroupInListOrder) {
    struct Case {
        const char* name;
        std::set<std::string> favorites;
        std::set<std::string> excluded;
        std::vector<std::string> expectedFavorites;
        std::vector<std::string> expectedAvailable;
        std::vector<std::string> expectedExcluded;
    };
    const std::vector<AudioInputDevice> devices = {kBuiltIn, kHeadset, kUsb, kUsbTwin};
    // In "exact match only" the uid "USB" differs from "usb" in case, "usb " has a trailing space
    // and "Headset" is a name where the uid is "headset". None of them matches, so all four
    // devices stay available.
    const Case cases[] = {
        {"no sets", {}, {}, {}, {"builtin", "headset", "usb", "usb-2"}, {}},
        // Favourites follow the list's order, not the order of marking.
        {"favourites", {"usb", "builtin"}, {}, {"builtin", "usb"}, {"headset", "usb-2"}, {}},
        {"in both sets", {"usb"}, {"usb"}, {}, {"builtin", "headset", "usb-2"}, {"usb"}},
        {"exact match only", {"USB", "usb "}, {"Headset"}, {}, {"builtin", "headset", "usb", "usb-2"}, {}},
        {"unplugged members", {"gone"}, {"gone-too", "headset"}, {}, {"builtin", "usb", "usb-2"}, {"headset"}},
    };
    for (const Case& c : cases) {
        auto groups = MicrophoneDeviceGroups::make(devices, c.favorites, c.excluded);
        EXPECT_EQ(uids(groups.favorites), c.expectedFavorites) << c.name;
        EXPECT_EQ(uids(groups.available), c.expectedAvailable) << c.name;
        EXPECT_EQ(uids(groups.excluded), c.expectedExcluded) << c.name;
    }
    // Without devices the sets have nothing to sort, so "a" and "b" leave no trace and the result
    // equals default-made groups.
    EXPECT_EQ(MicrophoneDeviceGroups::make({}, {"a"}, {"b"}), MicrophoneDeviceGroups{});
}

// The system default row always comes first and has no uid. A stored uid that no listed device has
// gets an "Unavailable microphone" row right after it, and a section heading appears only when its
// group has devices.
TEST(MicrophonePickerOptions, RowsPerState) {
    struct Case {
        const char* name;
        std::vector<AudioInputDevice> devices;
        std::optional<std::string> selected;
        std::set<std::string> favorites;
        std::set<std::string> excluded;
        std::vector<Row> rows;
    };
    // A row lists its kind, title, symbol, uid and whether it can be chosen; excluded devices have
    // false there. In "favourites and twins" usb-2 is the favourite, so it moves under "Favorites"
    // with a star, and the rest is headed "Other microphones" instead of "Microphones".
    const Case cases[] = {
        {"nothing", {}, std::nullopt, {}, {}, {{Kind::option, "System default", {}, {}, true}}},
        {"stored choice, no devices",
         {},
         "usb",
         {},
         {},
         {{Kind::option, "System default", {}, {}, true}, {Kind::option, "Unavailable microphone", {}, "usb", true}}},
        {"unplugged choice among others",
         {kBuiltIn, kHeadset},
         "usb",
         {},
         {},
         {{Kind::option, "System default (Built-in Microphone)", {}, {}, true},
          {Kind::option, "Unavailable microphone", {}, "usb", true},
          {Kind::section, "Microphones", {}, {}, true},
          {Kind::option, "Built-in Microphone", {}, "builtin", true},
          {Kind::option, "Headset", {}, "headset", true}}},
        {"excluded choice is not missing; unplugged favourite does not count",
         {kBuiltIn, kUsb},
         "usb",
         {"gone"},
         {"usb", "builtin"},
         {{Kind::option, "System default (Built-in Microphone)", {}, {}, true},
          {Kind::section, "Excluded", {}, {}, true},
          {Kind::option, "Built-in Microphone", {}, "builtin", false},
          {Kind::option, "USB Mic", {}, "usb", false}}},
        {"favourites and twins",
         {kBuiltIn, kUsb, kUsbTwin},
         std::nullopt,
         {"usb-2"},
         {},
         {{Kind::option, "System default (Built-in Microphone)", {}, {}, true},
          {Kind::section, "Favorites", {}, {}, true},
          {Kind::option, "USB Mic", "star.fill", "usb-2", true},
          {Kind::section, "Other microphones", {}, {}, true},
          {Kind::option, "Built-in Microphone", {}, "builtin", true},
          {Kind::option, "USB Mic", {}, "usb", true}}},
        {"no default flagged",
         {kHeadset},
         std::nullopt,
         {},
         {},
         {{Kind::option, "System default", {}, {}, true},
          {Kind::section, "Microphones", {}, {}, true},
          {Kind::option, "Headset", {}, "headset", true}}},
    };
    for (const Case& c : cases) {
        auto options = MicrophonePickerOptions::make(c.devices, c.selected, c.favorites, c.excluded);
        // Whole rows are compared, so a wrong symbol, uid or flag fails just as a wrong order
        // does.
        EXPECT_EQ(options.rows(), c.rows) << c.name;
    }
}

class MicrophonePicker : public ::testing::Test {
protected:
    // Must stay the first member: members are initialised in declaration order, and the two
    // references below bind to parts of it. GoogleTest builds a new object for each test, so
    // preferences set in one test do not reach the next.
    vantoril::testing::MicrophoneFixture fixture;
    vantoril::testing::TestMicrophoneSettings& settings = fixture.settings;
    AppPreferences& preferences = fixture.preferences;
    // The twin is left out, so each title in these tests belongs to one device.
    void SetUp() override { settings.devices = {kBuiltIn, kHeadset, kUsb}; }
};

// The title is worked out anew on each call from the stored uid and the current device list, so
// each step below builds on the preferences left by the one before.
TEST_F(MicrophonePicker, SelectionTitle) {
    EXPECT_EQ(microphoneSelectionTitle(settings), "System default (Built-in Microphone)");
    preferences.setInputDeviceUID("usb");
    EXPECT_EQ(microphoneSelectionTitle(settings), "USB Mic");
    preferences.setExcludedInputDeviceUIDs({"usb"});  // still chosen, still named
    EXPECT_EQ(microphoneSelectionTitle(settings), "USB Mic");
    preferences.setInputDeviceUID("gone");
    EXPECT_EQ(microphoneSelectionTitle(settings), "Unavailable microphone");
    // With the list empty there is no default device to name, so the part in brackets goes. The
    // stored "gone" is cleared as well, as it would still count as a choice.
    settings.devices.clear();
    preferences.setInputDeviceUID(std::nullopt);
    EXPECT_EQ(microphoneSelectionTitle(settings), "System default");
}

TEST_F(MicrophonePicker, PopoverRowsAndTheirButtons) {
    preferences.setInputDeviceUID("usb");
    preferences.setInputDeviceFavorite("headset", true);
    // The content is a snapshot of the settings. It has to be made again after a change, as is
    // done below after the exclusion.
    auto content = MicrophonePopoverContent::make(settings);
    EXPECT_EQ(content.defaultRow.symbol, "speaker.wave.2");
    EXPECT_TRUE(content.defaultRow.buttons(true).empty());
    // Favourites come first and the other devices follow in list order: headset, builtin, usb.
    // Index 2 is therefore the chosen USB Mic, which carries the checkmark.
    ASSERT_EQ(content.rows.size(), 3u);
    EXPECT_EQ(content.rows[0].title, "Headset");  // the favourite first
    EXPECT_EQ(content.rows[2].symbol, "checkmark");
    EXPECT_TRUE(content.excludedRows.empty());  // no divider

    using Action = MicrophoneRowButton::Action;
    // Refers into content.rows, so it must not be used once content is assigned again further
    // down.
    const MicrophonePopoverRow& favourite = content.rows[0];
    EXPECT_EQ(favourite.buttons(false),
              (std::vector<MicrophoneRowButton>{{Action::unfavorite, "star.fill", "Remove Headset from Favorites"}}));
    EXPECT_EQ(favourite.buttons(true), (std::vector<MicrophoneRowButton>{
                                           {Action::exclude, "minus.circle", "Exclude Headset from microphone lists"},
                                           {Action::unfavorite, "star.fill", "Remove Headset from Favorites"}}));
    // With false only a favourite shows a button, its star. With true the exclude button comes
    // first and the star second, hence index 1 on the next line.
    EXPECT_TRUE(content.rows[1].buttons(false).empty());
    EXPECT_EQ(content.rows[1].buttons(true)[1].symbol, "star");

    // Excluding the chosen device: it moves to the excluded block, loses its
    // mark, and the choice falls back to the system default.
    preferences.setInputDeviceFavorite("usb", true);
    // The device was made a favourite just before, so this also shows that excluding clears that
    // mark: the excluded row below is no favourite, and including it later does not restore it.
    performRowButton(settings, "usb", Action::exclude);
    content = MicrophonePopoverContent::make(settings);
    EXPECT_EQ(preferences.inputDeviceUID(), std::nullopt);
    EXPECT_EQ(content.defaultRow.symbol, "checkmark");
    ASSERT_EQ(content.excludedRows.size(), 1u);
    const MicrophonePopoverRow& excluded = content.excludedRows[0];
    EXPECT_FALSE(excluded.chooseEnabled);
    EXPECT_FALSE(excluded.isFavorite);
    EXPECT_EQ(excluded.buttons(true),
              (std::vector<MicrophoneRowButton>{{Action::include, "plus.circle", "Include USB Mic in microphone lists"},
                                                {Action::favorite, "star", "Add USB Mic to Favorites"}}));

    // Including brings it back among the others, not the favourites.
    performRowButton(settings, "usb", Action::include);
    // The headset is missing here because it is still a favourite from the start of the test.
    auto groups = microphoneGroups(settings);
    EXPECT_EQ(uids(groups.available), (std::vector<std::string>{"builtin", "usb"}));
    // Favouriting an excluded device moves it to the favourites.
    performRowButton(settings, "builtin", Action::exclude);
    performRowButton(settings, "builtin", Action::favorite);
    groups = microphoneGroups(settings);
    // The built-in device was marked last but comes first, since groups follow the device list.
    EXPECT_EQ(uids(groups.favorites), (std::vector<std::string>{"builtin", "headset"}));
    EXPECT_TRUE(groups.excluded.empty());
}

// Writing the excluded set directly leaves the stored choice alone, whereas the exclude button
// above resets it. That is how a device can be both chosen and excluded.
TEST_F(MicrophonePicker, ExcludedChoiceKeepsItsCheckmarkButCannotBeChosen) {
    preferences.setInputDeviceUID("headset");
    preferences.setExcludedInputDeviceUIDs({"headset"});
    auto content = MicrophonePopoverContent::make(settings);
    ASSERT_EQ(content.excludedRows.size(), 1u);
    EXPECT_EQ(content.excludedRows[0].symbol, "checkmark");
    EXPECT_FALSE(content.excludedRows[0].chooseEnabled);
}

TEST_F(MicrophonePicker, ManagementMenuEntries) {
    preferences.setInputDeviceFavorite("usb", true);
    preferences.setInputDeviceExcluded("builtin", true);
    // Entries run favourites, available, excluded. The device list has the reverse order here
    // (builtin, headset, usb), so an ungrouped list would fail.
    auto entries = microphoneManagementEntries(settings);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].device.uid, "usb");
    // The status symbol shows the present state, while the favourite and exclusion titles and
    // symbols show what choosing them would do: a filled star now, a struck-out star for removing
    // it.
    EXPECT_EQ(entries[0].statusSymbol, "star.fill");
    EXPECT_EQ(entries[0].favoriteTitle, "Remove from Favorites");
    EXPECT_EQ(entries[0].favoriteSymbol, "star.slash");
    EXPECT_EQ(entries[0].exclusionTitle, "Exclude from lists");
    EXPECT_EQ(entries[1].device.uid, "headset");
    EXPECT_EQ(entries[1].statusSymbol, "mic");
    EXPECT_EQ(entries[1].favoriteTitle, "Add to Favorites");
    EXPECT_EQ(entries[2].device.uid, "builtin");
    EXPECT_EQ(entries[2].statusSymbol, "minus.circle");
    EXPECT_EQ(entries[2].exclusionTitle, "Include in microphone lists");
    EXPECT_EQ(entries[2].exclusionSymbol, "plus.circle");

    // The favourite and excluded uids are still stored, but entries are made only for listed
    // devices.
    settings.devices.clear();
    EXPECT_TRUE(microphoneManagementEntries(settings).empty());
}

}  // namespace
