// Curating the speaker database between runs: permanence, merges and merge
// candidates, moving one sample, removals.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ossavin/diarizer/speaker_manager.h"
#include "ossavin/diarizer/speaker_utilities.h"

namespace ossavin {

// Permanence is a flag on the stored record and blocks nothing by itself. It takes effect where
// mergeSpeaker, findMergeablePairs and the removals read it, mostly depending on an argument of
// the call. An unknown id is logged and changes nothing.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    it->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& entry : speakerDatabase_) entry.second.isPermanent = false;
}

// Only the source's permanence can stop a merge; a permanent destination still absorbs others.
// Each refusal returns without a log line, so a caller who needs to know must check the database
// afterwards.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (source == destination) return;
    const auto from = speakerDatabase_.find(source);
    const auto into = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || into == speakerDatabase_.end()) return;
    if (stopIfPermanent && from->second.isPermanent) return;
    // Absorb first, erase second: `from` refers to the stored source, which is gone after the
    // erase. Erasing one map entry leaves `into` valid.
    into->second.mergeWith(from->second, mergedName, *clock_);
    speakerDatabase_.erase(from);
}

// Compares every speaker with each later one and only reports; nothing is merged here. A speaker
// can appear in several pairs: if "1", "2" and "3" all lie close together, the result is 2 into 1,
// 3 into 1, 3 into 2. Applied in that order, the last does nothing, because mergeSpeaker no longer
// finds "3". The distances date from before any merge.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                              bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<const Speaker*> speakers;
    // The pointers lead into the map's own entries, which stay put because this method changes
    // nothing. Walking the map also puts the ids in ascending order, so `a` below is the earlier
    // one.
    for (const auto& entry : speakerDatabase_) speakers.push_back(&entry.second);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const auto& a = *speakers[i];
            const auto& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            // Embeddings that can't be compared give infinity, which is never below the limit, so
            // they form no pair. When both are permanent and the exclusion is off, the earlier
            // goes into the later, and mergeSpeaker then needs `stopIfPermanent` false to carry it
            // out.
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit)
                pairs.push_back(b.isPermanent ? MergeablePair{a.id(), b.id()} : MergeablePair{b.id(), a.id()});
        }
    }
    return pairs;
}

bool SpeakerManager::reassignSegment(const base::UUID& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // Moving a sample within one speaker would only reorder it.
    if (source == destination) return false;
    auto& samples = source->second.rawEmbeddings;
    const auto sample =
        std::find_if(samples.begin(), samples.end(), [&](const RawEmbedding& s) { return s.segmentId == segmentId; });
    if (sample == samples.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // Copy before erasing, since `sample` points into the source's list. The two lists belong to
    // different speakers by now, so growing one can't invalidate an iterator into the other.
    destination->second.rawEmbeddings.push_back(*sample);
    samples.erase(sample);
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto it = speakerDatabase_.find(id);
    if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    logger_.info("Removing speaker: " + id);
    speakerDatabase_.erase(it);
}

void SpeakerManager::removeSpeakersInactive(base::Date since, bool keepIfPermanent) {
    // An update exactly at the cut-off counts as active and stays. The entry leaves the map only
    // after the lambda returns, so its id can still be logged.
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        const auto& speaker = entry.second;
        const bool remove = speaker.updatedAt < since && !(keepIfPermanent && speaker.isPermanent);
        if (remove) logger_.info("Removing speaker " + entry.first + " due to inactivity");
        return remove;
    });
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // NaN names no cut-off. It is also not above 0, so without a converted date the fallback below
    // would pick the latest date and remove almost everyone.
    if (std::isnan(seconds)) return;
    // A cut-off beyond the dates a clock can hold is the earliest or the
    // latest date, never an overflowed one.
    const auto cutoff = base::dateFromTimeIntervalSince1970(base::timeIntervalSince1970(now()) - seconds);
    // Date::min() removes nobody, since no update is earlier. Date::max() removes each speaker
    // updated before it, apart from permanent ones when those are kept. A negative `seconds` puts
    // the cut-off in the future, so speakers updated just now go too.
    removeSpeakersInactive(cutoff ? *cutoff : seconds > 0 ? base::Date::min() : base::Date::max(), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    // The predicate judges the speakers as they stood when the call began.
    const auto snapshot = speakerDatabase_;
    // Looping over the copy keeps the iteration valid while entries leave the real map.
    for (const auto& [id, speaker] : snapshot) {
        // The predicate runs first, so it also sees permanent speakers that are then kept.
        if (!predicate(speaker) || (keepIfPermanent && speaker.isPermanent)) continue;
        logger_.info("Removing speaker " + id + " based on predicate");
        speakerDatabase_.erase(id);
    }
}

}  // namespace ossavin
