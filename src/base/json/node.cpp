/*
 * Holds the encoder's output tree and turns it into text. The make functions build nodes, set()
 * fills objects, and serialize() walks the finished tree once with a Writer that appends to a
 * single string. Sorting happens only while writing and leaves the tree in its original member
 * order. String content is escaped and repaired at this last step, whereas number text is copied
 * out as it stands.
 */
#include "base/json/node.h"

#include <algorithm>
#include <cstdint>

#include "base/json/utf8_sequence.h"

namespace base::json {

Node Node::makeBool(bool value) {
    Node node;
    node.kind = Kind::boolean;
    node.boolean = value;
    return node;
}

// The text is written unquoted and unchecked later, so anything that is not a JSON number would
// make the whole document invalid.
Node Node::makeNumber(std::string json) {
    Node node;
    node.kind = Kind::number;
    node.text = std::move(json);
    return node;
}

Node Node::makeString(std::string value) {
    Node node;
    node.kind = Kind::string;
    node.text = std::move(value);
    return node;
}

Node Node::makeArray() {
    Node node;
    node.kind = Kind::array;
    return node;
}

Node Node::makeObject() {
    Node node;
    node.kind = Kind::object;
    return node;
}

// A linear search keeps insertion order without an index, so filling an object with n keys costs
// about n*n/2 comparisons. Setting a=1, b=2, a=3 leaves a=3, b=2. The node's kind is not looked
// at, and the writer ignores members unless it is object.
void Node::set(std::string key, Node value) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    members.emplace_back(std::move(key), std::move(value));
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII letters only. The result is unsigned so that bytes of multi-byte characters sort
// after ASCII instead of turning negative. Folding to lower case also matters for '_' (0x5F),
// which sorts before every letter, 'Z' included.
unsigned char foldCase(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

// Walks both keys with separate indices, because equal numbers can have different lengths: after
// "01" and "1" the positions differ. The result is zero only for identical text, which keeps the
// order of distinct keys definite.
int compareKeys(std::string_view a, std::string_view b) noexcept {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t runA = i, runB = j;
            while (runA < a.size() && isDigit(a[runA])) ++runA;
            while (runB < b.size() && isDigit(b[runB])) ++runB;
            // Leading zeros are skipped but the last digit is kept, so "00" still counts as 0 and
            // not as an empty run.
            std::size_t startA = i, startB = j;
            while (startA + 1 < runA && a[startA] == '0') ++startA;
            while (startB + 1 < runB && b[startB] == '0') ++startB;
            std::size_t lenA = runA - startA, lenB = runB - startB;
            // Without leading zeros the longer run is the larger number: in "a2" and "a10" the
            // lengths 1 and 2 decide. Equal lengths compare correctly as text. No integer is
            // formed, so long digit runs cannot overflow.
            if (lenA != lenB) return lenA < lenB ? -1 : 1;
            int c = a.substr(startA, lenA).compare(b.substr(startB, lenB));
            if (c != 0) return c < 0 ? -1 : 1;
            i = runA;
            j = runB;
            continue;
        }
        unsigned char ca = foldCase(a[i]), cb = foldCase(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    // At least one key is used up here. If the other has text left, the finished one goes first:
    // "a1" before "a1b".
    bool aDone = i == a.size(), bDone = j == b.size();
    if (!aDone || !bDone) return aDone ? -1 : 1;
    // Equal under the folding rules: the exact text decides.
    int c = a.compare(b);
    // Reached by pairs such as "a01" and "a1", or "aC" and "ac"; byte order puts "a01" and "aC"
    // first.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Keeps references to the options and the output, so both must outlive it.
class Writer {
public:
    Writer(const EncodeOptions& options, std::string& out) : options_(options), out_(out) {}

    // `depth` counts the enclosing containers and sets the indent of the closing bracket; children
    // are written at depth + 1. The recursion goes one call deeper per nesting level, so stack use
    // follows the depth of the tree.
    void write(const Node& node, std::size_t depth) {
        switch (node.kind) {
            case Node::Kind::null: out_ += "null"; break;
            case Node::Kind::boolean: out_ += node.boolean ? "true" : "false"; break;
            case Node::Kind::number: out_ += node.text; break;
            case Node::Kind::string: writeString(node.text); break;
            case Node::Kind::array: writeArray(node, depth); break;
            case Node::Kind::object: writeObject(node, depth); break;
        }
    }

private:
    void newlineAndIndent(std::size_t depth) {
        out_.push_back('\n');
        out_.append(depth * 2, ' ');
    }

    void writeArray(const Node& node, std::size_t depth) {
        out_.push_back('[');
        if (options_.prettyPrinted) {
            // This break and the one before the closing bracket give the empty form its blank
            // line: at depth 1 the output is "[", two line breaks, two spaces, "]".
            if (node.items.empty()) out_.push_back('\n');
        }
        bool first = true;
        for (const auto& item : node.items) {
            if (!first) out_.push_back(',');
            first = false;
            if (options_.prettyPrinted) newlineAndIndent(depth + 1);
            write(item, depth + 1);
        }
        if (options_.prettyPrinted) newlineAndIndent(depth);
        out_.push_back(']');
    }

    void writeObject(const Node& node, std::size_t depth) {
        // Sorts pointers, since the node is const and copying whole subtrees would be costly. They
        // stay valid because nothing changes node.members during the write.
        std::vector<const std::pair<std::string, Node>*> members;
        members.reserve(node.members.size());
        for (const auto& member : node.members) members.push_back(&member);
        if (options_.sortedKeys) {
            // Stable, so members appended directly with the same key keep their relative order.
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return compareKeys(a->first, b->first) < 0; });
        }
        out_.push_back('{');
        if (options_.prettyPrinted && members.empty()) out_.push_back('\n');
        bool first = true;
        for (const auto* member : members) {
            if (!first) out_.push_back(',');
            first = false;
            if (options_.prettyPrinted) newlineAndIndent(depth + 1);
            writeString(member->first);
            out_ += options_.prettyPrinted ? " : " : ":";
            write(member->second, depth + 1);
        }
        if (options_.prettyPrinted) newlineAndIndent(depth);
        out_.push_back('}');
    }

    void writeString(std::string_view text) {
        static constexpr char hex[] = "0123456789abcdef";
        out_.push_back('"');
        for (std::size_t i = 0; i < text.size();) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                // A length of 0 marks an ill-formed sequence. Only one byte is then skipped, so
                // decoding can pick up again at the next byte and a valid character after a bad
                // byte is kept.
                std::size_t length = detail::utf8SequenceLength(text, i);
                if (length == 0) {
                    out_ += "\xEF\xBF\xBD";  // U+FFFD
                    ++i;
                } else {
                    // A valid sequence that starts at 0x80 or above has at least two bytes, so i +
                    // 1 is in range.
                    const auto second = static_cast<unsigned char>(text[i + 1]);
                    if (options_.escapingAllControlCharacters && c == 0xC2 && second <= 0x9F) {
                        out_ += "\\u00";
                        out_.push_back(hex[second >> 4]);
                        out_.push_back(hex[second & 0x0F]);
                    } else {
                        out_.append(text, i, length);
                    }
                    i += length;
                }
                continue;
            }
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += options_.withoutEscapingSlashes ? "/" : "\\/"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c < 0x20 || (c == 0x7F && options_.escapingAllControlCharacters)) {
                        out_ += "\\u00";
                        out_.push_back(hex[c >> 4]);
                        out_.push_back(hex[c & 0x0F]);
                    } else {
                        out_.push_back(static_cast<char>(c));
                    }
            }
            ++i;
        }
        out_.push_back('"');
    }

    const EncodeOptions& options_;
    std::string& out_;
};

}  // namespace

std::string serialize(const Node& node, const EncodeOptions& options) {
    std::string out;
    Writer(options, out).write(node, 0);
    return out;
}

}  // namespace base::json
