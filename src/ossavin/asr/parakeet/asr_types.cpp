/*
 * Turns recognition output into plain values and moves them to and from JSON. Each decode reads
 * the same keys its encode writes, so a key has to change on both sides together. Token timings
 * are the per-piece result, and word timings are derived from them in one pass that joins pieces
 * with the word-start helpers. Nothing here keeps state between calls except the default
 * configuration, which is built on first use.
 */
#include "ossavin/asr/parakeet/asr_types.h"

#include <algorithm>
#include <string_view>

#include "ossavin/shared/asr_constants.h"
#include "base/text/ascii.h"
#include "ossavin/asr/parakeet/vocabulary_pieces.h"

namespace ossavin {

ASRConfig ASRConfig::make(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                          std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
                          std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                          double seamGapRepairMinGapSeconds) {
    ASRConfig c;
    c.sampleRate = sampleRate;
    c.tdtConfig = std::move(tdtConfig);
    c.encoderHiddenSize = encoderHiddenSize;
    // A request of 0 or -3 becomes 1. The limits are applied only here, so a field assigned
    // directly afterwards keeps whatever it is given.
    c.parallelChunkConcurrency = std::max<std::int64_t>(1, parallelChunkConcurrency);
    c.streamingEnabled = streamingEnabled;
    c.streamingThreshold = streamingThreshold;
    c.melChunkContextOverride = melChunkContext;
    c.dualDecodeArbitration = dualDecodeArbitration;
    c.seamGapRepair = seamGapRepair;
    // A gap of 0.2 becomes 0.5, while 1.5 stays as it is.
    c.seamGapRepairMinGapSeconds = std::max(seamGapRepairMinGapSeconds, 0.5);
    return c;
}

const ASRConfig& ASRConfig::defaultConfig() {
    // Built once on the first call, which C++ makes thread-safe, then shared by reference.
    static const ASRConfig config{};
    return config;
}

TokenTiming TokenTiming::decode(const base::json::ObjectReader& r) {
    // The braces fill the members by position, so this order must follow their declaration order
    // in the struct.
    return TokenTiming{r.required<std::string>("token"), r.required<std::int64_t>("tokenId"),
                       r.required<double>("startTime"), r.required<double>("endTime"), r.required<float>("confidence")};
}

void TokenTiming::encode(base::json::ObjectWriter& w) const {
    w.encode("token", token);
    w.encode("tokenId", tokenId);
    w.encode("startTime", startTime);
    w.encode("endTime", endTime);
    w.encode("confidence", confidence);
}

WordTiming WordTiming::decode(const base::json::ObjectReader& r) {
    return WordTiming{r.required<std::string>("word"), r.required<double>("startTime"), r.required<double>("endTime")};
}

void WordTiming::encode(base::json::ObjectWriter& w) const {
    w.encode("word", word);
    w.encode("startTime", startTime);
    w.encode("endTime", endTime);
}

float ASRResult::rtfx() const noexcept { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Timings, confidence and metrics still describe the text before rescoring, so they need not
    // match newText. Passing no terms clears the ones held before.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

ASRResult ASRResult::decode(const base::json::ObjectReader& r) {
    ASRResult result;
    result.text = r.required<std::string>("text");
    result.confidence = r.required<float>("confidence");
    result.duration = r.required<double>("duration");
    result.processingTime = r.required<double>("processingTime");
    result.tokenTimings = r.optional<std::vector<TokenTiming>>("tokenTimings");
    result.performanceMetrics = r.optional<ASRPerformanceMetrics>("performanceMetrics");
    result.ctcDetectedTerms = r.optional<std::vector<std::string>>("ctcDetectedTerms");
    result.ctcAppliedTerms = r.optional<std::vector<std::string>>("ctcAppliedTerms");
    return result;
}

void ASRResult::encode(base::json::ObjectWriter& w) const {
    w.encode("text", text);
    w.encode("confidence", confidence);
    w.encode("duration", duration);
    w.encode("processingTime", processingTime);
    w.encode("tokenTimings", tokenTimings);
    w.encode("performanceMetrics", performanceMetrics);
    w.encode("ctcDetectedTerms", ctcDetectedTerms);
    w.encode("ctcAppliedTerms", ctcAppliedTerms);
}

// Pieces "▁he" at 0.0–0.1, "llo" at 0.1–0.2 and "▁you" at 0.3–0.4 give "hello" at 0.0–0.2 and
// "you" at 0.3–0.4.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    // Leaves current untouched, because the code after each call overwrites it or is finished. The
    // empty check covers the first call, made before any piece was collected, and words that hold
    // only spaces or tabs.
    auto flush = [&] {
        std::string word = base::text::asciiTrimmed(current, " \t");
        if (!word.empty()) words.push_back(WordTiming{std::move(word), start, end});
    };
    for (const TokenTiming& timing : tokenTimings) {
        const std::string& text = timing.token;
        if (text.empty() || text == "<blank>" || text == "<pad>") continue;
        const bool wordStart = pieceStartsWord(text);
        // A continuation with nothing collected before it, such as the very first piece, falls
        // through and opens a word with its own start time.
        if (!wordStart && !current.empty()) {
            current += text;
            end = timing.endTime;
            continue;
        }
        flush();
        current = wordStart ? std::string(pieceAfterWordStart(text)) : text;
        start = timing.startTime;
        end = timing.endTime;
    }
    // No later word start follows to push the last word.
    flush();
    return words;
}

double secondsElapsedSince(std::chrono::steady_clock::time_point mark) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
}

}  // namespace ossavin
