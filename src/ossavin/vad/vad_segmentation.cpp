#include "ossavin/vad/vad_segmentation.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ossavin/vad/vad_error.h"

namespace ossavin {

namespace {

constexpr std::int64_t kProbabilityStride = 4096;
constexpr double kStreamSampleRate = 16000.0;
constexpr int kMaximumTimeResolution = 9;

struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    float minProbability = 1.0f;
};

struct OpenSilence {
    std::int64_t start = 0;
    float minProbability = 1.0f;
};

// The longest candidate (earliest among equals) of those `accept` takes.
template <class Accept>
const CandidateSilence* longestCandidate(const std::vector<CandidateSilence>& candidates, Accept accept) {
    const CandidateSilence* best = nullptr;
    for (const auto& candidate : candidates)
        if (accept(candidate) && (!best || candidate.duration > best->duration)) best = &candidate;
    return best;
}

// Where a region that grew past the maximum is cut: a qualifying silence
// first, else the longest or the most recent one, else nowhere (null).
const CandidateSilence* splitCandidate(const std::vector<CandidateSilence>& candidates,
                                       const VadSegmentationSettings& settings) {
    if (const auto* qualifying = longestCandidate(candidates, [&](const CandidateSilence& c) {
            return c.minProbability <= settings.silenceThresholdForSplit;
        }))
        return qualifying;
    if (candidates.empty()) return nullptr;
    if (!settings.useMaxPossibleSilenceAtMaxSpeech) return &candidates.back();
    return longestCandidate(candidates, [](const CandidateSilence&) { return true; });
}

class RangeDetector {
public:
    RangeDetector(std::int64_t audioLength, const VadThresholds& thresholds, const VadSegmentationConfig& config)
        : length_(audioLength), thresholds_(thresholds), config_(config) {}

    void frame(std::int64_t position, float p) {
        if (p >= thresholds_.speech) {
            if (silence_) {
                const std::int64_t duration = position - silence_->start;
                if (duration > config_.minSilenceAtMaxSpeechSamples())
                    candidates_.push_back({silence_->start, duration, silence_->minProbability});
                silence_.reset();
            }
            if (!triggered_) {
                triggered_ = true;
                start_ = position;
                return;
            }
        }
        if (!triggered_) return;
        if (const auto maximum = config_.maxSpeechSamples(); maximum && position - start_ > *maximum) {
            split(position, p);
            return;
        }
        if (p < thresholds_.silence) {
            if (!silence_) silence_ = OpenSilence{position, p};
            silence_->minProbability = std::min(silence_->minProbability, p);
            if (position - silence_->start < config_.minSilenceSamples()) return;
            endRegion(silence_->start);
        }
    }

    std::vector<VadSampleRange> finish() {
        if (triggered_) close(length_);
        return std::move(ranges_);
    }

private:
    // Keeps [start, end) when it is long enough.
    void close(std::int64_t end) {
        if (start_ < end && end - start_ >= config_.minSpeechSamples())
            ranges_.push_back({start_, std::min(length_, end)});
    }

    void endRegion(std::int64_t end) {
        close(end);
        triggered_ = false;
        silence_.reset();
        candidates_.clear();
    }

    void split(std::int64_t position, float p) {
        const auto* chosen = splitCandidate(candidates_, config_.settings());
        const std::optional<CandidateSilence> cut = chosen ? std::optional(*chosen) : std::nullopt;
        close(cut ? cut->start : position);
        candidates_.clear();
        silence_.reset();
        if (cut && cut->start + cut->duration < position) {
            start_ = cut->start + cut->duration;
            if (p < thresholds_.silence) {
                silence_ = OpenSilence{position, p};
                if (config_.minSilenceSamples() == 0) endRegion(position);
            }
            return;
        }
        triggered_ = false;
    }

