#include "base/json/parse.h"

#include <stdexcept>
#include <string>

#include "base/json/coding_error.h"
#include "base/json/utf8_sequence.h"

namespace base::json {

namespace {

constexpr std::string_view kNotValidJSON = "The given data was not valid JSON.";

// The parser's messages quote the bytes it stopped at. Ill-formed UTF-8 among
// them is written as "\xHH", so the message itself is always valid text.
std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = detail::utf8SequenceLength(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            const auto byte = static_cast<unsigned char>(text[i++]);
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

[[noreturn]] void fail(std::string_view parserMessage) {
    const std::string detail = printable(parserMessage);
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
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaximumNestingDepth) fail("Too many nested arrays or dictionaries.");
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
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
