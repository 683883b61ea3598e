// Dual-decode arbitration: the first chunks are decoded under three start
// layouts, and the layout whose probe looks best decodes the rest.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ossavin/asr/parakeet/chunk_processor.h"

namespace ossavin {

namespace {

// 187 whole encoder frames of 1280 samples, the most that fit into `modelWindowSamples`.
constexpr std::int64_t kChunkSamples = 239360;
// Seven whole frames, so a full prefix keeps the chunk's frame alignment.
constexpr std::int64_t kWarmupCap = 8960;
// Mean confidence of a layout that yielded no tokens; it loses each comparison in `arbitrate`.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Shortest form that reads back to the same float, with a digit after the point.
std::string shortest(float value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    // The letters cover exponents as well as "nan", so only bare integers gain a suffix: "1"
    // becomes "1.0", while "1e+20" stays.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// Running totals for one layout's probe. Each probed index adds one entry to `chunks`, even an
// empty one, so equal positions in two tallies belong to the same chunk index.
struct Tally {
    std::vector<std::vector<DecodedToken>> chunks;
    int count = 0;
    float confidenceSum = 0;
    // The totals are taken before the list is moved away, as it can't be counted afterwards.
    void add(std::vector<DecodedToken> tokens) {
        count += static_cast<int>(tokens.size());
        for (const DecodedToken& t : tokens) confidenceSum += t.confidence;
        chunks.push_back(std::move(tokens));
    }
};

}  // namespace

char ChunkProcessor::arbitrate(const ProbeStatistics& s) {
    if (s.ratioC >= 1.15f && s.agreement >= 0.75f && s.meanA - 0.03f <= s.meanC && s.meanC <= s.meanA + 0.03f)
        return 'C';
    if (s.ratioB < 0.6f) return 'A';
    if (s.ratioB <= 0.9f && s.meanB > s.meanA + 0.001f) return 'B';
    return 'A';
}

// Decodes the chunk starting at sample `s`, with `w` samples of earlier audio in front; prefix and
// new audio share the `L` samples. Callers keep `w` no larger than `s`, so reading can't begin
// before the recording. A chunk with no sound left to decode gives an empty list.
std::vector<DecodedToken> ChunkProcessor::decodeOneChunk(std::int64_t s, std::int64_t L, std::int64_t w, std::int64_t E,
                                                         const ChunkDecoder& decode) const {
    const std::int64_t T = totalSamples_;
    std::int64_t n = std::max(L - w, frameSamples);
    const std::int64_t r = std::min(T, E) - s;
    // A final chunk that leaves room in the window is filled up with earlier audio, in whole
    // frames and no further back than the recording's start. With 100000 samples of speech left,
    // 139360 of the 239360 are free, so the prefix grows to 108 frames, or 138240 samples.
    if (s + n >= T && s >= 1 && r >= 1) {
        std::int64_t x = ((L - r) / frameSamples) * frameSamples;
        if (x >= 1) w = std::max(w, std::min(x, (s / frameSamples) * frameSamples));
    }
    // The prefix may just have grown, so the share left for new audio is worked out again.
    n = std::max(L - w, frameSamples);
    const std::int64_t N = s + n;
    if (s >= std::min(N, T)) return {};
    // A chunk ending inside the recording is read in full; one that reaches the end stops at the
    // last sound, leaving out trailing silence.
    const std::int64_t e = N < T ? N : std::min(E, T);
    if (s >= e) return {};
    ChunkRequest request;
    request.samples = read(s - w, e - (s - w));
    // Counted from the first sample read, prefix included, because that is where the decoder's own
    // frame 0 lies.
    request.globalFrameOffset = static_cast<int>((s - w) / frameSamples);
    request.isLastChunk = N >= T;
    // Tells the decoder where the chunk proper begins, as the prefix repeats audio that the
    // preceding chunk covers.
    if (w > 0) request.emitTokensAfterGlobalFrame = static_cast<int>(s / frameSamples);
    return decode(0, request);
}

// Chunk 0 is decoded once, up to three following chunks are probed under each layout, and the
// winner's probe results are kept as the start of the final list. Everything runs in sequence, so
// `results` stays in chunk order, which the merge at the end depends on.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(AsrManager& manager, const ChunkDecoder& decode,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const std::function<void(double)>& progressHandler) const {
    const std::int64_t stride = strideSamplesFor(kChunkSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const auto layoutA = silenceAlignedChunkStarts(kChunkSamples, stride, false);
    const auto layoutB = silenceAlignedChunkStarts(kChunkSamples, stride, true);
    const auto layoutC = regularChunkStarts(stride);
    if (layoutA.empty()) return buildResult(manager, {}, startTime);
    const double chunksA = static_cast<double>(layoutA.size());
    // Progress is measured against A's chunk count. The chosen layout may have more chunks, hence
    // the cap at 1.
    auto report = [&](double done) {
        if (progressHandler) progressHandler(std::min(done / chunksA, 1.0));
    };
    // The prefix is capped by the chunk's start, so it can't reach back before sample 0.
    auto warmupOf = [](const ChunkStartDecision& d) { return d.useWarmupPrefix ? std::min(d.start, kWarmupCap) : 0; };

    std::vector<std::vector<DecodedToken>> results{
        decodeOneChunk(layoutA[0].start, kChunkSamples, 0, speechEnd, decode)};
    report(1);

    // The subtraction can't wrap, as an empty layout has already returned. Five chunks give three
    // probes, two give one, and a single chunk gives none.
    const std::size_t probe = std::min<std::size_t>(3, layoutA.size() - 1);
    Tally a, b, c;
    for (std::size_t i = 1; i <= probe; ++i) {
        auto tokensA = decodeOneChunk(layoutA[i].start, kChunkSamples, 0, speechEnd, decode);
        // A's tokens stand in wherever B or C would decode the same samples, which saves a
        // decoding. They also stand in when a layout has no chunk at this index, so all three
        // tallies keep the same length.
        std::vector<DecodedToken> tokensB = tokensA, tokensC = tokensA;
        if (i < layoutB.size()) {
            std::int64_t warmup = warmupOf(layoutB[i]);
            if (layoutB[i].start != layoutA[i].start || warmup != 0)
                tokensB = decodeOneChunk(layoutB[i].start, kChunkSamples, warmup, speechEnd, decode);
        }
        if (i < layoutC.size() && layoutC[i].start != layoutA[i].start)
            tokensC = decodeOneChunk(layoutC[i].start, kChunkSamples, 0, speechEnd, decode);
        a.add(std::move(tokensA));
        b.add(std::move(tokensB));
        c.add(std::move(tokensC));
    }

    ProbeStatistics stats;
    stats.countA = a.count, stats.countB = b.count, stats.countC = c.count;
    stats.meanB = b.count >= 1 ? b.confidenceSum / static_cast<float>(b.count) : kNegativeInfinity;
    stats.meanC = c.count >= 1 ? c.confidenceSum / static_cast<float>(c.count) : kNegativeInfinity;
    if (a.count >= 1) {
        // Half the overlap in frames: 2 s is 25 frames, which gives a tolerance of 12.
        const int tolerance = static_cast<int>(overlapSeconds_ / 0.08) / 2;
        int matched = 0;
        // Agreement is the share of A's tokens that C also found in the chunk of the same index,
        // with the same id and nearly the same time. Each token of A counts at most once, so it
        // can't exceed 1.
        for (std::size_t i = 0; i < a.chunks.size(); ++i)
            for (const DecodedToken& t : a.chunks[i])
                if (std::any_of(c.chunks[i].begin(), c.chunks[i].end(), [&](const DecodedToken& u) {
                        return u.token == t.token && std::abs(u.timestamp - t.timestamp) <= tolerance;
                    }))
                    ++matched;
        const auto countA = static_cast<float>(a.count);
        stats.meanA = a.confidenceSum / countA;
        stats.ratioB = static_cast<float>(b.count) / countA;
        stats.ratioC = static_cast<float>(c.count) / countA;
        stats.agreement = static_cast<float>(matched) / countA;
    } else {
        // With no tokens in A there is nothing to divide by. The ratios keep their default of 1,
        // for which `arbitrate` answers 'A'.
        stats.meanA = kNegativeInfinity;
    }
    const char choice = arbitrate(stats);
    logger_.debug("[dual-decode probe] A=(n=" + std::to_string(stats.countA) + ", conf=" + shortest(stats.meanA) +
                  ") B=(n=" + std::to_string(stats.countB) + ", conf=" + shortest(stats.meanB) +
                  ") C=(n=" + std::to_string(stats.countC) + ", conf=" + shortest(stats.meanC) +
                  ") B/A=" + shortest(stats.ratioB) + " C/A=" + shortest(stats.ratioC) +
                  " C-agree=" + shortest(stats.agreement) + " -> " + std::string(1, choice));

    // Tally and layout must be picked by the same letter, since decoding goes on in `chosen` right
    // after the chunks held in the tally.
    const Tally& chosenTally = choice == 'B' ? b : choice == 'C' ? c : a;
    const auto& chosen = choice == 'B' ? layoutB : choice == 'C' ? layoutC : layoutA;
    results.insert(results.end(), chosenTally.chunks.begin(), chosenTally.chunks.end());
    if (layoutA.size() > 1) report(static_cast<double>(probe + 1));
    // Indices 0 to `probe` are already in `results`.
    for (std::size_t q = probe + 1; q < chosen.size(); ++q) {
        std::int64_t warmup = choice == 'B' ? warmupOf(chosen[q]) : 0;
        results.push_back(decodeOneChunk(chosen[q].start, kChunkSamples, warmup, speechEnd, decode));
        report(static_cast<double>(q + 1));
    }

    auto byTime = [](const DecodedToken& x, const DecodedToken& y) { return x.timestamp < y.timestamp; };
    std::vector<DecodedToken> tokens = results.front();
    if (results.size() == 1) {
        // A stable sort keeps tokens of the same frame in their decoded order, so the pieces of a
        // word aren't swapped.
        std::stable_sort(tokens.begin(), tokens.end(), byTime);
    } else {
        const Vocabulary vocabulary = manager.vocabulary();
        const SpliceSafeIds safe = spliceSafeTokenIds(vocabulary);
        const CaseVariantIds canonical = caseVariantCanonicalIds(vocabulary);
        // Each step merges the next chunk onto everything joined so far, so the growing list is
        // always the left side.
        for (std::size_t k = 1; k < results.size(); ++k) tokens = mergeChunks(tokens, results[k], safe, canonical);
        // Sorting comes first because the duplicate check looks at neighbouring words.
        std::stable_sort(tokens.begin(), tokens.end(), byTime);
        tokens = collapseSeamWordDuplicates(tokens, vocabulary);
    }
    return buildResult(manager, tokens, startTime);
}

}  // namespace ossavin
