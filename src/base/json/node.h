#pragma once
// The tree that encoding builds and the writer that turns it into text.
//
// Text forms (the platform encoder's):
//   compact:  {"a":1,"b":[true,null]}
//   pretty:   two spaces per level, one member per line, " : " between key
//             and value, no final line break:
//               {
//                 "a" : 1,
//                 "b" : [
//                   true,
//                   null
//                 ]
//               }
//             an empty array or object is "[\n\n<indent>]" / "{\n\n<indent>}".
// Keys keep the order they were written in, or with sortedKeys are ordered
// the way the platform's encoder orders them: digit runs compared by numeric
// value, letters compared case-insensitively, exact text as the tie-break
// ("a2" < "a10", "ab" < "aC" < "ac").
// Strings escape '"', '\\', \b \f \n \r \t, other control characters as
// \u00xx (lower-case hex) and "/" as "\/" unless withoutEscapingSlashes;
// everything else is written as UTF-8, invalid sequences replaced by U+FFFD.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json {

enum class DateEncodingStrategy {
    deferredToDate,    // seconds since 2001-01-01T00:00:00Z as a number
    iso8601,           // "2025-03-01T09:30:05Z"
    secondsSince1970,  // seconds since 1970-01-01T00:00:00Z as a number
};

struct EncodeOptions {
    bool prettyPrinted = false;
    bool sortedKeys = false;
    bool withoutEscapingSlashes = false;
    DateEncodingStrategy dateEncoding = DateEncodingStrategy::deferredToDate;
    // Beside the C0 controls JSON requires, also DEL and the C1 controls
    // (U+0080 to U+009F) as \u escapes: the text then holds no control
    // character that a terminal would act on.
    bool escapingAllControlCharacters = false;
};

struct Node {
    enum class Kind { null, boolean, number, string, array, object };

    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;  // the number's JSON text, or the string's value
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;

    static Node makeNull() { return Node{}; }
    static Node makeBool(bool value);
    // `json` must already be a valid JSON number text.
    static Node makeNumber(std::string json);
    static Node makeString(std::string value);
    static Node makeArray();
    static Node makeObject();

    // Sets a member of an object; a key written twice keeps its first place
    // and the last value.
    void set(std::string key, Node value);

    friend bool operator==(const Node&, const Node&) = default;
};

// Key order under sortedKeys: negative, zero or positive like strcmp.
int compareKeys(std::string_view a, std::string_view b) noexcept;

std::string serialize(const Node& node, const EncodeOptions& options);

}  // namespace base::json
