#include "app/clipboard/qt_pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <utility>
#include <vector>

#include "app/models/application_identity.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"

namespace vantoril::app {

struct QtPasteboard::Kept {
    std::vector<std::pair<QString, QByteArray>> formats;  // empty: the clipboard was empty
};

// The dictation as a clipboard item that notes when another application
// reads it: Qt asks the item for its data only to answer a request.
class QtPasteboard::ServedText final : public QMimeData {
public:
    // Counted in the const read Qt calls.
    mutable int reads = 0;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        ++reads;
        return QMimeData::retrieveData(mimeType, type);
    }
};

QtPasteboard::QtPasteboard(std::optional<std::string> display, platform::x11::ClipboardReadLimits limits)
    : display_(std::move(display)), limits_(limits) {}
QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::setString(const std::string& text) {
    auto* item = new ServedText;
    item->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    // The clipboard owns the item from here on.
    QGuiApplication::clipboard()->setMimeData(item, QClipboard::Clipboard);
    current_ = item;
}

base::Async<bool> QtPasteboard::keepPreviousContents() {
    kept_.reset();
    if (!display_) co_return false;
    using Formats = std::vector<std::pair<QString, QByteArray>>;
    // Read and converted on the worker, so the GUI thread never waits for
    // the owner nor copies megabytes. Our own clipboard is served by the
    // GUI thread's loop meanwhile, as any other owner's is by its own.
    auto kept = std::make_unique<Kept>();
    try {
        base::Task<Formats> read([display = *display_, limits = limits_] {
            std::vector<platform::x11::ClipboardFormat> formats =
                platform::x11::readClipboard(display, limits, base::currentStopToken());
            Formats converted;
            for (platform::x11::ClipboardFormat& format : formats) {
                converted.emplace_back(QString::fromStdString(format.mimeType),
                                       QByteArray(format.data.data(), static_cast<qsizetype>(format.data.size())));
                std::string().swap(format.data);
            }
            return converted;
        });
        kept->formats = co_await std::move(read);
    } catch (const std::exception& error) {
        if (base::isCancellation(error)) throw;
        // The dictation then stays on the clipboard.
        base::Logger(std::string(kApplicationID), "insertion")
            .info("The clipboard will not be given back: {}", error.what());
        co_return false;
    }
    kept_ = std::move(kept);
    co_return true;
}

int QtPasteboard::readCount() const { return current_ ? current_->reads : 0; }

bool QtPasteboard::restorePreviousContents() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // What the user copied after the dictation is theirs: leave it.
    if (!kept_ || !current_ || clipboard->mimeData(QClipboard::Clipboard) != current_.data()) return false;
    if (kept_->formats.empty()) {
        clipboard->clear(QClipboard::Clipboard);
    } else {
        auto* previous = new QMimeData;
        for (auto& [format, data] : kept_->formats) previous->setData(format, data);
        clipboard->setMimeData(previous, QClipboard::Clipboard);
    }
    kept_.reset();
    current_.clear();
    return true;
}

}  // namespace vantoril::app
