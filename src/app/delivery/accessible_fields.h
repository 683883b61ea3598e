#pragma once
// The focused text field of an application on the accessibility bus, found
// by the application's process: captured for the edit observer and its end
// read back, its selection read for the context. Password fields are never
// read. The desktops differ only in how they tell the process of an
// application (EWMH on X11; on Wayland, which tells no process, the
// applications' own word on the bus); both build on this.
//
// Main executor only, like the bus.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/delivery/insertion_edit_observer.h"
#include "base/time/clock.h"
#include "platform/atspi/accessibility_bus.h"

namespace vantoril::app {

class AccessibleFields {
public:
    // Characters of a field's end that the edit observer reads.
    static constexpr int trailingTextLimit = 4000;

    // Without a bus nothing is read.
    explicit AccessibleFields(platform::atspi::AccessibilityBus* bus) : bus_(bus) {}

    // Whether the bus answers: accessibility is on.
    bool reachable() const { return bus_ && bus_->reachable(); }
    // The process of the application in front, as the applications say.
    std::optional<std::uint32_t> activeApplicationProcess() const;

    // The process's focused text, when it is editable and no password field.
    std::shared_ptr<ObservedField> captureFocusedField(std::optional<std::uint32_t> pid) const;
    // The field's last trailingTextLimit characters, from a word boundary.
    std::optional<std::string> trailingText(const ObservedField& field) const;
    // The selected text of the process's focused field, read in a bounded
    // range.
    std::optional<std::string> selectedText(std::optional<std::uint32_t> pid) const;

    // The edit observer's environment over these fields, with the
    // desktop's application in front and the process of an application.
    InsertionEditEnvironment editEnvironment(std::function<std::optional<std::string>()> frontmostIdentifier,
                                             std::function<std::optional<std::uint32_t>(const std::string&)> processOf,
                                             base::Clock& clock) const;

private:
    platform::atspi::AccessibilityBus* bus_;
};

}  // namespace vantoril::app
