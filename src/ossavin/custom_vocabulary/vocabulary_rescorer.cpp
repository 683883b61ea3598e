/*
 * Holds the steps that the rescoring passes share, from timed tokens to accepted replacements.
 * Tokens are first grouped into timed words, and useBKTree then selects the word-centric or the
 * term-centric pass. The working state of one run lives in a Pass: it describes a span of words as
 * a candidate, scores that against the audio and queues it if accepted, and finish resolves the
 * queue once the candidates are in. An optional collector receives evidence along the way, which
 * allows a run made only to inspect candidates.
 */
#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format/number_description.h"
#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/rescoring_pass.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

std::string trimmedHorizontal(std::string s) {
    // Reports through width how many bytes the blank takes. A no-break space is two bytes in
    // UTF-8, and erasing only one would leave a broken character at the front.
    const auto isSpace = [](const std::string& t, std::size_t at, std::size_t& width) {
        if (t[at] == ' ' || t[at] == '\t') return width = 1, true;
        if (t.compare(at, 2, "\u00a0") == 0) return width = 2, true;
        return false;
    };
    std::size_t width = 0;
    while (!s.empty() && isSpace(s, 0, width)) s.erase(0, width);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, "\u00a0") == 0) s.resize(s.size() - 2);
    return s;
}

}  // namespace

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, RescorerConfig config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

VocabularyRescorer::VocabularyRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                       CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> tokenizer, RescorerConfig config)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      tokenizer_(std::move(tokenizer)),
      config_(config) {}

// Joins tokens into words, taking the start time from a word's first token and the end time from
// its last. Writing _ for the boundary mark, "_he", "llo", "<blank>", "_wor", "ld" gives "hello"
// with token range 0 to 2 and "world" with range 3 to 5, upper ends excluded.
std::vector<RescorerWordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<RescorerWordTiming> words;
    std::string text;
    double start = 0, end = 0;
    std::int64_t first = 0, last = -1;
    bool contiguous = true, open = false;
    // Closes the open word, if there is one, and drops it when only blanks remain. Clearing the
    // flag makes a repeated call harmless, including the one before the first word.
    const auto finish = [&] {
        if (!open) return;
        open = false;
        auto word = trimmedHorizontal(text);
        if (word.empty()) return;
        std::optional<TokenIndexRange> range;
        // A word whose tokens are not adjacent gets no range, since a range would also cover the
        // tokens skipped inside it.
        if (contiguous) range = TokenIndexRange{first, last + 1};
        words.push_back({std::move(word), start, end, range});
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i].token;
        // Skipped tokens neither end a word nor change its times, but they leave a gap in the
        // indices that is noticed below.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const auto index = static_cast<std::int64_t>(i);
        // The empty-text case arises when a token was only the boundary mark. The next token then
        // opens the word afresh, so start time and first index come from the first token with
        // text.
        if (isWordBoundary(token) || !open || text.empty()) {
            finish();
            text = isWordBoundary(token) ? stripWordBoundaryPrefix(token) : token;
            start = tokens[i].startTime;
            first = index;
            contiguous = true;
            open = true;
        } else {
            text += token;
            // Here last still refers to the previous token kept, so this check has to come before
            // last is updated below.
            if (last != index - 1) contiguous = false;
        }
        end = tokens[i].endTime;
        last = index;
    }
    // No boundary follows the final word, so it is closed here.
    finish();
    return words;
}

// Merges the token ranges of consecutive words into one, and gives none if the result would have a
// hole. Ranges 0 to 2 and 2 to 5 become 0 to 5, while 0 to 2 and 3 to 5 give nothing. Bad indices,
// words out of sequence and words without a range also give nothing.
std::optional<TokenIndexRange> VocabularyRescorer::tokenRange(const std::vector<int>& indices,
                                                              const std::vector<RescorerWordTiming>& words) {
    if (indices.empty()) return std::nullopt;
    for (const int i : indices)
        if (i < 0 || i >= static_cast<int>(words.size())) return std::nullopt;
    // This is a copy, so extending its upper end below leaves the word itself unchanged.
    auto range = words[indices[0]].tokenRange;
    if (!range) return std::nullopt;
    for (std::size_t k = 1; k < indices.size(); ++k) {
        const auto& next = words[indices[k]].tokenRange;
        if (indices[k] != indices[k - 1] + 1 || !next || next->lower != range->upper) return std::nullopt;
        range->upper = next->upper;
    }
    return range;
}

RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                  const std::vector<TokenTiming>& tokenTimings,
                                                  const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration,
                                                  float cbw, double marginSeconds, float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    if (useBKTree)
        return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                    minSimilarity);
    return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
}

// Runs the same pass as a normal rescoring but for its side effect: the collector fills with
// evidence while the rescored output is discarded.
CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(const std::string& transcript,
                                                                       const std::vector<TokenTiming>& tokenTimings,
                                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                                       double frameDuration, float cbw,
                                                                       double marginSeconds,
                                                                       float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    std::vector<std::string> baseWords;
    // Keeps the order and count of words, so the word indices stored in candidates also fit this
    // list.
    for (const auto& w : words) baseWords.push_back(w.word);
    auto collector = CandidateEvidenceCollector::over(transcript, std::move(baseWords));
    if (useBKTree)
        rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    else
        rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                             minSimilarity, &collector);
    return {std::move(collector.baseText), std::move(collector.baseWords), std::move(collector.candidates)};
}

// Passes plain pointers to objects this rescorer holds through shared pointers, so the evaluator,
// and a Pass containing it, must not outlive the rescorer.
CtcMatchEvaluator VocabularyRescorer::evaluator() const {
    return CtcMatchEvaluator{spotter_.get(), tokenizer_.get(), config_, trace()};
}

