// Rescoring of finished stretches of the streaming transcript toward a
// custom vocabulary: text is held in timed form until at least 15 s of audio
// has gathered (or the stream finishes), cut at a word start, rescored once
// and committed.

#include <algorithm>
#include <cmath>

#include "ossavin/unified/streaming_unified_asr_manager.h"

namespace ossavin {

// Builds the session before taking the lock, so a slow or throwing construction neither blocks the
// stream nor changes its state. A null config selects the session's own default. Under the lock,
// the audio kept for boosting restarts at the end of all samples received so far, and the text
// already in transcriptCache_ moves to rescoredTranscript_, so it stays in the transcript but is
// not rescored.
void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             CtcModels ctcModels,
                                                             std::optional<RescorerConfig> config) {
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, std::move(ctcModels), config ? std::move(config) : VocabularyBoostingSession::itnDefaultConfig());
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(session);
        vocabAudio_.clear();
        vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        rescoredTranscript_ += transcriptCache_;
        transcriptCache_.clear();
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

// Returns how many leading tokens may be committed. Without force the scan runs backwards to the
// last token that starts with a space, holding back the final word because later tokens may still
// extend it: " he", "llo", " wor", "ld" gives 2. Index 0 is not tried, as a cut there would commit
// nothing, so a single word yields nullopt until force takes everything.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                       bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    for (std::size_t i = timings.size() - 1; i >= 1; --i)
        if (!timings[i].token.empty() && timings[i].token.front() == ' ') return i;
    return std::nullopt;
}

// Moves stream times onto a clock that starts with the kept audio: with a start of 30.0 s, a token
// at 31.2 s moves to 1.2 s. Tokens that begin before that start are left out, and the caller
// detects this by comparing sizes.
std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        if (timing.startTime < segmentStartSeconds) continue;
        TokenTiming shifted = timing;
        shifted.startTime = timing.startTime - segmentStartSeconds;
        shifted.endTime = std::max(0.0, timing.endTime - segmentStartSeconds);
        local.push_back(std::move(shifted));
    }
    return local;
}

// The caller must hold mutex_. Buffer and start position move by the same clamped count, so
// vocabAudio_[0] stays the sample at vocabAudioGlobalStart_; a zero or negative count does
// nothing.
void StreamingUnifiedAsrManager::dropVocabAudioLocked(std::int64_t count) {
    if (count <= 0) return;
    count = std::min<std::int64_t>(count, static_cast<std::int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
    vocabAudioGlobalStart_ += count;
}

// Works in three steps: copy the segment under the lock, rescore the copies without it, then lock
// again to commit. The stream number is compared in both locked steps because a reset can come in
// between.
void StreamingUnifiedAsrManager::maybeRescoreSegment(std::uint64_t stream, bool force) {
    std::shared_ptr<const VocabularyBoostingSession> session;
    std::vector<TokenTiming> local;
    std::vector<float> audio;
    std::string segmentText;
    std::size_t cut = 0;
    bool rescorable = false;
    {
        std::lock_guard lock(mutex_);
        // A run whose stream was reset neither cuts the next stream's text
        // nor drops its audio.
        if (!vocabularyBoosting_ || generation_ != stream) return;
        const auto window = config_.windowSamples();
        if (vocabTimings_.empty()) {
            // With no text waiting, only the newest window of audio is kept, so long silence does
            // not grow the buffer. A shorter buffer makes the count negative and nothing is
            // dropped.
            dropVocabAudioLocked(static_cast<std::int64_t>(vocabAudio_.size()) - window);
            return;
        }
        const auto segmentSamples =
            static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds);
        if (!force && static_cast<std::int64_t>(vocabAudio_.size()) < segmentSamples) return;
        auto segmentCut = vocabSegmentCut(vocabTimings_, force);
        if (!segmentCut) return;
        cut = *segmentCut;
        std::vector<TokenTiming> segment(vocabTimings_.begin(),
                                         vocabTimings_.begin() + static_cast<std::ptrdiff_t>(cut));
        for (const auto& timing : segment) segmentText += timing.token;
        local = segmentLocalTimings(
            segment, static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate));
        // A smaller list means that some token starts before the kept audio, for instance after
        // configuring moved that start forward. Such a segment is still committed, but with its
        // text unchanged.
        rescorable = local.size() == cut;
        if (rescorable) audio = vocabAudio_;
        session = vocabularyBoosting_;
    }

    std::string newText = segmentText;
    if (rescorable) {
        if (auto output = session->rescore(segmentText, local, audio)) {
            newText = output->text;
            // Segments are joined without a separator, so a leading space lost in rescoring must
            // be put back, or the first word would stick to the text before it.
            if (!segmentText.empty() && segmentText.front() == ' ' && (newText.empty() || newText.front() != ' '))
                newText = " " + newText;
        }
    }

    PartialTranscriptCallback callback;
    std::string transcript;
    {
        std::lock_guard lock(mutex_);
        // A reset during the rescoring started a new stream: the segment
        // belongs to the old one.
        if (generation_ != stream) return;
        rescoredTranscript_ += newText;
        // Removes just the committed tokens from the front; tokens appended during the rescoring
        // lie behind the cut and wait for the next segment.
        vocabTimings_.erase(vocabTimings_.begin(),
                            vocabTimings_.begin() + static_cast<std::ptrdiff_t>(std::min(cut, vocabTimings_.size())));
        if (!vocabTimings_.empty()) {
            // The next segment needs audio from slightly before its first token. With a pre-roll
            // of 1 s, a token at 20 s would keep audio from sample 304000 at 16 kHz. Near the
            // stream's start the result can be negative, and then nothing is dropped.
            const auto keepFrom = static_cast<std::int64_t>(std::trunc(
                (vocabTimings_.front().startTime - vocabPreRollSeconds) * static_cast<double>(config_.sampleRate)));
            if (vocabAudioGlobalStart_ < keepFrom) dropVocabAudioLocked(keepFrom - vocabAudioGlobalStart_);
        } else {
            dropVocabAudioLocked(static_cast<std::int64_t>(vocabAudio_.size()));
        }
        // The transcript reads the same when rescoring changed nothing, so the callback is
        // skipped.
        if (newText == segmentText || !partialCallback_) return;
        callback = partialCallback_;
        transcript = currentTranscriptLocked();
    }
    // Runs after the lock is released, so the callback may itself call methods that take mutex_.
    callback(transcript);
}

}  // namespace ossavin
