#pragma once
// A known voice in the speaker database: its main embedding, the samples it
// was built from (at most 50), its speech total and the operations that
// change it. Every embedding a speaker stores is held at unit length.
// `SendableSpeaker` is a slimmer copy with an integer id and no samples.
//
// Plain values without locks: a speaker is changed only by its owner. The
// operations that take the time read the clock they are given once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/coding.h"
#include "base/time/clock.h"
#include "base/value/date.h"
#include "base/value/uuid.h"

namespace ossavin {

// What loading known speakers does with the speakers already present.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct RawEmbedding {
    // Stores the embedding normalised to unit length.
    RawEmbedding(base::UUID segmentId, const std::vector<float>& embedding, base::Date timestamp);

    base::UUID segmentId;
    std::vector<float> embedding;
    base::Date timestamp;

    void encode(base::json::ObjectWriter& writer) const;
    // Stores the values exactly as read.
    static RawEmbedding decode(const base::json::ObjectReader& reader);

private:
    RawEmbedding() = default;
};

struct SendableSpeaker;

class Speaker {
public:
    static constexpr std::size_t maxRawEmbeddings = 50;

    // A missing id is a fresh upper-case UUID text; a missing name is the
    // id. The embedding is normalised; missing dates are now.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration = 0, std::optional<base::Date> createdAt = std::nullopt,
            std::optional<base::Date> updatedAt = std::nullopt, bool isPermanent = false,
            const base::Clock& clock = base::wallClock());

    const std::string& id() const noexcept { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    base::Date createdAt;
    base::Date updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Folds a new sample into the samples and then into a moving average
    // weighted `alpha` toward the old embedding; adds the duration and counts
    // the update. A vector too weak to describe a voice changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const base::UUID& segmentId,
                             float alpha, const base::Clock& clock = base::wallClock());
    // Appends a sample (dropping the oldest beyond 50) and recomputes the
    // main embedding; a weak sample is ignored.
    void addRawEmbedding(const RawEmbedding& sample, const base::Clock& clock = base::wallClock());
    // The normalised mean of the samples as long as the first; nothing
    // changes without samples.
    void recalculateMainEmbedding(const base::Clock& clock = base::wallClock());
    // Removes the first sample of that segment and recomputes.
    std::optional<RawEmbedding> removeRawEmbedding(const base::UUID& segmentId,
                                                   const base::Clock& clock = base::wallClock());
    // Absorbs the other speaker's samples (the newest 50 of both when more),
    // speech total and update count; `keepName` replaces the name.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt,
                   const base::Clock& clock = base::wallClock());

    SendableSpeaker toSendable() const;

    // Speakers are one speaker when their ids are.
    bool operator==(const Speaker& other) const noexcept { return id_ == other.id_; }

    void encode(base::json::ObjectWriter& writer) const;
    // Stores the values exactly as read: nothing is normalised or capped.
    static Speaker decode(const base::json::ObjectReader& reader);

private:
    Speaker() = default;
    std::string id_;
};

// The samples newest first (equal times keep their order), cut to
// `capacity`, when there are more than `capacity`; otherwise unchanged. A
// negative capacity keeps none.
std::vector<RawEmbedding> newestSamples(std::vector<RawEmbedding> samples, std::int64_t capacity);

// True for a vector that can describe a voice: its sum of squares is a
// number above 0.01.
bool hasVoiceMagnitude(const std::vector<float>& embedding) noexcept;

struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    base::Date createdAt, base::Date updatedAt);
    // The id text read as a decimal integer; other texts give a stable
    // non-negative hash of the text.
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    base::Date createdAt;
    base::Date updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;
    bool operator==(const SendableSpeaker& other) const noexcept { return id == other.id && name == other.name; }
};

// The value of an id that is an optional sign and decimal digits within the
// 64-bit range ("0007" is 7); none for any other text.
std::optional<std::int64_t> numericSpeakerId(std::string_view id) noexcept;

// The integer id of a speaker id text (see SendableSpeaker).
std::int64_t sendableSpeakerId(const std::string& idText) noexcept;

}  // namespace ossavin

template <>
struct std::hash<ossavin::Speaker> {
    std::size_t operator()(const ossavin::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};
template <>
struct std::hash<ossavin::SendableSpeaker> {
    std::size_t operator()(const ossavin::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
