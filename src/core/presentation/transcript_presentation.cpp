/*
 * Prepares transcripts for display by replacing spoken phrases with their written forms and by
 * tidying whitespace according to the mode. An alias list is first compiled into normalized words
 * indexed by first word; applyCompiled then walks the tokens of a text once, left to right, and
 * copies everything between matches unchanged. Results get the same treatment in their text and in
 * each segment, while rawText, words and metrics stay as they were. The compiled form points into
 * the caller's alias list, so that list must stay alive and unmoved during a call.
 */
#include "core/presentation/transcript_presentation.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/text/character_set.h"
#include "core/vocabulary/transcript_lexical_normalizer.h"

namespace vantoril::core {

namespace {

struct CompiledAlias {
    std::vector<std::string> words;  // never empty
    std::size_t order = 0;           // position in the caller's list, usable or not
    const TranscriptAlias* source;   // in the caller's list, which outlives the compiled form
};

// The usable aliases in the order they are tried, and for each first word
// the positions of the aliases that start with it, in that same order, so a
// token is compared only with the aliases that can match there.
struct CompiledAliases {
    std::vector<CompiledAlias> list;
    std::unordered_map<std::string, std::vector<std::size_t>> byFirstWord;
};

// Drops aliases with an empty written form or no phrase key, then duplicates, and splits each
// remaining key into words. The result refers to elements of the argument by address, so it must
// not outlive that vector.
CompiledAliases compiledAliases(const std::vector<TranscriptAlias>& aliases) {
    std::vector<CompiledAlias> compiled;
    compiled.reserve(aliases.size());
    std::unordered_set<std::string> seenKeys;
    for (std::size_t order = 0; order < aliases.size(); ++order) {
        const TranscriptAlias& alias = aliases[order];
        if (alias.written.empty()) continue;
        std::optional<std::string> key = TranscriptLexicalNormalizer::phraseKey(alias.spoken);
        // This test and the one above come before the key is recorded, so an unusable alias cannot
        // block a later usable one for the same phrase.
        if (!key) continue;
        // The earliest usable alias for a spoken phrase wins.
        const auto [seen, isNew] = seenKeys.insert(std::move(*key));
        if (!isNew) continue;
        const std::string& keyText = *seen;
        CompiledAlias entry{{}, order, &alias};
        std::size_t start = 0;
        // When the last word is reached, end is the key's size and start becomes size + 1, which
        // ends the loop. Empty pieces between separators are skipped.
        while (start <= keyText.size()) {
            std::size_t end = keyText.find(TranscriptLexicalNormalizer::keySeparator, start);
            if (end == std::string::npos) end = keyText.size();
            if (end > start) entry.words.push_back(keyText.substr(start, end - start));
            start = end + 1;
        }
        // front() is called on the words below and matching reads the first one, so an entry
        // without words must not get through.
        if (entry.words.empty()) continue;
        compiled.push_back(std::move(entry));
    }
    // Sorting positions rather than the records keeps the sort cheap.
    std::vector<std::size_t> tried(compiled.size());
    for (std::size_t i = 0; i < tried.size(); ++i) tried[i] = i;
    // Longer phrases come first, so "new york" is tried before "new" and the short alias cannot
    // take the first word away from the long one. The order values are distinct, so ties are
    // settled the same way each time although std::sort is not stable.
    std::sort(tried.begin(), tried.end(), [&](std::size_t a, std::size_t b) {
        if (compiled[a].words.size() != compiled[b].words.size())
            return compiled[a].words.size() > compiled[b].words.size();
        return compiled[a].order < compiled[b].order;
    });
    CompiledAliases out;
    // Positions are appended in sorted order, so each first word's list is already ranked and the
    // first match found in it is the right one.
    for (std::size_t i : tried) out.byFirstWord[compiled[i].words.front()].push_back(i);
    // Moved only after the loop above, which still reads the records. They keep the caller's
    // relative order; just the position lists follow the ranking.
    out.list = std::move(compiled);
    return out;
}

using Tokens = std::vector<TranscriptLexicalNormalizer::WordToken>;

// Tests whether the alias covers the tokens from p on, comparing normalized words and then the
// original text between them.
bool matchesAt(const CompiledAlias& alias, const Tokens& tokens, std::size_t p, std::string_view text) {
    const std::size_t n = alias.words.size();
    // Too few tokens are left for this alias; the check also keeps the indexing below in range.
    if (p + n > tokens.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
        if (tokens[p + k].normalized != alias.words[k]) return false;
        if (k > 0) {
            const std::size_t gapBegin = tokens[p + k - 1].range.end;
            const std::size_t gapEnd = tokens[p + k].range.begin;
            // Only white space may separate the words of a phrase. Punctuation between them, as in
            // "new, york", prevents the match, so a replacement never swallows it.
            if (!base::text::isWhiteSpaceOnly(text.substr(gapBegin, gapEnd - gapBegin))) return false;
        }
    }
    return true;
}

// Replaces matches without overlap and reports them in text order. copyFrom marks the end of the
// source text already dealt with, and p the token to try next. Empty text, no aliases or no tokens
// give the text back unchanged.
TranscriptPresentation::TextMatches applyCompiled(std::string_view text, const CompiledAliases& aliases) {
    TranscriptPresentation::TextMatches out;
    if (text.empty() || aliases.list.empty()) {
        out.text = std::string(text);
        return out;
    }
    const Tokens tokens = TranscriptLexicalNormalizer::tokens(text);
    if (tokens.empty()) {
        out.text = std::string(text);
        return out;
    }
    std::size_t copyFrom = 0;
    std::size_t p = 0;
    while (p < tokens.size()) {
        const CompiledAlias* match = nullptr;
        if (auto candidates = aliases.byFirstWord.find(tokens[p].normalized); candidates != aliases.byFirstWord.end()) {
            for (std::size_t index : candidates->second) {
                if (matchesAt(aliases.list[index], tokens, p, text)) {
                    match = &aliases.list[index];
                    break;
                }
            }
        }
        // Nothing is copied here: the skipped token goes out with the next match or with the tail.
        if (!match) {
            ++p;
            continue;
        }
        const std::size_t n = match->words.size();
        // With "new york" written as "NYC", the text "see new york now" yields "see ", then "NYC";
        // copyFrom becomes 12, p goes from 1 to 3, and the tail adds " now".
        out.text.append(text.substr(copyFrom, tokens[p].range.begin - copyFrom));
        out.text += match->source->written;
        // Added once per replacement, so an alias used twice is listed twice. It is a copy and
        // does not depend on the caller's list.
        out.matched.push_back(*match->source);
        copyFrom = tokens[p + n - 1].range.end;
        // Matching resumes after the replaced words in the source, so written forms are not
        // scanned for further aliases.
        p += n;
    }
    out.text.append(text.substr(copyFrom));
    return out;
}

// Works on a copy and leaves the input result untouched. matched may be null when the caller does
// not need the report.
TranscriptionResult applyToResult(const TranscriptionResult& result, const CompiledAliases& aliases,
                                  std::vector<TranscriptAlias>* matched) {
    TranscriptionResult out = result;
    auto textMatches = applyCompiled(result.text, aliases);
    out.text = std::move(textMatches.text);
    if (matched) *matched = std::move(textMatches.matched);
    // Matches in segments are not reported, as they would repeat those of the full text. Each
    // segment is searched alone, so a phrase split across two segments is replaced in the text but
    // not in the segments.
    for (auto& segment : out.segments) segment.text = applyCompiled(segment.text, aliases).text;
    return out;
}

}  // namespace

// Fixed instruction for each mode, independent of format. The view points at a literal, and a
// value outside the enumerators gives an empty one.
std::string_view TranscriptPresentation::prompt(TranscriptionMode mode) {
    switch (mode) {
        case TranscriptionMode::dictation:
            return "Transcribe faithfully with clean sentence boundaries and standard punctuation. Do not summarize "
                   "or rewrite.";
        case TranscriptionMode::meeting:
            return "Produce a faithful meeting transcript. Preserve names, decisions, numbers, and technical terms.";
        case TranscriptionMode::notes:
            return "Transcribe faithfully as concise notes with clear punctuation. Do not invent headings or "
                   "details.";
        case TranscriptionMode::code:
            return "Preserve code identifiers, product names, acronyms, commands, paths, and spoken symbols "
                   "exactly.";
        case TranscriptionMode::verbatim:
            return "Transcribe verbatim, retaining fillers, repetitions, false starts, and spoken structure.";
    }
    return {};
}

// For dictation and notes each run of whitespace, line breaks included, becomes one space, so "a
// b\nc" turns into "a b c". The other modes keep inner spacing, because there the layout may carry
// meaning, and lose only what surrounds the text.
std::string TranscriptPresentation::format(std::string_view text, TranscriptionMode mode) {
    std::string trimmedText = base::text::trimmed(text);
    if (trimmedText.empty()) return {};
    switch (mode) {
        case TranscriptionMode::dictation:
        case TranscriptionMode::notes: {
            std::string joined;
            for (std::string_view word : base::text::splitAtWhitespace(trimmedText)) {
                if (!joined.empty()) joined += ' ';
                joined.append(word);
            }
            return joined;
        }
        case TranscriptionMode::meeting:
        case TranscriptionMode::code:
        case TranscriptionMode::verbatim: break;
    }
    return trimmedText;
}

TranscriptionResult TranscriptPresentation::format(const TranscriptionResult& result, TranscriptionMode mode) {
    TranscriptionResult out = result;
    out.text = format(result.text, mode);
    // A segment whose text becomes empty is kept, so the number of segments, their ids and their
    // times do not change.
    for (auto& segment : out.segments) segment.text = format(segment.text, mode);
    return out;
}

std::string TranscriptPresentation::applyAliases(std::string_view text, const std::vector<TranscriptAlias>& aliases) {
    return applyCompiled(text, compiledAliases(aliases)).text;
}

TranscriptionResult TranscriptPresentation::applyAliases(const TranscriptionResult& result,
                                                         const std::vector<TranscriptAlias>& aliases) {
    return applyToResult(result, compiledAliases(aliases), nullptr);
}

TranscriptPresentation::TextMatches TranscriptPresentation::applyAliasesReportingMatches(
    std::string_view text, const std::vector<TranscriptAlias>& aliases) {
    return applyCompiled(text, compiledAliases(aliases));
}

TranscriptPresentation::ResultMatches TranscriptPresentation::applyAliasesReportingMatches(
    const TranscriptionResult& result, const std::vector<TranscriptAlias>& aliases) {
    ResultMatches out;
    // The temporary compiled form lives until the end of this statement, long enough for the call
    // that reads it.
    out.result = applyToResult(result, compiledAliases(aliases), &out.matched);
    return out;
}

TranscriptionResult TranscriptPresentation::present(const TranscriptionResult& result, TranscriptionMode mode,
                                                    const std::vector<TranscriptAlias>& aliases) {
    // Aliases go first and formatting second, so whitespace inside a written form is also
    // collapsed for dictation and notes. The list is compiled once and shared by the text and all
    // segments.
    return format(applyToResult(result, compiledAliases(aliases), nullptr), mode);
}

}  // namespace vantoril::core
