#pragma once
// The one error type every module throws: a domain ("VantorilCore.SpeechEngineError"),
// a case label ("modelNotInstalled"), a numeric code, an optional cause and the
// exact user-facing text, which what() returns unchanged.

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace base {

class Error : public std::runtime_error {
public:
    Error(std::string domain, std::string caseLabel, int code, const std::string& message,
          std::exception_ptr cause = nullptr);

    const std::string& domain() const noexcept { return domain_; }
    const std::string& caseLabel() const noexcept { return caseLabel_; }
    int code() const noexcept { return code_; }
    // The error this one wraps, or null.
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::string domain_;
    std::string caseLabel_;
    int code_;
    std::exception_ptr cause_;
};

// Thrown by cooperative cancellation points (base::checkCancellation and the
// cancellable waits). Recognised anywhere in a cause chain by isCancellation.
class CancellationError : public Error {
public:
    CancellationError();
};

// True when the error, or any error in its cause chain (base::Error causes and
// std::nested_exception), is a CancellationError. A chain that loops back on
// itself ends the search instead of spinning.
bool isCancellation(const std::exception_ptr& error) noexcept;
bool isCancellation(const std::exception& error) noexcept;

// The operating system's error behind the error: the code of the first
// std::system_error (std::filesystem::filesystem_error among them) in its
// cause chain, searched as isCancellation does; an empty code when there is
// none. So a caller can tell a full disk from a refused permission by the
// errno, not by a text.
std::error_code systemErrorIn(const std::exception_ptr& error) noexcept;

// The user-facing text of any exception: what() for std::exception, a fixed
// text for anything else.
std::string describe(const std::exception_ptr& error);

}  // namespace base
