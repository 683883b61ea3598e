#pragma once
// SIGTERM, SIGINT and SIGHUP quit the application through its normal
// shutdown: the handler only writes a byte into a pipe, and the event loop
// reads it and calls `quit`. A signal handler can reach nothing but
// process-wide state, so the pipe's write end is the one such value; one
// QuitSignals may exist at a time.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace vantoril::app {

class QuitSignals final : public QObject {
public:
    // Installs the handlers; throws std::system_error when the pipe or a
    // handler cannot be set up, std::logic_error when one already exists.
    explicit QuitSignals(std::function<void()> quit);
    // Puts the previous handlers back.
    ~QuitSignals() override;

private:
    void readSignal();

    std::function<void()> quit_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vantoril::app
