/*
 * Holds the format-neutral half of reading a lexicon: it fetches the file's text, drives the
 * parser over it, and gives derived readers their structural checks and counters. A reader first
 * asks which known member an event belongs to, which also applies the top-level check, and then
 * counts entries and tokens as it accepts them. A failed check throws out of the parser's callback
 * and ends the walk.
 */
#include "ossavin/tts/shared/lexicon_events.h"

#include <variant>

#include "base/fs/file_error.h"
#include "base/fs/files.h"

namespace ossavin {

LexiconEventReader::LexiconEventReader(const LexiconLimits& limits, std::initializer_list<std::string_view> members)
    : limits_(limits), members_(members) {
    for (const auto member : members_) quotedMembers_.push_back("\"" + std::string(member) + "\"");
}

void LexiconEventReader::fail(std::string detail) { throw LexiconFormatError{std::move(detail)}; }

// Looks only at the first path component, so an event at any depth resolves to its enclosing
// member. The path must not be empty; both callers deal with that case first.
std::optional<std::size_t> LexiconEventReader::memberOf(const base::json::CodingPath& path) const {
    const auto* key = std::get_if<std::string>(&path[0]);
    if (!key) return std::nullopt;
    for (std::size_t m = 0; m < members_.size(); ++m)
        if (*key == members_[m]) return m;
    return std::nullopt;
}

std::optional<std::size_t> LexiconEventReader::memberOfEnter(const base::json::CodingPath& path,
                                                             base::json::Value::Kind kind) const {
    // A container at path length p is level p + 1: with a limit of 8, length 7 passes and length 8
    // fails. This runs before the member lookup, so unknown members are bound by it too.
    if (path.size() + 1 > limits_.maximumDepth)
        fail("nested deeper than " + std::to_string(limits_.maximumDepth) + " levels");
    if (path.empty()) {
        if (kind != base::json::Value::Kind::object) fail("the top level is not an object");
        return std::nullopt;
    }
    return memberOf(path);
}

std::optional<std::size_t> LexiconEventReader::memberOfScalar(const base::json::CodingPath& path) const {
    if (path.empty()) fail("the top level is not an object");
    return memberOf(path);
}

void LexiconEventReader::countEntry() {
    // The total runs on across members, while the token count starts afresh with each entry.
    if (++entries_ > limits_.maximumEntries) fail("more than " + std::to_string(limits_.maximumEntries) + " entries");
    tokensInEntry_ = 0;
}

void LexiconEventReader::countToken(std::string_view tokenWord) {
    if (++tokensInEntry_ > limits_.maximumTokensPerEntry)
        fail("an entry has more than " + std::to_string(limits_.maximumTokensPerEntry) + " " + std::string(tokenWord));
}

bool readLexiconEvents(const std::filesystem::path& file, const LexiconLimits& limits,
                       base::json::EventHandler& reader) {
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file, limits.maximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw LexiconFormatError{"larger than " + std::to_string(limits.maximumFileBytes) + " bytes"};
    } catch (const base::Error& error) {
        throw LexiconFormatError{error.what()};
    }
    if (!text) return false;
    // A LexiconFormatError thrown by the reader does not match this handler and keeps its own
    // detail.
    try {
        base::json::parseEvents(*text, reader);
    } catch (const base::json::DecodingError&) {
        // The parser's own text may quote the file's bytes.
        throw LexiconFormatError{"not valid JSON"};
    }
    return true;
}

}  // namespace ossavin
