#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "base/text/graphemes.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

std::string trimmedHorizontal(std::string s) {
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

std::string joinedWords(const std::vector<RescorerWordTiming>& words, int first, int count) {
    std::string phrase;
    for (int i = first; i < first + count; ++i) phrase += (i > first ? " " : "") + words[i].word;
    return phrase;
}

// The ASCII punctuation a word carries before and after its letters.
std::string leadingPunctuation(const std::string& word) {
    std::size_t n = 0;
    while (n < word.size() && static_cast<unsigned char>(word[n]) < 0x80 && std::ispunct(word[n])) ++n;
    return word.substr(0, n == word.size() ? 0 : n);
}

std::string trailingPunctuation(const std::string& word) {
    std::size_t n = word.size();
    while (n > 0 && static_cast<unsigned char>(word[n - 1]) < 0x80 && std::ispunct(word[n - 1])) --n;
    return n == 0 ? std::string() : word.substr(n);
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

std::vector<RescorerWordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<RescorerWordTiming> words;
    std::string text;
    double start = 0, end = 0;
    std::int64_t first = 0, last = -1;
    bool contiguous = true, open = false;
    const auto finish = [&] {
        if (!open) return;
        open = false;
        auto word = trimmedHorizontal(text);
        if (word.empty()) return;
        std::optional<TokenIndexRange> range;
        if (contiguous) range = TokenIndexRange{first, last + 1};
        words.push_back({std::move(word), start, end, range});
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i].token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const auto index = static_cast<std::int64_t>(i);
        if (isWordBoundary(token) || !open || text.empty()) {
            finish();
            text = isWordBoundary(token) ? stripWordBoundaryPrefix(token) : token;
            start = tokens[i].startTime;
            first = index;
            contiguous = true;
            open = true;
        } else {
            text += token;
            if (last != index - 1) contiguous = false;
        }
        end = tokens[i].endTime;
        last = index;
    }
    finish();
    return words;
}

std::optional<TokenIndexRange> VocabularyRescorer::tokenRange(const std::vector<int>& indices,
                                                              const std::vector<RescorerWordTiming>& words) {
    if (indices.empty()) return std::nullopt;
    for (const int i : indices)
        if (i < 0 || i >= static_cast<int>(words.size())) return std::nullopt;
    auto range = words[indices[0]].tokenRange;
    if (!range) return std::nullopt;
    for (std::size_t k = 1; k < indices.size(); ++k) {
        const auto& next = words[indices[k]].tokenRange;
        if (indices[k] != indices[k - 1] + 1 || !next || next->lower != range->upper) return std::nullopt;
        range->upper = next->upper;
    }
    return range;
}

ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                                        const std::set<int>& occupiedIndices) {
    const auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        if (bucket(a.similarity) != bucket(b.similarity)) return bucket(a.similarity) > bucket(b.similarity);
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    ReplacementArbitration out;
    auto occupied = occupiedIndices;
    for (auto& p : pending) {
        const auto& span = p.candidate.spanIndices;
        if (std::any_of(span.begin(), span.end(), [&](int i) { return occupied.contains(i); })) {
            if (p.candidateID) out.supersededCandidateIDs.insert(*p.candidateID);
            continue;
        }
        occupied.insert(span.begin(), span.end());
        out.accepted.push_back(std::move(p));
    }
    return out;
}

