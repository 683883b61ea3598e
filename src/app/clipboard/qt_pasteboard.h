#pragma once
// The desktop clipboard through Qt (QClipboard on the GUI thread). On X11
// this application owns the CLIPBOARD selection after setString and serves
// the target's read from the Qt event loop, so the GUI thread must keep
// running after a paste. Each read is put down to the X client that asked
// (the requestor window of the selection request): only the target's own
// reads are evidence of a paste, a clipboard manager's are not. Keeps what
// the user had copied (its text, HTML, URI list, copied files and PNG image,
// up to the reader's limits) and puts it back on request.
//
// Reading another application's clipboard is a conversation with that
// application, which may be slow, hung or hand over a huge value: the copy
// is read on a worker thread over an X connection of its own
// (platform/x11/clipboard_reader.h) while the GUI thread keeps running its
// loop. A read that fails or exceeds the limits keeps nothing, so nothing
// partial is ever put back.
//
// GUI thread only; needs a QGuiApplication.

#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "app/delivery/text_insertion_service.h"
#include "platform/x11/clipboard_reader.h"

class QMimeData;

namespace vantoril::app {

class QtPasteboard final : public Pasteboard {
public:
    // display: the X display whose clipboard is kept; absent (no X11
    // session) keeps nothing.
    explicit QtPasteboard(std::optional<std::string> display, platform::x11::ClipboardReadLimits limits = {});
    ~QtPasteboard() override;

    void setString(const std::string& text) override;
    base::Async<bool> keepPreviousContents() override;
    int readCount(std::optional<std::uint32_t> targetWindow) const override;
    bool restorePreviousContents() override;

private:
    struct Kept;
    class ServedText;
    class RequestorWatch;
    std::optional<std::string> display_;
    platform::x11::ClipboardReadLimits limits_;
    std::shared_ptr<RequestorWatch> requestors_;  // shared with the items on the clipboard
    QPointer<ServedText> current_;
    std::unique_ptr<Kept> kept_;
};

}  // namespace vantoril::app
