#pragma once
// Watching for stretches of sound the streaming decode left without words.
// Every chunk is cut into 80 ms windows (one encoder frame); consecutive
// windows at or above a low RMS threshold form a speech span, with up to
// three quiet windows of pre-roll before it. Two quiet windows in a row
// close the span. A closed span with at least two loud windows whose time
// range holds no lexical token is re-decoded on its own, from a fresh
// stream state, by the recogniser.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"

namespace ossavin {

struct NemotronRescueSettings {
    static constexpr float kDefaultRmsThreshold = 0.0025f;
    bool enabled = true;
    float rmsThreshold = kDefaultRmsThreshold;

    bool operator==(const NemotronRescueSettings&) const = default;

    // OSSAVIN_DISABLE_BLANK_RESCUE and OSSAVIN_RESCUE_RMS_THRESHOLD.
    static NemotronRescueSettings fromEnvironment();
    // On when absent or "0", "false" or "no" in any case; off otherwise (an
    // empty value included).
    static bool enabledFrom(const std::optional<std::string>& disableValue);
    // A whole C-locale number without leading white space that is finite and
    // above 0; anything else gives the default.
    static float thresholdFrom(const std::optional<std::string>& value);
};

// A letter, mark or number anywhere in the text.
bool containsLexicalContent(const std::string& text);

struct NemotronBlankSpan {
    std::vector<float> audio;  // pre-roll, then every window since the span opened
    std::int64_t startFrame = 0;
    std::int64_t lastSpeechFrame = 0;
    std::int64_t speechWindows = 0;
    std::int64_t preRollFrames = 0;
    bool overflowed = false;
};

class NemotronBlankSpanTracker {
public:
    static constexpr std::int64_t kWindow = 1280;
    static constexpr std::size_t kPreRollSamples = 3840;
    static constexpr std::size_t kSpanAudioCap = 240000;  // 15 s; a longer span is not re-decoded
    static constexpr std::int64_t kClosingQuietWindows = 2;

    explicit NemotronBlankSpanTracker(float rmsThreshold = NemotronRescueSettings::kDefaultRmsThreshold)
        : threshold_(rmsThreshold) {}

    // Windows of the chunk in order (a tail shorter than a window is
    // ignored); the spans they closed, in order.
    std::vector<NemotronBlankSpan> feed(std::span<const float> chunk, std::int64_t chunkStartFrame);
    // The open span, closed now; nothing when none is open.
    std::optional<NemotronBlankSpan> close();
    void reset();

    bool spanOpen() const noexcept { return open_; }
    std::size_t preRollSize() const noexcept { return preRoll_.size(); }

private:
    NemotronBlankSpan takeSpan();

    float threshold_;
    bool open_ = false;
    NemotronBlankSpan span_;
    std::int64_t silentRun_ = 0;
    std::vector<float> preRoll_;
};

// Whether the timings hold a lexical token starting within
// [(start - 1) × 0.08 s, (last + 5) × 0.08 s].
bool spanHasLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                         std::int64_t lastSpeechFrame);

// Where re-decoded tokens starting at `t0` go: the first timing starting
// after t0, and the id with exactly that many non-tag ids before it (tags
// right before it stay in front).
struct NemotronRescueSplice {
    std::size_t idIndex = 0;
    std::size_t timingIndex = 0;
};
NemotronRescueSplice rescueSplicePosition(const std::vector<std::int64_t>& ids, const std::vector<TokenTiming>& timings,
                                          const std::set<std::int64_t>& languageTags, double t0);

}  // namespace ossavin
