#pragma once
// Notices the words a user corrects by hand after a dictation was pasted:
// remembers the field that received the paste, reads it again after a delay
// and hands the dictation and what the field now holds around it to the
// correction detector. At most one observation is pending; a new one
// replaces it. Main executor only; the desktop is reached through an
// InsertionEditEnvironment of replaceable functions.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/insertion_edit_report.h"
#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"
#include "core/cleanup/correction_detector.h"

namespace vantoril::app {

// A text field captured on the accessibility bus; opaque to the observer.
class ObservedField {
public:
    virtual ~ObservedField() = default;
    // The same field of the same application.
    virtual bool isSameField(const ObservedField& other) const = 0;
};

struct InsertionEditEnvironment {
    std::function<bool()> isAccessibilityTrusted;
    std::function<std::optional<std::string>()> frontmostBundleIdentifier;
    // The focused element of the application, when it is editable text and
    // no password field; absent on any failure.
    std::function<std::shared_ptr<ObservedField>(const std::string&)> captureFocusedElement;
    // The field's trailing text (at most 4000 characters, from a word
    // boundary); absent when it is no longer editable text or cannot be read.
    std::function<std::optional<std::string>(const ObservedField&)> readValue;
    std::function<base::Async<void>(base::Clock::Duration)> sleep;

    // Observes nothing: untrusted, no application, no field; sleeps return
    // at once.
    static InsertionEditEnvironment inert();
};

class InsertionEditObserver {
public:
    static constexpr int observedWindowLimit = 4000;

    // A negative delay counts as zero.
    InsertionEditObserver(base::Executor& executor, InsertionEditEnvironment environment, base::Clock::Duration delay);
    ~InsertionEditObserver();
    InsertionEditObserver(const InsertionEditObserver&) = delete;
    InsertionEditObserver& operator=(const InsertionEditObserver&) = delete;

    // Replaces any pending observation. onCorrections runs on the executor,
    // only with a non-empty list of corrections.
    void observe(std::string insertedText, std::string bundleIdentifier, std::optional<std::string> applicationName,
                 std::function<void(InsertionEditReport)> onCorrections);
    // Drops the pending observation and the captured field; safe at any time.
    void cancel();
    bool isPending() const;

private:
    struct Core;
    static base::Async<void> run(std::weak_ptr<Core> core, std::string insertedText, std::string bundleIdentifier,
                                 std::optional<std::string> applicationName,
                                 std::function<void(InsertionEditReport)> onCorrections);

    base::Executor& executor_;
    std::shared_ptr<Core> core_;
};

}  // namespace vantoril::app
