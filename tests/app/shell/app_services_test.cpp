// The composition root over the real services: what it builds, where QA
// isolation puts the files, and a whole bootstrap and shutdown.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPalette>

#include "app/history/history_store.h"
#include "app/stores/capture_mode_store.h"
#include "app/shell/desktop_services.h"
#include "app/shell/settings_bridge.h"
#include "app/store/desktop_insertion.h"
#include "app/store/store_page_actions.h"
#include "app/store/store_recording_panel_source.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "shell_fixture.h"
#include "app/history/history_fixtures.h"

namespace {

using namespace shell_test;
namespace fs = std::filesystem;

// Gives nullopt for an unreadable file, a missing key and a value that is not a boolean, so a test
// comparing with false can tell a stored false from nothing stored.
std::optional<bool> storedBool(const fs::path& file, const std::string& key) {
    const auto text = base::fs::readRegularFile(file, 1 << 20);
    if (!text) return std::nullopt;
    const auto value = base::json::parse(*text);
    // The key is compared with whole member names at the top level: the dot in
    // "runtime.cleanShutdown" is part of the name and not a path into nested objects.
    for (const auto& [name, member] : value.asObject()) {
        if (name == key && member.isBool()) return member.asBool();
    }
    return std::nullopt;
}

// Starting the runtime does not bootstrap the store, so these are the values it has from
// construction alone.
TEST(AppServices, FreshStoreIsIdleAtHomeWithoutNoticeOrModel) {
    QARuntime qa;
    auto& store = qa.start().store();
    EXPECT_EQ(store.recordingPhase(), app::RecordingPhase::idle());
    EXPECT_EQ(store.menuBarStatus(), app::MenuBarStatus::idle);
    EXPECT_EQ(store.engineReadiness(), app::EngineReadiness::cold());
    EXPECT_EQ(store.destination(), app::AppDestination::home);
    EXPECT_FALSE(store.notice());
    EXPECT_FALSE(store.activeModelID());
    EXPECT_FALSE(store.didBootstrap());
}

TEST(AppServices, QAIsolationPutsEveryFileUnderTheRootAndReadsNoKey) {
    QARuntime qa;
    auto& services = qa.start().services();
    const fs::path root = qa.root();
    EXPECT_EQ(services.defaults.file(), qa.suiteFile());
    EXPECT_EQ(services.historyStore->fileURL(), root / "history.json");
    EXPECT_EQ(services.vocabularyStore->fileURL(), root / "vocabulary.json");
    EXPECT_EQ(services.recordingFiles->directory(), root / "Recordings");
    EXPECT_EQ(services.diagnostics->paths().outboxDirectory, root / "Diagnostics");
    EXPECT_EQ(services.diagnostics->paths().logDirectory, root / "Diagnostics" / "Logs");
    EXPECT_EQ(services.metricsFile(), root / "latest-dictation-metrics.json");
    EXPECT_EQ(services.keychain, nullptr);
    // Checked apart from the services, because these are the values handed on to the store: a null
    // keychain here leaves it no object to ask for a key.
    const auto deps = app::storeDependencies(services);
    EXPECT_FALSE(deps.enableCLICaptureBridge);
    EXPECT_EQ(deps.keychain, nullptr);
    // Started without integrations: no crash reporter.
    EXPECT_EQ(services.diagnostics->crashReporting(), nullptr);
}

// Every file under a folder with its bytes (a link as its target's name),
// to show that nothing there was added, removed or rewritten; `skip` and
// what lies in it is left out.
std::map<fs::path, std::string> folderContents(const fs::path& folder, const fs::path& skip = {}) {
    std::map<fs::path, std::string> contents;
    if (!fs::exists(folder)) return contents;
    // The iterator does not follow links to folders by default, so the walk stays inside the
    // folder and cannot run in circles.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        if (!skip.empty() && path == skip) {
            // Stops the descent into the skipped folder but not the walk itself, which goes on
            // with its siblings. It has to happen before the iterator is advanced.
            it.disable_recursion_pending();
            continue;
        }
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be recorded with the target's bytes, and replacing the link by a copy would go
        // unnoticed.
        if (it->is_symlink())
            contents[path] = "<link to " + fs::read_symlink(path).string() + ">";
        else
            contents[path] =
                it->is_regular_file() ? base::fs::readRegularFile(path, 1 << 20).value_or("") : std::string("<folder>");
    }
    return contents;
}

