// Merging can leave a stretch without tokens where someone was speaking,
// mostly near a seam. Such gaps are decoded again with a window of their own.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/asr/parakeet/vocabulary_pieces.h"

namespace ossavin {

namespace {

// Counts gaps over all passes of one repair call. A gap may be decoded with two window positions,
// so the ceiling is 64 decoder calls.
constexpr int kMaxAttempts = 32;
// Further passes exist because recovered tokens split a gap, and what remains may still be long
// enough to try.
constexpr int kMaxPasses = 3;
// In encoder frames of 0.08 s, so 6 frames are 0.48 s.
constexpr int kAnchorDistance = 6;
// Loudness is counted in 0.08 s frames, so seven loud frames (0.56 s) pass and six (0.48 s) do
// not.
constexpr double kMinSpeechSeconds = 0.5;

// The optional sum lets a caller recognise a frame of pure zeros. An empty frame gives 0 instead
// of dividing by zero.
float rmsOf(const std::vector<float>& frame, double* sumOfSquares = nullptr) {
    float sum = 0.0f;
    for (float s : frame) sum += s * s;
    if (sumOfSquares) *sumOfSquares = sum;
    return frame.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(frame.size()));
}

// Walks from `index` in `step` direction past tokens without a word.
std::size_t anchorIndex(const std::vector<DecodedToken>& list, std::size_t index, int step,
                        const Vocabulary& vocabulary) {
    // The list must not be empty, as size() - 1 would wrap. The token at either end is returned
    // even if it is punctuation.
    const std::size_t stop = step < 0 ? 0 : list.size() - 1;
    while (index != stop) {
        // Without a vocabulary nothing can be classed as punctuation, so the direct neighbour
        // serves as the anchor. An unknown or empty piece also ends the walk.
        if (vocabulary.empty()) break;
        const std::string* piece = findPiece(vocabulary, list[index].token);
        if (!piece || piece->empty() || !pieceIsPunctuationOrSymbols(*piece)) break;
        index = step < 0 ? index - 1 : index + 1;
    }
    return index;
}

// A repeat has the same id, or pieces equal but for case, and lies close in time: with the anchor
// at frame 100, a token at 106 counts and one at 107 does not.
bool repeats(const DecodedToken& t, const DecodedToken& anchor, const Vocabulary& vocabulary) {
    bool same = t.token == anchor.token;
    if (!same) {
        const std::string* a = findPiece(vocabulary, t.token);
        const std::string* b = findPiece(vocabulary, anchor.token);
        same = a && b && base::text::lowercased(*a) == base::text::lowercased(*b);
    }
    return same && std::abs(t.timestamp - anchor.timestamp) <= kAnchorDistance;
}

std::string seconds(int frames) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2fs", frames * 0.08);
    return buffer;
}

}  // namespace

// Scales the threshold to the recording: 0.3 times the upper-quartile frame loudness, held between
// 0.0005 and 0.008. A quartile of 0.02 gives 0.006; 0.05 would give 0.015 and is cut to 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> values;
    for (std::int64_t k = 0; (k + 1) * frameSamples <= totalSamples_; ++k) {
        double sum = 0;
        float rms = rmsOf(read(k * frameSamples, frameSamples), &sum);
        // Frames of digital silence are left out, as they would drag the quartile down in padded
        // recordings.
        if (sum > 0) values.push_back(rms);
    }
    if (values.empty()) return 0.008f;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // With eight values the index is floor(6.0) = 6, the seventh smallest.
    const float p = values[std::min(n - 1, static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.75)))];
    return std::min(std::max(0.3f * p, 0.0005f), 0.008f);
}

// Counts whole frames strictly above the threshold; a remainder shorter than a frame is ignored.
// Ten loud frames give 0.8 s.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    int loud = 0;
    for (std::int64_t s = from; s + frameSamples <= to; s += frameSamples)
        if (rmsOf(read(s, frameSamples)) > threshold) ++loud;
    return loud * 0.08;
}

