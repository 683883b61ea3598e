/*
 * Tests the application context service against a fake desktop whose fields stand for the
 * frontmost application, the accessibility permission and the selected text. Each test builds the
 * service over that fake, changes the fields between captures and checks what the next capture
 * reports. One test covers which application is remembered, the other when the selection is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/delivery/app_context_service.h"

namespace vantoril::app {
namespace {

const std::string kOwn = "app.vantoril";

struct Desktop {
    std::optional<RunningApplication> front;
    bool trusted = true;
    std::optional<std::string> selection;
    int selectionReads = 0;
};

// The callbacks hold a reference, so a field changed in mid-test shows at the next capture; the
// Desktop has to outlive the service built on it.
AppContextEnvironment environmentOf(Desktop& d) {
    return {.frontmostApplication = [&d] { return d.front; },
            .isAccessibilityTrusted = [&d] { return d.trusted; },
            .selectedText =
                [&d](const RunningApplication&) {
                    ++d.selectionReads;
                    return d.selection;
                }};
}

RunningApplication app(std::string id, std::optional<std::string> name) { return {std::move(id), std::move(name)}; }

TEST(AppContextService, KeepsTheLastExternalApplicationAcrossOwnAndSystemSurfaces) {
    Desktop desktop;
    desktop.front = app("org.example.Editor", "Editor");
    AppContextService service(environmentOf(desktop), kOwn);
    std::vector<std::optional<ExternalApplicationIdentity>> changes;
    service.setOnExternalApplicationChange([&](auto identity) { changes.push_back(identity); });
    EXPECT_EQ(service.currentExternalApplication(), (ExternalApplicationIdentity{"Editor", "org.example.Editor"}));

    // Four fronts that must not replace the editor: the application itself, two desktop shell
    // surfaces and an application without an id.
    for (auto surface : {app(kOwn, "Vantoril"), app("plank", "Plank"), app("org.kde.plasmashell", {}),
                         RunningApplication{std::nullopt, std::string("No id")}}) {
        desktop.front = surface;
        core::AppContext context = service.capture(false, {"alpha"});
        EXPECT_EQ(context.bundleIdentifier, "org.example.Editor");
        EXPECT_EQ(context.applicationName, "Editor");
        EXPECT_EQ(context.windowTitle, std::nullopt);
        EXPECT_EQ(context.keywords, std::vector<std::string>{"alpha"});
    }
    // The editor was adopted before any of these captures, and none of them may count as a change.
    EXPECT_TRUE(changes.empty());

    service.applicationActivated(app("org.example.Term", std::nullopt));
    service.applicationActivated(app("org.example.Term", std::nullopt));  // the same again: one change
    ASSERT_EQ(changes.size(), 1u);
    // Without a name, the identity uses the id for both of its fields.
    EXPECT_EQ(changes[0], (ExternalApplicationIdentity{"org.example.Term", "org.example.Term"}));
    desktop.front = app("org.example.Term", std::nullopt);
    EXPECT_EQ(service.capture(false, {}).applicationName, std::nullopt);  // no fallback to the id here
}

TEST(AppContextService, SelectionOnlyWhenAskedTrustedAndTargeted) {
    Desktop desktop;
    desktop.front = app("org.example.Editor", "Editor");
    std::string longSelection;
    // Each é takes two bytes in UTF-8, so 5000 of them make 10000 bytes. The expected 4000
    // characters are 8000 bytes, which shows that the limit counts characters and does not split
    // one.
    for (int i = 0; i < 5000; ++i) longSelection += "é";
    desktop.selection = longSelection;
    AppContextService service(environmentOf(desktop), kOwn);

    std::string first4000;
    for (int i = 0; i < 4000; ++i) first4000 += "é";
    EXPECT_EQ(service.capture(true, {}).selectedText, first4000);
    EXPECT_EQ(service.capture(false, {}).selectedText, std::nullopt);
    desktop.selection = "";
    EXPECT_EQ(service.capture(true, {}).selectedText, "");  // an empty selection is kept

    desktop.trusted = false;
    // Comparing the count before and after proves the selection was not even requested without
    // permission, rather than read and dropped.
    int reads = desktop.selectionReads;
    core::AppContext untrusted = service.capture(true, {});
    EXPECT_EQ(untrusted.selectedText, std::nullopt);
    EXPECT_EQ(untrusted.bundleIdentifier, "org.example.Editor");
    EXPECT_EQ(desktop.selectionReads, reads);

    // With only the application's own window ever in front there is no target, so permission and a
    // request for the selection still lead to no read.
    Desktop empty;
    empty.front = app(kOwn, "Vantoril");
    AppContextService alone(environmentOf(empty), kOwn);
    core::AppContext none = alone.capture(true, {});
    EXPECT_EQ(none.bundleIdentifier, std::nullopt);
    EXPECT_EQ(empty.selectionReads, 0);
}

}  // namespace
}  // namespace vantoril::app
