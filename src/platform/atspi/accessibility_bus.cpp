#include "platform/atspi/accessibility_bus.h"

#include <atspi/atspi.h>

#include <chrono>
#include <deque>
#include <utility>

namespace platform::atspi {
namespace {

// Frees a GError left by a failed call; true when there was one.
bool failed(GError*& error) {
    if (!error) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Elements looked at, at most, when an application offers no collection to
// search in one request.
constexpr int kMaximumWalkedElements = 1024;
constexpr int kMaximumWalkDepth = 32;

// Whether the element holds the state now (its cached states may be old).
bool hasState(AtspiAccessible* element, AtspiStateType state) {
    atspi_accessible_clear_cache(element);
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(element));
    return states && atspi_state_set_contains(states.get(), state);
}

// The focused element under root by walking its tree, breadth first, within
// the limits of count, depth and time.
Ref<AtspiAccessible> walkToFocused(AtspiAccessible* root, std::chrono::steady_clock::time_point deadline) {
    std::deque<std::pair<Ref<AtspiAccessible>, int>> queue;
    queue.emplace_back(Ref<AtspiAccessible>(ATSPI_ACCESSIBLE(g_object_ref(root))), 0);
    for (int walked = 0; !queue.empty() && walked < kMaximumWalkedElements; ++walked) {
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        auto [element, depth] = std::move(queue.front());
        queue.pop_front();
        if (hasState(element.get(), ATSPI_STATE_FOCUSED)) return std::move(element);
        if (depth >= kMaximumWalkDepth) continue;
        GError* error = nullptr;
        const int children = atspi_accessible_get_child_count(element.get(), &error);
        if (failed(error)) continue;
        for (int i = 0; i < children && static_cast<int>(queue.size()) < kMaximumWalkedElements; ++i) {
            Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(element.get(), i, &error));
            if (failed(error) || !child) continue;
            queue.emplace_back(std::move(child), depth + 1);
        }
    }
    return nullptr;
}

// The element with the keyboard focus under root (an application or one of
// its windows): found in one request where the application offers a
// collection to search, else by walking its tree. Null when none has it.
Ref<AtspiAccessible> focusedElementIn(AtspiAccessible* root, std::chrono::steady_clock::time_point deadline) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
    if (!collection) return walkToFocused(root, deadline);
    AtspiStateType focused = ATSPI_STATE_FOCUSED;
    GArray* focusedStates = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    g_array_append_val(focusedStates, focused);
    Ref<AtspiStateSet> states(atspi_state_set_new(focusedStates));
    g_array_free(focusedStates, TRUE);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                  nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, &error);
    if (failed(error) || !matches) return nullptr;
    Ref<AtspiAccessible> element;
    if (matches->len > 0) element.reset(g_array_index(matches, AtspiAccessible*, 0));
    for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
    g_array_free(matches, TRUE);
    return element;
}

}  // namespace

struct AccessibleText::Handle {
    Ref<AtspiAccessible> element;
    Ref<AtspiText> text;
};

AccessibleText::AccessibleText(std::unique_ptr<Handle> handle, bool password)
    : handle_(std::move(handle)), password_(password) {}
AccessibleText::~AccessibleText() = default;
AccessibleText::AccessibleText(AccessibleText&&) noexcept = default;
AccessibleText& AccessibleText::operator=(AccessibleText&&) noexcept = default;

bool AccessibleText::isEditable() const {
    // States are cached from events the process may not have seen; ask again.
    atspi_accessible_clear_cache(handle_->element.get());
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(handle_->element.get()));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) &&
           !atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT);
}

std::optional<int> AccessibleText::characterCount() const {
    if (password_) return std::nullopt;
    GError* error = nullptr;
    int count = atspi_text_get_character_count(handle_->text.get(), &error);
    if (failed(error) || count < 0) return std::nullopt;
    return count;
}

std::optional<std::string> AccessibleText::text(int start, int end) const {
    if (password_) return std::nullopt;
    start = std::max(start, 0);
    if (end < start || end - start > maximumReadCharacters) return std::nullopt;
    GError* error = nullptr;
    gchar* characters = atspi_text_get_text(handle_->text.get(), start, end, &error);
    if (failed(error) || !characters) return std::nullopt;
    std::string result(characters);
    g_free(characters);
    return result;
}