// Takes a snapshot of the scratch folder without the QA root, runs the whole life of the app with
// saves of several kinds, and compares with a second snapshot taken after the shutdown, so that
// writes made while stopping count too.
TEST(AppServices, AQAStartNeverReadsOrWritesAnythingOutsideItsRoot) {
    QARuntime qa;
    // The user's own "real" tree: modes in the data folder, settings, a
    // login entry of their own.
    const fs::path userFolder = qa.scratch.path() / "data" / "Vantoril";
    fs::create_directories(userFolder);
    {
        app::CaptureModeStore user(userFolder);
        user.save(app::CaptureModeProfile{"custom.user", "User mode", vantoril::core::TranscriptionMode::notes,
                                          vantoril::capture::AudioCaptureSource::microphone, ""});
    }
    fs::create_directories(qa.scratch.path() / "config" / "Vantoril");
    base::fs::writeAtomically(qa.scratch.path() / "config" / "Vantoril" / "defaults.json",
                              R"({"preferences.playsRecordingCue": true})");
    // Made before the snapshot, so that the folders do not count as created by the run, while a
    // file put into one of them, such as a login entry in config/autostart, shows up as a new
    // path.
    for (const char* folder : {"home", "state", "cache", "config/autostart"})
        fs::create_directories(qa.scratch.path() / folder);
    const auto before = folderContents(qa.scratch.path(), qa.root());
    // With an empty snapshot the search for changed and removed files would have nothing to
    // compare and would pass for the wrong reason.
    ASSERT_FALSE(before.empty());

    auto& runtime = qa.start();
    EXPECT_EQ(runtime.services().modeStore->fileURL(), qa.root() / "modes.json");
    auto& store = runtime.store();
    store.bootstrap();
    ASSERT_TRUE(spinUntil([&] { return store.didBootstrap(); }));
    // Saves of every kind the store keeps: a mode, a rule, preferences, the
    // login entry both ways, the grants' records.
    store.saveMode(app::CaptureModeProfile{"custom.qa", "QA mode", vantoril::core::TranscriptionMode::notes,
                                           vantoril::capture::AudioCaptureSource::microphone, "QA prompt"});
    app::AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = "org.gnome.TextEditor";
    rule.applicationName = "Text Editor";
    store.saveRule(rule);
    // Inverting the current value makes this a real change whatever the default is; setting a
    // fixed value might equal it and write nothing.
    store.preferences().setPlaysRecordingCue(!store.preferences().playsRecordingCue());
    auto& integration = *runtime.services().systemIntegration;
    integration.applyLaunchAtLogin(true);
    EXPECT_TRUE(fs::exists(qa.root() / "autostart" / "app.vantoril.Vantoril.desktop"));
    // Off and on again runs both the removal and a second creation of the entry, and leaves it in
    // place for the final comparison.
    integration.applyLaunchAtLogin(false);
    integration.applyLaunchAtLogin(true);
    runtime.services().permissions->markSystemAudioCaptured();
    // The saves show up in the store's lists later, so they are awaited. The count also guards the
    // isolation: had custom.user been loaded as well, there would be two modes and the condition
    // could not hold.
    ASSERT_TRUE(spinUntil([&] { return store.customModes().size() == 1 && store.rules().size() == 1; }));
    EXPECT_EQ(store.customModes().front().name, "QA mode");  // the user's mode is not read
    // The files are read after the stop, when the runtime has ended and no longer writes to them.
    ASSERT_TRUE(qa.stop());

    const auto modes = base::fs::readRegularFile(qa.root() / "modes.json", 1 << 20);
    ASSERT_TRUE(modes);
    EXPECT_NE(modes->find("QA prompt"), std::string::npos);
    EXPECT_TRUE(fs::exists(qa.root() / "app-rules.json"));
    EXPECT_TRUE(fs::exists(qa.suiteFile()));
    const auto after = folderContents(qa.scratch.path(), qa.root());
    // Two passes are needed: going through the later snapshot finds files added or changed, and
    // going through the earlier one finds files removed.
    for (const auto& [path, contents] : after) {
        auto found = before.find(path);
        EXPECT_TRUE(found != before.end()) << "made outside the QA root: " << path;
        if (found != before.end()) EXPECT_EQ(found->second, contents) << "changed outside the QA root: " << path;
    }
    for (const auto& [path, contents] : before) EXPECT_TRUE(after.count(path)) << "removed: " << path;
}

