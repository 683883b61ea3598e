// The term-centric pass: every written form of every term is looked for in
// the whole transcript. Multi-word forms are compared with spans of two to
// four words; one-word forms with each word and, for longer terms, with two
// or three words run together. Small vocabularies also get the spans where
// the keyword spotter heard a term.
//
// Every transcript text the pass compares (words, runs, spans) and every
// term form is folded once per call; the comparisons inside the loops only
// run the edit distance.

#include <algorithm>
#include <map>
#include <optional>

#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/context_biasing_constants.h"
#include "ossavin/custom_vocabulary/folded_text.h"
#include "ossavin/custom_vocabulary/rescoring_pass.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

// A one-word form must be at least this similar to a neighbouring word for
// that neighbour to count as already written correctly (never run together).
constexpr float closeSpelling = 0.9f;
// Spotting every term over the whole recording is affordable only for small
// vocabularies.
constexpr std::size_t spotterRescueMaxTerms = 10;

// Pairs a form with its folded text. The pointer borrows an element of the term's forms vector,
// which must stay alive and unresized while this is in use.
struct FoldedForm {
    const NormalizedForm* form;
    FoldedTexts::Folded folded;
};

// Transcript texts of one call, folded when first needed.
class TranscriptTexts {
public:
    // Words and runs are folded here at once; only the spans wait for a request. The timings and
    // the folding object are kept by reference and must outlive this object, while normalized is
    // read during construction only.
    TranscriptTexts(const std::vector<RescorerWordTiming>& timings, const std::vector<std::string>& normalized,
                    FoldedTexts& folding)
        : timings_(timings), folding_(folding) {
        for (const auto& n : normalized) words.push_back(folding.fold(n));
        const auto count = normalized.size();
        runOfTwo.resize(count);
        runOfThree.resize(count);
        for (std::size_t p = 0; p + 1 < count; ++p) {
            const auto &w = normalized[p], &x = normalized[p + 1];
            // An empty next word leaves both runs from p unset. Since runOfTwo[p] is set exactly
            // when word p + 1 exists and is not empty, the pass can test that condition and then
            // dereference it.
            if (x.empty()) continue;
            // The run is joined without a space, so "open" followed by "ai" is compared as
            // "openai".
            runOfTwo[p] = folding.fold(w + x);
            if (p + 2 < count && !normalized[p + 2].empty()) runOfThree[p] = folding.fold(w + x + normalized[p + 2]);
        }
    }

    struct Span {
        std::string phrase;
        std::string normalized;
        FoldedTexts::Folded folded;
    };
    // Words s .. s + length - 1 as written, normalised and folded.
    const Span& span(int length, int s) {
        // The first request for a length fills its whole row, and later terms reuse it. References
        // handed out stay valid when other lengths are added, because std::map does not move its
        // values. The start s must leave room for length words; it is not checked here.
        auto& row = spans_[length];
        if (row.empty()) {
            const int count = static_cast<int>(timings_.size());
            // With ten words and length 3 the row has 8 entries, for starts 0 to 7. The lower
            // bound of 0 matters when length exceeds the word count, as a negative number cast to
            // size_t would become a huge size.
            row.resize(static_cast<std::size_t>(std::max(0, count - length + 1)));
            for (int first = 0; first + length <= count; ++first) {
                auto& entry = row[static_cast<std::size_t>(first)];
                entry.phrase = joinedWords(timings_, first, length);
                entry.normalized = VocabularyText::normalizeForSimilarity(entry.phrase);
                entry.folded = folding_.fold(entry.normalized);
            }
        }
        return row[static_cast<std::size_t>(s)];
    }

    std::vector<FoldedTexts::Folded> words;
    std::vector<std::optional<FoldedTexts::Folded>> runOfTwo, runOfThree;  // word p with its next one or two

private:
    const std::vector<RescorerWordTiming>& timings_;
    FoldedTexts& folding_;
    std::map<int, std::vector<Span>> spans_;
};

}  // namespace

