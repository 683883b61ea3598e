/*
 * Reads vocabulary entries from comma-separated text and writes them back. Reading passes through
 * a row splitter that handles quotes and line breaks, then through a callback that trims the
 * fields, checks the limits and merges rows naming the same term into one entry. The splitter
 * hands over rows one at a time, so an error thrown by the callback stops the reading at that row.
 * Writing emits one row per heard form, quoted where the splitter would otherwise misread it. Raw
 * bytes are turned into UTF-8 by a separate step that has to come before parsing.
 */
#include "core/vocabulary/vocabulary_csv.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

namespace {

const char* labelOf(VocabularyCSVError::Kind kind) {
    switch (kind) {
        case VocabularyCSVError::Kind::tooManyColumns: return "tooManyColumns";
        case VocabularyCSVError::Kind::fileTooLarge: return "fileTooLarge";
        case VocabularyCSVError::Kind::tooManyRows: return "tooManyRows";
    }
    return "";
}

// The range runs from line feed through vertical tab and form feed to carriage return; the others
// are the next-line, line separator and paragraph separator characters.
bool isLineBreakScalar(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

// A character that is a line break: its first scalar is one.
bool isLineBreak(std::string_view character) {
    if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80)
        return isLineBreakScalar(static_cast<unsigned char>(character[0]));
    const std::optional<char32_t> first = base::text::firstScalar(character);
    return first && isLineBreakScalar(*first);
}

// Returns the end of the character at pos, which must lie inside the text. An ASCII byte followed
// by another is a character by itself, but one followed by a non-ASCII byte may carry a combining
// mark and needs the full boundary search. CR LF counts as one character, so it ends one row and
// not two.
std::size_t nextCharacter(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(pos) < 0x80 && text[pos] != '\r' && (pos + 1 == text.size() || byte(pos + 1) < 0x80)) return pos + 1;
    if (text[pos] == '\r') return text.substr(pos, 2) == "\r\n" ? pos + 2 : pos + 1;
    return base::text::nextCharacterBoundary(text, pos);
}

// The line is the one the row starts on; a quoted field may carry the row over several more.
struct Row {
    int line = 1;
    std::vector<std::string> fields;
};

// Splits the text into rows and hands each to onRow as soon as it ends, so
// only one row is held at a time.
template <class OnRow>
void forEachRecord(std::string_view text, OnRow&& onRow) {
    // A leading byte order mark would otherwise become part of the first field and keep the header
    // row from being recognised.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string field;
    bool fieldIsBlank = true;  // empty or white space only
    Row row;
    bool quoted = false;
    int line = 1;
    const auto append = [&](std::string_view character) {
        field.append(character);
        if (fieldIsBlank && !base::text::isWhiteSpaceOnly(character)) fieldIsBlank = false;
    };
    const auto endField = [&] {
        row.fields.push_back(std::move(field));
        // A moved-from string has no specified content, so it is emptied before the next field
        // uses it.
        field.clear();
        fieldIsBlank = true;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = nextCharacter(text, pos);
        const std::string_view character = text.substr(pos, end - pos);
        if (quoted) {
            if (character == "\"") {
                if (end == text.size()) {
                    pos = end;
                    break;
                }
                // Inside quotes, a doubled quote stands for one literal quote and a single one
                // closes the quoted part. The field "a ""b""" with its closing quote thus yields a
                // "b". Text after the closing quote is appended to the same field.
                const std::size_t after = nextCharacter(text, end);
                if (text.substr(end, after - end) == "\"") {
                    append("\"");
                    pos = after;
                    continue;
                }
                quoted = false;
            } else {
                // Line breaks inside quotes belong to the field but still advance the count, so
                // later rows report their true line.
                if (isLineBreak(character)) ++line;
                append(character);
            }
            pos = end;
            continue;
        }
        // A quote opens a quoted part only while the field is blank, and white space before it is
        // dropped. In 5" disk the quote comes after other text and is kept as an ordinary
        // character.
        if (character == "\"" && fieldIsBlank) {
            field.clear();
            quoted = true;
        } else if (character == ",") {
            endField();
        } else if (isLineBreak(character)) {
            endField();
            onRow(row);
            row = Row{};
            row.line = ++line;
        } else {
            append(character);
        }
        pos = end;
    }
    // Emits a last row that has no line break after it, including one whose quote was never
    // closed. Text ending in a line break leaves nothing here, so no extra empty row appears.
    if (!field.empty() || !row.fields.empty()) {
        endField();
        onRow(row);
    }
}

