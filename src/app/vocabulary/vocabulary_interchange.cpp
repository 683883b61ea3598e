/*
 * Reads a chosen JSON or CSV file into vocabulary words, merges them into the model, and writes
 * words back out. Reading goes from size-limited bytes to text, by way of the byte-order mark, and
 * then to words, which are checked for control characters. An import validates the merged list
 * before handing it over, so a refused file never reaches setEntries. File and JSON failures are
 * replaced by a VocabularyInterchangeError whose message depends on the stage that failed.
 */
#include "app/vocabulary/vocabulary_interchange.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "app/vocabulary/vocabulary_model.h"
#include "base/fs/files.h"
#include "base/fs/links.h"
#include "base/json/parse.h"
#include "core/vocabulary/vocabulary_csv.h"
#include "core/vocabulary/vocabulary_document.h"
#include "core/vocabulary/vocabulary_rules.h"

namespace vantoril::app {

namespace fs = std::filesystem;

namespace {

// The first byte carries the high bits and each later byte six more: U+20AC takes the third branch
// and gives E2 82 AC. The caller must not pass a surrogate; utf16ToUTF8 joins or refuses them
// first.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 after its byte-order mark as UTF-8; none when the length is odd or
// a surrogate is unpaired.
std::optional<std::string> utf16ToUTF8(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    // The casts to uint8_t come before the shift because char may be signed, and a byte such as AC
    // would then be sign-extended over the other half. The bytes AC 20 read as little-endian give
    // 20AC.
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<std::uint8_t>(bytes[i]), b = static_cast<std::uint8_t>(bytes[i + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate as the last unit has no partner to read.
            if (i + 2 >= bytes.size()) return std::nullopt;
            const char16_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // In hexadecimal, the pair D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600. The extra
            // step of 2 below skips the low half, which the next round would otherwise refuse as
            // unpaired.
            appendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

enum class ByteOrderMark { none, utf8, utf16LE, utf16BE };

ByteOrderMark byteOrderMark(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark::utf8;
    if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark::utf16LE;
    if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark::utf16BE;
    return ByteOrderMark::none;
}

// The user's chosen file, following links (it is theirs to point anywhere),
// read only when it is a regular file within the limit.
std::string readChosenFile(const fs::path& path, const char* unreadable) {
    std::error_code error;
    // canonical needs the file to exist, so a missing file or a dangling link ends here with the
    // caller's message.
    const fs::path resolved = fs::canonical(path, error);
    if (error) throw VocabularyInterchangeError(unreadable);
    try {
        auto bytes = base::fs::readRegularFile(resolved, VocabularyInterchange::maximumImportBytes);
        if (!bytes) throw VocabularyInterchangeError(unreadable);
        return std::move(*bytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw VocabularyInterchangeError(VocabularyInterchange::kTooLarge);
    } catch (const base::fs::FileError&) {
        throw VocabularyInterchangeError(unreadable);
    }
}

// The text of a file: UTF-16 by its mark, else UTF-8 (a UTF-8 mark dropped);
// none when a UTF-16 file is malformed.
std::optional<std::string> unicodeText(const std::string& bytes) {
    switch (byteOrderMark(bytes)) {
        case ByteOrderMark::utf16LE: return utf16ToUTF8(std::string_view(bytes).substr(2), false);
        case ByteOrderMark::utf16BE: return utf16ToUTF8(std::string_view(bytes).substr(2), true);
        case ByteOrderMark::utf8: return bytes.substr(3);
        case ByteOrderMark::none: return bytes;
    }
    return bytes;
}

// A control character other than tab and line breaks (NUL and escape
// included) has no place in a word.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

VocabularyInterchangeError lineError(int line, const std::string& what) {
    return VocabularyInterchangeError("Line " + std::to_string(line) + " " + what + " The file was not imported.");
}

// Checks a CSV text before its rows are read, naming the first line at
// fault: every quoted field closes, no control character, no field longer
// than a word may be. Quotes open a field only at its start, as the reader
// takes them; a quoted field may span lines.
void checkCSVText(std::string_view text) {
    // The larger of the two limits, since this scan doesn't track which column a field belongs to.
    constexpr std::size_t longest = static_cast<std::size_t>(
        std::max(core::VocabularyRules::maximumTermLength, core::VocabularyRules::maximumHeardAsLength));
    int line = 1, quoteLine = 0;
    bool quoted = false, fieldStart = true;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Inside quotes a doubled quote stands for one character and a single one closes the
        // field, so "a""b" counts as 3 characters.
        if (quoted && c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                ++i;
                ++characters;
            } else {
                quoted = false;
            }
            continue;
        }
        if (!quoted) {
            // A quote later in an unquoted field, as in 5" disk, is ordinary text and falls
            // through to the count.
            if (c == '"' && fieldStart) {
                quoted = true;
                quoteLine = line;
                fieldStart = false;
                continue;
            }
            // Commas and line breaks end a field only outside quotes; inside them they fall
            // through and count towards its length. Only LF advances the line, so CR LF counts
            // once.
            if (c == ',' || c == '\n' || c == '\r') {
                if (c == '\n') ++line;
                fieldStart = true;
                characters = 0;
                continue;
            }
        }
        if (c == '\n') ++line;
        if (isControl(c)) throw lineError(line, "contains a control character.");
        fieldStart = false;
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so é (C3 A9)
        // counts once. A field of exactly the longest length passes.
        if ((c & 0xC0) != 0x80 && ++characters > longest)
            throw lineError(line, "holds a word longer than " + std::to_string(longest) + " characters.");
    }
    // Names the line where the quote opened, because by now line has moved on to the end of the
    // text.
    if (quoted) throw lineError(quoteLine, "opens a quote that is never closed.");
}

// Words from a file the user chose: none may carry a control character
// (the rules check lengths and the rest).
void checkWords(const std::vector<core::VocabularyEntry>& entries) {
    // Works on the decoded words because a JSON escape can produce a control character that the
    // raw text doesn't show.
    const auto clean = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(), [](char c) { return isControl(static_cast<unsigned char>(c)); });
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const core::VocabularyEntry& entry = entries[i];
        if (!clean(entry.term) || !std::all_of(entry.heardAs.begin(), entry.heardAs.end(), clean))
            throw VocabularyInterchangeError("Word " + std::to_string(i + 1) +
                                             " contains a control character. The file was not imported.");
    }
}

// The words of a vocabulary export; anything else (another JSON document,
// an object without a list of entries) is refused rather than read as empty.
std::vector<core::VocabularyEntry> exportedWords(const std::string& text) {
    // A parse failure, a missing or non-array entries member and an entry that can't be read all
    // end in the same message.
    try {
        const base::json::Value value = base::json::parse(text);
        const base::json::Value* entries = value.isObject() ? value.find("entries") : nullptr;
        if (!entries || !entries->isArray()) throw VocabularyInterchangeError(VocabularyInterchange::kNotAnExport);
        return core::VocabularyDocument::fromValue(value).entries;
    } catch (const std::exception&) {
        throw VocabularyInterchangeError(VocabularyInterchange::kNotAnExport);
    }
}

}  // namespace

VocabularyInterchangeError::VocabularyInterchangeError(const std::string& message)
    : base::Error("Vantoril.VocabularyInterchangeError", "failed", 0, message) {}

VocabularyFileFormat VocabularyInterchange::formatForPath(const fs::path& path) {
    std::string extension = path.extension().string();
    // Folds ASCII letters only, whatever the locale, so Words.JSON is read as JSON. Any other
    // extension, or none, means CSV.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension == ".json" ? VocabularyFileFormat::json : VocabularyFileFormat::csv;
}

std::vector<core::VocabularyEntry> VocabularyInterchange::read(const fs::path& path, const base::Clock& clock) {
    if (formatForPath(path) == VocabularyFileFormat::json) {
        const std::string bytes = readChosenFile(path, kNotAnExport);
        auto text = unicodeText(bytes);
        if (!text) throw VocabularyInterchangeError(kNotAnExport);
        std::vector<core::VocabularyEntry> entries = exportedWords(*text);
        checkWords(entries);
        return entries;
    }
    const std::string bytes = readChosenFile(path, kNotText);
    std::string text;
    // UTF-16 is decoded here so that an odd length or an unpaired surrogate is refused with
    // kNotText. All other bytes go to decodeText as they are, a UTF-8 mark included.
    if (byteOrderMark(bytes) == ByteOrderMark::utf16LE || byteOrderMark(bytes) == ByteOrderMark::utf16BE) {
        auto decoded = unicodeText(bytes);
        if (!decoded) throw VocabularyInterchangeError(kNotText);
        text = std::move(*decoded);
    } else {
        text = core::VocabularyCSV::decodeText(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    checkCSVText(text);
    std::vector<core::VocabularyEntry> entries = core::VocabularyCSV::parse(text, clock);
    checkWords(entries);
    return entries;
}

void VocabularyInterchange::importInto(VocabularyModel& model, const fs::path& path, const base::Clock& clock) {
    // The order matters: reading, merging and validating may throw and so come before setEntries,
    // which keeps a failed import out of the model. persist takes no list, so it has to follow
    // setEntries.
    const std::vector<core::VocabularyEntry> incoming = read(path, clock);
    std::vector<core::VocabularyEntry> merged = core::VocabularyRules::merging(incoming, model.entries());
    merged = core::VocabularyRules::validate(merged);
    model.setEntries(std::move(merged));
    model.persist();
}

std::string VocabularyInterchange::exportText(const std::vector<core::VocabularyEntry>& entries,
                                              VocabularyFileFormat format) {
    if (format == VocabularyFileFormat::csv) return core::VocabularyCSV::serialize(entries);
    core::VocabularyDocument document;
    document.entries = entries;
    return document.jsonText();
}

void VocabularyInterchange::write(const std::vector<core::VocabularyEntry>& entries, const fs::path& path,
                                  VocabularyFileFormat format) {
    try {
        const std::string text = exportText(entries, format);
        // Replace the file a link points to, not the link itself.
        const fs::path target = base::fs::followLinks(path);
        base::fs::AtomicWriteOptions options;
        std::error_code error;
        // An existing regular file's permissions are handed to the write, so a file with mode 0600
        // asks for 0600 again. For a new file, or when the status can't be read, the default
        // options stand.
        const fs::file_status status = fs::status(target, error);
        if (!error && fs::is_regular_file(status)) options.permissions = status.permissions();
        base::fs::writeAtomically(target, text, options);
    } catch (const VocabularyInterchangeError&) {
        // An error already worded for the user passes unchanged instead of being replaced by
        // kNotWritten below.
        throw;
    } catch (const std::exception&) {
        throw VocabularyInterchangeError(kNotWritten);
    }
}

}  // namespace vantoril::app
