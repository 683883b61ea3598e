/*
 * Keeps the voice profile of a speaker: a capped list of raw embedding samples and a main
 * embedding derived from them. Adding, removing or merging samples ends in
 * recalculateMainEmbedding, and updateMainEmbedding then blends the new sample in once more. Times
 * come from the clock passed in, so callers control them. The rest turns speakers into JSON and
 * back, and into a SendableSpeaker snapshot whose numeric id is derived from the text id.
 */
#include "ossavin/diarizer/speaker.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ossavin/diarizer/speaker_utilities.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {

namespace {

base::Date nowOn(const base::Clock& clock) { return base::toSystemTime(clock.now()); }

}  // namespace

// The limit applies to the squared length, so vectors no longer than about 0.1 are refused: a
// length of 0.05 gives 0.0025 and fails, 0.2 gives 0.04 and passes.
bool hasVoiceMagnitude(const std::vector<float>& embedding) noexcept {
    return VDSPOperations::sumOfSquares(embedding) > 0.01f;  // false for NaN too
}

// A list within the capacity comes back in its original order; a longer one comes back sorted
// newest first and cut. A negative capacity acts as 0.
std::vector<RawEmbedding> newestSamples(std::vector<RawEmbedding> samples, std::int64_t capacity) {
    if (static_cast<std::int64_t>(samples.size()) <= capacity) return samples;
    // The stable sort keeps input order for equal timestamps, so in mergeWith this speaker's
    // samples win ties over the other's.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    samples.erase(samples.begin() + std::max<std::int64_t>(capacity, 0), samples.end());
    return samples;
}

