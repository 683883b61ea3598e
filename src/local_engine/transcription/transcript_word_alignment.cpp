/*
 * Carries word timings over to a corrected text by aligning normalised words through a table of
 * common subsequence lengths and walking it from the front. A match first closes the gap before
 * it, which hands the unmatched new words to spread(), and then keeps its timing under the new
 * spelling. Time and memory grow with the product of both word counts.
 */
#include "local_engine/transcription/transcript_word_alignment.h"

#include <algorithm>

#include "base/text/character_set.h"
#include "local_engine/transcription/local_transcript_merger.h"

namespace vantoril::local {

namespace {

// Places `count` new words evenly over [start, end].
void spread(std::vector<core::TranscriptWord>& out, const std::vector<std::string_view>& texts, std::size_t from,
            std::size_t count, double start, double end, const core::SpeechModelID& model) {
    // Three words over 1.0 to 2.5 s get a step of 0.5 and start at 1.0, 1.5 and 2.0.
    const double step = count > 0 ? (end - start) / static_cast<double>(count) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        core::TranscriptWord word;
        word.text = std::string(texts[from + i]);
        word.startTime = start + step * static_cast<double>(i);
        word.endTime = start + step * static_cast<double>(i + 1);
        word.sourceModelID = model;
        out.push_back(std::move(word));
    }
}

}  // namespace

std::vector<core::TranscriptWord> wordsFollowingText(const std::vector<core::TranscriptWord>& words,
                                                     const std::string& text) {
    const auto texts = base::text::splitAtWhitespace(text);
    const std::size_t n = words.size();
    const std::size_t m = texts.size();
    // Replacement words take the model of the first timed word, or a default ID when there is
    // none.
    const core::SpeechModelID model = words.empty() ? core::SpeechModelID{} : words.front().sourceModelID;
    std::vector<std::string> keysA(n), keysB(m);
    for (std::size_t i = 0; i < n; ++i) keysA[i] = LocalTranscriptMerger::normalize(words[i].text);
    for (std::size_t j = 0; j < m; ++j) keysB[j] = LocalTranscriptMerger::normalize(texts[j]);
    // Longest common subsequence lengths of the suffixes.
    std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
    // Filled from the back, so each cell describes what still follows and the walk below can go
    // forwards; the extra zero row and column end the recursion.
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            lcs[i][j] = keysA[i] == keysB[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);

    std::vector<core::TranscriptWord> out;
    std::size_t i = 0, j = 0;
    std::size_t gapWordsFrom = 0, gapTextsFrom = 0;
    auto closeGap = [&](std::size_t wordsTo, std::size_t textsTo) {
        const std::size_t count = textsTo - gapTextsFrom;
        // Timed words with no new text in their place are dropped here, along with their times.
        if (count == 0) return;
        double start, end;
        if (wordsTo > gapWordsFrom) {
            start = words[gapWordsFrom].startTime;
            end = words[wordsTo - 1].endTime;
        } else {
            // Inserted words get zero length. With no output yet they sit at the first timed
            // word's start, or at 0 without timed words.
            start = end = out.empty() ? (gapWordsFrom < n ? words[gapWordsFrom].startTime : 0) : out.back().endTime;
        }
        spread(out, texts, gapTextsFrom, count, start, end, model);
    };
    while (i < n && j < m) {
        if (keysA[i] == keysB[j] && lcs[i][j] == lcs[i + 1][j + 1] + 1) {
            closeGap(i, j);
            core::TranscriptWord kept = words[i];
            kept.text = std::string(texts[j]);
            out.push_back(std::move(kept));
            gapWordsFrom = ++i;
            gapTextsFrom = ++j;
        } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    // Covers what follows the last match, or the whole text when nothing matched.
    closeGap(n, m);
    return out;
}

}  // namespace vantoril::local
