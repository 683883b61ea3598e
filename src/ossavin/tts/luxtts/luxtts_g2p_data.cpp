// Loading the LuxTTS G2P tables: the DEFLATE-compressed lexicon and the
// auxiliary JSON document of phrases, homographs, word classes and letters.

#include <zlib.h>

#include <cerrno>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/text/utf8.h"
#include "ossavin/shared/resource_bundle.h"
#include "ossavin/tts/luxtts/luxtts_g2p.h"
#include "ossavin/tts/luxtts/luxtts_types.h"

namespace ossavin {

namespace {

// The whole file; one over `limit` is a tokenizer failure naming `what`.
std::string readLimited(const std::filesystem::path& path, std::uintmax_t limit, const std::string& what) {
    std::optional<std::string> contents;
    try {
        contents = base::fs::readRegularFile(path, limit);
    } catch (const base::fs::FileTooLargeError&) {
        throw LuxTtsError::tokenizerFailed("the " + what + " is larger than " + std::to_string(limit) + " bytes");
    }
    // An empty result means there is no such file, reported as a file system error with ENOENT;
    // only the size limit becomes a tokenizer failure here.
    if (!contents) throw base::fs::FileError::reading(path, ENOENT);
    return std::move(*contents);
}

// A raw DEFLATE stream (no zlib header or checksum), at most `limit` bytes out.
std::string inflateRaw(std::string_view compressed, std::size_t limit) {
    z_stream stream{};
    // Negative window bits tell zlib to expect raw DEFLATE data. With no header there is no
    // checksum either, so damage shows only where it breaks the decoding.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: the decompressor did not start");
    }
    std::string out;
    std::string chunk(1u << 16, '\0');
    // zlib's input pointer is not const here, but inflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    // All input is handed over once, and inflate advances next_in itself. The size must fit in
    // zlib's uInt; the constructor's file limit of 64 MiB keeps it well inside 32 bits.
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    // Each pass decodes into the same 64 KiB chunk, then appends what was produced. Only
    // Z_STREAM_END leaves the loop normally, so a truncated stream cannot pass for a complete one.
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - stream.avail_out;
        // Z_BUF_ERROR means inflate could make no progress. The output chunk is empty at the start
        // of each pass, so the cause can only be that the input ran out. Every throw from here on
        // calls inflateEnd first, because z_stream does not free its state by itself.
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string reason = status == Z_BUF_ERROR ? "the stream ends early" : "the stream is damaged";
            inflateEnd(&stream);
            throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + reason);
        }
        // Tested before the append, so the text never grows past the limit; a result of exactly
        // `limit` bytes is accepted.
        if (out.size() + produced > limit) {
            inflateEnd(&stream);
            throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: larger than " + std::to_string(limit) +
                                               " bytes");
        }
        out.append(chunk.data(), produced);
        if (status == Z_OK && produced == 0 && stream.avail_in == 0) {
            inflateEnd(&stream);
            throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: the stream ends early");
        }
    }
    inflateEnd(&stream);
    return out;
}

