/*
 * Turns a process signal into an ordinary call on the event loop. The handler writes to the pipe,
 * the notifier wakes on its read end, and readSignal() empties it and calls the callback. The
 * handlers, the saved old ones and writeEnd are process-wide, so set-up and removal follow a
 * strict order.
 */
#include "app/shell/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace vantoril::app {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// -1 means that no instance is installed; the handler then writes nothing.
std::atomic<int> writeEnd{-1};
struct sigaction previous[3];

extern "C" void onQuitSignal(int number) {
    // The handler may interrupt code that is about to read errno, so write() must not leave its
    // own value there.
    const int saved = errno;
    const int fd = writeEnd.load();
    const unsigned char byte = static_cast<unsigned char>(number);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
    if (writeEnd.load() >= 0) throw std::logic_error("quit signals are already installed");
    // Non-blocking at both ends: a full pipe cannot hang the handler, and the drain loop ends when
    // the pipe is empty.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Set before the handlers go in, so the first signal already finds the pipe.
    writeEnd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
            const int error = errno;
            // Only handlers already replaced are put back: a failure at i = 2 restores 0 and 1.
            for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &previous[j], nullptr);
            writeEnd.store(-1);
            ::close(pipe_[0]);
            ::close(pipe_[1]);
            throw std::system_error(error, std::generic_category(), "sigaction");
        }
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readSignal(); });
}

QuitSignals::~QuitSignals() {
    // The old handlers return before the pipe closes, so no new signal writes to a closed
    // descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    writeEnd.store(-1);
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void QuitSignals::readSignal() {
    unsigned char bytes[16];
    // Bytes left unread would make the notifier fire again.
    while (::read(pipe_[0], bytes, sizeof bytes) > 0) {}
    // A second signal while quitting changes nothing: the quit runs once.
    if (quit_) quit_();
}

}  // namespace vantoril::app