TEST(AppServices, SystemIntegrationNoticesSurfaceAsTheStoresNotice) {
    QARuntime qa;
    auto& runtime = qa.start();
    // The callback is called by hand on the next line, standing in for a real failure, so the test
    // must stop here if nothing has been connected to it.
    ASSERT_TRUE(runtime.services().systemIntegration->onNotice);
    runtime.services().systemIntegration->onNotice("Launch at login could not be changed.");
    EXPECT_EQ(runtime.store().notice(), "Launch at login could not be changed.");
}

TEST(AppServices, BootstrapReloadsFromTheRootAndShutdownLeavesTheCleanMark) {
    QARuntime qa;
    fs::create_directories(qa.root());
    {
        // Both histories are written before the runtime starts, so that the bootstrap finds them
        // on disk. They differ in text, which shows later which one was read.
        app::HistoryStore seed(qa.root());
        seed.write({history_test::entry(1, "isolated entry")});
    }
    // History of the user's own folder must not be read in QA isolation.
    {
        // Without a folder of its own the store works out the user's location from the test
        // environment. The path is then asked from the store, so the test does not have to repeat
        // that rule.
        app::HistoryStore user(std::nullopt, *qa.environment);
        fs::create_directories(user.fileURL().parent_path());
        user.write({history_test::entry(2, "user entry")});
    }
    auto& runtime = qa.start();
    auto& store = runtime.store();
    store.bootstrap();
    EXPECT_TRUE(store.didBootstrap());
    // The mark is false in the file while the app runs and becomes true in the shutdown below. A
    // run that ends without a shutdown thus leaves false behind for the next start to find.
    EXPECT_EQ(storedBool(qa.suiteFile(), "runtime.cleanShutdown"), false);
    // Entries arrive after bootstrap returns, so the test waits for them. Exactly one is expected;
    // reading the user's history too would make it two.
    ASSERT_TRUE(spinUntil([&] { return runtime.services().historyModel->entries().size() == 1; }));
    EXPECT_EQ(runtime.services().historyModel->entries().front().text, "isolated entry");
    EXPECT_FALSE(store.hasOpenAIKey());

    ASSERT_TRUE(qa.stop());
    EXPECT_EQ(storedBool(qa.suiteFile(), "runtime.cleanShutdown"), true);
    EXPECT_TRUE(fs::is_directory(qa.root() / "Diagnostics" / "Logs"));
}

TEST(AppServices, MetricsOfEachDictationReplaceTheFile) {
    QARuntime qa;
    auto& store = qa.start().store();
    app::DictationDeliveryMetrics first;
    first.modelID = "local.parakeet-tdt-v3";
    first.outcome = app::DictationDeliveryOutcome::copied;
    store.publishDictationMetrics(first);
    // Copied from the first and then changed, so the two differ in outcome and duration alone, and
    // a file still holding the first one fails the comparison.
    app::DictationDeliveryMetrics second = first;
    second.outcome = app::DictationDeliveryOutcome::inserted;
    second.audioDuration = 5;
    store.publishDictationMetrics(second);
    const auto text = base::fs::readRegularFile(qa.root() / "latest-dictation-metrics.json", 1 << 20);
    ASSERT_TRUE(text);
    // Decoding the whole text as one object also shows that the second write replaced the first
    // and was not appended to it. Dates must be decoded with the strategy they were written in,
    // ISO 8601.
    EXPECT_EQ(base::json::decode<app::DictationDeliveryMetrics>(
                  *text, {.dateDecoding = base::json::DateDecodingStrategy::iso8601}),
              second);
    // The file is laid out with line breaks and two spaces of indentation, which decoding alone
    // would not show.
    EXPECT_NE(text->find("\n  \"audioDuration\""), std::string::npos) << *text;
}