// Each term is handled in two stages, first its multi-word forms over spans and then its one-word
// forms over words and runs. Both stages only queue accepted candidates in the Pass, so terms may
// claim the same words; finish turns the queue into the final output after the last term.
RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<RescorerWordTiming>& wordTimings,
    const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    // Without words or frames there is nothing to compare, so the transcript comes back unchanged,
    // marked unmodified and with no replacements.
    if (wordTimings.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};
    if (debugMode)
        logBanner("Term-Centric", wordTimings.size(), logProbs.size(), frameDuration, cbw, marginSeconds,
                  minSimilarity);

    Pass pass(*this, wordTimings, logProbs, frameDuration, cbw, marginSeconds, candidateEvidence);
    FoldedTexts folding;
    TranscriptTexts texts(wordTimings, pass.normalized, folding);
    const int wordCount = static_cast<int>(wordTimings.size());
    const auto* log = trace();

    for (const auto& term : vocabulary_.terms) {
        const auto termLength = static_cast<int>(base::text::graphemeCount(term.text));
        if (termLength < vocabulary_.minTermLength) {
            if (log)
                log->debug("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) + " < " +
                           std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        // A term without token ids cannot be scored against the audio, so it is passed over before
        // its forms are built.
        const auto* tokens = scoringTokens(term);
        if (!tokens) continue;
        // The vectors multi and single below hold pointers into this one, so it must not change
        // for the rest of the iteration.
        const auto forms = VocabularyText::buildNormalizedForms(term, vocabulary_.terms);
        if (forms.empty()) continue;
        const auto canonical = VocabularyText::normalizeForSimilarity(term.text);
        // Collects this term's own spellings. The vocabulary set covers all terms, so without this
        // an alias of the term itself would look like another term.
        std::set<std::string> formSet;
        std::vector<FoldedForm> multi, single;
        for (const auto& f : forms) {
            formSet.insert(f.normalized);
            (f.wordCount >= 2 ? multi : single).push_back({&f, folding.fold(f.normalized)});
        }
        // Here the term's minimum replaces the caller's value, even when it is lower. Spans and
        // runs are then held to at least the span constant as well.
        const float t = term.minSimilarity.value_or(minSimilarity);
        const float spanFloor = std::max(t, ContextBiasingConstants::spanThresholdFloor);
        const auto otherTerm = [&](const std::string& n) {
            return pass.vocabularySet.contains(n) && !formSet.contains(n);
        };

        if (!multi.empty()) {
            int fewest = multi.front().form->wordCount, most = fewest;
            for (const auto& f : multi)
                fewest = std::min(fewest, f.form->wordCount), most = std::max(most, f.form->wordCount);
            // The upper limit allows one word more than the longest form, for a term the
            // recogniser split further. Forms of two words give spans of 2 and 3; forms of two and
            // three words give spans of 2 to 4.
            const int minSpan = std::max(2, fewest);
            const int maxSpan = std::min(4, most + 1);
            if (minSpan > maxSpan) continue;  // only forms of five or more words: the whole term is skipped
            for (int span = minSpan; span <= std::min(maxSpan, wordCount); ++span) {
                for (int s = 0; s + span <= wordCount; ++s) {
                    const auto& text = texts.span(span, s);
                    // Only the term's own spelling counts as already correct. A phrase that equals
                    // an alias goes on and can be replaced by the term.
                    if (text.normalized.empty() || text.normalized == canonical) continue;
                    const FoldedForm* best = nullptr;
                    float bestSimilarity = 0;
                    for (const auto& f : multi) {
                        const float sim = folding.similarity(text.folded, f.folded);
                        if (sim > bestSimilarity) best = &f, bestSimilarity = sim;
                    }
                    // The search starts at 0 with a strict comparison, so best stays null when no
                    // form has anything in common with the phrase.
                    if (!best) continue;
                    if (otherTerm(text.normalized)) {
                        if (log)
                            log->debug("  [MULTI] Skipping '" + term.text + "': phrase '" + text.phrase +
                                       "' matches another vocab term");
                        continue;
                    }
                    if (bestSimilarity < spanFloor) continue;
                    pass.evaluate(pass.candidate(CandidateOrigin::termCentricMultiWord, term, *tokens, s, span,
                                                 bestSimilarity, best->form->matchedAlias));
                }
            }
        }

        if (single.empty()) continue;
        // Each word's best one-word form, computed once for the term.
        std::vector<float> bestSimilarity(static_cast<std::size_t>(wordCount), 0.0f);
        std::vector<const FoldedForm*> bestForm(static_cast<std::size_t>(wordCount), nullptr);
        for (int p = 0; p < wordCount; ++p) {
            // Such a word keeps a similarity of 0 and a null form. The loop below skips it before
            // reading bestForm.
            if (pass.normalized[p].empty()) continue;
            // Starting below 0 makes even a similarity of 0 select a form, so each non-empty word
            // ends up with a non-null bestForm, which is dereferenced below without a check.
            float best = -1;
            for (const auto& f : single) {
                const float sim = folding.similarity(texts.words[p], f.folded);
                if (sim > best) best = sim, bestForm[p] = &f;
            }
            bestSimilarity[p] = best;
        }
        const auto closeToAForm = [&](int p) { return bestSimilarity[p] >= closeSpelling; };

        for (int p = 0; p < wordCount; ++p) {
            const auto& w = pass.normalized[p];
            if (w.empty() || w == canonical) continue;
            if (otherTerm(w)) {
                if (log)
                    log->debug("  Skipping '" + term.text + "': word '" + wordTimings[p].word +
                               "' matches another vocab term");
                continue;
            }
            // The single word sets the mark, and a longer run must beat it strictly. With 0.70 for
            // the word, 0.85 for two words and 0.85 for three, the run of two is chosen.
            float best = bestSimilarity[p];
            int span = 1;
            std::optional<std::string> alias = bestForm[p]->form->matchedAlias;
            const bool hasNext = p + 1 < wordCount && !pass.normalized[p + 1].empty();
            if (hasNext) {
                // A neighbour that is already close to one of the term's forms is not swallowed
                // into a run. The length tested is that of the term's text in graphemes, not that
                // of the form being compared.
                if (termLength >= 4 && !closeToAForm(p + 1)) {
                    for (const auto& f : single) {
                        const float sim = folding.similarity(*texts.runOfTwo[p], f.folded);
                        if (sim > best) best = sim, span = 2, alias = f.form->matchedAlias;
                    }
                }
                // Needs both neighbours to be unlike the term's forms, and a term of at least
                // eight graphemes. The optional is empty when word p + 2 is missing or empty.
                if (texts.runOfThree[p] && termLength >= 8 && !closeToAForm(p + 1) && !closeToAForm(p + 2)) {
                    for (const auto& f : single) {
                        const float sim = folding.similarity(*texts.runOfThree[p], f.folded);
                        if (sim > best) best = sim, span = 3, alias = f.form->matchedAlias;
                    }
                }
            }
            float threshold = t;
            // A run starts from the span floor and takes just the threshold from the stopword
            // rules; their skip flag is used for single words.
            if (span >= 2) {
                threshold = RescoringRules::checkStopwordRules(w, span, pass.normalizedWords(p, span), term.text,
                                                               spanFloor, log)
                                .second;
            } else {
                // The length rule comes first because the threshold it returns is the one handed
                // to the stopword check on the next line.
                threshold = RescoringRules::checkLengthRatioRules(w, term.text, best, t, log);
                if (RescoringRules::checkStopwordRules(w, 1, {w}, term.text, threshold, log).first) continue;
            }
            if (best < threshold) continue;
            pass.evaluate(pass.candidate(CandidateOrigin::termCentricSingleWord, term, *tokens, p, span, best, alias));
        }
    }

    // The rescue must run before finish, so that its candidates are settled together with those of
    // the loops above. A vocabulary of 10 terms still gets it, one of 11 does not.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= spotterRescueMaxTerms) rescueSpottedTerms(pass);
    return pass.finish(transcript);
}

}  // namespace ossavin
