/*
 * Turns embeddings and sample lists into distances, decisions and new values, and reports failure
 * as infinity, an empty optional or a reason. Creating and updating share one path:
 * validateEmbedding checks the new vector, then l2Normalize scales it, so length carries no weight
 * in what is stored. createSpeaker builds on validateSpeakerCreation, and updateSpeakerWithSegment
 * feeds one segment to both addRawEmbedding and updateEmbedding. mergeSpeakers pools two lists,
 * trims them and averages the rest. Inputs are never modified, so a caller must store the results
 * itself.
 */
#include "ossavin/diarizer/speaker_utilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format/number_description.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {

namespace {

// Infinity lies above every finite threshold, so a failed comparison can't pass for a match.
constexpr float unmatched = std::numeric_limits<float>::infinity();
// Strict lower bound on a vector's length before it is normalised. Scaling up a much shorter one
// would mostly magnify noise.
constexpr float minimumMagnitude = 0.1f;

}  // namespace

// The default name reads `this->id` because the parameter `id` has already been moved from. This
// relies on `id` being declared before `name` in the struct, as members are initialised in that
// order. A name that is present but empty is kept.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               base::Date createdAt, base::Date updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Created on the first call, so it is ready even when used during the start-up of other static
// objects.
const AppLogger& SpeakerUtilities::logger() {
    static const AppLogger logger("SpeakerUtilities");
    return logger;
}