std::optional<TextRange> AccessibleText::selection() const {
    if (password_) return std::nullopt;
    GError* error = nullptr;
    int count = atspi_text_get_n_selections(handle_->text.get(), &error);
    if (failed(error) || count < 1) return std::nullopt;
    AtspiRange* range = atspi_text_get_selection(handle_->text.get(), 0, &error);
    if (failed(error) || !range) return std::nullopt;
    TextRange result{range->start_offset, range->end_offset};
    g_free(range);
    if (result.start < 0 || result.end <= result.start) return std::nullopt;
    return result;
}

std::optional<int> AccessibleText::caretOffset() const {
    if (password_) return std::nullopt;
    GError* error = nullptr;
    int offset = atspi_text_get_caret_offset(handle_->text.get(), &error);
    if (failed(error) || offset < 0) return std::nullopt;
    return offset;
}

bool AccessibleText::sameElementAs(const AccessibleText& other) const {
    AtspiObject* a = ATSPI_OBJECT(handle_->element.get());
    AtspiObject* b = ATSPI_OBJECT(other.handle_->element.get());
    if (a == b) return true;
    if (!a->app || !b->app || !a->app->bus_name || !b->app->bus_name || !a->path || !b->path) return false;
    return std::string(a->app->bus_name) == b->app->bus_name && std::string(a->path) == b->path;
}

AccessibilityBus::AccessibilityBus() {
    // 0: joined now; 1: joined by an earlier bus. 2: no accessibility bus was
    // found, and the library would end the process on its first request;
    // leaving it lets a later bus try again.
    if (atspi_init() == 2) {
        atspi_exit();
        throw base::Error("platform.AccessibilityBus", "initFailed", 1, "no accessibility bus could be reached");
    }
    // The library's timeout is one value for its whole connection; every
    // AccessibilityBus sets the same one.
    atspi_set_timeout(static_cast<gint>(requestTimeout.count()), static_cast<gint>(requestTimeout.count()));
}

bool AccessibilityBus::reachable() const {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    GError* error = nullptr;
    int count = atspi_accessible_get_child_count(desktop.get(), &error);
    return !failed(error) && count >= 0;
}

template <class Visit>
bool AccessibilityBus::visitApplications(Visit&& visit) const {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop.get(), &error);
    if (failed(error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + maximumSearchTime;
    for (int i = 0; i < count && i < maximumApplications; ++i) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Ref<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
        if (failed(error) || !application) continue;
        guint pid = atspi_accessible_get_process_id(application.get(), &error);
        if (failed(error)) continue;
        if (visit(application, static_cast<std::uint32_t>(pid))) return true;
    }
    return false;
}

std::optional<AccessibleText> AccessibilityBus::focusedText(std::uint32_t pid) const {
    Ref<AtspiAccessible> application;
    visitApplications([&](Ref<AtspiAccessible>& candidate, std::uint32_t candidatePID) {
        if (candidatePID == pid) application = std::move(candidate);
        return application != nullptr;
    });
    if (!application) return std::nullopt;

    Ref<AtspiAccessible> element =
        focusedElementIn(application.get(), std::chrono::steady_clock::now() + maximumSearchTime);
    if (!element) return std::nullopt;

    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(element.get(), &error);
    if (failed(error)) return std::nullopt;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(element.get()));
    if (!text) return std::nullopt;
    auto handle = std::make_unique<AccessibleText::Handle>();
    handle->element = std::move(element);
    handle->text = std::move(text);
    return AccessibleText(std::move(handle), role == ATSPI_ROLE_PASSWORD_TEXT);
}

std::optional<std::uint32_t> AccessibilityBus::activeApplicationProcess() const {
    const auto deadline = std::chrono::steady_clock::now() + maximumSearchTime;
    std::optional<std::uint32_t> active;
    visitApplications([&](Ref<AtspiAccessible>& application, std::uint32_t pid) {
        GError* error = nullptr;
        const int windows = atspi_accessible_get_child_count(application.get(), &error);
        if (failed(error)) return false;
        for (int w = 0; w < windows && w < maximumWindows && !active; ++w) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(application.get(), w, &error));
            if (failed(error) || !window) continue;
            if (hasState(window.get(), ATSPI_STATE_ACTIVE) && focusedElementIn(window.get(), deadline)) active = pid;
        }
        return active.has_value();
    });
    return active;
}

}  // namespace platform::atspi