// Expects tokens in time order. Gaps are looked for between neighbouring tokens, so audio before
// the first or after the last token is not examined.
std::vector<DecodedToken> ChunkProcessor::repairSeamGaps(std::vector<DecodedToken> current, const ChunkDecoder& decode,
                                                         double minGapSeconds, float speechRmsThreshold,
                                                         const SpliceSafeIds& safe,
                                                         const Vocabulary& vocabulary) const {
    // Truncates to frames with a floor of 2: 1.0 s is 12.5 frames and becomes 12.
    const int minGap = std::max(2, static_cast<int>(minGapSeconds / 0.08));
    // Rounded down to whole frames, so that a window maps to a whole number of encoder frames.
    const std::int64_t window =
        std::max(((modelWindowSamples - windowGuardSamples) / frameSamples) * frameSamples, frameSamples);
    // Keyed by the gap's first frame and kept across passes, so a fruitless gap is not decoded
    // again. The stretch after a recovered token has a new start and can still be tried.
    std::set<int> tried;
    int attempts = 0;

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        // Scanning a copy keeps `j` and the anchor indices valid; recovered tokens are merged
        // after the scan.
        const std::vector<DecodedToken> snapshot = current;
        std::vector<DecodedToken> found;
        for (std::size_t j = 0; j + 1 < snapshot.size(); ++j) {
            if (attempts > kMaxAttempts - 1) break;
            // A duration of 0 counts as 1. A token at frame 100 with duration 3 opens a gap at
            // 103, and a next token at 115 makes it 12 frames long.
            const int gapStart = snapshot[j].timestamp + std::max(snapshot[j].duration, 1);
            const int gapEnd = snapshot[j + 1].timestamp;
            if (gapEnd - gapStart < minGap || tried.count(gapStart)) continue;
            const std::int64_t s = static_cast<std::int64_t>(gapStart) * frameSamples;
            const std::int64_t e = std::min(totalSamples_, static_cast<std::int64_t>(gapEnd) * frameSamples);
            if (e <= s || speechLikeSeconds(s, e, speechRmsThreshold) < kMinSpeechSeconds) continue;

            tried.insert(gapStart);
            // The first window begins at the gap; the second, tried if the first recovers nothing,
            // is centred on it and so usually brings in context from before the gap.
            for (std::int64_t candidate : {s, (s + e) / 2 - window / 2}) {
                // Shifts a window that would overrun the audio back to fit. Audio shorter than the
                // window starts at 0.
                std::int64_t start = std::max<std::int64_t>(std::min(candidate, totalSamples_ - window), 0);
                start = (start / frameSamples) * frameSamples;
                const std::int64_t end = std::min(totalSamples_, start + window);
                if (end <= start) continue;
                ChunkRequest request;
                request.samples = read(start, end - start);
                // Must match `start` exactly, because the filter below compares the returned
                // timestamps with frame numbers of the whole recording.
                request.globalFrameOffset = static_cast<int>(start / frameSamples);
                request.isLastChunk = start + window >= totalSamples_;
                request.seamRepair = true;
                std::vector<DecodedToken> inside;
                // Both edges are excluded, since tokens there are likely the neighbours again: a
                // gap from 103 to 115 keeps frames 104 to 113.
                for (const DecodedToken& t : decode(0, request))
                    if (gapStart < t.timestamp && t.timestamp < gapEnd - 1) inside.push_back(t);

                // Punctuation beside the gap is skipped, so repeats are judged against the nearest
                // word piece on each side.
                const DecodedToken& leftAnchor = snapshot[anchorIndex(snapshot, j, -1, vocabulary)];
                const DecodedToken& rightAnchor = snapshot[anchorIndex(snapshot, j + 1, +1, vocabulary)];
                auto first = inside.begin(), last = inside.end();
                if (safe)
                    while (first != last && !safe->count(first->token)) ++first;
                while (first != last && repeats(*first, leftAnchor, vocabulary)) ++first;
                while (first != last && repeats(*(last - 1), rightAnchor, vocabulary)) --last;
                // Trimming repeats may expose a new first token, so the splice rule is applied
                // again, this time also refusing leading punctuation.
                if (safe)
                    while (first != last) {
                        const std::string* piece = findPiece(vocabulary, first->token);
                        if (safe->count(first->token) &&
                            (vocabulary.empty() || !piece || piece->empty() || !pieceIsPunctuationOrSymbols(*piece)))
                            break;
                        ++first;
                    }
                if (first == last) continue;
                logger_.info("Seam-gap repair: recovered " + std::to_string(last - first) + " tokens in " +
                             seconds(gapStart) + "\u2013" + seconds(gapEnd) + " gap");
                found.insert(found.end(), first, last);
                break;
            }
            // Counted per gap, whether or not anything was recovered.
            ++attempts;
        }
        if (found.empty()) return current;
        current.insert(current.end(), found.begin(), found.end());
        // Stable, so on equal timestamps the earlier tokens stay ahead of the recovered ones
        // appended after them.
        std::stable_sort(current.begin(), current.end(),
                         [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
    }
    return current;
}

}  // namespace ossavin
