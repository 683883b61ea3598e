#pragma once
// Stateless operations on embeddings and speaker records: the cosine
// distance every speaker match is measured with, the check that an embedding
// can describe a voice, the assignment decision with its presets, the closest
// of several speakers, validated creation, and counterparts of the speaker
// record's sample operations that return new values instead of changing a
// record. Bad input gives a sentinel result and a log message, never an
// exception. Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/time/clock.h"
#include "ossavin/diarizer/speaker.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

struct SpeakerUtilities {
    SpeakerUtilities() = delete;

    struct AssignmentConfig {
        float maxDistanceForAssignment = 0;  // a segment may join below this distance
        float maxDistanceForUpdate = 0;      // ... and also refine the speaker at or below this one
        float minSpeakerDuration = 0;        // seconds to create or update a speaker
        float minSegmentDuration = 0;        // seconds before a segment may join
        bool operator==(const AssignmentConfig&) const = default;

        // Thresholds tuned for desktop-class and for mobile-class embedding
        // runs; `current` is the one this build uses.
        static AssignmentConfig desktop() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig mobile() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig current() { return desktop(); }
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;
        std::string reason;
        bool operator==(const AssignmentDecision&) const = default;
    };

    struct SpeakerCreationParams {
        // Without a name the speaker is "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, base::Date createdAt, base::Date updatedAt);
        std::string id;
        std::string name;
        float duration = 0;
        std::vector<float> embedding;
        base::Date createdAt;
        base::Date updatedAt;
    };
    struct CreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, CreationFailure>;

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance = 0;
    };
    struct AddedSample {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };
    struct RemovedSample {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };
    struct MergedSpeakers {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // The category "SpeakerUtilities" of the package's log subsystem.
    static const AppLogger& logger();

    // 0 for one direction, 1 for orthogonal, 2 for opposite; +∞ for vectors
    // that cannot be compared (empty, lengths that differ, zero magnitude).
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    // Non-empty, magnitude above `minMagnitude`, every element finite.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
    // The first candidate at the smallest finite distance.
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                             const std::vector<Speaker>& candidates);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, const std::vector<float>& embedding,
                                                         const AssignmentConfig& config,
                                                         const base::Clock& clock = base::wallClock());
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config,
                                                const base::Clock& clock = base::wallClock());
    // alpha·current + (1 − alpha)·new over the normalised vectors, normalised.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding, float alpha);
    // At or beyond the capacity the head (oldest) sample makes room; a list
    // with nothing to drop simply grows.
    static std::optional<AddedSample> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                      const base::UUID& segmentId, const std::vector<float>& embedding,
                                                      base::Date timestamp, std::int64_t maxCapacity);
    static RemovedSample removeRawEmbedding(const std::vector<RawEmbedding>& list, const base::UUID& segmentId);
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
        const base::UUID& segmentId, float alpha, float minSegmentDuration,
        const base::Clock& clock = base::wallClock());
    // The newest `maxCapacity` samples of both when there are more (a
    // negative capacity keeps none).
    static MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                        const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                        std::int64_t maxCapacity);
    // The normalised mean of the vectors as long as the first.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace ossavin
