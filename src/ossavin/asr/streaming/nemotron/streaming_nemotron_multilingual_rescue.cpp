// The multilingual recogniser's blank-span rescue: spans of sound the
// stream decoded without words are decoded again on their own, from a fresh
// stream state, and what they yield is spliced into the transcript at the
// place its time belongs. The re-decode runs on copies, so the stream's own
// caches, decoder state and prefetch are never touched, and a re-decode
// that fails leaves nothing behind.
#include <algorithm>
#include <cstdio>

#include "ossavin/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"

namespace ossavin {

namespace {

// Turns a sample count at 16 kHz into seconds with two decimals for the log lines, so 24000
// samples give "1.50".
std::string rescueSeconds(std::size_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / 16000.0);
    return text;
}

}  // namespace

// A threshold of zero or less keeps the rescue off even when it is enabled in the settings.
bool StreamingNemotronMultilingualAsrManager::rescueActiveLocked() const {
    return rescueSettings_.enabled && rescueSettings_.rmsThreshold > 0.0f;
}

std::int64_t StreamingNemotronMultilingualAsrManager::detectedBlankSpanCount() const {
    std::lock_guard lock(mutex_);
    return detectedBlankSpanCount_;
}

std::int64_t StreamingNemotronMultilingualAsrManager::blankRescueCount() const {
    std::lock_guard lock(mutex_);
    return blankRescueCount_;
}

// Takes the spans in order and holds the lock only while judging one, because rescueDecode locks
// the same non-recursive mutex itself. Words spliced in for one span are therefore already in the
// timings when the next is judged. An exception from a re-decode ends the loop and leaves the
// remaining spans untried.
void StreamingNemotronMultilingualAsrManager::rescueSpans(std::vector<NemotronBlankSpan> spans,
                                                          std::uint64_t generation) {
    for (const NemotronBlankSpan& span : spans) {
        // Spans dropped here are not counted as detected.
        if (span.overflowed || span.speechWindows < 2) continue;
        {
            std::lock_guard lock(mutex_);
            // The span is judged against its own stream's tokens only.
            if (generation != generation_) return;
            if (spanHasLexicalToken(accumulatedTokenTimings_, span.startFrame, span.lastSpeechFrame)) continue;
            // Counted before the re-decode, so a span whose re-decode fails or yields no words
            // still counts as detected.
            ++detectedBlankSpanCount_;
        }
        // The audio is taken to begin preRollFrames before startFrame, so the start moves back by
        // as much, and the end is exclusive. With startFrame 50, a pre-roll of 3 and
        // lastSpeechFrame 60, the re-decode gets frames 47 to 61.
        rescueDecode(span.audio, span.startFrame - span.preRollFrames, span.lastSpeechFrame + 1, generation);
    }
}

