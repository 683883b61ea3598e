/*
 * Holds the value types and per-speaker storage behind a diarization timeline. Durations in
 * seconds are rounded to whole frames when a config or segment is built, and the rest of the
 * arithmetic is done in frames. A speaker keeps two segment lists, finalized and tentative,
 * guarded by one lock; segments are added to either, and finalize moves the tentative ones across.
 * Snapshots copy a speaker's state so that a later rollback can restore it. Chunk results are flat
 * probability arrays read by frame and speaker.
 */
#include "ossavin/diarizer/diarizer_contract.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ossavin {

namespace {

// Frames of a duration, rounded half away from zero; the quotient must be a
// finite value that fits a frame count.
std::int64_t roundedFrames(float seconds, float frameDurationSeconds) {
    const float quotient = seconds / frameDurationSeconds;
    // The limit lies just below the largest 64-bit integer, so the cast stays defined. A frame
    // duration of zero gives infinity or NaN and ends here as well.
    if (!std::isfinite(quotient) || std::fabs(quotient) >= 9.2e18f)
        throw std::invalid_argument("a duration is not a whole number of frames that fits a frame count");
    // For example, 0.25 s at 0.08 s per frame is 3.125, which becomes 3 frames.
    return static_cast<std::int64_t>(std::round(quotient));
}

int roundedFrameCount(float seconds, float frameDurationSeconds) {
    const std::int64_t frames = roundedFrames(seconds, frameDurationSeconds);
    // The 64-bit count is checked before it is narrowed, since the cast to int would otherwise
    // change the value.
    if (frames > std::numeric_limits<int>::max() || frames < std::numeric_limits<int>::min())
        throw std::invalid_argument("a duration is too long for a frame count");
    return static_cast<int>(frames);
}

// Plain functions around the two members, so that sumOver can take either through one kind of
// function pointer.
float durationOf(const DiarizerSegment& segment) { return segment.duration(); }
std::int64_t lengthOf(const DiarizerSegment& segment) { return segment.length(); }

// Value follows from the function passed in: float for durations, 64-bit for frame counts. An
// empty list gives zero. It takes no lock itself, so callers must hold the speaker's lock while it
// walks a list.
template <class Value>
Value sumOver(const std::vector<DiarizerSegment>& list, Value (*of)(const DiarizerSegment&)) {
    Value total{};
    for (const auto& segment : list) total += of(segment);
    return total;
}

}  // namespace

// Sigmoid activity is the probability itself; any other type yields its log-odds. The clamp keeps
// the logarithm finite: 0.5 gives 0, while 0 and 1 give about -13.8 and 13.8 instead of
// infinities.
float evaluateActivity(DiarizerActivityType type, float probability) noexcept {
    if (type == DiarizerActivityType::sigmoids) return probability;
    constexpr float low = 1e-6f;
    constexpr float high = 0.999999f;
    float c = probability > high ? high : probability;
    if (c <= low) c = low;
    return std::log(c / (1.0f - c));
}

int DiarizerTimelineConfig::framesOf(float seconds) const { return roundedFrameCount(seconds, frameDurationSeconds); }