    std::int64_t length_;
    VadThresholds thresholds_;
    const VadSegmentationConfig& config_;
    bool triggered_ = false;
    std::int64_t start_ = 0;
    std::optional<OpenSilence> silence_;
    std::vector<CandidateSilence> candidates_;
    std::vector<VadSampleRange> ranges_;
};

void padRanges(std::vector<VadSampleRange>& ranges, std::int64_t length, std::int64_t padding) {
    if (ranges.empty()) return;
    ranges.front().start = std::max<std::int64_t>(0, ranges.front().start - padding);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        const std::int64_t gap = ranges[i + 1].start - ranges[i].end;
        const std::int64_t grow = gap < 2 * padding ? gap / 2 : padding;
        ranges[i].end = std::min(length, ranges[i].end + grow);
        ranges[i + 1].start = std::max<std::int64_t>(0, ranges[i + 1].start - grow);
    }
    ranges.back().end = std::min(length, ranges.back().end + padding);
    for (auto& range : ranges) {
        range.start = std::clamp<std::int64_t>(range.start, 0, std::max<std::int64_t>(0, length));
        range.end = std::max(std::min(range.end, length), range.start);
    }
    std::erase_if(ranges, [](const VadSampleRange& range) { return range.start == range.end; });
}

std::optional<double> eventTime(std::int64_t sampleIndex, const VadStreamStep& step) {
    if (!step.returnSeconds) return std::nullopt;
    const double factor = std::pow(10.0, step.timeResolution);
    return std::round(static_cast<double>(sampleIndex) / kStreamSampleRate * factor) / factor;
}

}  // namespace

std::vector<VadSampleRange> speechSampleRanges(std::span<const float> probabilities, std::int64_t audioLength,
                                               const VadThresholds& thresholds, const VadSegmentationConfig& config) {
    RangeDetector detector(audioLength, thresholds, config);
    for (std::size_t i = 0; i < probabilities.size(); ++i)
        detector.frame(static_cast<std::int64_t>(i) * kProbabilityStride, probabilities[i]);
    auto ranges = detector.finish();
    padRanges(ranges, audioLength, config.paddingSamples());
    return ranges;
}

std::vector<VadSegment> speechSegments(std::span<const float> probabilities, std::int64_t totalSamples,
                                       const VadThresholds& thresholds, const VadSegmentationConfig& config) {
    std::vector<VadSegment> segments;
    if (probabilities.empty() || totalSamples <= 0) return segments;
    for (const auto& range : speechSampleRanges(probabilities, totalSamples, thresholds, config)) {
        const std::int64_t start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        const std::int64_t end = std::max(std::min(range.end, totalSamples), start);
        segments.push_back(
            {static_cast<double>(start) / kStreamSampleRate, static_cast<double>(end) / kStreamSampleRate});
    }
    return segments;
}

VadStreamResult advanceSpeechStream(const VadStreamState& state, VadState modelState, float probability,
                                    const VadStreamStep& step, const VadThresholds& thresholds,
                                    const VadSegmentationConfig& config) {
    if (step.timeResolution < 0 || step.timeResolution > kMaximumTimeResolution)
        throw VadError::invalidConfiguration("timeResolution must lie between 0 and 9");
    VadStreamResult result;
    result.probability = probability;
    result.state = state;
    result.state.modelState = std::move(modelState);
    result.state.processedSamples = state.processedSamples + step.chunkLength;
    auto& next = result.state;
    std::optional<std::int64_t> eventSample;
    auto kind = VadStreamEvent::Kind::speechStart;
    if (probability >= thresholds.speech) {
        if (!state.triggered) eventSample = std::max<std::int64_t>(0, state.processedSamples - config.paddingSamples());
        next.tempEndSample.reset();
        next.triggered = true;
    } else if (probability < thresholds.silence && state.triggered) {
        const std::int64_t silenceStart = state.tempEndSample.value_or(next.processedSamples);
        if (next.processedSamples - silenceStart < config.minSilenceSamples()) {
            next.tempEndSample = silenceStart;
        } else {
            kind = VadStreamEvent::Kind::speechEnd;
            eventSample = std::max<std::int64_t>(0, silenceStart + config.paddingSamples() - step.chunkLength);
            next.tempEndSample.reset();
            next.triggered = false;
        }
    }
    if (eventSample) result.event = VadStreamEvent{kind, *eventSample, eventTime(*eventSample, step)};
    return result;
}

}  // namespace ossavin