RescoreOutput VocabularyRescorer::finalizeReplacements(const std::string& transcript,
                                                       const std::vector<RescorerWordTiming>& words,
                                                       const std::vector<PendingReplacement>& pending) {
    RescoreOutput output;
    auto accepted = arbitratePendingReplacements(pending, {}).accepted;
    std::erase_if(accepted, [](const PendingReplacement& p) { return p.candidate.spanIndices.empty(); });
    for (const auto& p : accepted)
        output.replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                       p.result.boostedVocabScore, true, p.result.reason});
    output.wasModified = !output.replacements.empty();

    std::vector<std::string> baseWords;
    for (const auto& w : words) baseWords.push_back(w.word);
    const auto ranges = VocabularyText::alignBaseWordsToUTF8Ranges(transcript, baseWords);
    const bool placed = std::all_of(ranges.begin(), ranges.end(), [](const auto& r) { return r.has_value(); });

    if (placed && !words.empty()) {
        // Splice each replacement over its words' letters, last span first,
        // so punctuation and spacing around it stay as written.
        std::sort(accepted.begin(), accepted.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
            return a.candidate.spanIndices.front() > b.candidate.spanIndices.front();
        });
        std::string text = transcript;
        for (const auto& p : accepted) {
            const auto lower = ranges[p.candidate.spanIndices.front()]->lower;
            const auto upper = ranges[p.candidate.spanIndices.back()]->upper;
            text.replace(lower, upper - lower, p.result.replacement);
        }
        output.text = std::move(text);
        return output;
    }

    std::vector<std::string> modified = baseWords;
    for (const auto& p : accepted) {
        const auto& span = p.candidate.spanIndices;
        modified[span.front()] = leadingPunctuation(words[span.front()].word) + p.result.replacement +
                                 trailingPunctuation(words[span.back()].word);
        for (std::size_t k = 1; k < span.size(); ++k) modified[span[k]].clear();
    }
    for (const auto& w : modified)
        if (!w.empty()) output.text += (output.text.empty() ? "" : " ") + w;
    return output;
}

RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                  const std::vector<TokenTiming>& tokenTimings,
                                                  const CtcKeywordSpotter::LogProbs& logProbs, double frameDuration,
                                                  float cbw, double marginSeconds, float minSimilarity) const {
    return rescoreWithConstrainedCTCTermCentric(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration,
                                                cbw, marginSeconds, minSimilarity);
}

RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                                       const std::vector<RescorerWordTiming>& words,
                                                                       const CtcKeywordSpotter::LogProbs& logProbs,
                                                                       double frameDuration, float cbw,
                                                                       double marginSeconds,
                                                                       float minSimilarity) const {
    if (words.empty() || logProbs.empty()) return RescoreOutput{transcript, {}, false, {}};

    const CtcMatchEvaluator evaluator{spotter_.get(), tokenizer_.get(), config_};
    const auto vocabularySet = VocabularyText::buildVocabularyNormalizedSet(vocabulary_.terms);
    std::vector<std::string> normalized;
    for (const auto& w : words) normalized.push_back(VocabularyText::normalizeForSimilarity(w.word));
    const int wordCount = static_cast<int>(words.size());
    std::vector<PendingReplacement> pending;

    const auto consider = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens, CandidateOrigin origin,
                              int first, int span, float similarity, const std::optional<std::string>& alias) {
        CTCMatchCandidate c;
        c.origin = origin;
        c.originalPhrase = joinedWords(words, first, span);
        c.vocabTerm = term.text;
        c.matchedAlias = alias;
        c.vocabTokens = tokens;
        c.similarity = similarity;
        c.spanLength = span;
        for (int i = first; i < first + span; ++i) c.spanIndices.push_back(i);
        c.tokenRange = tokenRange(c.spanIndices, words);
        c.spanStartTime = words[first].startTime;
        c.spanEndTime = words[first + span - 1].endTime;
        auto result = evaluator.evaluateCTCMatch(c, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::nullopt, std::move(c), std::move(result), similarity});
    };
    const auto spanWords = [&](int first, int span) {
        return std::vector<std::string>(normalized.begin() + first, normalized.begin() + first + span);
    };

    for (const auto& term : vocabulary_.terms) {
        const auto termLength = static_cast<int>(base::text::graphemeCount(term.text));
        if (termLength < vocabulary_.minTermLength) continue;
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const auto forms = VocabularyText::buildNormalizedForms(term, vocabulary_.terms);
        if (forms.empty()) continue;
        const auto canonical = VocabularyText::normalizeForSimilarity(term.text);
        std::set<std::string> formSet;
        std::vector<NormalizedForm> multi, single;
        for (const auto& f : forms) {
            formSet.insert(f.normalized);
            (f.wordCount >= 2 ? multi : single).push_back(f);
        }
        const float t = term.minSimilarity.value_or(minSimilarity);
        const float spanFloor = std::max(t, 0.55f);

        if (!multi.empty()) {
            int fewest = multi.front().wordCount, most = multi.front().wordCount;
            for (const auto& f : multi) fewest = std::min(fewest, f.wordCount), most = std::max(most, f.wordCount);
            const int minSpan = std::max(2, fewest);
            const int maxSpan = std::min(4, most + 1);
            if (minSpan > maxSpan) continue;
            for (int span = minSpan; span <= std::min(maxSpan, wordCount); ++span) {
                for (int s = 0; s + span <= wordCount; ++s) {
                    const auto n = VocabularyText::normalizeForSimilarity(joinedWords(words, s, span));
                    if (n.empty() || n == canonical) continue;
                    const NormalizedForm* best = nullptr;
                    float bestSimilarity = 0;
                    for (const auto& f : multi) {
                        const float sim = VocabularyText::stringSimilarity(n, f.normalized);
                        if (sim > bestSimilarity) best = &f, bestSimilarity = sim;
                    }
                    if (!best) continue;
                    if (vocabularySet.contains(n) && !formSet.contains(n)) continue;
                    if (bestSimilarity < spanFloor) continue;
                    consider(term, *tokens, CandidateOrigin::termCentricMultiWord, s, span, bestSimilarity,
                             best->matchedAlias);
                }
            }
        }

        if (single.empty()) continue;
        const auto closeToAForm = [&](const std::string& word) {
            return std::any_of(single.begin(), single.end(), [&](const NormalizedForm& f) {
                return VocabularyText::stringSimilarity(word, f.normalized) >= 0.9f;
            });
        };
        for (int p = 0; p < wordCount; ++p) {
            const auto& w = normalized[p];
            if (w.empty() || w == canonical) continue;
            if (vocabularySet.contains(w) && !formSet.contains(w)) continue;
            float best = -1;
            int span = 1;
            std::optional<std::string> alias;
            for (const auto& f : single) {
                const float sim = VocabularyText::stringSimilarity(w, f.normalized);
                if (sim > best) best = sim, alias = f.matchedAlias;
            }
            const std::string* x = p + 1 < wordCount ? &normalized[p + 1] : nullptr;
            const std::string* y = p + 2 < wordCount ? &normalized[p + 2] : nullptr;
            if (x && !x->empty()) {
                if (termLength >= 4 && !closeToAForm(*x)) {
                    for (const auto& f : single) {
                        const float sim = VocabularyText::stringSimilarity(w + *x, f.normalized);
                        if (sim > best) best = sim, span = 2, alias = f.matchedAlias;
                    }
                }
                if (y && !y->empty() && termLength >= 8 && !closeToAForm(*x) && !closeToAForm(*y)) {
                    for (const auto& f : single) {
                        const float sim = VocabularyText::stringSimilarity(w + *x + *y, f.normalized);
                        if (sim > best) best = sim, span = 3, alias = f.matchedAlias;
                    }
                }
            }
            float threshold = t;
            if (span >= 2) {
                threshold =
                    RescoringRules::checkStopwordRules(w, span, spanWords(p, span), term.text, spanFloor).second;
            } else {
                threshold = RescoringRules::checkLengthRatioRules(w, term.text, best, t);
                if (RescoringRules::stopwords().contains(w)) continue;
            }
            if (best < threshold) continue;
            consider(term, *tokens, CandidateOrigin::termCentricSingleWord, p, span, best, alias);
        }
    }

    return finalizeReplacements(transcript, words, pending);
}

}  // namespace ossavin
