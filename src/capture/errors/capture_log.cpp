/*
 * Turns an exception and the chain of causes behind it into one line of log text. describeForLog
 * walks the chain through causeOf, one step per call, and passes each text through escapedForLog,
 * so a line break inside a message cannot split the entry.
 */
#include "capture/errors/capture_log.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace vantoril::capture {

namespace {

// Deep enough for any real chain; stops a chain that loops back on itself.
constexpr int kMaximumCauses = 8;

// Null ends the walk: the error keeps no cause, or is of a type that cannot carry one. The
// argument itself must not be null, which both callers check first.
std::exception_ptr causeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const base::Error& e) {
        return e.cause();
    } catch (const std::nested_exception& e) {
        return e.nested_ptr();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

const base::Logger& captureLogger() {
    static const base::Logger logger("app.vantoril", "capture");
    return logger;
}

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Plain char may be signed, and UTF-8 bytes from 0x80 up would then be negative and count
        // as below 0x20. As unsigned values they pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += ch;
    }
    return out;
}

std::string describeForLog(const std::exception_ptr& error) {
    if (!error) return "no error";
    std::string text = escapedForLog(base::describe(error));
    std::exception_ptr cause = causeOf(error);
    int depth = 0;
    for (; cause && depth < kMaximumCauses; ++depth, cause = causeOf(cause))
        text += " (cause: " + escapedForLog(base::describe(cause));
    // Each cause opened one parenthesis, so depth is the number to close, also when the limit cut
    // the chain short.
    text += std::string(static_cast<std::size_t>(depth), ')');
    return text;
}

}  // namespace vantoril::capture
