// Chunk geometry: lengths, stride, and where each chunk starts (a regular
// grid, or starts moved onto quiet frame boundaries near the grid).

#include <algorithm>
#include <cmath>

#include "ossavin/asr/parakeet/chunk_processor.h"

namespace ossavin {

namespace {

constexpr std::int64_t kMinOverlapSamples = 7680;  // 0.48 s shared by neighbouring chunks at least
// Search distances in frames to each side of the grid position: the wide one is tried first, the
// narrow one if it finds nothing quiet enough.
constexpr std::int64_t kWideSearchFrames = 50;
constexpr std::int64_t kNarrowSearchFrames = 6;

// Samples 0.5 and -0.5 give 0.25. Callers that need a root mean square take the root themselves.
// The empty check avoids dividing by zero.
float meanSquare(const std::vector<float>& block) {
    if (block.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : block) sum += s * s;
    return sum / static_cast<float>(block.size());
}

std::int64_t floorToFrame(std::int64_t samples) {
    return (samples / ChunkProcessor::frameSamples) * ChunkProcessor::frameSamples;
}

}  // namespace

ChunkProcessor::ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, double overlapSeconds,
                               std::int64_t melContextSamples, std::int64_t noMelWarmupPrefixFrames)
    : source_(sampleSource),
      totalSamples_(totalSamples),
      logger_("ChunkProcessor"),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples),
      noMelWarmupPrefixFrames_(noMelWarmupPrefixFrames) {}

std::vector<float> ChunkProcessor::read(std::int64_t offset, std::int64_t count) const {
    // Zero-filled, so positions the source does not write read as silence.
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0f);
    source_.copySamples(buffer.data(), offset, count);
    return buffer;
}

ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples_ : 0;
    // Context, chunk and guard together have to fit in the model window, so the first and last are
    // subtracted before rounding down. A chunk is at least one frame long.
    layout.chunkSamples =
        floorToFrame(std::max(modelWindowSamples - layout.melContextSamples - windowGuardSamples, frameSamples));
    // Not subtracted from chunkSamples here, since only some chunks use the prefix. The driver
    // shortens those chunks itself.
    layout.warmupPrefixSamples =
        (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames_ * frameSamples : 0;
    layout.strideSamples = strideSamplesFor(layout.chunkSamples);
    return layout;
}

std::int64_t ChunkProcessor::strideSamplesFor(std::int64_t chunkSamples) const {
    auto requested = static_cast<std::int64_t>(overlapSeconds_ * 16000.0);
    // The overlap is at most half a chunk. For a chunk of 100 frames and a request of 25.6 frames
    // it is 25, which makes the stride 75.
    std::int64_t overlap = floorToFrame(std::min(chunkSamples / 2, requested));
    return floorToFrame(std::max(chunkSamples - overlap, frameSamples));
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(std::int64_t strideSamples) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    // A stride below 1 would keep the loop from ending. With 10 samples and a stride of 4 the
    // starts are 0, 4 and 8.
    if (strideSamples < 1) return starts;
    for (std::int64_t s = strideSamples; s < totalSamples_; s += strideSamples) starts.push_back({s, false});
    return starts;
}

// Steps back from the end one frame length at a time until a block is loud enough, and returns the
// end of that block. If the whole recording is quiet it returns the full length, so nothing is
// trimmed.
std::int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples_ < 1) return totalSamples_;
    std::int64_t end = totalSamples_;
    while (true) {
        std::int64_t start = std::max<std::int64_t>(end - frameSamples, 0);
        if (std::sqrt(meanSquare(read(start, end - start))) >= 0.0005f) return end;
        if (end <= frameSamples) return totalSamples_;
        end = start;
    }
}

float ChunkProcessor::boundaryEnergyScore(std::int64_t centre, std::int64_t halfWindow) const {
    std::int64_t start = std::max<std::int64_t>(centre - halfWindow, 0);
    // The window is cut at both ends of the recording, and the mean is taken over what remains.
    // Lower scores mean a quieter place to cut.
    std::int64_t end = std::min(centre + halfWindow, totalSamples_);
    if (end <= start) return 0.0f;
    return meanSquare(read(start, end - start));
}

bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t position) const {
    // At 16 kHz these are 20 ms blocks over 200 ms. One loud block, or the recording ending within
    // that span, asks for the prefix. Only a fully quiet span does without it.
    constexpr std::int64_t block = 320, horizon = 3200;
    for (std::int64_t b = 0; b < horizon;) {
        if (position + b >= totalSamples_) return true;
        std::int64_t length = std::min(block, totalSamples_ - (position + b));
        if (std::sqrt(meanSquare(read(position + b, length))) >= 0.003f) return true;
        b += length;
    }
    return false;
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                                          std::int64_t strideSamples,
                                                                          bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> starts{{0, false}};
    if (strideSamples >= totalSamples_ || strideSamples < 1) return starts;
    // Subtracting 1 leaves out a boundary exactly at the end: 10 full frames give 9.
    const std::int64_t lastFrame = (totalSamples_ - 1) / frameSamples;
    std::int64_t prev = 0;

    struct Search {
        std::optional<std::int64_t> best;
        float bestEnergy = 0.0f;
        float median = 0.0f;
    };
    auto search = [&](std::int64_t nominalFrame, std::int64_t radius, std::int64_t latest) {
        Search s;
        std::vector<float> energies;
        for (std::int64_t f = std::max<std::int64_t>(nominalFrame - radius, 1);
             f <= std::min(nominalFrame + radius, lastFrame); ++f) {
            std::int64_t c = f * frameSamples;
            // A candidate has to lie after the previous start, yet early enough for the previous
            // chunk to overlap it by kMinOverlapSamples.
            if (c <= prev || c > latest) continue;
            float e = boundaryEnergyScore(c, frameSamples);
            energies.push_back(e);
            // The strict comparison keeps the earliest of equally quiet boundaries.
            if (!s.best || e < s.bestEnergy) s.best = c, s.bestEnergy = e;
        }
        if (!energies.empty()) {
            std::sort(energies.begin(), energies.end());
            // For an even count this is the upper of the two middle values, such as the third of
            // four.
            s.median = energies[energies.size() / 2];
        }
        return s;
    };
    // Quiet is judged against the surroundings, not by a fixed level: with a median of 0.02 and a
    // ratio of 0.05 the best may be at most 0.001. A median of 0 leaves nothing to scale, so the
    // best has to be 0 too.
    auto accepted = [](const Search& s, float ratio) {
        if (!s.best) return false;
        return s.median > 0 ? s.bestEnergy <= ratio * s.median : s.bestEnergy <= 0;
    };

    // t stays on the regular grid whatever was chosen before, so shifts do not add up over a long
    // recording.
    for (std::int64_t t = strideSamples; t < totalSamples_; t += strideSamples) {
        const std::int64_t nominalFrame = t / frameSamples;
        const std::int64_t earliest = prev + frameSamples;
        const std::int64_t latest = prev + chunkSamples - kMinOverlapSamples;
        // The grid position, held between one frame after the previous start and the latest start
        // that keeps the overlap.
        const std::int64_t fallback = std::min(std::max(earliest, nominalFrame * frameSamples), latest);
        std::int64_t chosen = fallback;
        bool flag = false;

        Search wide = search(nominalFrame, kWideSearchFrames, latest);
        if (accepted(wide, 0.05f)) {
            chosen = *wide.best;
            flag = canUseWarmupPrefix && shouldUseWarmupPrefix(chosen);
            std::int64_t next = chosen + chunkSamples - kMinOverlapSamples;
            // Starting earlier also pulls back the latest possible next start. If both that point
            // and the grid position exceed 0.8 of the median, the early start is given up for the
            // grid position without a prefix. A median of 0.01 sets the limit at 0.008.
            if (flag && wide.median > 0 && chosen < fallback && next < totalSamples_) {
                float limit = 0.8f * wide.median;
                if (boundaryEnergyScore(fallback, frameSamples) > limit &&
                    boundaryEnergyScore(next, frameSamples) > limit) {
                    chosen = fallback;
                    flag = false;
                }
            }
        } else {
            // Close to the grid a less marked dip is enough, at 0.35 of the median. A start found
            // here never uses the prefix.
            Search narrow = search(nominalFrame, kNarrowSearchFrames, latest);
            if (accepted(narrow, 0.35f)) chosen = *narrow.best;
        }
        // Starts have to increase strictly. This applies when the chunk is too short to leave room
        // for the minimum overlap.
        if (chosen <= prev) chosen = std::min(prev + strideSamples, totalSamples_);
        starts.push_back({chosen, flag});
        prev = chosen;
    }
    return starts;
}

}  // namespace ossavin
