#pragma once
// The one-shot rendezvous of a system-audio start: the start work, a time
// limit and the caller's cancellation race to resolve it, and exactly one
// result is accepted; every later one is refused, so its sender can undo
// what it did (a late success stops the capture again).

#include <condition_variable>
#include <exception>
#include <mutex>

namespace vantoril::capture {

class SystemAudioStartCompletion {
public:
    // Offers a result: null for success, else the error. True when it was
    // accepted (the first result), false when one was accepted before.
    bool resume(std::exception_ptr result);
    // Blocks until a result was accepted; returns for success, throws the
    // error otherwise.
    void wait();

private:
    std::mutex lock_;
    std::condition_variable resolved_;
    bool isResolved_ = false;
    std::exception_ptr result_;
};

}  // namespace vantoril::capture
