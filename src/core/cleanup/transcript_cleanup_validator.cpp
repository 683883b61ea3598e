/*
 * Decides whether a rewritten dictation stays close enough to its source. validate trims both
 * texts and runs the checks that need no alignment first: emptiness, prompt marker, length and
 * critical tokens. It then aligns the word tokens, classifies the source tokens that may be
 * dropped, and judges insertions, shrinkage and deletions from the resulting counts. The first
 * failing check sets the reason, so their order matters. Rejections made before the alignment
 * carry zero metrics.
 */
#include "core/cleanup/transcript_cleanup_validator.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/collation.h"
#include "base/text/graphemes.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"

namespace vantoril::core {

namespace {

using base::text::ByteRange;
using Reason = TranscriptCleanupRejectionReason;

// The range gives byte offsets into the tokenized text, so a token is only meaningful together
// with that same string.
struct Token {
    std::string value;  // lower-cased, nothing else folded
    ByteRange range;
};

// Inner apostrophes and hyphens join a word, so "don't" and "well-known" are one token each. The
// pattern is built once, on the first call.
const base::text::Regex& wordPattern() {
    static const base::text::Regex pattern("[\\p{L}\\p{M}\\p{N}_]+(?:['\u2019\\-\u2010\u2011][\\p{L}\\p{M}\\p{N}_]+)*");
    return pattern;
}

// Web and e-mail addresses, code spans, paths, words with a leading
// apostrophe, hyphenated pairs, words with an inner underscore, numbers with
// their separators: the tokens a rewrite must keep exactly.
const base::text::Regex& criticalPattern() {
    // Alternatives are tried in order, so an address is taken whole before its digits or hyphens
    // could match alone. "3:30" is one token, "/usr/bin" counts as a path but "/usr" does not, and
    // the lookbehind accepts "'em" while leaving "don't" alone.
    static const base::text::Regex pattern(
        "(?i:(?:https?://|www\\.)[^\\s]+|[A-Z0-9._%+\\-]+@[A-Z0-9.\\-]+\\.[A-Z]{2,})"
        "|`[^`]+`"
        "|(?:/[A-Za-z0-9._-]+){2,}"
        "|(?<![\\p{L}\\p{M}\\p{N}_])['\u2019][\\p{L}\\p{M}]+"
        "|[\\p{L}\\p{M}\\p{N}_]+[-\u2010\u2011][\\p{L}\\p{M}\\p{N}_]+"
        "|\\b[\\p{L}\\p{M}\\p{N}]+_[\\p{L}\\p{M}\\p{N}_]+\\b"
        "|\\b\\d+(?:[.:/]\\d+)*\\b");
    return pattern;
}

using Phrase = std::vector<std::string_view>;

// Discourse phrases; every one counts as filler only where delimited.
const std::vector<Phrase>& discoursePhrases() {
    // Entries must be lower-case with one word per element, because phraseAt compares them with
    // lower-cased token values.
    static const std::vector<Phrase> phrases = {
        {"ah"},        {"eh"},   {"hmm"},         {"hm"},        {"mm"},         {"mmm"},        {"mhm"},
        {"em"},        {"ha"},   {"este"},        {"pues"},      {"o", "sea"},   {"bueno"},      {"a", "ver"},
        {"es", "que"}, {"like"}, {"you", "know"}, {"i", "mean"}, {"sort", "of"}, {"kind", "of"}, {"well"},
    };
    return phrases;
}

const std::vector<Phrase>& falseStartMarkers() {
    static const std::vector<Phrase> markers = {
        {"actually"}, {"rather"}, {"correction"}, {"mejor", "dicho"}, {"quiero", "decir"},
    };
    return markers;
}

bool isDelimiter(std::string_view c) {
    static constexpr std::string_view delimiters[] = {
        ".", ",", ";", ":", "!", "?", "\u2026", "\u2014", "\u2013", "-", "(", "[", "{", "\"", "'", "\u2018", "\u201C",
    };
    return std::find(std::begin(delimiters), std::end(delimiters), c) != std::end(delimiters);
}

std::size_t characterCount(std::string_view text) { return base::text::graphemeCount(text); }

std::vector<Token> tokens(std::string_view text) {
    std::vector<Token> out;
    // The fixed locale keeps lower-casing independent of the user's settings; Turkish rules, for
    // example, would turn "I" into a dotless letter.
    for (const base::text::RegexMatch& match : wordPattern().matches(text))
        out.push_back({base::text::lowercased(match.text(), "en_US_POSIX"), match.byteRange()});
    return out;
}

std::vector<std::string> criticalTokens(std::string_view text) {
    std::vector<std::string> out;
    for (const base::text::RegexMatch& match : criticalPattern().matches(text)) out.push_back(match.text());
    return out;
}

struct Alignment {
    int retained = 0;
    std::vector<std::size_t> inserted;  // candidate indices, ascending
    std::vector<std::size_t> deleted;   // source indices, ascending
};

// Longest common subsequence of token values; on a tie the walk back deletes
// from the source, so a repeated token matches its last possible occurrence.
Alignment align(const std::vector<Token>& s, const std::vector<Token>& c) {
    const std::size_t n = s.size();
    const std::size_t m = c.size();
    // Time and memory grow with the product of both token counts, which is why validate limits
    // that product before calling.
    std::vector<std::int32_t> table((n + 1) * (m + 1), 0);
    const auto L = [&](std::size_t i, std::size_t j) -> std::int32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            L(i, j) = s[i - 1].value == c[j - 1].value ? L(i - 1, j - 1) + 1 : std::max(L(i - 1, j), L(i, j - 1));
    Alignment out;
    std::size_t i = n;
    std::size_t j = m;
    while (i >= 1 && j >= 1) {
        if (s[i - 1].value == c[j - 1].value) {
            ++out.retained;
            --i;
            --j;
        } else if (L(i - 1, j) < L(i, j - 1)) {
            out.inserted.push_back(--j);
        } else {
            // Ties come here. For source "a b" and candidate "b a" the walk deletes source token
            // 1, retains "a", and finally inserts candidate token 0.
            out.deleted.push_back(--i);
        }
    }
    while (i >= 1) out.deleted.push_back(--i);
    while (j >= 1) out.inserted.push_back(--j);
    std::reverse(out.inserted.begin(), out.inserted.end());
    std::reverse(out.deleted.begin(), out.deleted.end());
    return out;
}

// The caller must ensure that j plus the phrase length does not exceed the token count; there is
// no bounds check here.
bool phraseAt(const std::vector<Token>& t, std::size_t j, const Phrase& phrase) {
    for (std::size_t k = 0; k < phrase.size(); ++k)
        if (t[j + k].value != phrase[k]) return false;
    return true;
}

// The nearest character before / after a position that is not white space.
std::optional<std::string_view> nonSpaceBefore(std::string_view text, std::size_t pos) {
    while (pos > 0) {
        const std::size_t begin = base::text::previousCharacterBoundary(text, pos);
        const std::string_view c = text.substr(begin, pos - begin);
        if (!base::text::startsWithWhiteSpace(c)) return c;
        pos = begin;
    }
    return std::nullopt;
}

std::optional<std::string_view> nonSpaceAfter(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        const std::size_t end = base::text::nextCharacterBoundary(text, pos);
        const std::string_view c = text.substr(pos, end - pos);
        if (!base::text::startsWithWhiteSpace(c)) return c;
        pos = end;
    }
    return std::nullopt;
}

// One flag per source token in each list. A token can carry several flags, and validate decides
// which one counts.
struct Classes {
    std::vector<bool> filler, repetition, falseStart;
};

// Marks the source tokens whose deletion would be acceptable, without knowing which were really
// deleted. Needs the very text the tokens came from, since it reads the characters around their
// ranges.
Classes classify(std::string_view text, const std::vector<Token>& t) {
    const std::size_t n = t.size();
    Classes out{std::vector<bool>(n), std::vector<bool>(n), std::vector<bool>(n)};
    const auto mark = [](std::vector<bool>& marks, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) marks[k] = true;
    };
    for (const Phrase& phrase : discoursePhrases()) {
        const std::size_t p = phrase.size();
        for (std::size_t j = 0; j + p <= n; ++j) {
            if (!phraseAt(t, j, phrase)) continue;
            const auto before = nonSpaceBefore(text, t[j].range.begin);
            const auto after = nonSpaceAfter(text, t[j + p - 1].range.end);
            if ((!before || isDelimiter(*before)) && (!after || isDelimiter(*after))) mark(out.filler, j, j + p);
        }
    }
    if (n >= 2) {
        for (std::size_t r = 1; r <= std::min<std::size_t>(n / 2, 6); ++r) {
            for (std::size_t j = 0; j + 2 * r <= n; ++j) {
                bool same = true;
                for (std::size_t k = 0; k < r && same; ++k) same = t[j + k].value == t[j + r + k].value;
                if (!same) continue;
                const std::size_t gapBegin = t[j + r - 1].range.end;
                // Only the gap between the two copies is tested, so "no, no" is not a repetition.
                if (!base::text::isWhiteSpaceOnly(text.substr(gapBegin, t[j + r].range.begin - gapBegin))) continue;
                // Both copies are marked, because the alignment decides which of them counts as
                // deleted.
                mark(out.repetition, j, j + 2 * r);
            }
        }
    }
    for (const Phrase& marker : falseStartMarkers()) {
        const std::size_t p = marker.size();
        for (std::size_t j = 0; j + p <= n; ++j)
            if (phraseAt(t, j, marker)) mark(out.falseStart, j >= 6 ? j - 6 : 0, j + p);
    }
    return out;
}