// Samples built here are normalized, whatever the caller passes; inside the initializer
// `embedding` means the parameter, not the member.
RawEmbedding::RawEmbedding(base::UUID segmentId, const std::vector<float>& embedding, base::Date timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

void RawEmbedding::encode(base::json::ObjectWriter& writer) const {
    writer.encode("segmentId", segmentId);
    writer.encode("embedding", embedding);
    writer.encode("timestamp", timestamp);
}

// Fills the fields directly, so a stored embedding is taken as it is and not normalized again. The
// keys must match those in encode.
RawEmbedding RawEmbedding::decode(const base::json::ObjectReader& reader) {
    RawEmbedding sample;
    sample.segmentId = reader.required<base::UUID>("segmentId");
    sample.embedding = reader.required<std::vector<float>>("embedding");
    sample.timestamp = reader.required<base::Date>("timestamp");
    return sample;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<base::Date> createdAt,
                 std::optional<base::Date> updatedAt, bool isPermanent, const base::Clock& clock)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent) {
    // Read once, so a speaker created without dates gets identical creation and update times.
    const auto now = nowOn(clock);
    // The id has to be settled before the name, which falls back to it.
    id_ = id ? std::move(*id) : base::UUID::random().uuidString();
    this->name = name ? std::move(*name) : id_;
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float addedDuration, const std::vector<float>& embedding, const base::UUID& segmentId,
                                  float alpha, const base::Clock& clock) {
    // A too weak embedding is ignored as a whole: its duration is not added and the update count
    // does not move.
    if (!hasVoiceMagnitude(embedding)) return;
    const auto unit = VDSPOperations::l2Normalize(embedding);
    const auto now = nowOn(clock);
    // This replaces currentEmbedding with the mean of the samples, so the blend below starts from
    // that mean and not from the value before the call.
    addRawEmbedding(RawEmbedding(segmentId, unit, now), clock);
    // The new sample already weighs in the recomputed mean; the moving
    // average adds it once more.
    if (currentEmbedding.size() == unit.size()) {
        // alpha is the weight of the existing embedding. With alpha 0.9, a current (1, 0) and a
        // new (0, 1) give (0.9, 0.1), which normalizes to about (0.994, 0.110); without the last
        // step the vector would shrink with each blend.
        for (std::size_t i = 0; i < unit.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * unit[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    duration = addedDuration + duration;
    // Overwrites the time set during the recalculation, so the speaker and its new sample carry
    // the same timestamp.
    updatedAt = now;
    ++updateCount;
}

// Changes the samples, the main embedding and the update time, but not the duration or
// updateCount; those belong to updateMainEmbedding.
void Speaker::addRawEmbedding(const RawEmbedding& sample, const base::Clock& clock) {
    if (!hasVoiceMagnitude(sample.embedding)) return;
    // A decoded speaker may hold more than the cap: trim it to make room.
    if (rawEmbeddings.size() >= maxRawEmbeddings)
        rawEmbeddings.erase(
            rawEmbeddings.begin(),
            rawEmbeddings.begin() + static_cast<std::ptrdiff_t>(rawEmbeddings.size() - maxRawEmbeddings + 1));
    // The trim above leaves one place free: were the cap 50 and 53 samples held, 4 would go, and
    // this push brings the list back to 50.
    rawEmbeddings.push_back(sample);
    recalculateMainEmbedding(clock);
}

void Speaker::recalculateMainEmbedding(const base::Clock& clock) {
    std::vector<std::vector<float>> embeddings;
    for (const auto& sample : rawEmbeddings) embeddings.push_back(sample.embedding);
    auto mean = SpeakerUtilities::averageEmbeddings(embeddings);
    // Without a mean, the previous embedding and update time both stay.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = nowOn(clock);
}

// Removes only the first sample with this segment id and returns it; with no match nothing
// changes. Duration and updateCount keep what the sample once contributed.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const base::UUID& segmentId, const base::Clock& clock) {
    const auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                 [&](const RawEmbedding& sample) { return sample.segmentId == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding(clock);
    return removed;
}

// Combines the raw samples, durations and update counts, while this speaker's id, creation date
// and permanence stay. The other's main embedding is not used, so a speaker without raw samples
// adds nothing to the voice profile. `other` itself is not changed.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName, const base::Clock& clock) {
    auto combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    rawEmbeddings = newestSamples(std::move(combined), maxRawEmbeddings);
    duration = duration + other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding(clock);
    // Set here as well, because the recalculation leaves the time alone when it finds no mean.
    updatedAt = nowOn(clock);
    updateCount = updateCount + other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

void Speaker::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id_);
    writer.encode("name", name);
    writer.encode("currentEmbedding", currentEmbedding);
    writer.encode("duration", duration);
    writer.encode("createdAt", createdAt);
    writer.encode("updatedAt", updatedAt);
    writer.encode("updateCount", updateCount);
    writer.encode("rawEmbeddings", rawEmbeddings);
    writer.encode("isPermanent", isPermanent);
}

// Bypasses the public constructor, so no defaults are filled in, embeddings are not normalized and
// the sample cap is not applied. A key renamed here must be renamed in encode too.
Speaker Speaker::decode(const base::json::ObjectReader& reader) {
    Speaker speaker;
    speaker.id_ = reader.required<std::string>("id");
    speaker.name = reader.required<std::string>("name");
    speaker.currentEmbedding = reader.required<std::vector<float>>("currentEmbedding");
    speaker.duration = reader.required<float>("duration");
    speaker.createdAt = reader.required<base::Date>("createdAt");
    speaker.updatedAt = reader.required<base::Date>("updatedAt");
    speaker.updateCount = reader.required<std::int64_t>("updateCount");
    speaker.rawEmbeddings = reader.required<std::vector<RawEmbedding>>("rawEmbeddings");
    speaker.isPermanent = reader.required<bool>("isPermanent");
    return speaker;
}

// Accepts an optional sign and then digits only: "+7" and "007" give 7, "-12" gives -12, while "",
// "-", "+-5" and " 7" give nothing.
std::optional<std::int64_t> numericSpeakerId(std::string_view text) noexcept {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes a leading "-" but not a "+".
    const char* first = negative ? text.data() : digits.data();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // Catches numbers that do not fit 64 bits, such as 9223372036854775808, which pass the digit
    // test.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Numeric ids keep their value, sign included, so "7" and "+7" share an id. Other texts, and
// numbers too large for 64 bits, get a non-negative hash, which could in principle equal another
// speaker's id.
std::int64_t sendableSpeakerId(const std::string& idText) noexcept {
    if (const auto value = numericSpeakerId(idText)) return *value;
    // FNV-1a over the text: stable across runs. Its absolute value, with the
    // most negative hash (which has none) taken as the largest id.
    std::uint64_t hash = 1469598103934665603ull;
    // Unsigned arithmetic wraps by definition, and reading bytes as unsigned char gives non-ASCII
    // text the same hash whether or not plain char is signed.
    for (const unsigned char c : idText) hash = (hash ^ c) * 1099511628211ull;
    const auto signedHash = static_cast<std::int64_t>(hash);
    if (signedHash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return signedHash < 0 ? -signedHash : signedHash;
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 base::Date createdAt, base::Date updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Takes a snapshot: later changes to the speaker do not reach it. Raw samples, updateCount and
// isPermanent are left out.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(sendableSpeakerId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

// An unnamed speaker with id 3 is shown as "Speaker #3".
std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace ossavin
