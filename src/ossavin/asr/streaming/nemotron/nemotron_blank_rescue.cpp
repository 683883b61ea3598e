/*
 * Finds stretches of audio loud enough to be speech and helps decide whether and where text for
 * them belongs in a transcript. The tracker cuts each chunk into windows, opens a span at a loud
 * one and hands it back after a long enough quiet run, or from close() when the audio ends. An
 * open span, its quiet run and the pre-roll carry over between feed() calls. The free functions
 * then look for words already timed inside a span and compute insertion points in the id and
 * timing lists.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_blank_rescue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/fs/environment.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/asr/streaming/nemotron/nemotron_silence_gate.h"

namespace ossavin {

namespace {

constexpr double kSecondsPerWindow = 0.08;

}  // namespace

NemotronRescueSettings NemotronRescueSettings::fromEnvironment() {
    return {enabledFrom(base::fs::environmentValue("OSSAVIN_DISABLE_BLANK_RESCUE")),
            thresholdFrom(base::fs::environmentValue("OSSAVIN_RESCUE_RMS_THRESHOLD"))};
}

// The variable disables, so its sense is inverted: unset, "0", "False" or "no" leave the rescue
// on, and another value such as "1" turns it off.
bool NemotronRescueSettings::enabledFrom(const std::optional<std::string>& disableValue) {
    if (!disableValue) return true;
    const std::string lowered = base::text::lowercased(*disableValue);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

float NemotronRescueSettings::thresholdFrom(const std::optional<std::string>& value) {
    if (!value || value->empty()) return kDefaultRmsThreshold;
    const char first = value->front();
    if (first == '\0' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r' ||
        first == ' ')
        return kDefaultRmsThreshold;
    std::string_view text = *value;
    // from_chars rejects a leading plus, so one is stripped here. A second sign is refused, or
    // "+-0.5" would parse as a negative number.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '+' || text.front() == '-') return kDefaultRmsThreshold;
    }
    float parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be consumed: "0.01x" falls back to the default instead of being read as
    // 0.01.
    if (error != std::errc() || end != text.data() + text.size()) return kDefaultRmsThreshold;
    // A threshold of 0 or below would open a span on silence; NaN on nothing.
    if (!std::isfinite(parsed) || !(parsed > 0.0f)) return kDefaultRmsThreshold;
    return parsed;
}

bool containsLexicalContent(const std::string& text) {
    bool lexical = false;
    base::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        lexical = lexical || base::text::isLetter(c) || base::text::isMark(c) || base::text::isNumber(c);
    });
    return lexical;
}

std::vector<NemotronBlankSpan> NemotronBlankSpanTracker::feed(std::span<const float> chunk,
                                                              std::int64_t chunkStartFrame) {
    std::vector<NemotronBlankSpan> closed;
    // Samples after the last whole window are neither measured nor carried into the next call.
    const auto windows = static_cast<std::int64_t>(chunk.size()) / kWindow;
    for (std::int64_t w = 0; w < windows; ++w) {
        const auto window = chunk.subspan(static_cast<std::size_t>(w * kWindow), kWindow);
        const std::int64_t frame = chunkStartFrame + w;
        // The negated comparison counts an RMS equal to the threshold, or NaN, as loud.
        const bool loud = !(NemotronSilenceGate::rms(window) < threshold_);
        if (open_) {
            if (loud) {
                silentRun_ = 0;
                span_.lastSpeechFrame = frame;
                ++span_.speechWindows;
            } else {
                ++silentRun_;
            }
        } else if (loud) {
            open_ = true;
            span_ = NemotronBlankSpan{};
            span_.startFrame = span_.lastSpeechFrame = frame;
            span_.speechWindows = 1;
            silentRun_ = 0;
            // The pre-roll holds the quiet audio just before this window, while startFrame stays
            // at the loud window. With startFrame 10 and preRollFrames 2, the audio begins at
            // frame 8.
            span_.audio = preRoll_;
            span_.preRollFrames = static_cast<std::int64_t>(preRoll_.size()) / kWindow;
        }
        if (open_) {
            if (!span_.overflowed) {
                span_.audio.insert(span_.audio.end(), window.begin(), window.end());
                // Past the cap the audio is dropped for good, but the span stays open and its
                // frames and speech count go on updating.
                if (span_.audio.size() > kSpanAudioCap) {
                    span_.overflowed = true;
                    span_.audio = {};
                }
            }
            if (silentRun_ >= kClosingQuietWindows) closed.push_back(takeSpan());
        } else {
            preRoll_.insert(preRoll_.end(), window.begin(), window.end());
            if (preRoll_.size() > kPreRollSamples)
                preRoll_.erase(preRoll_.begin(),
                               preRoll_.begin() + static_cast<std::ptrdiff_t>(preRoll_.size() - kPreRollSamples));
        }
    }
    return closed;
}

std::optional<NemotronBlankSpan> NemotronBlankSpanTracker::close() {
    if (!open_) return std::nullopt;
    return takeSpan();
}

NemotronBlankSpan NemotronBlankSpanTracker::takeSpan() {
    NemotronBlankSpan span = std::move(span_);
    span_ = NemotronBlankSpan{};
    open_ = false;
    silentRun_ = 0;
    // The closing quiet windows already belong to this span, so the next pre-roll starts empty and
    // two spans never share audio.
    preRoll_.clear();
    return span;
}

void NemotronBlankSpanTracker::reset() {
    open_ = false;
    span_ = NemotronBlankSpan{};
    silentRun_ = 0;
    preRoll_.clear();
}

bool spanHasLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                         std::int64_t lastSpeechFrame) {
    // The range reaches one window before the first loud frame and five past the last, ends
    // included: frames 10 to 20 accept start times from 0.72 to 2.0 seconds. Punctuation alone
    // does not count.
    const double from = static_cast<double>(startFrame - 1) * kSecondsPerWindow;
    const double to = static_cast<double>(lastSpeechFrame + 5) * kSecondsPerWindow;
    return std::any_of(timings.begin(), timings.end(), [&](const TokenTiming& timing) {
        return timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token);
    });
}

// Relies on timings being in time order with one entry per id that is not a language tag. For ids
// {7, tag, 8, 9} timed 0.1, 0.5 and 0.9 with t0 0.5, timingIndex is 2 and idIndex is 3.
NemotronRescueSplice rescueSplicePosition(const std::vector<std::int64_t>& ids, const std::vector<TokenTiming>& timings,
                                          const std::set<std::int64_t>& languageTags, double t0) {
    NemotronRescueSplice at;
    at.timingIndex = static_cast<std::size_t>(
        std::find_if(timings.begin(), timings.end(), [&](const TokenTiming& t) { return t.startTime > t0; }) -
        timings.begin());
    // Stays at the end when no untagged id follows the insertion point.
    at.idIndex = ids.size();
    std::size_t nonTagBefore = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (languageTags.contains(ids[i])) continue;
        if (nonTagBefore == at.timingIndex) {
            at.idIndex = i;
            break;
        }
        ++nonTagBefore;
    }
    return at;
}

}  // namespace ossavin
