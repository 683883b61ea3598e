/*
 * Loads the English lexicon from its JSON file once and then hands it out as shared read-only
 * maps. A load holds the cache's mutex, streams the file through a reader that tells events apart
 * by the length of their path, and publishes the two maps only after the whole document has
 * passed. Format problems travel as LexiconFormatError inside the load and leave it as a TTSError.
 */
#include "ossavin/tts/shared/lexicon_asset_cache.h"

#include <optional>
#include <string_view>
#include <variant>

#include "base/json/json.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/shared/lexicon_events.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

namespace {

// Builds both maps from the parser's events without a tree: the document
// is walked once and only the filtered tokens are kept.
class EnglishLexiconReader : public LexiconEventReader {
public:
    // Both arguments are kept by reference, so they must outlive the reader. The order of the
    // names fixes the map indexes: 0 is "lower", 1 is "caseSensitive".
    EnglishLexiconReader(const std::unordered_set<std::string>& allowed, const LexiconLimits& limits)
        : LexiconEventReader(limits, {"lower", "caseSensitive"}), allowed_(allowed) {}

    // The path length gives an opening container its role: 1 is a member, 2 is a word's token
    // list, and 3 or more is nesting the format does not allow.
    void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        using Kind = base::json::Value::Kind;
        const auto member = memberOfEnter(path, kind);
        if (!member) return;  // the top level, or inside a member the format does not know
        if (path.size() == 1) {
            if (kind != Kind::object) fail(memberName(*member) + " is not an object");
            seen_[*member] = true;
            return;
        }
        if (path.size() == 2) {
            if (kind != Kind::array) fail(notTokens(*member));
            // Counted before the map is touched, so an entry over the limit is not inserted.
            countEntry();
            // The key is a string because the member was checked to be an object. The pointer
            // stays valid while tokens arrive, as no other key is inserted until this list closes.
            current_ = &maps_[*member][std::get<std::string>(path[1])];
            current_->clear();  // a repeated key keeps its last list
            return;
        }
        fail(notTokens(*member));
    }

    void leave(const base::json::CodingPath& path, base::json::Value::Kind) override {
        if (path.size() == 2) current_ = nullptr;
    }

    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        const auto member = memberOfScalar(path);
        if (!member) return;
        if (path.size() == 1) fail(memberName(*member) + " is not an object");
        if (path.size() == 2 || !value.isString()) fail(notTokens(*member));
        // Counted before the filter, so dropped tokens use up the allowance too: 257 unknown
        // tokens fail under the default limit of 256.
        countToken("tokens");
        if (allowed_.contains(value.asString())) current_->push_back(std::move(value.asString()));
    }

    // The two maps once the document has ended.
    std::pair<PhonemeLexicon, PhonemeLexicon> finish() {
        for (std::size_t m = 0; m < 2; ++m)
            if (!seen_[m]) fail(memberName(m) + " is missing");
        return {std::move(maps_[0]), std::move(maps_[1])};
    }

private:
    std::string notTokens(std::size_t member) const {
        return "an entry of " + memberName(member) + " is not an array of strings";
    }

    const std::unordered_set<std::string>& allowed_;
    PhonemeLexicon maps_[2];
    bool seen_[2] = {false, false};
    std::vector<std::string>* current_ = nullptr;
};

TTSError loadFailure(const std::string& detail) {
    return TTSError::processingFailed("Failed to load lexicon cache: " + detail);
}

}  // namespace

LexiconAssetCache::LexiconAssetCache(LexiconLimits limits) : limits_(limits) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    // Held through the read and the parse, so a second caller waits and then returns at the
    // loaded_ test if the first load succeeded.
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    const auto file = kokoroDirectory / kFileName;

    EnglishLexiconReader reader(allowedTokens, limits_);
    std::pair<PhonemeLexicon, PhonemeLexicon> maps;
    try {
        // This error is not a LexiconFormatError, so it passes the handler below without gaining
        // the prefix of loadFailure.
        if (!readLexiconEvents(file, limits_, reader))
            throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
        maps = reader.finish();
    } catch (const LexiconFormatError& error) {
        throw loadFailure(error.detail);
    }
    if (maps.first.empty())
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");

    const auto count = maps.first.size();
    lexicons_.word = std::make_shared<const PhonemeLexicon>(std::move(maps.first));
    lexicons_.caseSensitive = std::make_shared<const PhonemeLexicon>(std::move(maps.second));
    loaded_ = true;
    AppLogger("LexiconAssetCache").info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

EnglishLexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    return lexicons_;
}

}  // namespace ossavin
