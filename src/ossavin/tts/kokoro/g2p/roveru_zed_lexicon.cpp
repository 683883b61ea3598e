/*
 * Turns the lexicon's JSON into three in-memory collections while it is being parsed, checking its
 * shape on the way. load hands a RomanceLexiconReader to readLexiconEvents, and the depth of each
 * event's path tells the reader whether it stands at a member, an entry or a piece. An entry's
 * text grows in place through current_, set when its array opens and reset when it closes. finish
 * comes last, since it moves the result out.
 */
#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

#include <variant>

#include "base/json/json.h"
#include "ossavin/tts/shared/lexicon_events.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

// Fills the lexicon from the parser's events, without a tree.
class RomanceLexiconReader : public LexiconEventReader {
public:
    explicit RomanceLexiconReader(const LexiconLimits& limits)
        : LexiconEventReader(limits, {"lower", "caseSensitive", "hAspire"}) {}

    void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        using Kind = base::json::Value::Kind;
        const auto member = memberOfEnter(path, kind);
        if (!member) return;  // the top level, or inside a member the format does not know
        if (path.size() == 1) {
            if (kind != (*member == kHAspire ? Kind::array : Kind::object)) fail(wrongType(*member));
            if (*member == kLower) sawLower_ = true;
            return;
        }
        if (path.size() == 2 && *member != kHAspire) {
            if (kind != Kind::array) fail(wrongType(*member));
            countEntry();
            // The pointer outlasts later insertions because unordered_map does not move its
            // elements, even when it rehashes.
            current_ = &map(*member)[std::get<std::string>(path[1])];
            current_->clear();  // a repeated key keeps its last entry
            return;
        }
        // An array or object any deeper is a format error, so a scalar at depth three can only be
        // a piece of an entry.
        fail(wrongType(*member));
    }

    void leave(const base::json::CodingPath& path, base::json::Value::Kind) override {
        if (path.size() == 2) current_ = nullptr;
    }

    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        const auto member = memberOfScalar(path);
        if (!member) return;
        if (path.size() == 1) {
            if (value.isNull() && *member != kLower) return;  // an optional member written as null
            fail(wrongType(*member));
        }
        if (!value.isString()) fail(wrongType(*member));
        if (*member == kHAspire) {
            countEntry();
            lexicon_.hAspireWords.insert(std::move(value.asString()));
            return;
        }
        // A bare string in place of an array ends here: "a": "b" inside "lower" fails, "a": ["b"]
        // passes.
        if (path.size() != 3) fail(wrongType(*member));
        countToken("pieces");
        *current_ += value.asString();
    }

    RoveruZedLexicon finish() {
        // An empty object counts as present, because enter sets the flag as soon as the member
        // opens.
        if (!sawLower_) fail("\"lower\" is missing");
        return std::move(lexicon_);
    }

private:
    // Positions in the name list the constructor gives to the base class; a change of order there
    // must be repeated here.
    static constexpr std::size_t kLower = 0;
    static constexpr std::size_t kHAspire = 2;

    std::string wrongType(std::size_t member) const {
        return memberName(member) + " is not " +
               (member == kHAspire ? "an array of strings" : "an object of arrays of strings");
    }

    std::unordered_map<std::string, std::string>& map(std::size_t member) {
        return member == kLower ? lexicon_.lower : lexicon_.caseSensitive;
    }

    RoveruZedLexicon lexicon_;
    bool sawLower_ = false;
    std::string* current_ = nullptr;
};

}  // namespace

const RoveruZedLexicon& RoveruZedLexicon::empty() {
    static const RoveruZedLexicon kEmpty;
    return kEmpty;
}

RoveruZedLexicon RoveruZedLexicon::load(const std::filesystem::path& file, const LexiconLimits& limits) {
    const auto failure = [&](const std::string& detail) {
        return RoveruZedError::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " +
                                                     detail);
    };
    RomanceLexiconReader reader(limits);
    try {
        if (!readLexiconEvents(file, limits, reader)) throw failure("no such file");
        return reader.finish();
    } catch (const LexiconFormatError& error) {
        throw failure(error.detail);
    }
}

}  // namespace ossavin
