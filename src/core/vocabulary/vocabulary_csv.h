#pragma once
// Two-column CSV of vocabulary words: "word" is a heard-as form, "replacement"
// the term. The same reader takes the "word,replacement" exports of other
// dictation tools. Lenient RFC 4180: a byte order mark is dropped, quoted
// fields may span lines, a header row is recognised only first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "core/vocabulary/vocabulary_entry.h"

namespace vantoril::core {

class VocabularyCSVError : public base::Error {
public:
    enum class Kind { tooManyColumns, fileTooLarge, tooManyRows };

    static constexpr const char* domainName = "VantorilCore.VocabularyCSVError";

    // "Line L has more than two columns; expected word,replacement."
    static VocabularyCSVError tooManyColumns(int line);
    // The file is refused before it is read.
    static VocabularyCSVError fileTooLarge(std::size_t maximumBytes);
    static VocabularyCSVError tooManyRows(int maximum);

    Kind kind() const noexcept { return kind_; }
    int line() const noexcept { return line_; }

    friend bool operator==(const VocabularyCSVError& a, const VocabularyCSVError& b) {
        return a.kind_ == b.kind_ && a.line_ == b.line_;
    }

private:
    VocabularyCSVError(Kind kind, const std::string& message, int line);

    Kind kind_;
    int line_;
};

struct VocabularyCSV {
    VocabularyCSV() = delete;

    // Input limits. A full vocabulary exports to a few thousand short rows.
    static constexpr std::size_t maximumBytes = 2 * 1024 * 1024;
    static constexpr int maximumRows = 50'000;

    // One entry per distinct term key, in order of first appearance, each
    // with a new id, scope everywhere, source imported, use count 0 and the
    // clock's current time. Throws VocabularyCSVError for the first row with
    // more than two columns (or a text beyond the limits), and
    // VocabularyError::tooManyEntries when the file names more distinct terms
    // than a vocabulary may hold, which no merge could accept.
    static std::vector<VocabularyEntry> parse(std::string_view text, const base::Clock& clock = base::wallClock());

    // One row per heard-as form ("form,term"), or the term alone; no header;
    // rows end with a line feed; "" when there is no row.
    static std::string serialize(const std::vector<VocabularyEntry>& entries);

    // A file's bytes as text: UTF-8 when they are valid UTF-8, else ISO
    // Latin-1 (every byte one character).
    static std::string decodeText(std::span<const std::uint8_t> bytes);
};

}  // namespace vantoril::core
