/*
 * Cuts a byte stream into lines. Each read call first looks for a complete line in the buffer and
 * asks for more bytes only when there is none, so text that arrives together is handed out over
 * several calls without waiting.
 */
#include "cli/support/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/concurrency/cancellation.h"
#include "cli/support/cli_error.h"

namespace vantoril::cli {

namespace {

// Slices of the wait, so a cancellation is seen soon.
constexpr int kPollSliceMilliseconds = 100;

}  // namespace

LineReader::LineReader(int fd, std::size_t maximumLineBytes, std::chrono::milliseconds maximumWait)
    : fd_(fd), maximumLineBytes_(maximumLineBytes), maximumWait_(maximumWait) {}

bool LineReader::fill() {
    // The deadline belongs to one call, so each arrival of bytes starts a new wait.
    const auto deadline = std::chrono::steady_clock::now() + maximumWait_;
    while (true) {
        base::checkCancellation();
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, kPollSliceMilliseconds);
        // An interrupted poll is no failure; it goes on to the deadline check like an empty slice.
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "standard input");
        if (ready > 0) {
            char chunk[1024];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "standard input");
            if (n == 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        // Checked after the poll, so input that is already there is read even with a wait of zero.
        if (std::chrono::steady_clock::now() >= deadline)
            throw CLIError::usage(fmt::format("No answer on standard input within {:g} s.",
                                              std::chrono::duration<double>(maximumWait_).count()));
    }
}

std::optional<std::string> LineReader::readLine() {
    while (true) {
        const auto end = buffer_.find('\n');
        // With a limit of 4096, a line feed at index 4096 ends a line of exactly 4096 bytes and
        // passes. One found further on falls through to the size test, which then throws.
        if (end != std::string::npos && end <= maximumLineBytes_) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (buffer_.size() > maximumLineBytes_)
            throw CLIError::usage("A line of standard input is longer than " + std::to_string(maximumLineBytes_) +
                                  " bytes.");
        // Once the end is seen, ended_ keeps later calls from reading the descriptor again.
        if (ended_ || !fill()) {
            ended_ = true;
            if (buffer_.empty()) return std::nullopt;
            std::string line = std::move(buffer_);
            buffer_.clear();
            return line;
        }
    }
}

}  // namespace vantoril::cli