void VocabularyRescorer::logBanner(const char* kind, std::size_t words, std::size_t frames, double frameDuration,
                                   float cbw, double marginSeconds, float minSimilarity) const {
    // The extra lines depend on this exact text, so a caller that spells the kind differently
    // loses the vocabulary size and the mode.
    const bool wordCentric = std::string_view(kind) == "Word-Centric";
    logger_.debug(std::string("=== VocabularyRescorer (Constrained CTC - ") + kind + ") ===");
    logger_.debug("Words: " + std::to_string(words) + ", Frames: " + std::to_string(frames) +
                  (wordCentric ? ", Vocab: " + std::to_string(vocabulary_.terms.size()) : ""));
    logger_.debug("Frame duration: " + fmt::format("{:.4f}", frameDuration) + "s");
    logger_.debug("CBW: " + base::format::description(cbw) + ", Margin: " + base::format::description(marginSeconds) +
                  "s, MinSimilarity: " + base::format::description(minSimilarity));
    if (wordCentric)
        logger_.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \u00d7 log V)" : "Linear scan O(W \u00d7 V)"));
}

VocabularyRescorer::Pass::Pass(const VocabularyRescorer& rescorer, const std::vector<RescorerWordTiming>& words,
                               const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration, float cbw,
                               double marginSeconds, CandidateEvidenceCollector* evidence)
    : rescorer(rescorer),
      words(words),
      logProbs(logProbs),
      frameDuration(frameDuration),
      cbw(cbw),
      marginSeconds(marginSeconds),
      evidence(evidence),
      evaluator(rescorer.evaluator()),
      vocabularySet(VocabularyText::buildVocabularyNormalizedSet(rescorer.vocabulary_.terms)) {
    // One entry is stored per word, even when it normalises to nothing, so an index means the same
    // word in both lists.
    normalized.reserve(words.size());
    for (const auto& w : words) normalized.push_back(VocabularyText::normalizeForSimilarity(w.word));
}

// The range must lie within words, as it is not checked; a span of 0 gives an empty string.
std::string joinedWords(const std::vector<RescorerWordTiming>& words, int first, int span) {
    std::string out;
    for (int i = first; i < first + span; ++i) out += (i > first ? " " : "") + words[static_cast<std::size_t>(i)].word;
    return out;
}

// Expects first + span to stay within the word count.
std::vector<std::string> VocabularyRescorer::Pass::normalizedWords(int first, int span) const {
    return {normalized.begin() + first, normalized.begin() + first + span};
}

// Shorthand for consecutive words: first 3 with span 2 becomes the indices 3 and 4 and goes to the
// overload below.
CTCMatchCandidate VocabularyRescorer::Pass::candidate(CandidateOrigin origin, const CustomVocabularyTerm& term,
                                                      const std::vector<int>& tokens, int first, int span,
                                                      float similarity, const std::optional<std::string>& alias) const {
    std::vector<int> indices;
    for (int i = first; i < first + span; ++i) indices.push_back(i);
    return candidate(origin, term, tokens, indices, similarity, alias);
}

// Needs at least one index, in ascending order: the span's time runs from the start of the first
// word to the end of the last. The token range may be absent, for instance when a word has none.
CTCMatchCandidate VocabularyRescorer::Pass::candidate(CandidateOrigin origin, const CustomVocabularyTerm& term,
                                                      const std::vector<int>& tokens, const std::vector<int>& indices,
                                                      float similarity, const std::optional<std::string>& alias) const {
    CTCMatchCandidate c;
    c.origin = origin;
    for (const int i : indices)
        c.originalPhrase += (c.originalPhrase.empty() ? "" : " ") + words[static_cast<std::size_t>(i)].word;
    c.vocabTerm = term.text;
    c.matchedAlias = alias;
    c.vocabTokens = tokens;
    c.similarity = similarity;
    c.spanLength = static_cast<int>(indices.size());
    c.spanIndices = indices;
    c.tokenRange = tokenRange(indices, words);
    c.spanStartTime = words[static_cast<std::size_t>(indices.front())].startTime;
    c.spanEndTime = words[static_cast<std::size_t>(indices.back())].endTime;
    return c;
}

// Scores the candidate against the audio and queues it only if the evaluator wants the
// replacement. The return value tells the caller whether it was queued, not whether it survives
// finish.
bool VocabularyRescorer::Pass::evaluate(CTCMatchCandidate c) {
    auto result = evaluator.evaluateCTCMatch(c, logProbs, frameDuration, cbw, marginSeconds);
    // Recorded before the verdict is tested, so refused candidates leave evidence too. The id ties
    // a queued entry to its record, and the call must come before c and result are moved away.
    const auto id = CandidateEvidenceRecorder::recordCandidateEvidence(c, result, evidence);
    if (!result.shouldReplace) return false;
    // Copied first because c is moved from in the next statement.
    const float similarity = c.similarity;
    pending.push_back({id, std::move(c), std::move(result), similarity});
    return true;
}

// Meant to be called after the last evaluate, since it works on what is pending at that moment.
RescoreOutput VocabularyRescorer::Pass::finish(const std::string& transcript) {
    return finalizeReplacements(transcript, words, pending, evidence, rescorer.trace());
}

// Picks the CTC ids whenever that list is present and falls back on tokenIds only when it is
// absent. A list that is present but empty gives null. The pointer refers into term, so it is
// valid only while the term lives unchanged.
const std::vector<int>* scoringTokens(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    return tokens && !tokens->empty() ? &*tokens : nullptr;
}

}  // namespace ossavin