// A term collected from the rows, with the keys of its forms so far.
struct Collected {
    VocabularyEntry entry;
    std::unordered_set<std::string> formKeys;
};

// Keeps the order of first appearance and drops forms that are empty, equal to the term, or
// already present by their key.
void addForms(Collected& collected, const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
        std::string trimmedForm = vocabulary_text::trimmed(form);
        if (trimmedForm.empty() || vocabulary_text::sameText(trimmedForm, collected.entry.term)) continue;
        if (!collected.formKeys.insert(VocabularyEntry::heardAsKey(trimmedForm)).second) continue;
        collected.entry.heardAs.push_back(std::move(trimmedForm));
    }
}

bool needsQuotes(std::string_view field) {
    if (field.empty()) return false;
    if (field.find_first_of(",\"") != std::string_view::npos) return true;
    bool lineBreak = false;
    // Line breaks are looked for by scalar because some, such as U+2028, take several bytes in
    // UTF-8.
    base::text::forEachScalar(field, [&](char32_t scalar, std::size_t, std::size_t) {
        if (isLineBreakScalar(scalar)) lineBreak = true;
    });
    if (lineBreak) return true;
    // First or last character white space: its first scalar has White_Space.
    const std::size_t lastStart = base::text::previousCharacterBoundary(field, field.size());
    const auto startsWithWhiteSpace = [](std::string_view character) {
        const std::optional<char32_t> scalar = base::text::firstScalar(character);
        return scalar && base::text::isWhiteSpace(*scalar);
    };
    return startsWithWhiteSpace(field) || startsWithWhiteSpace(field.substr(lastStart));
}