// A column that is missing and one that is empty both mean "no such variant". The line "w, m,
// (empty), u" in tab-separated form gives no final form and "u" as the reduced one.
std::optional<std::string> optionalField(const std::vector<std::string_view>& fields, std::size_t index) {
    if (index >= fields.size() || fields[index].empty()) return std::nullopt;
    return std::string(fields[index]);
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// Splits at single spaces and drops empty pieces, so "a  b" gives "a" and "b". The loop runs while
// start equals the size too; that last pass finds nothing and moves start past the end.
std::vector<std::string> wordsOf(std::string_view key) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto end = std::min(key.find(' ', start), key.size());
        if (end > start) words.emplace_back(key.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace

std::map<std::string, LuxTtsG2p::Row, std::less<>> LuxTtsG2p::parseLexicon(std::string_view text) {
    std::map<std::string, Row, std::less<>> entries;
    std::size_t start = 0;
    std::size_t lines = 0;
    while (start < text.size()) {
        // The last line may lack a line feed; find then returns npos and the end of the text is
        // used instead.
        const auto end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Every line counts towards the limit, including blank ones and those skipped below.
        if (++lines > kMaximumLexiconLines) {
            throw LuxTtsError::tokenizerFailed("lexicon holds more than " + std::to_string(kMaximumLexiconLines) +
                                               " lines");
        }
        // Files written on other systems end their lines in CR LF.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::vector<std::string_view> fields;
        std::size_t fieldStart = 0;
        for (;;) {
            const auto tab = line.find('\t', fieldStart);
            fields.push_back(
                line.substr(fieldStart, tab == std::string_view::npos ? std::string_view::npos : tab - fieldStart));
            // A row has at most eight fields: the word, its ordinary form and six variants. The
            // eighth field ends at its own tab, so further columns are ignored.
            if (tab == std::string_view::npos || fields.size() == 8) break;
            fieldStart = tab + 1;
        }
        // A word without a tab after it has no pronunciation and is skipped rather than rejected.
        if (fields.size() < 2) continue;
        Row row;
        row.mid = std::string(fields[1]);
        row.final = optionalField(fields, 2);
        row.unstr = optionalField(fields, 3);
        row.vowel = optionalField(fields, 4);
        row.pause = optionalField(fields, 5);
        row.start = optionalField(fields, 6);
        row.rvar = optionalField(fields, 7);
        // When a word occurs twice, the later line replaces the whole earlier row; variants are
        // not combined.
        entries.insert_or_assign(std::string(fields[0]), std::move(row));
    }
    return entries;
}

void LuxTtsG2p::loadAux(std::string_view json) {
    base::json::Value root;
    try {
        root = base::json::parse(json);
    } catch (const base::json::DecodingError&) {
        // The parser's own text quotes the file.
        malformedAux();
    }
    if (!root.isObject()) malformedAux();
    const auto* phrases = root.find("phrases");
    const auto* homographs = root.find("homographs");
    const auto* flagSets = root.find("flag_sets");
    const auto* letters = root.find("letters");
    if (!phrases || !phrases->isObject() || !homographs || !homographs->isObject() || !flagSets ||
        !flagSets->isObject() || !letters || !letters->isObject()) {
        malformedAux();
    }
    // The document's shape is checked in full before any table is filled, so the loops further
    // down can call asObject, asArray and asString without checking again. Members inside a phrase
    // are the exception: they are tested one by one as they are read.
    for (const auto& [key, value] : phrases->asObject()) {
        if (!value.isObject()) malformedAux();
    }
    for (const auto& [word, contexts] : homographs->asObject()) {
        if (!contexts.isObject()) malformedAux();
        for (const auto& [context, pronunciation] : contexts.asObject()) {
            if (!pronunciation.isString()) malformedAux();
        }
    }
    for (const auto& [name, list] : flagSets->asObject()) {
        if (!list.isArray()) malformedAux();
        for (const auto& item : list.asArray()) {
            if (!item.isString()) malformedAux();
        }
    }
    for (const auto& [letter, name] : letters->asObject()) {
        if (!name.isString()) malformedAux();
    }

    for (const auto& [key, value] : phrases->asObject()) {
        PhraseEntry entry;
        // A phrase member that is absent or not a string is left unset and does not fail the load.
        const auto text = [&value](std::string_view member) -> std::optional<std::string> {
            const auto* found = value.find(member);
            if (!found || !found->isString()) return std::nullopt;
            return found->asString();
        };
        entry.mid = text("mid");
        entry.midcap = text("midcap");
        entry.final = text("final");
        entry.vowel = text("vowel");
        entry.start = text("start");
        entry.startcap = text("startcap");
        entry.rvar = text("r");
        // Flags count only if the list holds nothing but strings; one other item and the whole
        // list is ignored. Of the flags, only "$atend" has an effect.
        if (const auto* flags = value.find("flags"); flags && flags->isArray()) {
            bool allStrings = true;
            for (const auto& flag : flags->asArray()) allStrings = allStrings && flag.isString();
            if (allStrings) {
                for (const auto& flag : flags->asArray())
                    entry.atEndOnly = entry.atEndOnly || flag.asString() == "$atend";
            }
        }
        // These words come from the phrase key, not from the "flags" member.
        entry.flagWords = wordsOf(key);
        // Length is counted in words: a key such as "a b c" raises the maximum to 3. It starts at
        // 1, so it stays 1 when there are no phrases.
        maxPhraseLength_ = std::max(maxPhraseLength_, static_cast<int>(entry.flagWords.size()));
        phrases_.insert_or_assign(key, std::move(entry));
    }
    for (const auto& [word, contexts] : homographs->asObject()) {
        auto& target = homographs_[word];
        for (const auto& [context, pronunciation] : contexts.asObject()) target[context] = pronunciation.asString();
    }
    // A set the document does not name comes back empty and is no error.
    const auto list = [&flagSets](std::string_view name) {
        std::set<std::string, std::less<>> words;
        if (const auto* found = flagSets->find(name)) {
            for (const auto& item : found->asArray()) words.insert(item.asString());
        }
        return words;
    };
    verbf_ = list("verbf");
    verbsf_ = list("verbsf");
    nounf_ = list("nounf");
    pastf_ = list("pastf");
    verbextend_ = list("verbextend");
    pauseWords_ = list("pause");
    // Both lists end up in one set; a word in both is kept once.
    pauseWords_.merge(list("brk"));
    allcapsWords_ = list("allcaps");
    // Must follow the line that fills allcapsWords_: a word listed under both "allcaps" and
    // "abbrev" is taken out again.
    for (const auto& word : list("abbrev")) allcapsWords_.erase(word);
    for (const auto& [letter, name] : letters->asObject()) letters_[letter] = name.asString();
}

LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile) {
    const std::string compressed = readLimited(lexiconFile, kMaximumLexiconFileBytes, "lexicon file");
    const std::string text = inflateRaw(compressed, kMaximumLexiconBytes);
    // Checked once on the whole text. Rows are cut only at ASCII tabs and line ends, which never
    // fall inside a multi-byte character, so each field is valid UTF-8 as well.
    if (!base::text::isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
    entries_ = parseLexicon(text);
    loadAux(readLimited(auxFile, kMaximumAuxFileBytes, "G2P aux file"));
}

namespace {

// Returns both paths or throws. A failure to find the bundle falls through to the same error as a
// missing file, and the error_code overloads keep file system errors from escaping as exceptions.
std::pair<std::filesystem::path, std::filesystem::path> bundledG2pFiles() {
    try {
        const std::filesystem::path& bundle = ResourceBundle::module();
        std::filesystem::path lexicon = bundle / LuxTtsG2p::kLexiconResource;
        std::filesystem::path aux = bundle / LuxTtsG2p::kAuxResource;
        std::error_code ec;
        if (std::filesystem::is_regular_file(lexicon, ec) && std::filesystem::is_regular_file(aux, ec))
            return {lexicon, aux};
    } catch (const ResourceBundleError&) {}
    throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
}

}  // namespace

// The paths must be found before the other constructor can run, so a temporary is built from them
// and moved into this object.
LuxTtsG2p::LuxTtsG2p() {
    const auto [lexicon, aux] = bundledG2pFiles();
    *this = LuxTtsG2p(lexicon, aux);
}

}  // namespace ossavin