// The base factory that the others end up in. An unset speaker count becomes 1 and an unset frame
// duration 0.08 s; the remaining values are stored as given, without range checks.
DiarizerTimelineConfig DiarizerTimelineConfig::frames(std::optional<int> numSpeakers,
                                                      std::optional<float> frameDurationSeconds, float onsetThreshold,
                                                      float offsetThreshold, int onsetPadFrames, int offsetPadFrames,
                                                      int minFramesOn, int minFramesOff,
                                                      DiarizerActivityType activityType,
                                                      std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers.value_or(1);
    config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.onsetPadFrames = onsetPadFrames;
    config.offsetPadFrames = offsetPadFrames;
    config.minFramesOn = minFramesOn;
    config.minFramesOff = minFramesOff;
    config.activityType = activityType;
    config.maxStoredFrames = maxStoredFrames;
    config.storeSegments = storeSegments;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::seconds(
    std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    // The default is settled first because the four conversions below need it, and the same value
    // is passed on so that the stored frame duration matches the one used for rounding.
    const float frame = frameDurationSeconds.value_or(0.08f);
    // Rounding makes the stored lengths multiples of a frame: a pad of 0.25 s at 0.08 s is kept as
    // 3 frames, or 0.24 s. A duration that does not fit an int throws.
    return frames(numSpeakers, frame, onsetThreshold, offsetThreshold, roundedFrameCount(onsetPadSeconds, frame),
                  roundedFrameCount(offsetPadSeconds, frame), roundedFrameCount(minDurationOn, frame),
                  roundedFrameCount(minDurationOff, frame), activityType, maxStoredFrames, storeSegments);
}

// Equal onset and offset thresholds with zero pads and zero minimum lengths, so the config asks
// for no widening, gap filling or dropping of short segments.
DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(int numSpeakers, float frameDurationSeconds) {
    return frames(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0);
}

DiarizerTimelineConfig DiarizerTimelineConfig::sortformerDefault() { return defaultConfig(4, 0.08f); }

DiarizerSegment::DiarizerSegment(int speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                                 float frameDurationSeconds, float activity)
    : id(base::UUID::random()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

// Both edges are rounded separately. At 0.08 s per frame, 1.02 s is 12.75 frames and becomes 13.
// Throws when a quotient is not finite or too large.
DiarizerSegment DiarizerSegment::fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, roundedFrames(startTime, frameDurationSeconds),
                           roundedFrames(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

// Widens this segment to cover both, including any gap between them. The id, speaker and finalized
// flag stay those of this segment.
void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    const float a = static_cast<float>(length());
    const float b = static_cast<float>(other.length());
    const float total = a + b;
    // A mean weighted by length: 10 frames at 0.8 and 30 frames at 0.4 give 20 / 40 = 0.5. It is
    // worked out before the bounds move, so the weights are the lengths from before the merge and
    // a gap adds no weight. Two empty segments give 0 rather than a division by zero.
    activity = total > 0 ? (activity * a + other.activity * b) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Orders by start, then end, then speaker. Id, activity and the finalized flag play no part, so
// segments that differ only in those are equivalent when sorted.
bool DiarizerSegment::operator<(const DiarizerSegment& other) const noexcept {
    if (startFrame != other.startFrame) return startFrame < other.startFrame;
    if (endFrame != other.endFrame) return endFrame < other.endFrame;
    return speakerIndex < other.speakerIndex;
}

DiarizerSpeaker::DiarizerSpeaker(base::UUID id, int index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// Copies the state but draws a new id, so the result is a separate speaker. To bring back the
// state under the same id, use rollback.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(base::UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

int DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

// Returns a copy made under the lock, so the caller can walk it without locking and will not see
// later changes.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    // An empty name that is set still counts as a name; the numbered text appears only when there
    // is none.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return tentative_.size();
}

// Tentative segments count as the later ones, so the finalized list is consulted only when there
// are none.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    // Both sums are taken under one lock. With two separate calls, a finalize in between could
    // have the same segments counted twice.
    return sumOver(finalized_, &durationOf) + sumOver(tentative_, &durationOf);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumOver(finalized_, &durationOf);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return sumOver(tentative_, &durationOf);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumOver(finalized_, &lengthOf) + sumOver(tentative_, &lengthOf);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumOver(finalized_, &lengthOf);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return sumOver(tentative_, &lengthOf);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

// Changes the speaker's own slot only; segments already stored keep the speakerIndex they were
// made with.
void DiarizerSpeaker::reassign(int slot) {
    std::lock_guard guard(lock_);
    index_ = slot;
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Appending at the end keeps both lists' order, with the former tentative segments after the
    // older finalized ones. The copy and the clear share one lock, so no reader sees the segments
    // in both lists.
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

// Drops the segments but keeps id, name and slot, so the speaker can be filled again.
void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

// Restores slot and segments in place while the id stays. With keepingName, a rename made after
// the snapshot survives the rollback.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    // The four copies are made before the guard is released, so they describe one moment.
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    if (keepingCapacity) {
        tentative_.clear();
    } else {
        // Clearing a vector leaves its memory allocated; swapping with an empty temporary frees
        // it.
        std::vector<DiarizerSegment>().swap(tentative_);
    }
}

// Goes by the method called and does not look at the segment's isFinalized flag, unlike append.
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(segment);
}

void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(segment);
}

// The segment's own flag picks the list.
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() { return popLast(false); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() { return popLast(true); }

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    auto& list = fromFinalized ? finalized_ : tentative_;
    if (list.empty()) return std::nullopt;
    // Copied out first, because pop_back destroys the element that back() refers to.
    DiarizerSegment last = list.back();
    list.pop_back();
    return last;
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    // Takes the last tentative segment, or the last finalized one when none is tentative.
    return popLastIf([](const DiarizerSegment&) { return true; });
}

// The test and the removal happen under one lock, so the segment judged is the one removed. The
// predicate runs with that lock held and should decide from the segment alone.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    auto& list = tentative_.empty() ? finalized_ : tentative_;
    // If the predicate refuses the last tentative segment, the finalized list is not tried.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    DiarizerSegment last = list.back();
    list.pop_back();
    return last;
}

float DiarizerChunkResult::probability(int speaker, std::int64_t frame, int numSpeakers) const noexcept {
    // A frame or speaker past the end reads as silence, not as an error.
    if (frame >= finalizedFrameCount || speaker >= numSpeakers) return 0.0f;
    // Values lie frame by frame: with 4 speakers, speaker 1 in frame 2 is at 2 * 4 + 1 = 9. The
    // size check below covers an array shorter than the frame count promises.
    const auto at = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return at < finalizedPredictions.size() ? finalizedPredictions[at] : 0.0f;
}

// Frames count from 0 at the start of the tentative array, not from the end of the finalized one.
float DiarizerChunkResult::tentativeProbability(int speaker, std::int64_t frame, int numSpeakers) const noexcept {
    if (frame >= tentativeFrameCount || speaker >= numSpeakers) return 0.0f;
    const auto at = static_cast<std::size_t>(frame * numSpeakers + speaker);
    return at < tentativePredictions.size() ? tentativePredictions[at] : 0.0f;
}

// The kind picks both the error's name and the word in its message, and its numeric value becomes
// the error code, so reordering Kind would change the codes.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::size_t count, int speakers)
    : base::Error("Ossavin.DiarizerTimelineError",
                  kind == Kind::misalignedFinalizedPredictions ? "misalignedFinalizedPredictions"
                                                               : "misalignedTentativePredictions",
                  static_cast<int>(kind),
                  std::string("The number of ") +
                      (kind == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative") + " predictions (" +
                      std::to_string(count) + ") isn't a multiple of the speaker count (" + std::to_string(speakers) +
                      ")."),
      kind_(kind),
      count_(count),
      speakers_(speakers) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::size_t count, int speakers) {
    return {Kind::misalignedFinalizedPredictions, count, speakers};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::size_t count, int speakers) {
    return {Kind::misalignedTentativePredictions, count, speakers};
}

}  // namespace ossavin
