#pragma once
// Delivery of a dictation through the text insertion service, aimed at the
// window that was in front when the capture started: on X11 one
// application may have several windows, and the text belongs in the one the
// user dictated into, not in whichever of them came to the front since.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/store/capture_road_services.h"
#include "app/delivery/text_insertion_service.h"

namespace vantoril::app {

struct DesktopWindows {
    // The window in front now; absent without a desktop.
    std::function<std::optional<std::uint32_t>()> frontmostWindow;
    // Asks the window manager to bring the window to the front.
    std::function<bool(std::uint32_t)> activateWindow;
    // Brings the application's last known window to the front.
    std::function<bool(const std::string&)> activateApplication;
};

class DesktopInsertion final : public DictationInserting {
public:
    // The environment's activateApplication is replaced by one that brings
    // back the window of the current delivery first.
    DesktopInsertion(Pasteboard& pasteboard, TextInsertionEnvironment environment, DesktopWindows windows);

    std::optional<std::uint32_t> frontmostWindow() override;
    std::optional<std::string> frontmostApplication() override;
    base::Async<Outcome> insert(std::string text, std::optional<InsertionTarget> target,
                                std::function<void()> onDelivery) override;

    TextInsertionService& service() noexcept { return service_; }

private:
    bool activate(const std::string& bundleIdentifier);
    bool anotherWindowInFront();

    DesktopWindows windows_;
    std::function<std::optional<std::string>()> frontmostApplication_;
    std::optional<InsertionTarget> current_;
    TextInsertionService service_;
};

}  // namespace vantoril::app
