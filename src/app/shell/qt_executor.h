#pragma once
// The GUI thread's executor: jobs posted from any thread run one at a time
// in Qt's event loop, in posting order. Jobs still queued when the executor
// goes are dropped with its context object.

#include <QObject>
#include <functional>
#include <memory>

#include "base/concurrency/executor.h"

namespace vantoril::app {

class QtExecutor final : public base::Executor {
public:
    // Must be made on the thread that runs the Qt event loop.
    QtExecutor();
    ~QtExecutor() override;
    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void post(std::function<void()> job) override;

private:
    std::unique_ptr<QObject> context_;
};

}  // namespace vantoril::app
