#include "base/json/parse.h"

#include <stdexcept>
#include <string>

#include "base/json/coding_error.h"

namespace base::json {

namespace {

constexpr std::string_view kNotValidJSON = "The given data was not valid JSON.";

[[noreturn]] void fail(const std::string& detail) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, std::string(kNotValidJSON) + " " + detail,
                        std::make_exception_ptr(std::runtime_error(detail)));
}

// Nesting depth of arrays and objects, outside string literals.
void checkNesting(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaximumNestingDepth) fail("Too many nested arrays or dictionaries.");
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string stripExceptionTag(const char* what) {
    std::string text(what);
    if (!text.empty() && text.front() == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

}  // namespace

Value parse(std::string_view text) {
    checkNesting(text);
    try {
        return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        fail(stripExceptionTag(e.what()));
    }
}

Value parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace base::json
