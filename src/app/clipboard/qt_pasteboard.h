#pragma once
// The desktop clipboard through Qt (QClipboard on the GUI thread). On X11
// this application owns the CLIPBOARD selection after setString and serves
// the target's read from the Qt event loop, so the GUI thread must keep
// running after a paste. Keeps what the user had copied (every format, up
// to limits) and puts it back on request. Reading another application's
// clipboard waits for that application, at most Qt's clipboard time-out for
// each format.
//
// GUI thread only; needs a QGuiApplication.

#include <QPointer>
#include <memory>

#include "app/delivery/text_insertion_service.h"

class QMimeData;

namespace vantoril::app {

class QtPasteboard final : public Pasteboard {
public:
    // What is kept of the user's clipboard: more formats or bytes than this
    // and nothing is kept (the dictation then stays on the clipboard).
    static constexpr int maximumKeptFormats = 32;
    static constexpr qsizetype maximumKeptBytes = 32 * 1024 * 1024;

    QtPasteboard();
    ~QtPasteboard() override;

    void setString(const std::string& text) override;
    bool keepPreviousContents() override;
    int readCount() const override;
    bool restorePreviousContents() override;

private:
    struct Kept;
    class ServedText;
    QPointer<ServedText> current_;
    std::unique_ptr<Kept> kept_;
};

}  // namespace vantoril::app