float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return unmatched;
    }
    float dot = 0;
    for (std::size_t i = 0; i < a.size(); ++i) dot += a[i] * b[i];
    const float squaresA = VDSPOperations::sumOfSquares(a), squaresB = VDSPOperations::sumOfSquares(b);
    // Written as a negation so that NaN sums are caught along with zero ones, before the division.
    if (!(squaresA > 0) || !(squaresB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return unmatched;
    }
    // Unit vectors (as every stored embedding is) skip the roots and the
    // division.
    const bool unit = std::abs(squaresA - 1) <= 0.001f && std::abs(squaresB - 1) <= 0.001f;
    // For {3, 4} and {4, 3} the dot product is 24 and both sums are 25, so the similarity is 24 /
    // (5 · 5) = 0.96 and the distance 0.04. The tolerance for unit vectors shifts the result by
    // about 0.001 at most.
    const float similarity = unit ? dot : dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    // Rounding can push the similarity slightly outside -1 to 1; both ends are clamped so that the
    // distance stays within 0 to 2. The argument order of std::min matters: with 1.0f first, NaN
    // would become 1 and look like a perfect match.
    if (similarity <= -1) return 2;
    return 1 - std::min(similarity, 1.0f);  // NaN stays NaN
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(VDSPOperations::sumOfSquares(embedding));
    // The negated test also refuses a NaN magnitude, which is then logged as low.
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + base::format::description(magnitude));
        return false;
    }
    // An infinite element makes the magnitude infinite and passes the test above, so this scan is
    // what stops it.
    if (std::any_of(embedding.begin(), embedding.end(), [](float x) { return !std::isfinite(x); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// With the desktop values, a distance of 0.5 over 5 seconds joins without refining, since 0.5 is
// above 0.45. A distance of 0.4 over 2 seconds also only joins, since refining takes 4 seconds.
// The confidence turns negative for distances above 1.
SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    // A match this close joins however short the segment is and whatever distances are configured;
    // only refinement still depends on the duration.
    if (distance < 0.2f)
        return {true, !(duration < config.minSpeakerDuration), confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    return {false, false, confidence,
            distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    ClosestSpeaker closest{std::nullopt, unmatched};
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // The strict comparison keeps the first of equal candidates and passes over infinite and
        // NaN distances. If none qualifies, the speaker is empty and the distance infinite.
        if (distance < closest.distance) closest = {candidate, distance};
    }
    return closest;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration, const std::vector<float>& embedding,
    const AssignmentConfig& config, const base::Clock& clock) {
    // A duration equal to the minimum is enough; NaN is refused.
    if (!(config.minSpeakerDuration <= duration))
        return CreationFailure{"Duration " + base::format::description(duration) + " < minimum " +
                               base::format::description(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, minimumMagnitude))
        return CreationFailure{"Invalid embedding: failed quality checks"};
    // One clock reading serves both dates, so a new speaker's creation and update times are equal.
    const auto now = base::toSystemTime(clock.now());
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config, const base::Clock& clock) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config, clock);
    if (const auto* failure = std::get_if<CreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    // The failure case has returned above, so this std::get can't throw.
    const auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt, false,
                   clock);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
    // Only the new vector gets the quality check; the current one just has to be non-empty and of
    // the same length.
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minimumMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = VDSPOperations::l2Normalize(current);
    const auto n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    // Both vectors have unit length here, so `alpha` weighs directions, not magnitudes. With alpha
    // 0.9, {1, 0} and {0, 1} blend to {0.9, 0.1}, which normalises to about {0.994, 0.110}.
    // `alpha` itself isn't range-checked.
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<SpeakerUtilities::AddedSample> SpeakerUtilities::addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                               const base::UUID& segmentId,
                                                                               const std::vector<float>& embedding,
                                                                               base::Date timestamp,
                                                                               std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    AddedSample added{list, false};
    // At most one sample is dropped, so a list already over the capacity keeps its size: 52
    // samples with a capacity of 50 stay 52. The cast to a signed type lets a negative capacity
    // compare as negative.
    if (!added.updated.empty() && static_cast<std::int64_t>(added.updated.size()) >= maxCapacity)
        added.updated.erase(added.updated.begin());
    // Taken before the new sample goes in: one remaining sample gives false, two give true.
    added.shouldRecalculate = added.updated.size() > 1;
    added.updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    return added;
}

SpeakerUtilities::RemovedSample SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                     const base::UUID& segmentId) {
    RemovedSample result{list, std::nullopt, false};
    const auto it = std::find_if(result.updated.begin(), result.updated.end(),
                                 [&](const RawEmbedding& sample) { return sample.segmentId == segmentId; });
    if (it == result.updated.end()) return result;
    // Copied out first, because the erase invalidates `it`.
    result.removed = *it;
    result.updated.erase(it);
    // With no samples left there is nothing to recompute a voice print from.
    result.shouldRecalculate = !result.updated.empty();
    return result;
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const base::UUID& segmentId, float alpha, float minSegmentDuration, const base::Clock& clock) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, minimumMagnitude)) return std::nullopt;
    const auto unit = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, unit, base::toSystemTime(clock.now()),
                                 Speaker::maxRawEmbeddings);
    if (!added) return std::nullopt;
    // The main embedding can be empty even though a result is returned, for instance when the
    // current one has another length. The new sample and the added duration are still reported, so
    // callers must check that field before using it.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, unit, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, std::int64_t maxCapacity) {
    auto merged = speaker1Raw;
    merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
    // Trimming comes before averaging, so dropped samples don't influence the new voice print.
    // Their speech still counts, as the durations are added in full.
    merged = newestSamples(std::move(merged), maxCapacity);
    std::vector<std::vector<float>> embeddings;
    for (const auto& sample : merged) embeddings.push_back(sample.embedding);
    auto average = averageEmbeddings(embeddings);
    return {std::move(merged), speaker1Duration + speaker2Duration, std::move(average)};
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t length = embeddings.front().size();
    std::vector<float> sum(length, 0);
    std::size_t count = 0;
    for (const auto& e : embeddings) {
        // The first vector sets the length and others that differ are skipped. As the first always
        // matches itself, `count` is at least 1 and the division below is never by zero.
        if (e.size() != length) continue;
        for (std::size_t i = 0; i < length; ++i) sum[i] += e[i];
        ++count;
    }
    for (auto& x : sum) x /= static_cast<float>(count);
    // The mean of unit vectors is usually shorter than 1: {1, 0} and {0, 1} average to {0.5, 0.5},
    // which becomes about {0.707, 0.707}.
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace ossavin
