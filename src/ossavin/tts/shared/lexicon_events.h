#pragma once
// What the JSON lexicon readers share: the file read without following a
// link and within its size limit, the document walked as parser events
// (no tree), the depth limit, a top level that must be an object, and
// which of a format's members an event lies in. A reader derives from
// LexiconEventReader and handles the events inside its members; every
// problem is a LexiconFormatError whose detail quotes none of the file.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.h"
#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin {

struct LexiconFormatError {
    std::string detail;
};

class LexiconEventReader : public base::json::EventHandler {
protected:
    LexiconEventReader(const LexiconLimits& limits, std::initializer_list<std::string_view> members);

    [[noreturn]] static void fail(std::string detail);

    // The checks every event passes first: depth and the top-level object.
    // The index of the member the event lies in; none for the top level
    // itself and for members the format does not know.
    std::optional<std::size_t> memberOfEnter(const base::json::CodingPath& path, base::json::Value::Kind kind) const;
    std::optional<std::size_t> memberOfScalar(const base::json::CodingPath& path) const;

    // One more entry, or one more token of the current entry, within the limits.
    void countEntry();
    void countToken(std::string_view tokenWord);
    const std::string& memberName(std::size_t member) const { return quotedMembers_[member]; }

private:
    std::optional<std::size_t> memberOf(const base::json::CodingPath& path) const;

    const LexiconLimits& limits_;
    std::vector<std::string_view> members_;
    std::vector<std::string> quotedMembers_;
    std::size_t entries_ = 0;
    std::size_t tokensInEntry_ = 0;
};

// Feeds the file to the reader. False when nothing is at `file`; a file
// too large, unreadable or not JSON is a LexiconFormatError, as is what the
// reader throws.
bool readLexiconEvents(const std::filesystem::path& file, const LexiconLimits& limits,
                       base::json::EventHandler& reader);

}  // namespace ossavin
