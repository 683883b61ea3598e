/*
 * Loads a user's vocabulary file into a CustomVocabularyContext, from either JSON or a line-based
 * text form. Bytes come in through a size-limited read, are parsed, and each term's text and
 * aliases are sanitised; terms whose text ends up empty are left out, and the term count is
 * capped. loadVocabularyFile chooses the parser from the first non-blank byte, and
 * loadWithCtcTokens builds on it, replacing the terms' token ids with ones from the CTC model's
 * tokenizer. The loaders keep no state between calls apart from a shared logger.
 */
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"

#include <span>

#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/custom_vocabulary/input_limits.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace {

// A function-local static, so the logger is built on first use and then shared by later calls.
const AppLogger& contextLog() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Sanitised aliases in order, empty ones dropped; absent when none is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
    // Only the cleaned text is used here: warnings about an alias are dropped, while load logs
    // those about a term's own text.
    std::vector<std::string> kept;
    for (const std::string& alias : aliases) {
        std::string clean = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
        if (!clean.empty()) kept.push_back(std::move(clean));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::vector<std::uint8_t> readVocabularyBytes(const std::filesystem::path& file) {
    return readBoundedFile(file, BoostingInputLimits::maxVocabularyFileBytes, "Vocabulary file");
}

// The limit itself is allowed: 100,000 terms pass and 100,001 throw.
void checkTermCount(std::size_t count) {
    if (count > BoostingInputLimits::maxVocabularyTerms)
        throw BoostingInputError::tooManyEntries("Vocabulary file", BoostingInputLimits::maxVocabularyTerms);
}

// Lines split at every newline character ("\r\n" counts as one), empty ones
// dropped.
std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t pos = 0;
    // pos is a byte offset that advances by whole scalars, so a multi-byte character is never cut.
    // This relies on the caller having checked the text as UTF-8 first. "a\r\n\nb" gives "a" and
    // "b".
    while (pos < text.size()) {
        auto d = base::text::decodeScalar(text, pos);
        if (base::text::isNewline(d.scalar)) {
            if (!current.empty()) lines.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // line is collected in it.
            current.clear();
            pos += d.length;
            if (d.scalar == 0x0D && pos < text.size() && text[pos] == '\n') ++pos;
            continue;
        }
        current.append(text, pos, d.length);
        pos += d.length;
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

// Empty pieces are dropped, so "a,,b" gives "a" and "b". At the last piece end becomes
// text.size(), which puts start one past it and ends the loop; an empty text therefore gives no
// pieces.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// Label and code are constants because notUTF8 is the only kind this error has.
CustomVocabularyError::CustomVocabularyError(const std::string& message)
    : base::Error("Ossavin.CustomVocabularyError", "notUTF8", 0, message) {}

CustomVocabularyError CustomVocabularyError::notUTF8(const std::filesystem::path& path) {
    return CustomVocabularyError("Vocabulary file at " + path.string() + " is not valid UTF-8 text");
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const auto bytes = readVocabularyBytes(file);
    const auto config = base::json::decode<CustomVocabularyConfig>(std::span<const std::uint8_t>(bytes));
    // Counts the entries as written, before sanitising, so entries that would be skipped below
    // still count towards the limit.
    checkTermCount(config.terms.size());

    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        SanitizedTerm clean = sanitizeVocabularyTerm(term.text);
        // Both warnings quote the text as it stood in the file, so the user can find the entry
        // there.
        if (!clean.warnings.empty()) contextLog().warning("Term '" + term.text + "': " + joined(clean.warnings, ", "));
        if (clean.sanitized.empty()) {
            contextLog().warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        // The constructor clamps minSimilarity and derives the lower-cased text. Token ids given
        // in the file are carried over unchanged.
        context.terms.emplace_back(clean.sanitized, term.weight,
                                   term.aliases ? sanitizedAliases(*term.aliases) : std::nullopt, term.tokenIds,
                                   term.ctcTokenIds, term.minSimilarity);
    }
    // A setting the document leaves out keeps the default from the struct's member initialiser.
    if (config.alpha) context.alpha = *config.alpha;
    if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
    if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
    if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
    if (config.minTermLength) context.minTermLength = *config.minTermLength;
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const auto bytes = readVocabularyBytes(file);
    const std::string text(bytes.begin(), bytes.end());
    // Must come before nonEmptyLines, which decodes the text scalar by scalar.
    if (!base::text::isValidUtf8(text)) throw CustomVocabularyError::notUTF8(file);

    const base::text::CharacterSet horizontal = base::text::CharacterSet::whitespaces();
    CustomVocabularyContext context;
    for (const std::string& rawLine : nonEmptyLines(text)) {
        const std::string line = base::text::trimmed(rawLine);
        // The line is already trimmed, so an indented "#" also starts a comment. A "#" further
        // along belongs to the term or alias.
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon separates. "Ossavin: osavin, , ossa vin" gives the term "Ossavin"
        // with the aliases "osavin" and "ossa vin"; a later colon stays inside an alias.
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            std::string term = sanitizeVocabularyTerm(line).sanitized;
            if (!term.empty())
                context.terms.emplace_back(term, 10.0f, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        } else {
            // Trimmed before sanitising because sanitising doesn't trim: "term : alias" would
            // otherwise keep the space before the colon. A line such as ": alias" has no term and
            // is skipped.
            std::string term = sanitizeVocabularyTerm(base::text::trimmed(line.substr(0, colon), horizontal)).sanitized;
            if (term.empty()) continue;
            std::vector<std::string> aliases;
            for (const std::string& piece : splitAt(line.substr(colon + 1), ',')) {
                std::string alias = base::text::trimmed(piece, horizontal);
                if (!alias.empty()) aliases.push_back(std::move(alias));
            }
            // This format has no way to state a weight, so its terms get 10. "term:" with nothing
            // after the colon ends up with absent aliases, not an empty list.
            context.terms.emplace_back(term, 10.0f, sanitizedAliases(aliases), std::nullopt, std::nullopt,
                                       std::nullopt);
        }
        // Checked as the list grows, so loading stops at the first term over the limit.
        checkTermCount(context.terms.size());
    }
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    // These bytes only decide the format; the chosen loader reads the file again itself. An empty
    // or blank file goes to the simple loader and gives a context without terms.
    const auto bytes = readVocabularyBytes(file);
    for (std::uint8_t byte : bytes) {
        if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
        if (byte == '{') return load(file);
        break;
    }
    return loadFromSimpleFormat(file);
}

CustomVocabularyContext::WithCtcTokens CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                  CtcModelVariant variant,
                                                                                  const base::fs::Environment& env,
                                                                                  const DownloadContext& context) {
    // The model and the tokenizer share this folder, so the download has to finish before
    // CtcTokenizer::load reads from it.
    const std::filesystem::path folder = CtcModels::defaultCacheDirectory(variant, env);
    CtcModels models = CtcModels::downloadAndLoad(folder, variant, context);
    CustomVocabularyContext loaded = loadVocabularyFile(path);
    auto tokenizer = CtcTokenizer::load(folder);

    // Copying first keeps alpha and the thresholds from the file; only the term list is rebuilt.
    CustomVocabularyContext result = loaded;
    result.terms.clear();
    for (const CustomVocabularyTerm& term : loaded.terms) {
        std::vector<int> ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        // The absent fourth argument drops the file's recogniser ids, leaving the freshly encoded
        // CTC ids as the only ones the term carries.
        result.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids),
                                  term.minSimilarity);
    }
    return WithCtcTokens{std::move(result), std::move(models)};
}

}  // namespace ossavin
