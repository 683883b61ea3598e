#include "ossavin/tts/shared/lexicon_asset_cache.h"

#include <optional>
#include <string_view>
#include <variant>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

namespace {

// A failure of the file's content, reported as "Failed to load lexicon
// cache: <detail>".
struct LexiconFormatError {
    std::string detail;
};

// Builds both maps from the parser's events without a tree: the document
// is walked once and only the filtered tokens are kept.
class LexiconEventReader : public base::json::EventHandler {
public:
    LexiconEventReader(const std::unordered_set<std::string>& allowed, const LexiconLimits& limits)
        : allowed_(allowed), limits_(limits) {}

    void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
        using Kind = base::json::Value::Kind;
        if (path.size() + 1 > limits_.maximumDepth)
            fail("nested deeper than " + std::to_string(limits_.maximumDepth) + " levels");
        if (path.empty()) {
            if (kind != Kind::object) fail("the top level is not an object");
            return;
        }
        const auto member = memberOf(path);
        if (!member) return;  // inside a member the format does not know
        if (path.size() == 1) {
            if (kind != Kind::object) fail(memberName(*member) + " is not an object");
            seen_[*member] = true;
            return;
        }
        if (path.size() == 2) {
            if (kind != Kind::array) fail("an entry of " + memberName(*member) + " is not an array of strings");
            if (++entries_ > limits_.maximumEntries)
                fail("more than " + std::to_string(limits_.maximumEntries) + " entries");
            current_ = &maps_[*member][std::get<std::string>(path[1])];
            current_->clear();  // a repeated key keeps its last list
            tokensInEntry_ = 0;
            return;
        }
        fail("an entry of " + memberName(*member) + " is not an array of strings");
    }

    void leave(const base::json::CodingPath& path, base::json::Value::Kind) override {
        if (path.size() == 2) current_ = nullptr;
    }

    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        if (path.empty()) fail("the top level is not an object");
        const auto member = memberOf(path);
        if (!member) return;
        if (path.size() == 1) fail(memberName(*member) + " is not an object");
        if (path.size() == 2 || !value.isString())
            fail("an entry of " + memberName(*member) + " is not an array of strings");
        if (++tokensInEntry_ > limits_.maximumTokensPerEntry)
            fail("an entry has more than " + std::to_string(limits_.maximumTokensPerEntry) + " tokens");
        if (allowed_.contains(value.asString())) current_->push_back(std::move(value.asString()));
    }

    // The two maps once the document has ended.
    std::pair<PhonemeLexicon, PhonemeLexicon> finish() {
        for (std::size_t m = 0; m < 2; ++m)
            if (!seen_[m]) fail(memberName(m) + " is missing");
        return {std::move(maps_[0]), std::move(maps_[1])};
    }

private:
    static constexpr std::string_view kMembers[2] = {"lower", "caseSensitive"};

    static std::string memberName(std::size_t member) { return "\"" + std::string(kMembers[member]) + "\""; }

    [[noreturn]] static void fail(std::string detail) { throw LexiconFormatError{std::move(detail)}; }

    // Which of the two members the path lies in; none for another member.
    static std::optional<std::size_t> memberOf(const base::json::CodingPath& path) {
        const auto* key = std::get_if<std::string>(&path[0]);
        if (!key) return std::nullopt;
        for (std::size_t m = 0; m < 2; ++m)
            if (*key == kMembers[m]) return m;
        return std::nullopt;
    }

    const std::unordered_set<std::string>& allowed_;
    const LexiconLimits& limits_;
    PhonemeLexicon maps_[2];
    bool seen_[2] = {false, false};
    std::vector<std::string>* current_ = nullptr;
    std::size_t entries_ = 0;
    std::size_t tokensInEntry_ = 0;
};

TTSError loadFailure(const std::string& detail) {
    return TTSError::processingFailed("Failed to load lexicon cache: " + detail);
}

}  // namespace

LexiconAssetCache::LexiconAssetCache(LexiconLimits limits) : limits_(limits) {}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    const auto file = kokoroDirectory / kFileName;

    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file, limits_.maximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw loadFailure("larger than " + std::to_string(limits_.maximumFileBytes) + " bytes");
    } catch (const base::Error& error) {
        throw loadFailure(error.what());
    }
    if (!text) throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");

    LexiconEventReader reader(allowedTokens, limits_);
    std::pair<PhonemeLexicon, PhonemeLexicon> maps;
    try {
        base::json::parseEvents(*text, reader);
        maps = reader.finish();
    } catch (const LexiconFormatError& error) {
        throw loadFailure(error.detail);
    } catch (const base::json::DecodingError&) {
        // The parser's own text may quote the file's bytes.
        throw loadFailure("not valid JSON");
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
