/*
 * Keeps a database of speakers keyed by id text and matches voice embeddings against it by cosine
 * distance. assignSpeaker finds the closest speaker and either updates it or, for long enough
 * speech, creates a new one. New ids come from two counters that follow the numeric ids in the
 * database, so code that adds entries must call noteId or recountIds. Speakers are handed out as
 * copies, and changing one does not change the database. No method here takes a lock, so callers
 * must serialise access.
 */
#include "ossavin/diarizer/speaker_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format/number_description.h"
#include "ossavin/diarizer/speaker_utilities.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {

namespace {

// Larger than any finite distance, so the first finite one found replaces it; it also stands for
// "no match".
constexpr float noDistance = std::numeric_limits<float>::infinity();
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();

std::string floatText(float value) { return base::format::description(value); }

// Both tests are needed. A vector with one infinite value has an infinite sum of squares and
// passes the magnitude test, while an all-zero vector is finite but has no direction to compare.
bool describesAVoice(const std::vector<float>& embedding) {
    return hasVoiceMagnitude(embedding) &&
           std::all_of(embedding.begin(), embedding.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Only the clock's address is kept, so the clock must outlive the manager.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, const base::Clock& clock)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      clock_(&clock) {}

// The minimum speech duration guards creation only: a short segment can still match and update a
// known speaker, but one that matches nobody gives no result.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // A silent or broken embedding matches nobody; it must not start a
    // speaker that nothing could ever match again either.
    if (!describesAVoice(embedding)) {
        logger_.warning("Ignoring an embedding that cannot describe a voice");
        return std::nullopt;
    }
    const auto unit = VDSPOperations::l2Normalize(embedding);
    // A caller's threshold replaces the matching limit only; whether the stored embedding is
    // adjusted still depends on embeddingThreshold.
    const float limit = threshold.value_or(speakerThreshold);
    const auto closest = findClosestSpeaker(unit);
    // The comparison is strict: a distance exactly at the limit counts as a new voice here,
    // whereas findSpeaker accepts it.
    if (closest.id && closest.distance < limit) {
        updateExistingSpeaker(*closest.id, unit, speechDuration, closest.distance);
        // Fetched after the update, so the returned copy includes this segment.
        return getSpeaker(*closest.id);
    }
    if (minSpeechDuration <= speechDuration) return createSpeaker(unit, speechDuration, closest.distance);
    logger_.debug("Audio segment too short (" + floatText(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

std::optional<Speaker> SpeakerManager::createSpeaker(const std::vector<float>& unit, float duration,
                                                     float closestDistance) {
    // Ids in use (seeded or upserted beside the counters) are skipped.
    std::int64_t n = nextSpeakerId_;
    while (speakerDatabase_.contains(std::to_string(n))) {
        // Checked before the increment, since going past the largest 64-bit value would be
        // undefined behaviour.
        if (n == largestId) {
            logger_.warning("No speaker id left to create a new speaker");
            return std::nullopt;
        }
        ++n;
    }
    const std::string id = std::to_string(n);
    // Moves the counters past this id, so the next search starts at n + 1.
    noteId(n);
    Speaker speaker(id, "Speaker " + id, unit, duration, std::nullopt, std::nullopt, false, *clock_);
    // Stores the founding embedding as the first sample, so later means over the samples include
    // it until the sample cap drops it.
    speaker.addRawEmbedding(RawEmbedding(base::UUID::random(), unit, now()), *clock_);
    speakerDatabase_.insert_or_assign(id, speaker);
    logger_.info("Created new speaker " + id + " (distance to closest: " + floatText(closestDistance) + ")");
    return speaker;
}

// Scans every speaker. The strict comparison gives ties to the earlier id text, so "10" wins over
// "2" at equal distance. An infinite or NaN distance never wins, so the result has no id when the
// database is empty or nothing is comparable.
SpeakerManager::Match SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    Match best{std::nullopt, noDistance};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

// Separates being close enough to match from being close enough to learn from. With a matching
// limit of 0.6 and an embeddingThreshold of 0.4, a distance of 0.5 adds speech time but leaves the
// embedding, samples and update count alone, so a doubtful match cannot pull the voice away.
void SpeakerManager::updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                                           float distance) {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    auto& speaker = it->second;
    if (distance < embeddingThreshold) {
        if (!hasVoiceMagnitude(embedding)) return;
        // The 0.9 weights the average toward the old embedding, so one segment shifts it only
        // slightly. No segment id reaches this method, hence the random one.
        speaker.updateMainEmbedding(duration, embedding, base::UUID::random(), 0.9f, *clock_);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = now();
    }
}

// A closest speaker beyond the limit is reported as no id and infinite distance; the near miss's
// real distance is not passed on.
SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> threshold) const {
    const auto closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    return {std::nullopt, noDistance};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // A NaN distance fails this test and stays out of the list, which the sort below relies on
        // for a consistent order.
        if (distance <= limit) matches.emplace_back(id, distance);
    }
    // Nearest first; being stable, it leaves equal distances in id text order.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

// The predicate runs while the map is being iterated, so it must not add or remove speakers.
std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (predicate(speaker)) ids.push_back(id);
    return ids;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) return std::nullopt;
    return it->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> speakers;
    for (const auto& entry : speakerDatabase_) speakers.push_back(entry.second);
    return speakers;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    return findSpeakers([](const Speaker&) { return true; });  // the map is ordered by id text
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

SpeakerManager::Stats SpeakerManager::getGlobalSpeakerStats() const {
    // Returning early also avoids dividing by zero speakers below.
    if (speakerDatabase_.empty()) return {};
    Stats stats;
    stats.totalSpeakers = speakerDatabase_.size();
    float updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration;
        updates += static_cast<float>(speaker.updateCount);
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // Ten updates per speaker count as full confidence: speakers with 3 and 9 updates average 6,
    // giving 0.6.
    const float average = updates / static_cast<float>(stats.totalSpeakers) / 10;
    // Only the returned value is capped. An average of 15 updates returns 1.0, while the log line
    // shows 1.500.
    stats.averageConfidence = std::min(average, 1.0f);
    logger_.info(fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.3f}, With history: {}",
                             stats.totalSpeakers, stats.totalDuration, average, stats.speakersWithHistory));
    return stats;
}