// Sessions where no X11 connection can be made: the store still gets its
// delivery, which leaves the text on the clipboard and says it cannot paste.
TEST(AppServices, WithoutAUsableX11DisplayDeliveryOnlyCopies) {
    // The last case has DISPLAY set with no server answering, so looking at the variable is not
    // enough: the fallback must also follow from a connection that fails.
    const std::vector<std::pair<const char*, std::map<std::string, std::string>>> sessions = {
        {"no display", {}},
        {"Wayland only", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}},
        {"no server behind DISPLAY", {{"DISPLAY", ":4242"}}},
    };
    for (const auto& [name, variables] : sessions) {
        SCOPED_TRACE(name);
        QARuntime qa(variables);
        auto& desktop = *qa.start().services().desktop;
        EXPECT_TRUE(desktop.degradedReason());
        EXPECT_FALSE(desktop.followsActiveWindow());
        auto insert = desktop.insertion().insert("hola mundo", app::InsertionTarget{"TargetApp", 7}, {});
        // The insertion is a task that has to be driven by the fixture's executor; its result may
        // be read only once it has run to the end.
        ASSERT_TRUE(runToEnd(insert, qa.executor));
        // The outcome reports the missing paste although the copy succeeded, which is why the
        // clipboard is checked separately.
        EXPECT_EQ(insert.result(), app::TextInsertionService::Outcome::accessibilityNotGranted);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "hola mundo");
        // The clipboard is shared by the whole process. Left filled, it would let the next session
        // pass with this one's text.
        QGuiApplication::clipboard()->clear();
    }
}

// A Wayland desktop without the shortcut portal (sway): the shortcut takes
// the compositor binding road, the home page asks for the lines until our
// command is heard, and a press reaches the store.
TEST(AppServices, OnSwayTheShortcutIsAKeyBindingToOurCommand) {
    QARuntime qa;
    // The options have to be adjusted before start, since the services are built from them. The
    // session facts given here stand in for those of the machine running the test.
    qa.adjustOptions = [](app::AppRuntimeOptions& options) {
        app::SessionFacts sway;
        sway.display = {std::nullopt, "wayland-0", "wayland"};
        sway.swaySocket = true;
        options.session = sway;
    };
    app::AppRuntime& runtime = qa.start();
    app::AppServices& services = runtime.services();
    // The two roads exclude each other: with the command shortcut in place there must be no hotkey
    // monitor, or one press could be handled twice.
    ASSERT_NE(services.commandShortcut, nullptr);
    EXPECT_EQ(services.hotkeyMonitor, nullptr);
    app::AppStore& store = runtime.store();
    store.installHotkeyMonitor();
    const app::GlobalShortcutStatus& waiting = store.globalShortcutStatus();
    EXPECT_EQ(waiting.kind, app::GlobalShortcutStatus::Kind::needsBinding);
    EXPECT_NE(waiting.reason.find("bindsym --no-repeat Ctrl+Mod1+space exec /usr/bin/vantoril --dictation press "
                                  "Ctrl+Mod1+space\nbindsym --release Ctrl+Mod1+space exec /usr/bin/vantoril "
                                  "--dictation release Ctrl+Mod1+space"),
              std::string::npos)
        << waiting.reason;

    // Delivers the request as the bound command would, with the combination it was bound for. The
    // first one heard proves that the binding exists, and the status goes from needsBinding to
    // active.
    services.receiveDictationRequest({app::DictationCommand::press, std::nullopt, "Ctrl+Mod1+space"});
    EXPECT_EQ(store.globalShortcutStatus(), app::GlobalShortcutStatus::active("your sway key binding"));
    // Ends the press above, so the shortcut is not left held when the runtime is torn down.
    services.receiveDictationRequest({app::DictationCommand::release, std::nullopt, "Ctrl+Mod1+space"});
}

