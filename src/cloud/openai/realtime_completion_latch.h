#pragma once
// Carries the final transcript, or the first failure, from a realtime
// session's receive thread to the caller waiting in finish(). The first
// settlement wins; later ones change nothing.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vantoril::cloud {

class RealtimeCompletionLatch {
public:
    void succeed(std::string transcript);
    void fail(std::exception_ptr error);

    // The transcript, or the failure thrown. Without a limit it waits for as
    // long as it takes; past the limit it returns nothing.
    std::optional<std::string> wait(std::optional<std::chrono::duration<double>> limit);

private:
    void settle(std::variant<std::string, std::exception_ptr> terminal);

    std::mutex mutex_;
    std::condition_variable settled_;
    std::optional<std::variant<std::string, std::exception_ptr>> terminal_;
};

}  // namespace vantoril::cloud
