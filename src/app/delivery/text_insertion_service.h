#pragma once
// Delivers a finished dictation: the text goes on the clipboard, the
// application that had the focus at capture start is brought back to the
// front, and the paste chord is posted to it. When it cannot paste, the text
// stays on the clipboard and the outcome says why.
//
// Runs on the main executor; every contact with the desktop goes through a
// TextInsertionEnvironment of replaceable functions.

#include <chrono>
#include <functional>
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

    // A clipboard that can give the user back what they had copied: keeps
    // the current contents before setString replaces them (false when it
    // cannot: nothing will be put back then) ...
    virtual bool keepPreviousContents() { return false; }
    // ... tells whether another application has read the text set last ...
    virtual bool textWasTaken() const { return false; }
    // ... and puts the kept contents back, only while the clipboard still
    // holds the text set last (what the user copied since stays). False when
    // nothing was put back.
    virtual bool restorePreviousContents() { return false; }
};

struct TextInsertionEnvironment {
    std::function<bool()> isAccessibilityTrusted;
    std::function<std::optional<std::string>()> frontmostBundleIdentifier;
    // Asks the application to come to the front; false when no running
    // application has the identifier or the request failed.
    std::function<bool(const std::string&)> activateApplication;
    // True while the user still holds a modifier key: a chord posted now
    // would reach the target with those modifiers added.
    std::function<bool()> modifiersHeld;
    // Posts the paste chord for the target (its desktop id); false when
    // nothing could be posted.
    std::function<bool(const std::string&)> postPasteShortcut;
    std::function<base::Async<void>(base::Clock::Duration)> sleep;
};

class TextInsertionService {
public:
    enum class Outcome { emptyTranscript, noTarget, accessibilityNotGranted, activationFailed, pasteFailed, pasted };

    TextInsertionService(Pasteboard& pasteboard, TextInsertionEnvironment environment, int activationPollAttempts = 15,
                         base::Clock::Duration activationPollInterval = std::chrono::milliseconds(50),
                         base::Clock::Duration activationSettleDelay = std::chrono::milliseconds(200));

    // How long the service waits for held modifiers to be released before
    // it gives up on the paste: attempts x interval.
    int modifierReleasePollAttempts = 10;
    base::Clock::Duration modifierReleasePollInterval = std::chrono::milliseconds(50);

    // After a paste, the user's previous clipboard comes back once the target
    // has read the dictation: polled attempts x interval, then one more
    // interval for the target's further reads. A target that never reads
    // leaves the dictation on the clipboard, so a late read still gets it.
    int clipboardTakePollAttempts = 40;
    base::Clock::Duration clipboardTakePollInterval = std::chrono::milliseconds(50);

    // Never throws. onDelivery, when given, runs once with the outcome just
    // before the coroutine ends, on every path.
    base::Async<Outcome> insert(std::string text, std::optional<std::string> targetBundleIdentifier,
                                std::function<void(Outcome)> onDelivery = {});

private:
    base::Async<Outcome> deliver(std::string text, std::optional<std::string> targetBundleIdentifier, bool* kept);
    base::Async<bool> focus(std::string identifier);
    base::Async<bool> waitForModifiersReleased();
    base::Async<void> restoreClipboardOnceTaken();

    Pasteboard& pasteboard_;
    TextInsertionEnvironment environment_;
    int activationPollAttempts_;
    base::Clock::Duration activationPollInterval_;
    base::Clock::Duration activationSettleDelay_;
};

}  // namespace vantoril::app