// Handles each incoming speaker by whether its id is already stored. After a reset, ids can still
// collide with permanent speakers that were kept or with an earlier entry of the same list; those
// cases take the overwrite branch.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    for (const auto& incoming : speakers) {
        const auto& id = incoming.id();
        // Checked per speaker and after any reset, so a list of wrongly sized speakers still
        // clears the database in reset mode.
        if (incoming.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        const auto stored = speakerDatabase_.find(id);
        if (stored != speakerDatabase_.end()) {
            auto& existing = stored->second;
            // The stored speaker's permanence decides, not the incoming one's.
            const bool protectedSpeaker = existing.isPermanent && preserveIfPermanent;
            if (mode == SpeakerInitializationMode::skip) {
                logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                continue;
            }
            if (mode == SpeakerInitializationMode::merge) {
                if (protectedSpeaker) {
                    logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id() +
                                    " because the existing speaker is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                // Passing the incoming name makes it replace the stored one.
                existing.mergeWith(incoming, incoming.name, *clock_);
            } else {
                if (protectedSpeaker) {
                    logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                    continue;
                }
                logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                // Replaces the whole value, including the permanence flag, which the incoming
                // speaker may clear.
                existing = incoming;
            }
        } else {
            speakerDatabase_.insert_or_assign(id, incoming);
        }
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(incoming.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // Counted over the whole database, so no later creation can land on an
    // id that a speaker kept beside the seeded ones already has.
    recountIds();
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// Inserts or updates by id. A missing name becomes the id on insertion but keeps the stored name
// on update, and an update leaves the creation date as it was.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<base::Date> createdAt, std::optional<base::Date> updatedAt,
                                   bool isPermanent) {
    // Read once, so a new speaker without given dates gets identical creation and update times.
    const auto at = now();
    const auto stored = speakerDatabase_.find(id);
    if (stored == speakerDatabase_.end()) {
        Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(at),
                        updatedAt.value_or(at), isPermanent, *clock_);
        speaker.rawEmbeddings = rawEmbeddings;
        speaker.updateCount = updateCount;
        speakerDatabase_.insert_or_assign(id, std::move(speaker));
        // Keeps createSpeaker clear of this id: "0007" counts as 7 and moves the next id to at
        // least 8. An id that is not a number leaves the counters alone.
        if (const auto numeric = numericSpeakerId(id)) noteId(*numeric);
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    auto& speaker = stored->second;
    speaker.currentEmbedding = currentEmbedding;
    speaker.duration = duration;
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speaker.updatedAt = updatedAt.value_or(at);
    if (name) speaker.name = *name;
    if (isPermanent) speaker.isPermanent = true;  // an update never clears permanence
    logger_.info("Updated existing speaker: " + id);
}

// The name is always present on this path, so it replaces the stored one even when empty.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (keepIfPermanent)
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    else
        speakerDatabase_.clear();
    // Lets ids be used again: an emptied database restarts at 1, and one that keeps only speaker
    // "4" continues at 5.
    recountIds();
    logger_.info("Speaker database reset");
}

// Only ever raises the counters, so noting 3 when the highest is 5 changes nothing. At the largest
// id the next one stays there instead of overflowing, and createSpeaker gives up once that id is
// taken.
void SpeakerManager::noteId(std::int64_t id) noexcept {
    highestSpeakerId_ = std::max(highestSpeakerId_, id);
    nextSpeakerId_ = std::max(nextSpeakerId_, id == largestId ? largestId : id + 1);
}

// Rebuilds both counters from the stored ids and, unlike noteId, can lower them. With "3", "0012"
// and "guest" stored, the highest is 12 and the next is 13; starting from 0 means negative ids
// have no effect.
void SpeakerManager::recountIds() noexcept {
    highestSpeakerId_ = 0;
    for (const auto& entry : speakerDatabase_)
        if (const auto numeric = numericSpeakerId(entry.first))
            highestSpeakerId_ = std::max(highestSpeakerId_, *numeric);
    nextSpeakerId_ = highestSpeakerId_ == largestId ? largestId : highestSpeakerId_ + 1;
}

}  // namespace ossavin
