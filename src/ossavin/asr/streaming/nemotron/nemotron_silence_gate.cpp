/*
 * Reads the two gate settings and decides for each chunk whether it is processed or skipped.
 * decide keeps a count of successive quiet chunks that a loud one sets back to zero, while isLoud
 * makes the same comparison without touching the count. Chunks must therefore reach decide once
 * each and in stream order.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_silence_gate.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/fs/environment.h"

namespace ossavin {

NemotronSilenceGateSettings NemotronSilenceGateSettings::fromEnvironment() {
    return {parseThreshold(base::fs::environmentValue("OSSAVIN_VAD_RMS_THRESHOLD")),
            parseHangover(base::fs::environmentValue("OSSAVIN_VAD_HANGOVER_CHUNKS"))};
}

// "0.01" and "+0.01" give 0.01, while "1", "-0.5" and "0.01x" give 0.
float NemotronSilenceGateSettings::parseThreshold(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 0.0f;
    const char first = value->front();
    if (first == '\0' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r' ||
        first == ' ')
        return 0.0f;
    // from_chars is locale-independent; it does not take the leading "+"
    // that the C conversion allows.
    std::string_view text = *value;
    if (text.front() == '+') {
        text.remove_prefix(1);
        // from_chars accepts a minus itself, so a second sign after the plus is refused here.
        if (text.empty() || text.front() == '+' || text.front() == '-') return 0.0f;
    }
    float parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size()) return 0.0f;
    // Written as a negated range so that a parsed NaN, which fails each comparison, also turns the
    // gate off.
    if (!(parsed > 0.0f && parsed < 1.0f)) return 0.0f;
    return parsed;
}

std::int64_t NemotronSilenceGateSettings::parseHangover(const std::optional<std::string>& value) {
    constexpr std::int64_t fallback = 2;
    if (!value || value->empty()) return fallback;
    std::string_view text = *value;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fallback;
    // Digits only from here on, so "+-3" cannot slip a second sign into from_chars.
    for (char c : text)
        if (c < '0' || c > '9') return fallback;
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A number too large for 64 bits ends here and takes the fallback instead of being clamped.
    if (error != std::errc() || end != text.data() + text.size()) return fallback;
    if (negative || parsed < 1) return fallback;
    return parsed;
}

double NemotronSilenceGate::rms(std::span<const float> chunk) {
    if (chunk.empty()) return 0.0;
    double sum = 0;
    // Squares are summed in double so that small samples are not lost in a long sum.
    for (float s : chunk) sum += static_cast<double>(s) * static_cast<double>(s);
    return std::sqrt(sum / static_cast<double>(chunk.size()));
}

bool NemotronSilenceGate::isLoud(std::span<const float> chunk) const {
    if (settings_.rmsThreshold <= 0.0f) return true;
    // With the gate on, an empty chunk is quiet, and an RMS equal to the threshold is loud.
    return !chunk.empty() && rms(chunk) >= static_cast<double>(settings_.rmsThreshold);
}

NemotronSilenceGate::Decision NemotronSilenceGate::decide(std::span<const float> chunk) {
    if (settings_.rmsThreshold <= 0.0f) return Decision::process;
    if (isLoud(chunk)) {
        consecutiveLowChunks_ = 0;
        return Decision::process;
    }
    // The current chunk is counted before the comparison. With a hangover of 2 the first quiet
    // chunk gives 1 and is processed, the second gives 2 and is skipped; with 1, the first is
    // skipped already.
    ++consecutiveLowChunks_;
    if (consecutiveLowChunks_ < settings_.hangoverChunks) return Decision::process;
    ++skipCount_;
    return Decision::skip;
}

}  // namespace ossavin
