#include "app/clipboard/qt_pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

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

QtPasteboard::QtPasteboard() = default;
QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::setString(const std::string& text) {
    auto* item = new ServedText;
    item->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    // The clipboard owns the item from here on.
    QGuiApplication::clipboard()->setMimeData(item, QClipboard::Clipboard);
    current_ = item;
}

bool QtPasteboard::keepPreviousContents() {
    kept_.reset();
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* contents = clipboard->mimeData(QClipboard::Clipboard);
    auto kept = std::make_unique<Kept>();
    if (contents) {
        QStringList formats = contents->formats();
        if (formats.size() > maximumKeptFormats) return false;
        qsizetype total = 0;
        for (const QString& format : formats) {
            // Formats Qt makes up from others come back by themselves.
            if (format.startsWith(QLatin1String("application/x-qt-"))) continue;
            QByteArray data = contents->data(format);
            total += data.size();
            if (total > maximumKeptBytes) return false;
            kept->formats.emplace_back(format, std::move(data));
        }
    }
    kept_ = std::move(kept);
    return true;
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