TranscriptCleanupValidation rejected(Reason reason, TranscriptCleanupEditMetrics metrics = {}) {
    return {false, reason, metrics};
}

}  // namespace

TranscriptCleanupValidation TranscriptCleanupValidator::validate(std::string_view source, std::string_view candidate) {
    const std::string s = base::text::trimmed(source);
    const std::string c = base::text::trimmed(candidate);
    // An empty source is reported with the same reason as an empty candidate.
    if (s.empty() || c.empty()) return rejected(Reason::emptyCandidate);
    if (base::text::localizedCaseInsensitiveContains(c, promptMarker)) return rejected(Reason::promptLeak);

    const std::size_t sourceLength = characterCount(s);
    const std::size_t candidateLength = characterCount(c);
    const auto scaled = static_cast<std::size_t>(1.25 * static_cast<double>(sourceLength));
    // The fixed allowance of 16 characters helps short texts: 40 source characters allow 56, not
    // 50, while 100 allow 125.
    if (candidateLength > std::max(scaled, sourceLength + 16)) return rejected(Reason::length);
    // Compares ordered lists with case intact, so a critical token that was moved, added, dropped
    // or re-cased rejects the candidate.
    if (criticalTokens(s) != criticalTokens(c)) return rejected(Reason::criticalTokens);

    const std::vector<Token> sourceTokens = tokens(s);
    const std::vector<Token> candidateTokens = tokens(c);
    // The product includes the extra row and column of the alignment table, and must be tested
    // before align allocates it.
    if ((sourceTokens.size() + 1) * (candidateTokens.size() + 1) > maximumAlignmentCells)
        return rejected(Reason::length);
    const Alignment alignment = align(sourceTokens, candidateTokens);
    const Classes classes = classify(s, sourceTokens);

    TranscriptCleanupEditMetrics metrics;
    metrics.sourceTokens = static_cast<int>(sourceTokens.size());
    metrics.retainedTokens = alignment.retained;
    metrics.insertedTokens = static_cast<int>(alignment.inserted.size());
    metrics.deletedTokens = static_cast<int>(alignment.deleted.size());
    // Each deletion is counted once, with filler taking precedence over repetition and repetition
    // over false start.
    for (std::size_t k : alignment.deleted) {
        if (classes.filler[k])
            ++metrics.classifiedFillerDeletions;
        else if (classes.repetition[k])
            ++metrics.classifiedRepetitionDeletions;
        else if (classes.falseStart[k])
            ++metrics.classifiedFalseStartDeletions;
        else
            ++metrics.unclassifiedDeletions;
    }

    const std::size_t n = sourceTokens.size();
    // Integer division allows one insertion up to 99 source tokens, two from 100 and three from
    // 150.
    const std::size_t allowedInsertions = n >= 50 ? n / 50 : 1;
    if (alignment.inserted.size() > allowedInsertions) return rejected(Reason::tooManyInsertions, metrics);
    const std::size_t lowerBound = std::max<std::size_t>(1, sourceLength / 2);
    if (candidateLength < lowerBound) {
        // A candidate below half the source length passes only if at most six tokens were deleted,
        // all counted as false starts. A deleted token that is also filler was counted as filler
        // and therefore fails this test.
        const bool falseStartsOnly =
            metrics.deletedTokens <= 6 && metrics.classifiedFalseStartDeletions == metrics.deletedTokens;
        if (!falseStartsOnly) return rejected(Reason::length, metrics);
    }
    // One unexplained deletion is enough to reject, whatever the other counts are.
    if (metrics.unclassifiedDeletions > 0) return rejected(Reason::unclassifiedDeletion, metrics);
    return {true, std::nullopt, metrics};
}

}  // namespace vantoril::core
