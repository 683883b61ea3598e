#include "base/error/error.h"

#include <unordered_set>

namespace base {

Error::Error(std::string domain, std::string caseLabel, int code, const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message),
      domain_(std::move(domain)),
      caseLabel_(std::move(caseLabel)),
      code_(code),
      cause_(std::move(cause)) {}

CancellationError::CancellationError()
    : Error("Base.CancellationError", "cancelled", 1, "The operation was cancelled.") {}

namespace {

// Returns the next link of the chain, or null at its end.
std::exception_ptr nextCause(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error); e && e->cause()) return e->cause();
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr())
        return nested->nested_ptr();
    return nullptr;
}

bool chainHasCancellation(const std::exception* first) {
    std::unordered_set<const void*> seen;
    const std::exception* current = first;
    std::exception_ptr holder;  // keeps the current link alive
    while (current && seen.insert(current).second) {
        if (dynamic_cast<const CancellationError*>(current)) return true;
        std::exception_ptr next = nextCause(*current);
        if (!next) return false;
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& e) {
            holder = next;
            current = &e;
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace

bool isCancellation(const std::exception& error) noexcept {
    try {
        return chainHasCancellation(&error);
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace base
