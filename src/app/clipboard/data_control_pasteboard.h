#pragma once
// The clipboard of a wlroots Wayland desktop through data control: set and
// kept while our window is in the background, as a dictation delivered
// from a compositor binding or the portal needs. Like the X11 clipboard it
// counts the reads of the dictation (the sign that the paste took it),
// keeps what the user had copied (every format, within the reader's
// limits) and puts it back only while the dictation is still there.
// Wayland does not say which client reads: every read counts, whatever the
// target window. A clipboard manager reads as soon as the selection
// changes, before the paste chord, so it does not pass for the paste.
//
// GUI thread; the clipboard's own thread serves and reads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/delivery/text_insertion_service.h"
#include "platform/wayland/data_control_clipboard.h"

namespace vantoril::app {

class DataControlPasteboard final : public Pasteboard {
public:
    explicit DataControlPasteboard(std::unique_ptr<platform::wayland::DataControlClipboard> clipboard);
    ~DataControlPasteboard() override;

    void setString(const std::string& text) override;
    base::Async<bool> keepPreviousContents() override;
    int readCount(std::optional<std::uint32_t> targetWindow) const override;
    bool restorePreviousContents() override;

private:
    std::shared_ptr<platform::wayland::DataControlClipboard> clipboard_;
    std::optional<platform::wayland::ClipboardContents> kept_;
    bool dictationSet_ = false;
};

}  // namespace vantoril::app
