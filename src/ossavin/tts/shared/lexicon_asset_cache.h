#pragma once
// The English pronunciation lexicon in memory: two maps from a written word
// to its phoneme tokens, read once from "us_lexicon_cache.json" in an
// engine's model folder and cut down to the tokens the engine's model can
// pronounce. Each engine keeps its own cache.
//
// The file is one JSON object with two required members (others ignored):
//   "lower"          word (lower case) -> array of token strings
//   "caseSensitive"  word (as written) -> array of token strings
// A token survives only if it is one of the caller's allowed strings; an
// entry whose tokens all go stays, with an empty list. Keys are kept as
// they stand.
//
// The file is outside input: it is opened without following a link at its
// place and read within LexiconLimits (size, nesting, entries, tokens per
// entry); errors never quote its bytes.
//
// Operations are serialised on the cache: concurrent callers see the state
// before or after one complete load, never a part of one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ossavin {

using PhonemeLexicon = std::unordered_map<std::string, std::vector<std::string>>;

// The two maps, shared without copying; never null.
struct EnglishLexicons {
    std::shared_ptr<const PhonemeLexicon> word = std::make_shared<const PhonemeLexicon>();
    std::shared_ptr<const PhonemeLexicon> caseSensitive = std::make_shared<const PhonemeLexicon>();
};

struct LexiconLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{64} << 20;
    // Objects and arrays open at one time; the format itself needs 3.
    std::size_t maximumDepth = 8;
    std::size_t maximumEntries = 1'000'000;  // both maps together
    std::size_t maximumTokensPerEntry = 256;
};

class LexiconAssetCache {
public:
    static constexpr const char* kFileName = "us_lexicon_cache.json";

    explicit LexiconAssetCache(LexiconLimits limits = {});

    // Reads folder/us_lexicon_cache.json unless a lexicon is already loaded;
    // once loaded, later calls change nothing, whatever their allowed set
    // and whatever has become of the file. Failures are
    // TTSError::processingFailed and leave the cache as it was:
    //   no file                "Missing lexicon cache (expected us_lexicon_cache.json)"
    //   "lower" empty          "us_lexicon_cache.json had no entries within the allowed token set"
    //   unreadable, malformed  "Failed to load lexicon cache: <what is wrong>"
    //   or beyond the limits
    void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                      const std::unordered_set<std::string>& allowedTokens);

    bool isLoaded() const;
    // Empty maps before a successful load.
    EnglishLexicons lexicons() const;

private:
    LexiconLimits limits_;
    mutable std::mutex mutex_;
    EnglishLexicons lexicons_;
    bool loaded_ = false;
};

}  // namespace ossavin
