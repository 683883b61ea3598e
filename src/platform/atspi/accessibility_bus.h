#pragma once
// The session's accessibility bus over libatspi: the text element that has
// the keyboard focus in an application, its text, selection and caret. Each
// request is a D-Bus call bounded by requestTimeout, so an application that
// stops answering costs at most that much; text reads are bounded in length.
// Password fields are recognised and never read.
//
// libatspi keeps one connection per process, joined by the first
// AccessibilityBus and kept until the process ends: the library cannot join
// another session after atspi_exit(), since its table of applications
// outlives it and hands back the old session's objects, emptied. Every
// AccessibilityBus is a handle on that one connection. Not thread-safe: the
// GUI thread owns it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace platform::atspi {

struct TextRange {
    int start = 0;  // in characters (Unicode scalars), as the bus counts
    int end = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// An element holding text, kept alive while this object lives.
class AccessibleText {
public:
    // Characters one text read returns at most; longer ranges are refused.
    static constexpr int maximumReadCharacters = 16384;

    ~AccessibleText();
    AccessibleText(AccessibleText&&) noexcept;
    AccessibleText& operator=(AccessibleText&&) noexcept;
    AccessibleText(const AccessibleText&) = delete;
    AccessibleText& operator=(const AccessibleText&) = delete;

    // A password field (role "password text"): none of the reads below
    // return anything for it.
    bool isPassword() const { return password_; }
    // Whether the element still says it is editable (asked afresh).
    bool isEditable() const;

    std::optional<int> characterCount() const;
    // The characters [start, end) (clamped at 0); absent on failure, for a
    // password field, or when the range is longer than maximumReadCharacters.
    std::optional<std::string> text(int start, int end) const;
    // The first selection, when it is not empty.
    std::optional<TextRange> selection() const;
    std::optional<int> caretOffset() const;

    // The same element on the bus (application and object path).
    bool sameElementAs(const AccessibleText& other) const;

private:
    friend class AccessibilityBus;
    struct Handle;
    AccessibleText(std::unique_ptr<Handle> handle, bool password);

    std::unique_ptr<Handle> handle_;
    bool password_ = false;
};

class AccessibilityBus {
public:
    static constexpr std::chrono::milliseconds requestTimeout{500};
    // Applications on the desktop that are looked at, at most, and the time
    // the search for one may take in all (each request has its own timeout).
    static constexpr int maximumApplications = 256;
    static constexpr std::chrono::milliseconds maximumSearchTime{2000};

    // Joins the session's accessibility bus (AT_SPI_BUS_ADDRESS, the bus
    // launcher's address on the X display, or the session bus's launcher), or
    // the connection already joined; throws base::Error when no accessibility
    // bus can be reached.
    AccessibilityBus();
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    // True when the bus's registry answers: accessibility is on.
    bool reachable() const;

    // Windows of one application that are looked at, at most.
    static constexpr int maximumWindows = 64;

    // The focused element of the application run by process pid, when it
    // offers text (editable or not). Absent when the application is not on the
    // bus, nothing in it has the focus, or the focused element has no text.
    std::optional<AccessibleText> focusedText(std::uint32_t pid) const;

    // The process of the application in front, as the applications say it
    // themselves: the one whose window is active and holds the focused
    // element. Where the desktop does not tell a window's process (Wayland),
    // this does. Absent when no application on the bus says so.
    std::optional<std::uint32_t> activeApplicationProcess() const;

private:
    // Calls visit(application, its process) for each application on the
    // bus, within the limits of count and time, until it returns true.
    template <class Visit>
    bool visitApplications(Visit&& visit) const;
};

}  // namespace platform::atspi
