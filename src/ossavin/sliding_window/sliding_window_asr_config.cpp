/*
 * Supplies the presets and derived values of the sliding-window settings: durations are kept in
 * seconds and converted to 16 kHz sample counts on demand. The window length adds the three
 * converted parts, and validate() checks those same counts, so it has to pass before they are
 * relied on. asrConfig() translates the settings into the configuration handed to the underlying
 * recogniser.
 */
#include "ossavin/sliding_window/sliding_window_asr_config.h"

#include <algorithm>
#include <cmath>

#include "base/format/number_description.h"
#include "ossavin/sliding_window/sliding_window_asr_error.h"

namespace ossavin {

namespace {
// The cast drops the fraction: 0.00005 s gives 0.8 and so 0 samples. A value outside the 64-bit
// range would make the cast undefined, which is why validate() bounds the durations before calling
// this.
std::int64_t toSamples(double seconds) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(SlidingWindowAsrConfig::sampleRate));
}
}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() { return {}; }

// Keeps the 11 s chunk and 2 s contexts of the defaults; the lower threshold of 0.8 lets more
// windows confirm than 0.85 does.
SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig c;
    c.hypothesisChunkSeconds = 1.0;
    c.confirmationThreshold = 0.8;
    return c;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig c;
    c.chunkSeconds = chunkDuration;
    // Half the chunk, capped at one second: a 1.2 s chunk gives 0.6, an 11 s chunk gives 1.0.
    c.hypothesisChunkSeconds = std::min(chunkDuration * 0.5, 1.0);
    c.confirmationThreshold = confirmationThreshold;
    return c;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<TdtConfig> tdt) const {
    SlidingWindowAsrConfig c = *this;
    c.tdtConfig = std::move(tdt);
    return c;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> hint) const {
    SlidingWindowAsrConfig c = *this;
    c.language = hint;
    return c;
}

std::int64_t SlidingWindowAsrConfig::chunkSamples() const { return toSamples(chunkSeconds); }
std::int64_t SlidingWindowAsrConfig::leftContextSamples() const { return toSamples(leftContextSeconds); }
std::int64_t SlidingWindowAsrConfig::rightContextSamples() const { return toSamples(rightContextSeconds); }

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    return leftContextSamples() + chunkSamples() + rightContextSamples();
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig c;
    c.sampleRate = sampleRate;
    // Without an explicit decoder configuration the library default is used, so the result is
    // filled either way.
    c.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
    c.encoderHiddenSize = 1024;
    c.parallelChunkConcurrency = 4;
    c.streamingEnabled = true;
    c.streamingThreshold = 480000;
    c.melChunkContextOverride = std::nullopt;
    c.dualDecodeArbitration = false;
    c.seamGapRepair = true;
    c.seamGapRepairMinGapSeconds = 1.5;
    return c;
}

void SlidingWindowAsrConfig::validate() const {
    using base::format::description;
    // Durations are turned into sample counts below; a value that is not a
    // finite number of seconds has none, so it is refused first.
    const std::pair<const char*, double> durations[] = {{"chunkSeconds", chunkSeconds},
                                                        {"leftContextSeconds", leftContextSeconds},
                                                        {"rightContextSeconds", rightContextSeconds}};
    for (const auto& [name, value] : durations) {
        // NaN would pass the range comparisons below, as each of them is false for it. The bound
        // of 1e6 s also keeps the counts at 1.6e10 samples or fewer, well inside 64 bits.
        if (!std::isfinite(value) || std::abs(value) > 1e6)
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " + description(value) +
                                                              "s is not a usable duration");
    }
    if (leftContextSeconds < 0 || rightContextSeconds < 0)
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds = " + description(leftContextSeconds) +
            "s and rightContextSeconds = " + description(rightContextSeconds) + "s must not be negative");
    // A negative chunk is refused here as well, since its count is zero or below.
    if (chunkSamples() < 1)
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + description(chunkSeconds) +
                                                          "s holds no sample, so the window would never advance");
    // The defaults fit exactly: 32000 + 176000 + 32000 = 240000 samples, so lengthening any part
    // means shortening another.
    if (windowSamples() > maxWindowSamples)
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
            description(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
            std::to_string(windowSamples()) + " samples) exceeds the model's maximum input of " + description(15.0) +
            "s (" + std::to_string(maxWindowSamples) + " samples at 16 kHz)");
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const TokenTiming& t : tokenTimings) out.push_back(t.token);
    return out;
}

}  // namespace ossavin
