/*
 * Answers questions about an exception and the errors that caused it: whether a cancellation is
 * among them, or which system error code comes first. Both searches run through findInChain, which
 * asks nextCause for each following link, and the functions that take an exception_ptr rethrow it
 * to reach the object inside. describe reads the outermost error alone.
 */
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
    // An Error's own cause wins; one without a cause still falls through to the nested-exception
    // check.
    if (auto* e = dynamic_cast<const Error*>(&error); e && e->cause()) return e->cause();
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr())
        return nested->nested_ptr();
    return nullptr;
}

// Whether an error of the chain `matches`; `use` reads the first that does
// while it is still alive. A chain that loops back on itself ends the search.
template <class Matches, class Use>
bool findInChain(const std::exception* first, Matches matches, Use use) {
    std::unordered_set<const void*> seen;
    const std::exception* current = first;
    std::exception_ptr holder;  // keeps the current link alive
    // insert reports false for an address already visited, so with A causing B and B causing A the
    // third step stops the loop.
    while (current && seen.insert(current).second) {
        if (matches(*current)) {
            use(*current);
            return true;
        }
        std::exception_ptr next = nextCause(*current);
        if (!next) return false;
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& e) {
            // The old holder may be the last owner of the link that current points to, so it is
            // replaced only once next has been copied out of that link.
            holder = next;
            current = &e;
        } catch (...) {
            // A link that is no std::exception has no cause to read, so the search ends there.
            return false;
        }
    }
    return false;
}

bool chainHasCancellation(const std::exception* first) {
    return findInChain(
        first, [](const std::exception& e) { return dynamic_cast<const CancellationError*>(&e) != nullptr; },
        [](const std::exception&) {});
}

}  // namespace

bool isCancellation(const std::exception& error) noexcept {
    try {
        // The set of visited links allocates and may throw; under noexcept that would terminate
        // the program, so a search that fails answers false.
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

std::error_code systemErrorIn(const std::exception_ptr& error) noexcept {
    if (!error) return {};
    std::error_code found;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            // The code is copied out while its link is alive. The static_cast holds because
            // findInChain calls the second lambda only on a link the first one accepted.
            findInChain(
                &e, [](const std::exception& link) { return dynamic_cast<const std::system_error*>(&link) != nullptr; },
                [&](const std::exception& link) { found = static_cast<const std::system_error&>(link).code(); });
        } catch (...) {}
    } catch (...) {}
    return found;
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