std::string quotedField(std::string_view field) {
    if (!needsQuotes(field)) return std::string(field);
    std::string out = "\"";
    // Working byte by byte is sound, since in UTF-8 the quote's byte never occurs inside a longer
    // character. The field 6" pipe becomes "6"" pipe".
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

VocabularyCSVError::VocabularyCSVError(Kind kind, const std::string& message, int line)
    : base::Error(domainName, labelOf(kind), static_cast<int>(kind), message), kind_(kind), line_(line) {}

VocabularyCSVError VocabularyCSVError::tooManyColumns(int line) {
    return {Kind::tooManyColumns,
            "Line " + std::to_string(line) + " has more than two columns; expected word,replacement.", line};
}

VocabularyCSVError VocabularyCSVError::fileTooLarge(std::size_t maximumBytes) {
    // The division yields whole megabytes, dropping any remainder.
    return {Kind::fileTooLarge,
            "The file is larger than " + std::to_string(maximumBytes / (1024 * 1024)) +
                " MB; a vocabulary file must be smaller.",
            0};
}

VocabularyCSVError VocabularyCSVError::tooManyRows(int maximum) {
    return {Kind::tooManyRows, "The file has more than " + std::to_string(maximum) + " rows.", 0};
}

std::vector<VocabularyEntry> VocabularyCSV::parse(std::string_view text, const base::Clock& clock) {
    if (text.size() > maximumBytes) throw VocabularyCSVError::fileTooLarge(maximumBytes);
    std::vector<Collected> collected;
    // Holds positions and not pointers, because the vector moves its elements when it grows.
    std::unordered_map<std::string, std::size_t> positionByTerm;
    bool taken = false;
    int rows = 0;
    bool tooManyTerms = false;
    forEachRecord(text, [&](Row& row) {
        // Trimming comes first so that trailing fields of mere white space are also removed. The
        // row "a, ," shrinks to one column and does not count as too wide, while ",b" keeps its
        // empty first field.
        for (std::string& field : row.fields) field = vocabulary_text::trimmed(field);
        while (!row.fields.empty() && row.fields.back().empty()) row.fields.pop_back();
        if (row.fields.empty()) return;
        const bool first = !taken;
        taken = true;
        // Only the first row with content can be the header, in any letter case; it is skipped
        // before the row count.
        if (first && row.fields.size() == 2 && base::text::lowercased(row.fields[0]) == "word" &&
            base::text::lowercased(row.fields[1]) == "replacement")
            return;
        if (row.fields.size() > 2) throw VocabularyCSVError::tooManyColumns(row.line);
        if (++rows > maximumRows) throw VocabularyCSVError::tooManyRows(maximumRows);

        const std::string& word = row.fields[0];
        const bool hasReplacement = row.fields.size() == 2 && !row.fields[1].empty();
        // With two columns the second is the term and the first a heard form: "jon,John" gives the
        // term John heard as jon. A single column is the term itself.
        const std::string& term = hasReplacement ? row.fields[1] : word;
        std::vector<std::string> forms;
        if (hasReplacement && !word.empty()) forms.push_back(word);

        const std::string termKey = VocabularyKey::term(term);
        // A repeated term adds its forms to the first entry, whose spelling of the term stays.
        // This comes before the limit test, so merging goes on even when the list is full.
        if (auto found = positionByTerm.find(termKey); found != positionByTerm.end()) {
            addForms(collected[found->second], forms);
            return;
        }
        // Past the limit only the remaining rows' columns are still checked.
        if (tooManyTerms || collected.size() == static_cast<std::size_t>(VocabularyRules::maximumEntries)) {
            tooManyTerms = true;
            return;
        }
        Collected next{VocabularyEntry(base::UUID::random(), term, {}, VocabularyScope::everywhere(),
                                       VocabularySource::imported, base::toSystemTime(clock.now()), 0),
                       {}};
        addForms(next, forms);
        // The size before the insertion is the position the new entry is about to take.
        positionByTerm.emplace(termKey, collected.size());
        collected.push_back(std::move(next));
    });
    // Raised after the whole text has been read, so a column or row error further down takes
    // precedence.
    if (tooManyTerms) throw VocabularyError::tooManyEntries(VocabularyRules::maximumEntries);
    std::vector<VocabularyEntry> entries;
    entries.reserve(collected.size());
    for (Collected& c : collected) entries.push_back(std::move(c.entry));
    return entries;
}

// The term John with the forms jon and jhon gives the rows "jon,John" and "jhon,John", which
// parsing merges again.
std::string VocabularyCSV::serialize(const std::vector<VocabularyEntry>& entries) {
    std::string text;
    for (const VocabularyEntry& entry : entries) {
        const std::string term = vocabulary_text::trimmed(entry.term);
        if (term.empty()) continue;
        bool wroteForm = false;
        for (const std::string& form : entry.heardAs) {
            const std::string trimmedForm = vocabulary_text::trimmed(form);
            if (trimmedForm.empty()) continue;
            text += quotedField(trimmedForm);
            text += ',';
            text += quotedField(term);
            text += '\n';
            wroteForm = true;
        }
        // A term without a usable form gets a row of its own, or it would vanish from the output.
        if (!wroteForm) {
            text += quotedField(term);
            text += '\n';
        }
    }
    return text;
}

std::string VocabularyCSV::decodeText(std::span<const std::uint8_t> bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Validity is decided for the input as a whole: a single invalid sequence sends all of it
    // through the bytewise reading below.
    if (base::text::isValidUtf8(raw)) return std::string(raw);
    std::string text;
    text.reserve(bytes.size() * 2);
    // Each byte is taken as the scalar of the same value, as in ISO 8859-1: 0xE9 becomes U+00E9.
    // Such scalars need at most two bytes in UTF-8, hence the doubled reservation.
    for (std::uint8_t byte : bytes) base::text::appendScalar(text, byte);
    return text;
}

}  // namespace vantoril::core
