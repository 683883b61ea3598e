/*
 * Puts a dictation on the clipboard and later gives back what was there before.
 * keepPreviousContents has to finish before setString, since it keeps whatever the clipboard holds
 * when read; restorePreviousContents uses that copy up.
 */
#include "app/clipboard/data_control_pasteboard.h"

#include "app/models/application_identity.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"

namespace vantoril::app {

DataControlPasteboard::DataControlPasteboard(std::unique_ptr<platform::wayland::DataControlClipboard> clipboard)
    : clipboard_(std::move(clipboard)) {}

DataControlPasteboard::~DataControlPasteboard() = default;

void DataControlPasteboard::setString(const std::string& text) {
    clipboard_->set(platform::wayland::DataControlClipboard::textContents(text));
    dictationSet_ = true;
}

base::Async<bool> DataControlPasteboard::keepPreviousContents() {
    // Dropped first, so a failed read leaves no older copy for restorePreviousContents to put
    // back.
    kept_.reset();
    // Read on a worker: the owner may take its time, up to the one read limit.
    base::Task<std::optional<platform::wayland::ClipboardContents>> read(
        [clipboard = clipboard_] { return clipboard->read(); });
    std::optional<platform::wayland::ClipboardContents> contents = co_await std::move(read);
    if (!contents) {
        base::Logger(std::string(kApplicationID), "insertion")
            .info("The clipboard will not be given back: it could not be read whole");
        co_return false;
    }
    kept_ = std::move(contents);
    co_return true;
}

int DataControlPasteboard::readCount(std::optional<std::uint32_t>) const {
    // Zero before setString and again after a restore, so reads of the user's own contents are not
    // taken for reads of the dictation.
    return dictationSet_ ? clipboard_->readCount() : 0;
}

bool DataControlPasteboard::restorePreviousContents() {
    // What the user copied after the dictation is theirs: leave it.
    if (!kept_ || !dictationSet_ || !clipboard_->ownsSelection()) return false;
    clipboard_->set(std::move(*kept_));
    // A moved-from optional still tests true, so it must be emptied explicitly.
    kept_.reset();
    dictationSet_ = false;
    return true;
}

}  // namespace vantoril::app
