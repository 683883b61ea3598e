#pragma once
// The Supertonic-3 text front end. The engine reads raw Unicode: the chunker
// cuts a long text along paragraphs, sentences, commas and words into chunks
// of at most a given number of characters; the processor normalises one
// chunk, wraps it in language tags and maps every code point to a model id
// through the repository's "unicode_indexer.json", giving the fixed-length
// id row and mask the models take.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

namespace Supertonic3TextChunker {
// Chunks of at most maxLen characters (extended grapheme clusters), trimmed
// and never empty; only a single word longer than maxLen makes a longer
// chunk. Whitespace-only text gives no chunk.
std::vector<std::string> chunk(std::string_view text, std::size_t maxLen);
// The pieces between blank lines ("\n", white space, "\n"), possibly empty.
std::vector<std::string> splitParagraphs(std::string_view text);
// Sentences ending at ".", "!" or "?" followed by white space (kept with the
// sentence), except after a known abbreviation such as "Dr." or "e.g.".
std::vector<std::string> splitSentences(std::string_view text);
}  // namespace Supertonic3TextChunker

class Supertonic3UnicodeProcessor {
public:
    struct Encoding {
        std::vector<std::vector<std::int64_t>> ids;         // per text: textTFixed ids
        std::vector<std::vector<std::vector<float>>> mask;  // per text: one row of textTFixed
    };

    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer);
    // Reads the JSON array of integers at path (at most maxIndexerBytes and
    // maxIndexerEntries, without following a link). Throws
    // Supertonic3Error::unicodeIndexerLoadFailed.
    static Supertonic3UnicodeProcessor load(const std::filesystem::path& path);

    // One id row and mask per text, in order. unsupportedLanguage for a code
    // outside availableLanguages; std::invalid_argument when the lists differ
    // in length.
    Encoding encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

    // NFKD, emoji removal, punctuation rewriting, space collapsing, a final
    // full stop when the text ends without a closing mark, then
    // "<lang>" + text + "</lang>".
    static std::string preprocess(std::string_view text, std::string_view lang);
    // Per length one row of maxLen values: 1 below min(length, maxLen), else 0.
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                             std::int64_t maxLen);
    // The chunk cut into pieces whose tagged form fits the textTFixed code
    // points the models read, so nothing beyond the row is lost. A cut falls
    // after the last white space of the part that fits, else inside the word.
    // A single character whose tagged form alone is too long is textTooLong.
    static std::vector<std::string> splitToFit(std::string_view chunk, std::string_view lang);

    std::size_t indexerSize() const noexcept { return indexer_->size(); }

private:
    std::shared_ptr<const std::vector<std::int64_t>> indexer_;
};

}  // namespace ossavin
