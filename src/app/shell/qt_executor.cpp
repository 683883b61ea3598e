#include "app/shell/qt_executor.h"

#include <QMetaObject>

namespace vantoril::app {

QtExecutor::QtExecutor() : context_(std::make_unique<QObject>()) {}

QtExecutor::~QtExecutor() = default;

void QtExecutor::post(std::function<void()> job) {
    // A queued call always goes through the event loop, also when posted from
    // the GUI thread itself, so a job never runs inside post().
    QMetaObject::invokeMethod(
        context_.get(), [job = std::move(job)] { job(); }, Qt::QueuedConnection);
}

}  // namespace vantoril::app
