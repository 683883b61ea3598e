#pragma once
// The RMS silence gate of the multilingual recogniser: with a threshold set,
// a chunk whose RMS is below it is quiet, and once `hangoverChunks` quiet
// chunks follow one another the rest of the quiet run is skipped before any
// mel, encoder or decoder work (the first quiet chunks still decode, so a
// word's tail is not cut off). Off (threshold 0) unless configured.
//
// The settings come from OSSAVIN_VAD_RMS_THRESHOLD and
// OSSAVIN_VAD_HANGOVER_CHUNKS; an unparsable or out-of-range value takes the
// default silently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ossavin {

struct NemotronSilenceGateSettings {
    float rmsThreshold = 0.0f;  // 0: the gate is off
    std::int64_t hangoverChunks = 2;

    bool operator==(const NemotronSilenceGateSettings&) const = default;

    // Read from the process environment.
    static NemotronSilenceGateSettings fromEnvironment();
    // A threshold strictly between 0 and 1 written as a whole C-locale
    // number; anything else (leading white space included) gives 0.
    static float parseThreshold(const std::optional<std::string>& value);
    // A decimal integer of at least 1 with an optional sign; anything else 2.
    static std::int64_t parseHangover(const std::optional<std::string>& value);
};

class NemotronSilenceGate {
public:
    enum class Decision { process, skip };

    explicit NemotronSilenceGate(NemotronSilenceGateSettings settings = {}) : settings_(settings) {}

    // Decides one chunk and updates the run of quiet chunks.
    Decision decide(std::span<const float> chunk);
    // True when the gate would let a chunk through as loud (for prefetch).
    bool isLoud(std::span<const float> chunk) const;

    const NemotronSilenceGateSettings& settings() const noexcept { return settings_; }
    std::int64_t consecutiveLowChunks() const noexcept { return consecutiveLowChunks_; }
    std::int64_t skipCount() const noexcept { return skipCount_; }
    // Skips decided by another gate on this stream's behalf.
    void addSkips(std::int64_t count) noexcept { skipCount_ += count; }

    static double rms(std::span<const float> chunk);

private:
    NemotronSilenceGateSettings settings_;
    std::int64_t consecutiveLowChunks_ = 0;
    std::int64_t skipCount_ = 0;
};

}  // namespace ossavin
