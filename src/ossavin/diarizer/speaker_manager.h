#pragma once
// The speaker database of the streaming diarizer: speakers keyed by id, and
// the thresholds that decide for each 256-value embedding whether it joins a
// known speaker, also refines that speaker's voice print, or starts a new
// speaker. Callers seed it with known speakers, read them back and query it.
//
// A plain value: copying it copies the database. No lock: one call at a time
// per database. "Map order" is ascending id text, so ties and list orders
// are the same on every run. A created speaker never replaces a stored one:
// creation skips ids already in use.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time/clock.h"
#include "ossavin/diarizer/speaker.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration, const base::Clock& clock = base::wallClock());

    float speakerThreshold;            // assignment: a match lies strictly below it
    float embeddingThreshold;          // refinement: strictly below it
    float minSpeechDuration;           // least speech that may create a speaker
    float minEmbeddingUpdateDuration;  // stored for callers; no operation reads it

    struct Match {
        std::optional<std::string> id;
        float distance = 0;
    };

    // The matched speaker (refined or with its speech counted) or a new one,
    // as stored after the call; none for an embedding that is not 256 values,
    // cannot describe a voice, or is too short to start a speaker.
    // `confidence` and `newName` are accepted for callers and not used.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    // The closest speaker within the threshold (inclusive).
    Match findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker within the threshold, nearest first.
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.contains(id); }
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::size_t speakerCount() const noexcept { return speakerDatabase_.size(); }
    const std::map<std::string, Speaker>& getAllSpeakers() const noexcept { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    // Ids sorted by text ("10" before "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    std::vector<std::string> permanentSpeakerIds() const;

    struct Stats {
        std::size_t totalSpeakers = 0;
        float totalDuration = 0;
        float averageConfidence = 0;  // mean update count / 10, at most 1
        std::size_t speakersWithHistory = 0;
        bool operator==(const Stats&) const = default;
    };
    Stats getGlobalSpeakerStats() const;

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<base::Date> createdAt, std::optional<base::Date> updatedAt, bool isPermanent);
    void upsertSpeaker(const Speaker& speaker);
    void reset(bool keepIfPermanent = false);

    // --- Maintenance (speaker_manager_maintenance.cpp) ---------------------
    // None of these touches the id counters, so ids of merged or removed
    // speakers are not handed out again.
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    // The destination absorbs the source, which is then removed; silently
    // nothing for the same id, a missing speaker, or a permanent source when
    // `stopIfPermanent`.
    void mergeSpeaker(const std::string& source, const std::string& destination,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };
    // Pairs strictly closer than the threshold; the later speaker in id order
    // goes into the earlier unless the later one is permanent.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    // Moves the first sample of that segment from one speaker to another as
    // it is (no cap, no recomputation). False when nothing moved, including
    // from a speaker to itself.
    bool reassignSegment(const base::UUID& segmentId, const std::string& from, const std::string& to);
    void removeSpeaker(const std::string& id, bool keepIfPermanent = false);
    // Speakers last updated strictly before the cut-off.
    void removeSpeakersInactive(base::Date since, bool keepIfPermanent = false);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = false);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

    // The id the next created speaker receives (ids in use are skipped then).
    std::int64_t nextSpeakerId() const noexcept { return nextSpeakerId_; }
    std::int64_t highestSpeakerId() const noexcept { return highestSpeakerId_; }

private:
    Match findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                               float distance);
    std::optional<Speaker> createSpeaker(const std::vector<float>& unit, float duration, float closestDistance);
    // Raises both counters past a numeric id.
    void noteId(std::int64_t id) noexcept;
    // Sets the counters from every numeric id in the database.
    void recountIds() noexcept;
    base::Date now() const { return base::toSystemTime(clock_->now()); }

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
    const base::Clock* clock_;
};

}  // namespace ossavin
