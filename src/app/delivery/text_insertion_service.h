#pragma once
// Delivers a finished dictation: the text goes on the clipboard, the
// application that had the focus at capture start is brought back to the
// front, and the paste chord is posted to it. The dictation counts as pasted
// only once the target itself read the clipboard after the chord (a read by
// anyone else, a clipboard manager, is no sign of a paste); then, a settle
// later, the user's previous clipboard comes back. When it cannot paste, or
// the target's read does not follow the chord, the text stays on the
// clipboard and the outcome says why.
//
// Runs on the main executor; every contact with the desktop goes through a
// TextInsertionEnvironment of replaceable functions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/concurrency/coroutine.h"
#include "base/time/clock.h"

namespace vantoril::app {

// The clipboard the service writes to.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces the clipboard's contents with text as its plain-text item.
    virtual void setString(const std::string& text) = 0;

    // How many times the application that owns `targetWindow` has read the
    // text set last: the only sign that the target took a paste. Reads by
    // other applications never count. Stays 0 for a clipboard that cannot
    // tell who read it, and without a window.
    virtual int readCount(std::optional<std::uint32_t> targetWindow) const {
        (void)targetWindow;
        return 0;
    }

    // A clipboard that can give the user back what they had copied: keeps
    // the current contents before setString replaces them (false when it
    // cannot: nothing will be put back then). Reading another application's
    // clipboard waits for that application, so the coroutine reads off the
    // calling thread and resumes on it when done ...
    virtual base::Async<bool> keepPreviousContents();
    // ... and puts the kept contents back, only while the clipboard still
    // holds the text set last (what the user copied since stays). False when
    // nothing was put back.
    virtual bool restorePreviousContents() { return false; }
};

struct TextInsertionEnvironment {
    std::function<bool()> isAccessibilityTrusted;
    std::function<std::optional<std::string>()> frontmostBundleIdentifier;
    // The window in front, whose application must read the clipboard for a
    // paste to count; absent: no read counts.
    std::function<std::optional<std::uint32_t>()> frontmostWindow;
    // Asks the application to come to the front; false when no running
    // application has the identifier or the request failed.
    std::function<bool(const std::string&)> activateApplication;
    // True while the user still holds a modifier key: a chord posted now
    // would reach the target with those modifiers added.
    std::function<bool()> modifiersHeld;
    // Whether a key chord pastes the clipboard in the target (its desktop
    // id); absent: every target has one.
    std::function<bool(const std::string&)> hasPasteShortcut;
    // Posts the paste chord for the target (its desktop id); false when
    // nothing could be posted.
    std::function<bool(const std::string&)> postPasteShortcut;
    std::function<base::Async<void>(base::Clock::Duration)> sleep;
    // Runs the function once, after the delay, on the service's executor;
    // dropping the handle cancels it. The user's clipboard is handed back
    // through it after insert has returned. Absent: the user's clipboard is
    // neither read nor given back.
    std::function<std::shared_ptr<void>(base::Clock::Duration, std::function<void()>)> later;
};

class TextInsertionService {
public:
    enum class Outcome {
        emptyTranscript,
        noTarget,
        accessibilityNotGranted,
        activationFailed,
        pasteFailed,      // the chord could not be posted
        pasted,           // the chord was posted and the clipboard read after it
        modifiersHeld,    // the user still held modifier keys, which a chord would carry
        noPasteShortcut,  // no key chord pastes the clipboard in the target
        pasteNotRead,     // the chord was posted but nothing read the clipboard after it
    };

    TextInsertionService(Pasteboard& pasteboard, TextInsertionEnvironment environment, int activationPollAttempts = 15,
                         base::Clock::Duration activationPollInterval = std::chrono::milliseconds(50),
                         base::Clock::Duration activationSettleDelay = std::chrono::milliseconds(200));

    // How long the service waits for held modifiers to be released before
    // it gives up on the paste: attempts x interval.
    int modifierReleasePollAttempts = 10;
    base::Clock::Duration modifierReleasePollInterval = std::chrono::milliseconds(50);

    // After the chord, how long the service waits for the target to read the
    // clipboard (the evidence of a paste): attempts x interval. Reads that
    // came before the chord, and reads by other applications, do not count.
    int pasteReadPollAttempts = 40;
    base::Clock::Duration pasteReadPollInterval = std::chrono::milliseconds(50);
    // After that read, how long the dictation stays on the clipboard before
    // the user's previous contents come back: a target may read several
    // formats, one after another, and a slow one takes its time.
    base::Clock::Duration clipboardSettleDelay = std::chrono::seconds(2);

    // Never throws. onDelivery, when given, runs once with the outcome just
    // before the coroutine ends, on every path. The coroutine ends without
    // waiting for the clipboard's hand-back.
    base::Async<Outcome> insert(std::string text, std::optional<std::string> targetBundleIdentifier,
                                std::function<void(Outcome)> onDelivery = {});

    // Whether the user's previous clipboard is still waiting to come back.
    bool handBackPending() const noexcept { return handBack_ != nullptr; }

private:
    base::Async<Outcome> deliver(std::string text, std::optional<std::string> targetBundleIdentifier, bool stillKept,
                                 bool* kept);
    base::Async<bool> focus(std::string identifier);
    base::Async<bool> waitForModifiersReleased();
    base::Async<bool> waitForRead(std::optional<std::uint32_t> target, int readsBefore);

    Pasteboard& pasteboard_;
    TextInsertionEnvironment environment_;
    int activationPollAttempts_;
    base::Clock::Duration activationPollInterval_;
    base::Clock::Duration activationSettleDelay_;
    std::shared_ptr<void> handBack_;
};

}  // namespace vantoril::app
