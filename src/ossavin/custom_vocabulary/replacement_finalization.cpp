// Arbitration between confirmed replacements that compete for the same
// words, and the writing of the winners into the transcript.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "ossavin/custom_vocabulary/vocabulary_rescorer.h"
#include "ossavin/custom_vocabulary/vocabulary_text.h"

namespace ossavin {

namespace {

// The ASCII punctuation a word carries before and after its letters.
std::string leadingPunctuation(const std::string& word) {
    // Bytes from 0x80 up end the run, so non-ASCII quotes count as part of the word; testing that
    // first also keeps negative char values away from ispunct. "(hello)," yields "(" here and "),"
    // from trailingPunctuation.
    std::size_t n = 0;
    while (n < word.size() && static_cast<unsigned char>(word[n]) < 0x80 && std::ispunct(word[n])) ++n;
    // A word made only of punctuation yields nothing, here and in trailingPunctuation, so its
    // marks aren't written on both sides of a replacement.
    return word.substr(0, n == word.size() ? 0 : n);
}

std::string trailingPunctuation(const std::string& word) {
    std::size_t n = word.size();
    while (n > 0 && static_cast<unsigned char>(word[n - 1]) < 0x80 && std::ispunct(word[n - 1])) --n;
    return n == 0 ? std::string() : word.substr(n);
}

// Declared ahead of its definition because finalizeReplacements calls it first.
RescoreOutput writeReplacements(const std::string& transcript, const std::vector<RescorerWordTiming>& words,
                                const std::vector<PendingReplacement>& pending,
                                CandidateEvidenceCollector* candidateEvidence);

}  // namespace

// Greedy choice: candidates are ranked, then each is taken unless one of its words is already
// occupied. Accepted spans therefore never overlap each other or occupiedIndices.
ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(std::vector<PendingReplacement> pending,
                                                                        const std::set<int>& occupiedIndices) {
    // Similarities are grouped in steps of 0.05, so that near-equal ones are decided by span
    // length. 0.84 and 0.87 both land in bucket 17, where the shorter span wins; 0.91 lands in 18
    // and goes ahead of both. Fixed buckets also keep the ordering transitive, which a "differs by
    // less than 0.05" test would not, and the sort requires that.
    const auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    // Being stable, the sort leaves full ties in the order they were queued.
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        if (bucket(a.similarity) != bucket(b.similarity)) return bucket(a.similarity) > bucket(b.similarity);
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });
    ReplacementArbitration out;
    auto occupied = occupiedIndices;
    for (auto& p : pending) {
        const auto& span = p.candidate.spanIndices;
        // An empty span conflicts with nothing and is accepted here; writeReplacements removes
        // such entries itself.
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
                                                       const std::vector<PendingReplacement>& pending,
                                                       CandidateEvidenceCollector* candidateEvidence,
                                                       const AppLogger* trace) {
    auto output = writeReplacements(transcript, words, pending, candidateEvidence);
    // trace may be null, which turns the debug lines off.
    if (trace) {
        trace->debug("Final: " + output.text);
        trace->debug("Replacements: " + std::to_string(output.replacements.size()));
        trace->debug(std::string(43, '='));
    }
    return output;
}

namespace {

RescoreOutput writeReplacements(const std::string& transcript, const std::vector<RescorerWordTiming>& words,
                                const std::vector<PendingReplacement>& pending,
                                CandidateEvidenceCollector* candidateEvidence) {
    RescoreOutput output;
    auto accepted = VocabularyRescorer::arbitratePendingReplacements(pending, {}).accepted;
    // Must happen before anything is recorded or written: the code below calls front() and back()
    // on each span, which is undefined for an empty one.
    std::erase_if(accepted, [](const PendingReplacement& p) { return p.candidate.spanIndices.empty(); });
    std::set<int> applied;
    for (const auto& p : accepted) {
        // Recorded before the sort further down, so the list stays in arbitration order and not in
        // text order.
        output.replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                       p.result.boostedVocabScore, true, p.result.reason});
        if (p.candidateID) applied.insert(*p.candidateID);
    }
    output.wasModified = !output.replacements.empty();
    if (candidateEvidence) CandidateEvidenceRecorder::reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::vector<std::string> baseWords;
    for (const auto& w : words) baseWords.push_back(w.word);
    const auto ranges = VocabularyText::alignBaseWordsToUTF8Ranges(transcript, baseWords);
    // One word that can't be located is enough to give up splicing, since its byte range would be
    // missing.
    const bool placed = std::all_of(ranges.begin(), ranges.end(), [](const auto& r) { return r.has_value(); });

    if (placed && !words.empty()) {
        // Splice each replacement over its words' letters, last span first,
        // so punctuation and spacing around it stay as written.
        std::sort(accepted.begin(), accepted.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
            return a.candidate.spanIndices.front() > b.candidate.spanIndices.front();
        });
        std::string text = transcript;
        // Working from the end of the text backwards keeps the remaining ranges valid. With ranges
        // 0-3 and 8-12, changing 8-12 first can't move 0-3, whatever the new length.
        for (const auto& p : accepted) {
            const auto lower = ranges[p.candidate.spanIndices.front()]->lower;
            const auto upper = ranges[p.candidate.spanIndices.back()]->upper;
            // Replaces everything from the first word's start to the last word's end, including
            // the spacing between them. This needs spanIndices in ascending order.
            text.replace(lower, upper - lower, p.result.replacement);
        }
        output.text = std::move(text);
        return output;
    }

    // Fallback when splicing isn't possible: the text is rebuilt from the word list with single
    // spaces, so the transcript's own spacing is not kept.
    std::vector<std::string> modified = baseWords;
    for (const auto& p : accepted) {
        const auto& span = p.candidate.spanIndices;
        // The first word's leading and the last word's trailing punctuation are put back around
        // the replacement: "(new" and "york)," replaced by "New York" become "(New York),".
        modified[span.front()] = leadingPunctuation(words[span.front()].word) + p.result.replacement +
                                 trailingPunctuation(words[span.back()].word);
        // The other words of the span are blanked, not erased, so that the indices of later spans
        // still fit. The join below skips blanks, which avoids double spaces.
        for (std::size_t k = 1; k < span.size(); ++k) modified[span[k]].clear();
    }
    for (const auto& w : modified)
        if (!w.empty()) output.text += (output.text.empty() ? "" : " ") + w;
    return output;
}

}  // namespace

}  // namespace ossavin