// Works in three steps: copy what is needed under the lock, decode without it, then lock again and
// merge if the generation still matches. Until that merge only locals change, so an exception from
// the decoding loses nothing of the stream.
void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame,
                                                           std::int64_t spanEndFrame, std::uint64_t generation) {
    std::shared_ptr<const NemotronMultilingualModels> models;
    std::unique_ptr<NemotronDecodeBias> bias;
    const NemotronDecodeBias* biasBefore = nullptr;
    NemotronSilenceGate gate;
    NemotronMultilingualChunkRequest request;
    std::optional<std::string> forcedLanguage;
    {
        std::lock_guard lock(mutex_);
        // The lock was released after the span was judged, so the models may be gone by now. A
        // chunk size below one would also break the rounding division further down.
        if (!models_ || !models_->encoder || !models_->tokenizer || models_->config.chunkSamples() < 1) return;
        models = models_;
        if (vocabularyBias_) bias = vocabularyBias_->clone();
        // Kept only to compare addresses at the merge, never dereferenced.
        biasBefore = vocabularyBias_.get();
        gate = silenceGate_;
        request.promptId = currentPromptId_;
        request.prefetchRmsThreshold = silenceGate_.settings().rmsThreshold;
        if (useForcedPrefix_) forcedLanguage = currentLanguageCode_;
    }
    const auto& config = models->config;
    const auto& tokenizer = *models->tokenizer;

    // A fresh stream: zero caches and decoder state, a new encoder state.
    NemotronStreamState state = NemotronStreamState::initial(config.geometry());
    std::shared_ptr<mlrt::State> encoderState;
    if (!models->encoder->description().states.empty()) encoderState = models->encoder->makeState();
    if (forcedLanguage) {
        if (const auto tag = tokenizer.langTagTokenId(*forcedLanguage)) {
            // The stream's chunk decoded fine; a failing seed only costs the
            // rescue.
            try {
                if (auto seeded = seedWithLanguageTag(*models, state, *tag)) state = std::move(*seeded);
            } catch (const std::exception& error) {
                logger_.warning(std::string("Blank-span rescue skipped: the forced prefix failed: ") + error.what());
                return;
            }
        }
    }
    // Set after the seeding, which may replace the whole state. A pre-roll reaching before the
    // stream's start would give a negative frame, hence the clamp to 0.
    state.absoluteFrameBase = std::max<std::int64_t>(spanStartFrame, 0);

    // The span, zeros to a whole number of chunks, and one chunk of zeros.
    const auto chunkSamples = static_cast<std::size_t>(config.chunkSamples());
    std::vector<float> audio = span;
    // With chunks of 8960 samples, a span of 20000 rounds up to 26880 and grows to 35840, which
    // makes four passes of the loop. An empty span still gives one chunk of zeros.
    audio.resize((audio.size() + chunkSamples - 1) / chunkSamples * chunkSamples + chunkSamples, 0.0f);

    request.switches = switches_.value_or(NemotronChunkSwitches::fromEnvironment());
    request.encoderState = encoderState.get();
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    // The copied gate carries the stream's own skip count along, so only the growth from here
    // belongs to this re-decode.
    const std::int64_t skipsBefore = gate.skipCount();
    for (std::size_t at = 0; at < audio.size(); at += chunkSamples) {
        const std::span<const float> piece(audio.data() + at, chunkSamples);
        if (gate.decide(piece) == NemotronSilenceGate::Decision::skip) {
            // A skipped chunk must still move time forward, or later tokens would be placed too
            // early: 8960 samples advance the base by 7 frames.
            state.absoluteFrameBase += static_cast<std::int64_t>(chunkSamples) / 1280;
            continue;
        }
        request.samples = piece;
        // Set again on every pass, since the previous chunk may have replaced the bias and freed
        // the old one.
        request.bias = bias.get();
        NemotronMultilingualChunkResult result = decodeNemotronMultilingualChunk(*models, state, request);
        ids.insert(ids.end(), result.tokenIds.begin(), result.tokenIds.end());
        frames.insert(frames.end(), result.tokenFrames.begin(), result.tokenFrames.end());
        state = std::move(result.next);
        if (result.bias) bias = std::move(result.bias);
    }

    std::vector<std::int64_t> newIds;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> language;
    const double spanEnd = static_cast<double>(spanEndFrame) * kNemotronSecondsPerFrame;
    bool lexical = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Tags enter neither list, which keeps newIds and newTimings parallel; only the first one
        // is remembered as the language.
        if (tokenizer.isLanguageTag(ids[i])) {
            if (!language)
                if (auto piece = tokenizer.rawToken(ids[i]))
                    language = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
            continue;
        }
        const std::string piece = tokenizer.rawToken(ids[i]).value_or("");
        lexical = lexical || containsLexicalContent(piece);
        newIds.push_back(ids[i]);
        // With spanEndFrame 61, a token at frame 64 starts at frame 61 and ends at 62.
        double start = static_cast<double>(frames[i]) * kNemotronSecondsPerFrame;
        // Tokens decoded from the appended zeros are pulled back to the span.
        if (start > spanEnd) start = spanEnd;
        newTimings.push_back(TokenTiming{piece, ids[i], start, start + kNemotronSecondsPerFrame, 1.0f});
    }

    PartialCallback callback;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // the span's stream was reset meanwhile
        silenceGate_.addSkips(gate.skipCount() - skipsBefore);
        // The bias has seen the re-decoded tokens, like the stream's own.
        if (vocabularyBias_ && vocabularyBias_.get() == biasBefore && bias) vocabularyBias_ = std::move(bias);
        if (!firstDetectedLanguage_ && language) firstDetectedLanguage_ = language;
        if (lexical) {
            const double t0 = newTimings.empty() ? static_cast<double>(std::max<std::int64_t>(spanStartFrame, 0)) *
                                                       kNemotronSecondsPerFrame
                                                 : newTimings.front().startTime;
            // Ids and timings get separate insert positions, so the two lists need not match index
            // for index. Both inserts happen under one lock, so no reader sees one without the
            // other.
            const NemotronRescueSplice at =
                rescueSplicePosition(accumulatedTokenIds_, accumulatedTokenTimings_, tokenizer.langTagTokenIds(), t0);
            accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(at.idIndex),
                                        newIds.begin(), newIds.end());
            accumulatedTokenTimings_.insert(
                accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(at.timingIndex), newTimings.begin(),
                newTimings.end());
            ++blankRescueCount_;
            if (partialCallback_) {
                // Copied here and called after the lock is released, since a callback that calls
                // back into the recogniser would otherwise deadlock. It receives the whole
                // transcript, not just the recovered words.
                callback = partialCallback_;
                transcript = tokenizer.decode(accumulatedTokenIds_).text;
            }
        }
    }
    if (!lexical) {
        logger_.info("Blank-span rescue found no lexical content in a " + rescueSeconds(span.size()) +
                     "s span at frame " + std::to_string(spanStartFrame));
        return;
    }
    logger_.info("Blank-span rescue recovered " + std::to_string(newIds.size()) + " token(s) from a " +
                 rescueSeconds(span.size()) + "s span at frame " + std::to_string(spanStartFrame));
    if (callback) callback(transcript);
}

}  // namespace ossavin
