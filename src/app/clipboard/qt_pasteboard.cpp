#include "app/clipboard/qt_pasteboard.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/models/application_identity.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"

namespace vantoril::app {

struct QtPasteboard::Kept {
    std::vector<std::pair<QString, QByteArray>> formats;  // empty: the clipboard was empty
};

// Which X client asks for our selection: Qt answers a selection request on
// the GUI thread right after its native event filters have seen it, so the
// requestor of the latest request is the reader of the data Qt then takes.
// A client is known by the resource-id base all its windows share.
class QtPasteboard::RequestorWatch final : public QAbstractNativeEventFilter {
public:
    RequestorWatch() {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection()) return;
        clientMask_ = ~xcb_get_setup(x11->connection())->resource_id_mask;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~RequestorWatch() override {
        if (clientMask_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST)
            requestor_ = reinterpret_cast<const xcb_selection_request_event_t*>(event)->requestor;
        return false;
    }

    // The client of the latest request; absent without X11.
    std::optional<std::uint32_t> currentClient() const {
        if (!clientMask_ || !requestor_) return std::nullopt;
        return *requestor_ & clientMask_;
    }
    std::optional<std::uint32_t> clientOf(std::uint32_t window) const {
        if (!clientMask_) return std::nullopt;
        return window & clientMask_;
    }

private:
    std::uint32_t clientMask_ = 0;
    std::optional<std::uint32_t> requestor_;
};

// The dictation as a clipboard item that notes who reads it: Qt asks the
// item for its data only to answer a request. The clipboard may keep the
// item, and answer requests with it, after the pasteboard that made it is
// gone: the item shares the watch it counts with.
class QtPasteboard::ServedText final : public QMimeData {
public:
    explicit ServedText(std::shared_ptr<const RequestorWatch> requestors) : requestors_(std::move(requestors)) {}
    // Reads per client, counted in the const read Qt calls; a read whose
    // client is unknown counts for none.
    mutable std::map<std::uint32_t, int> reads;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (std::optional<std::uint32_t> client = requestors_->currentClient()) ++reads[*client];
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    std::shared_ptr<const RequestorWatch> requestors_;
};

QtPasteboard::QtPasteboard(std::optional<std::string> display, platform::x11::ClipboardReadLimits limits)
    : display_(std::move(display)), limits_(limits), requestors_(std::make_shared<RequestorWatch>()) {}
QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::setString(const std::string& text) {
    auto* item = new ServedText(requestors_);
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

int QtPasteboard::readCount(std::optional<std::uint32_t> targetWindow) const {
    if (!current_ || !targetWindow) return 0;
    const std::optional<std::uint32_t> client = requestors_->clientOf(*targetWindow);
    if (!client) return 0;
    const auto found = current_->reads.find(*client);
    return found == current_->reads.end() ? 0 : found->second;
}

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
