/*
 * Turns keyword detections into edits of a list of space-separated words. boost() fills in missing
 * CTC ids through tokenized(), runs the spotter and hands its detections to apply(), which can
 * also be called on its own. apply() keeps the best detection of each distinct term, orders the
 * terms, and lets them change one shared word list in turn, so a later term sees what the earlier
 * ones did to the text. normalize() puts runs of words into the form in which they are compared
 * with a term.
 */
#include "ossavin/custom_vocabulary/canary_keyword_booster.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

constexpr int kBlankId = 1024;
constexpr float kMaxSimilarity = 0.97f;
constexpr double kSampleRate = 16000.0;

// Split at U+0020 only, empty pieces dropped.
std::vector<std::string> spaceSeparated(const std::string& text) {
    // A failed find gives npos, which min() clamps to the text's end, so the last piece needs no
    // special case and the next start lies past the end and stops the loop. For "a  b" the second
    // space yields start = end = 2, an empty piece that is dropped.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The range from..from+count must lie inside words, as nothing here checks it. Joining what
// spaceSeparated() split turns runs of spaces into single ones.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

// wordCount stays 0 while detections are being gathered; apply() fills it in just before sorting.
struct Kept {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;
    std::size_t wordCount = 0;
};

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor, const base::fs::Environment& env,
                                                const DownloadContext& context) {
    const auto folder = CtcModels::download(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m, env),
                                            CtcModelVariant::ctc110m, false, context);
    auto models = CtcModels::load(folder, CtcModelVariant::ctc110m, context);
    auto tokenizer = CtcTokenizer::load(env);
    // The braces initialise by position, so this list must follow the field order in the struct.
    // The neighbouring floats would swap places without a compile error.
    return CanaryKeywordBooster{CtcKeywordSpotter(std::move(models), kBlankId),
                                std::move(tokenizer),
                                minScore,
                                minSimilarity,
                                kMaxSimilarity,
                                insertOnMiss,
                                insertScoreFloor};
}

CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext result = vocabulary;
    for (auto& term : result.terms) {
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
        // An empty id list is treated like a missing one. The term is rebuilt through its
        // constructor with its other properties handed over again, so a property added to the term
        // must be added here too or it is lost.
        term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds, tokenizer->encode(term.text),
                                    term.minSimilarity);
    }
    return result;
}

std::string CanaryKeywordBooster::normalize(const std::string& text) {
    std::string out;
    // Lower-casing comes first, then single code points are dropped, so "Don't" becomes "dont".
    // Text made of punctuation alone becomes empty.
    base::text::forEachScalar(base::text::lowercased(text), [&](char32_t scalar, std::size_t, std::size_t) {
        if (!base::text::isPunctuation(scalar)) base::text::appendScalar(out, scalar);
    });
    return out;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore);
    return apply(transcript, spotted.detections, audioSamples.size());
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(
    const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
    std::size_t sampleCount) const {
    // The best detection per lower-cased text; the first wins a tie.
    std::map<std::string, Kept> byText;
    for (const auto& detection : detections) {
        // Written as a negated >= so that a NaN score is dropped as well; a NaN would also break
        // the ordering of the sort below.
        if (!(detection.score >= minScore)) continue;
        // A new key starts with a default Kept whose score is 0. Without the test of inserted, a
        // first detection scoring -5 would lose to that 0 and leave an empty term behind.
        const auto [it, inserted] = byText.try_emplace(detection.term.textLowercased);
        if (inserted || detection.score > it->second.score)
            it->second = Kept{detection.term, detection.score, detection.startTime, 0};
    }

    Result result;
    for (const auto& [key, kept] : byText) result.detected.push_back(kept.term.text);
    // The map runs in the order of the lower-cased keys, which can differ from the order of the
    // texts: "Zeta" sorts before "alpha" by bytes.
    std::sort(result.detected.begin(), result.detected.end());
    // Returning early keeps the transcript's spacing untouched; the path below rebuilds the text
    // with single spaces even if no term changes it.
    if (byText.empty()) {
        result.text = transcript;
        return result;
    }

    std::vector<std::string> words = spaceSeparated(transcript);
    // The lower bound keeps the division by duration defined when there are no samples.
    const double duration = std::max(static_cast<double>(sampleCount) / kSampleRate, 0.001);

    std::vector<Kept> order;
    for (auto& [key, kept] : byText) {
        kept.wordCount = spaceSeparated(kept.term.text).size();
        order.push_back(kept);
    }
    // Terms with more words go first, so "new york city" claims its run before "york" is tried,
    // and "york" is then found in the text and skipped. Full ties keep the map's key order, which
    // makes the result repeatable.
    std::stable_sort(order.begin(), order.end(), [](const Kept& a, const Kept& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    for (const auto& entry : order) {
        const std::string& termLower = entry.term.textLowercased;
        // The text is joined anew for each term, so one placed by an earlier entry counts as
        // present. An empty term is found at position 0 and skipped here too.
        if (base::text::lowercased(joined(words, 0, words.size())).find(termLower) != std::string::npos) continue;

        const std::vector<std::string> termWords = spaceSeparated(entry.term.text);
        const std::size_t n = std::max<std::size_t>(termWords.size(), 1);

        // Since the comparison is strict and starts from 0, the earliest of equally similar runs
        // wins, and bestStart stays unset when no run scores above 0.
        std::optional<std::size_t> bestStart;
        float bestSimilarity = 0;
        if (words.size() >= n) {
            for (std::size_t start = 0; start + n <= words.size(); ++start) {
                const float similarity =
                    VocabularyText::stringSimilarity(normalize(joined(words, start, n)), termLower);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestStart = start;
                }
            }
        }

        if (bestStart && bestSimilarity >= minSimilarity) {
            // A run at or above maxSimilarity already is the term in all but
            // punctuation or case: it is neither replaced nor inserted again.
            if (bestSimilarity >= maxSimilarity) continue;
            // The position is computed again for the insert because erase() invalidates iterators
            // from that point on.
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestStart);
            words.erase(at, at + static_cast<std::ptrdiff_t>(n));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestStart), termWords.begin(), termWords.end());
            result.applied.push_back(entry.term.text);
            continue;
        }

        // Reached when no run was similar enough or the transcript has fewer words than the term.
        // An empty transcript gets no insertion and stays empty.
        if (!insertOnMiss || !(entry.score >= insertScoreFloor) || words.empty()) continue;
        // The time share is used as a share of the words, as if they were spoken evenly. A term
        // heard at 3 s of 12 s among 10 words gives 0.25 * 10 = 2.5, rounded to 3, and goes before
        // words[3]. NaN must be replaced first, because converting it to an integer is undefined.
        double ratio = entry.startTime / duration;
        if (std::isnan(ratio) || ratio < 0) ratio = 0;
        if (ratio > 1) ratio = 1;
        const auto k =
            std::min(static_cast<std::size_t>(std::round(ratio * static_cast<double>(words.size()))), words.size());
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(k), termWords.begin(), termWords.end());
        result.applied.push_back(entry.term.text);
    }

    result.text = joined(words, 0, words.size());
    return result;
}

}  // namespace ossavin
