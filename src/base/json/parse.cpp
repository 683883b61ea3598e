#include "base/json/parse.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Nesting depth of arrays and objects, outside string literals. A NUL byte
// outside a string is refused here because the parser library takes it for
// the end of the input and would accept whatever follows it (inside a string
// the library refuses it as an unescaped control character).
void checkNestingAndNul(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
        const char c = text[offset];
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
            case '\0': fail("Unexpected NUL byte at offset " + std::to_string(offset) + "."); break;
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

// Builds our Value straight from the parser's events, so no second tree of
// the parser library's own type is made and then copied.
// The parser's event interface for scalars and errors, shared by the two
// readers: every scalar becomes a Value handed to Derived::add, and a parse
// error keeps the reader's wording.
template <class Derived>
class ScalarEvents {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return self().add(Value()); }
    bool boolean(bool value) { return self().add(Value::boolean(value)); }
    bool number_integer(number_integer_t value) { return self().add(Value::integer(value)); }
    bool number_unsigned(number_unsigned_t value) { return self().add(Value::unsignedInteger(value)); }
    bool number_float(number_float_t value, const string_t&) { return self().add(Value::floating(value)); }
    bool string(string_t& value) { return self().add(Value(std::move(value))); }
    bool binary(binary_t&) { return false; }  // JSON text has no binary values
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = stripExceptionTag(error.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    std::string error_;
};

class TreeBuilder : public ScalarEvents<TreeBuilder> {
public:
    bool start_object(std::size_t) { return open(Value(Value::Object{})); }
    bool key(string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value(Value::Array{})); }
    bool end_array() { return close(); }

    Value& root() { return root_; }

private:
    friend ScalarEvents<TreeBuilder>;
    // Containers are only ever appended to while they are innermost, so the
    // pointers on the stack stay valid.
    Value* insert(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value& container = *open_.back();
        if (container.isArray()) {
            container.asArray().push_back(std::move(value));
            return &container.asArray().back();
        }
        Value& slot = container.asObject()[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(Value value) {
        insert(std::move(value));
        return true;
    }
    bool open(Value container) {
        open_.push_back(insert(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Value root_;
    std::vector<Value*> open_;
    std::string key_;
};

// Turns the parser's events into EventHandler calls with their paths.
class PathEvents : public ScalarEvents<PathEvents> {
public:
    explicit PathEvents(EventHandler& handler) : handler_(handler) {}

    bool start_object(std::size_t) { return open(Value::Kind::object); }
    bool key(string_t& key) {
        path_.back() = std::move(key);
        return true;
    }
    bool end_object() { return close(Value::Kind::object); }
    bool start_array(std::size_t) { return open(Value::Kind::array); }
    bool end_array() { return close(Value::Kind::array); }

private:
    friend ScalarEvents<PathEvents>;
    // An element of an array moves the index on once it is complete.
    void advance() {
        if (!arrays_.empty() && arrays_.back() == path_.size()) ++std::get<std::size_t>(path_.back());
    }
    bool add(Value value) {
        handler_.scalar(path_, value);
        advance();
        return true;
    }
    bool open(Value::Kind kind) {
        handler_.enter(path_, kind);
        if (kind == Value::Kind::array) {
            path_.emplace_back(std::size_t{0});
            arrays_.push_back(path_.size());
        } else {
            path_.emplace_back(std::string());
        }
        return true;
    }
    bool close(Value::Kind kind) {
        if (kind == Value::Kind::array) arrays_.pop_back();
        path_.pop_back();
        handler_.leave(path_, kind);
        advance();
        return true;
    }

    EventHandler& handler_;
    CodingPath path_;
    std::vector<std::size_t> arrays_;  // path lengths at which an array index sits
};

void emit(const Value& value, CodingPath& path, EventHandler& handler) {
    if (value.isObject()) {
        handler.enter(path, Value::Kind::object);
        for (const auto& [key, member] : value.asObject()) {
            path.emplace_back(key);
            emit(member, path, handler);
            path.pop_back();
        }
        handler.leave(path, Value::Kind::object);
    } else if (value.isArray()) {
        handler.enter(path, Value::Kind::array);
        std::size_t index = 0;
        for (const auto& element : value.asArray()) {
            path.emplace_back(index++);
            emit(element, path, handler);
            path.pop_back();
        }
        handler.leave(path, Value::Kind::array);
    } else {
        Value copy = value;
        handler.scalar(path, copy);
    }
}

}  // namespace

namespace {

// Runs one SAX pass of the strict JSON grammar over `text`; a failure is
// reported with the reader's own wording.
template <class Sax>
void saxParse(std::string_view text, Sax& sax) {
    checkNestingAndNul(text);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        fail(stripExceptionTag(e.what()));
    }
    if (!parsed) fail(sax.error().empty() ? std::string("Unexpected end of data.") : sax.error());
}

}  // namespace

void parseEvents(std::string_view text, EventHandler& handler) {
    PathEvents events(handler);
    saxParse(text, events);
}

void emitEvents(const Value& value, EventHandler& handler) {
    CodingPath path;
    emit(value, path, handler);
}

Value parse(std::string_view text) {
    TreeBuilder builder;
    saxParse(text, builder);
    return std::move(builder.root());
}

Value parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace base::json
