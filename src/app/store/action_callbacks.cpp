// The store's reactions to preference changes that its user actions own,
// and the correction watch after a paste.

#include <utility>

#include "app/store/app_store.h"

namespace vantoril::app {

void AppStore::wireActionCallbacks() {
    preferences_.onLearnFromEditsChange = [this, life = lifetime()] {
        if (life.expired()) return;
        if (!preferences_.learnFromEdits() && deps_.editObserver) deps_.editObserver->cancel();
    };
    preferences_.onHistoryRetentionChange = [this, life = lifetime()] {
        if (!life.expired()) applyHistoryRetentionPreference();
    };
    // The diagnostics services follow the switch at once: off stops uploads
    // and crash reports (and drops what is queued), on starts them.
    preferences_.onDiagnosticsSharingChange = [this, life = lifetime()](bool enabled) {
        if (!life.expired() && deps_.diagnosticsRuntime)
            deps_.diagnosticsRuntime->setSharingEnabled(enabled, preferences_.supportID());
    };
    preferences_.onMeetingReviewChange = [this, life = lifetime()](bool enabled) {
        if (life.expired()) return;
        if (enabled) {
            resumePendingMeetingReview();
        } else if (const auto& task = meetingQualityTask()) {
            task->cancel();
        }
    };
}

void AppStore::unwireActionCallbacks() {
    preferences_.onLearnFromEditsChange = nullptr;
    preferences_.onHistoryRetentionChange = nullptr;
    preferences_.onDiagnosticsSharingChange = nullptr;
    preferences_.onMeetingReviewChange = nullptr;
}

void AppStore::observeInsertionEdits(std::string insertedText, std::string bundleIdentifier,
                                     std::optional<std::string> applicationName) {
    InsertionEditObserver* observer = deps_.editObserver;
    if (!observer) return;
    // The report comes on the GUI executor, possibly after the store went.
    observer->observe(std::move(insertedText), std::move(bundleIdentifier), std::move(applicationName),
                      [this, life = lifetime()](InsertionEditReport report) {
                          if (life.expired()) return;
                          // The preference as it is when the report arrives.
                          if (!preferences_.learnFromEdits()) return;
                          if (deps_.vocabularyModel) deps_.vocabularyModel->recordSuggestions(report);
                      });
}

}  // namespace vantoril::app
