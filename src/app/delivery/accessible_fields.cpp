/*
 * Finds the focused text of a process on the accessibility bus and reads either its end or its
 * selection. A captured field leaves here as a plain ObservedField, and trailingText turns it back
 * into the bus's text object before reading. A missing bus, process or text gives an empty result,
 * so callers need no separate check first.
 */
#include "app/delivery/accessible_fields.h"

#include <algorithm>

#include "app/delivery/clock_sleep.h"
#include "app/delivery/insertion_edit_window.h"

namespace vantoril::app {
namespace {

// The cast makes a field of another kind compare as different instead of being read as an
// accessible one.
struct AccessibleField final : ObservedField {
    explicit AccessibleField(platform::atspi::AccessibleText text) : text(std::move(text)) {}
    bool isSameField(const ObservedField& other) const override {
        auto* field = dynamic_cast<const AccessibleField*>(&other);
        return field && text.sameElementAs(field->text);
    }
    platform::atspi::AccessibleText text;
};

}  // namespace

std::optional<std::uint32_t> AccessibleFields::activeApplicationProcess() const {
    return bus_ ? bus_->activeApplicationProcess() : std::nullopt;
}

std::shared_ptr<ObservedField> AccessibleFields::captureFocusedField(std::optional<std::uint32_t> pid) const {
    if (!bus_ || !pid) return nullptr;
    std::optional<platform::atspi::AccessibleText> text = bus_->focusedText(*pid);
    if (!text || text->isPassword() || !text->isEditable()) return nullptr;
    return std::make_shared<AccessibleField>(std::move(*text));
}

std::optional<std::string> AccessibleFields::trailingText(const ObservedField& field) const {
    auto* accessible = dynamic_cast<const AccessibleField*>(&field);
    // Repeats the checks of captureFocusedField, so a held field that now reports itself as a
    // password or read-only gives no text.
    if (!accessible || accessible->text.isPassword() || !accessible->text.isEditable()) return std::nullopt;
    std::optional<int> count = accessible->text.characterCount();
    if (!count) return std::nullopt;
    // Of 4500 characters this reads 500 to 4500; a field of 1200 is read from 0.
    int start = std::max(0, *count - trailingTextLimit);
    std::optional<std::string> text = accessible->text.text(start, *count);
    if (!text) return std::nullopt;
    // Only a read that begins inside the text can cut a word in two, so only then is the leading
    // piece dropped.
    if (start == 0) return text;
    return InsertionEditWindow::droppingLeadingPartialToken(*text);
}

std::optional<std::string> AccessibleFields::selectedText(std::optional<std::uint32_t> pid) const {
    if (!bus_ || !pid) return std::nullopt;
    std::optional<platform::atspi::AccessibleText> text = bus_->focusedText(*pid);
    // Read-only text is accepted here, unlike in captureFocusedField.
    if (!text || text->isPassword()) return std::nullopt;
    std::optional<platform::atspi::TextRange> range = text->selection();
    if (!range) return std::nullopt;
    // Never a whole document over the bus: the start of the selection,
    // which the context service cuts further.
    int end = std::min(range->end, range->start + platform::atspi::AccessibleText::maximumReadCharacters);
    return text->text(range->start, end);
}

InsertionEditEnvironment AccessibleFields::editEnvironment(
    std::function<std::optional<std::string>()> frontmostIdentifier,
    std::function<std::optional<std::uint32_t>(const std::string&)> processOf, base::Clock& clock) const {
    // The functions keep this object and the clock by reference, so both must outlive the
    // environment.
    return InsertionEditEnvironment{
        .isAccessibilityTrusted = [this] { return reachable(); },
        .frontmostBundleIdentifier = std::move(frontmostIdentifier),
        .captureFocusedElement = [this, processOf = std::move(processOf)](
                                     const std::string& id) { return captureFocusedField(processOf(id)); },
        .readValue = [this](const ObservedField& field) { return trailingText(field); },
        .sleep = [&clock](base::Clock::Duration duration) { return sleepQuietly(&clock, duration); },
    };
}

}  // namespace vantoril::app