// The first run on Wayland: the shortcut always has a road, pasting only
// where the desktop offers one, and a copy-only desktop says why.
TEST(AppServices, TheFirstRunFollowsTheWaylandRoads) {
    struct Case {
        const char* name;
        std::set<std::string, std::less<>> globals;
        bool pastes;
    };
    const Case cases[] = {
        {"sway", {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"}, true},
        {"a desktop without data control or keys", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QARuntime qa;
        qa.adjustOptions = [&](app::AppRuntimeOptions& options) {
            app::SessionFacts facts;
            facts.display = {std::nullopt, "wayland-0", "wayland"};
            facts.waylandGlobals = c.globals;
            options.session = facts;
            options.accessibilityProbe = nullptr;  // the session's own
        };
        app::AppRuntime& runtime = qa.start();
        // Both objects are built on the runtime's store and services, so they are declared after
        // it and destroyed before the fixture that owns it.
        app::StorePageActions pages(runtime.store(), nullptr, runtime.services().permissions.get());
        app::SettingsBridge bridge(runtime.services(), runtime.store(), pages, {});
        EXPECT_FALSE(bridge.unavailableReason(app::OnboardingRequirement::shortcut));
        // Permission and reason must be opposites: with both sway globals pasting is granted and
        // no reason is given; with an empty set it is refused and the reason tells the user to
        // paste by hand.
        EXPECT_EQ(bridge.accessibilityGranted(), c.pastes);
        std::optional<std::string> reason = bridge.unavailableReason(app::OnboardingRequirement::accessibility);
        EXPECT_EQ(reason.has_value(), !c.pastes);
        if (reason) EXPECT_NE(reason->find("paste with Ctrl+V yourself"), std::string::npos) << *reason;
    }
}

// The capsule is tinted with the chosen theme's colours, or with the
// desktop's highlight colour read when the capsule is configured.
TEST(AppServices, TheCapsuleTakesTheThemeOrTheDesktopAccent) {
    QARuntime qa;
    auto& runtime = qa.start();
    auto& preferences = runtime.services().preferences;
    struct Case {
        app::AccentTheme theme;
        std::uint32_t light;
        std::uint32_t dark;
    };
    for (const Case& c :
         {Case{app::AccentTheme::iris, 0x6B4FD8, 0xA98BFF}, Case{app::AccentTheme::claret, 0xB02E43, 0xFF7C8E}}) {
        // The theme is changed on the running app and the colour asked for again, so the panel
        // source must follow the preference and not keep the colour of its first call.
        preferences.setAccentTheme(c.theme);
        EXPECT_EQ(runtime.panelSource().capsuleAccentColor(),
                  (app::DynamicRgbaColor{app::RgbaColor::fromHex(c.light), app::RgbaColor::fromHex(c.dark)}));
    }
    // The palette belongs to the whole application, so it is kept here and put back below for the
    // tests that follow.
    const QPalette original = QGuiApplication::palette();
    QPalette palette = original;
    palette.setColor(QPalette::Highlight, QColor(0x12, 0x34, 0x56));
    QGuiApplication::setPalette(palette);
    // The claret theme is still chosen at this point, so the result also shows that the system
    // accent goes before the theme.
    preferences.setUsesSystemAccent(true);
    // Read while the changed palette is in place, and compared only after the original is back, so
    // that a failed check cannot leave the test colour behind.
    const auto accent = runtime.panelSource().capsuleAccentColor();
    QGuiApplication::setPalette(original);
    // A desktop highlight is a single colour, so the parts 0x12, 0x34 and 0x56 are expected as
    // 0x123456 for light and dark alike, unlike a theme, which has one for each.
    EXPECT_EQ(accent, (app::DynamicRgbaColor{app::RgbaColor::fromHex(0x123456), app::RgbaColor::fromHex(0x123456)}));
}

}  // namespace
