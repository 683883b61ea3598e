// One window of a sliding-window session: re-decode the committed trailing
// word with full context, then reconcile the seam with the committed tokens.

#include <algorithm>

#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/parakeet/window_seam.h"

namespace ossavin {

namespace {

// Slack subtracted from the anchor, so the repeated word is still emitted if it lands up to 5
// frames (6400 samples) earlier this time.
constexpr int kContextBackoffFrames = 5;
constexpr int kJitterFrames = 5;
constexpr int kSeamFrameTolerance = 10;
constexpr int kDuplicateOverlap = 12;
// The seam frames may differ more when the decoder state was carried over than after a restart, so
// the carried case gets 25 frames and the reset case 10.
constexpr int kCarriedTolerance = 25;
constexpr int kResetTolerance = 10;

// An id missing from the vocabulary becomes an empty piece instead of being skipped, so piece i
// still belongs to token i. The trailing word index found on the pieces is used to index tokens
// and frames.
WindowSeam::Pieces piecesOf(const std::vector<int>& tokens, const Vocabulary& vocabulary) {
    WindowSeam::Pieces pieces;
    pieces.reserve(tokens.size());
    for (int id : tokens) {
        auto it = vocabulary.find(id);
        pieces.push_back(it == vocabulary.end() ? std::string() : it->second);
    }
    return pieces;
}

}  // namespace

// The decoder state is replaced by a fresh one when committed tokens come with timestamps, and is
// otherwise carried on from the call before. Tokens, timestamps and confidences are parallel
// lists, so each trim at the front is applied to all three.
AsrManager::ChunkResult AsrManager::transcribeChunk(std::vector<float> samples, TdtDecoderState& decoderState,
                                                    const std::vector<int>& previousTokens,
                                                    const std::optional<std::vector<int>>& previousTokenTimestamps,
                                                    int globalFrameOffset, bool isLastChunk,
                                                    std::optional<Language> language) {
    // Rounding up to whole frames is allowed only while nothing has been committed. decodeLength
    // is fixed here, before the zero fill to a full window, so that fill is not declared as audio.
    auto [padded, decodeLength] = frameAlignedAudio(std::move(samples), previousTokens.empty());
    if (static_cast<std::int64_t>(padded.size()) < modelWindowSamples)
        padded.resize(static_cast<std::size_t>(modelWindowSamples), 0.0f);

    const Vocabulary vocabulary = this->vocabulary();
    const std::set<int> punctuation = punctuationTokenIds();

    // Context anchor: restart the decoder so it decodes the committed
    // trailing word again, holding back what lies before it.
    bool stateReset = false;
    std::optional<std::size_t> trailingStart;
    int emissionBound = 0;
    // Without timestamps there is no frame to anchor on, so the carried decoder state is used as
    // it is.
    if (!previousTokens.empty() && previousTokenTimestamps) {
        const std::vector<int>& frames = *previousTokenTimestamps;
        // The latest committed frame is the fallback anchor. The start of the trailing word
        // replaces it only if the lists have equal length, since the word's token index is then
        // also valid in frames.
        int anchor = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
        if (frames.size() == previousTokens.size()) {
            trailingStart = WindowSeam::trailingWordStartIndex(piecesOf(previousTokens, vocabulary));
            if (trailingStart) anchor = frames[*trailingStart];
        }
        // Turns the global anchor into a window-local frame. With anchor 200 and window offset 150
        // the bound is 200 - 150 - 5 = 45; an anchor close to or before the window start gives 0.
        emissionBound = std::max(anchor - globalFrameOffset - kContextBackoffFrames, 0);
        decoderState = TdtDecoderState::make(decoderLayerCount());
        stateReset = true;
    }

    const WindowSamples window = std::make_shared<const std::vector<float>>(std::move(padded));
    std::optional<TdtDecoderState> snapshotState;
    // The copy must be taken after the reset above and before the first attempt, which works on
    // decoderState itself. Recovery then starts from the same state as that attempt.
    if (modelVersion() == AsrModelVersion::v3 && shouldRecoverEmptyDecode(*window, decodeLength))
        snapshotState = decoderState.copy();

    InferenceArguments arguments;
    arguments.originalLength = decodeLength;
    arguments.isLastChunk = isLastChunk;
    // A zero offset keeps decoded timestamps window-local, the same scale as emissionBound. The
    // global offset is added further down, where frames are compared with committed ones.
    arguments.globalFrameOffset = 0;
    arguments.language = language;
    if (stateReset) {
        arguments.emitTokensAfterGlobalFrame = emissionBound;
        arguments.initialTimeIndexOverride = 0;
    }
    InferenceResult result = runInference(window, {}, decoderState, arguments);
    // Suppressed tokens count as a decode: the model did find text, but it was held back, so the
    // length policies are not tried.
    if (result.hypothesis.ySequence.empty() && result.hypothesis.suppressedTokens.empty() && snapshotState)
        recoverEmptyDecode(window, decodeLength, *snapshotState, decoderState, arguments, result);

    TdtHypothesis& h = result.hypothesis;
    std::vector<int> tokens = h.ySequence;
    std::vector<int> timestamps = h.timestamps;
    std::vector<float> confidences = h.tokenConfidences;
    std::int64_t droppedPrevious = 0;

    std::vector<int> committed = previousTokens;
    std::optional<std::vector<int>> committedFrames = previousTokenTimestamps;
    // trailingStart is set only when timestamps exist and match previousTokens in number, which
    // the dereference and both resizes below rely on.
    if (stateReset && trailingStart) {
        // The seam compares global frames on both sides.
        std::vector<int> currentFrames;
        currentFrames.reserve(timestamps.size());
        for (int t : timestamps) currentFrames.push_back(t + globalFrameOffset);
        std::vector<int> suppressedFrames;
        for (int t : h.suppressedTimestamps) suppressedFrames.push_back(t + globalFrameOffset);
        auto [dropPrevious, dropCurrent] = WindowSeam::reconcileFinalWindowSeam(
            previousTokens, *previousTokenTimestamps, static_cast<std::int64_t>(*trailingStart), tokens, currentFrames,
            piecesOf(tokens, vocabulary), piecesOf(previousTokens, vocabulary),
            piecesOf(h.suppressedTokens, vocabulary), suppressedFrames, kJitterFrames, kSeamFrameTolerance);
        // The count is clamped to the list being erased, here and for the two parallel lists, so
        // that no iterator runs past an end.
        auto drop =
            static_cast<std::ptrdiff_t>(std::min<std::int64_t>(dropCurrent, static_cast<std::int64_t>(tokens.size())));
        tokens.erase(tokens.begin(), tokens.begin() + drop);
        timestamps.erase(
            timestamps.begin(),
            timestamps.begin() + std::min<std::ptrdiff_t>(drop, static_cast<std::ptrdiff_t>(timestamps.size())));
        confidences.erase(
            confidences.begin(),
            confidences.begin() + std::min<std::ptrdiff_t>(drop, static_cast<std::ptrdiff_t>(confidences.size())));
        // The trailing word has been settled by the seam, so the duplicate search below sees only
        // what precedes it. With 10 committed tokens and the word starting at index 8, 8 remain.
        committed.resize(*trailingStart);
        committedFrames->resize(*trailingStart);
        // previousTokens is read-only here, so this count is how the caller learns how many
        // committed tokens to take back.
        droppedPrevious = dropPrevious;
        if (dropPrevious > 0 || dropCurrent > 0)
            logger_.debug("Window seam: dropped " + std::to_string(dropPrevious) + " trailing previous token(s), " +
                          std::to_string(dropCurrent) + " leading current token(s)");
    }

    // committed can be empty even with previous tokens, namely when the trailing word starts at
    // index 0; there is then nothing left to compare.
    if (!committed.empty() && !tokens.empty()) {
        std::optional<std::vector<int>> currentFrames;
        if (committedFrames) {
            currentFrames.emplace();
            for (int t : timestamps) currentFrames->push_back(t + globalFrameOffset);
        }
        auto deduped =
            removeDuplicateTokenSequence(committed, tokens, kDuplicateOverlap, committedFrames, currentFrames,
                                         stateReset ? kResetTolerance : kCarriedTolerance, &punctuation);
        // Duplicates are removed from the front, so the same count comes off timestamps and
        // confidences to keep the lists aligned.
        auto removed = static_cast<std::ptrdiff_t>(deduped.removedCount);
        tokens = std::move(deduped.deduped);
        timestamps.erase(
            timestamps.begin(),
            timestamps.begin() + std::min<std::ptrdiff_t>(removed, static_cast<std::ptrdiff_t>(timestamps.size())));
        confidences.erase(
            confidences.begin(),
            confidences.begin() + std::min<std::ptrdiff_t>(removed, static_cast<std::ptrdiff_t>(confidences.size())));
    }

    return ChunkResult{std::move(tokens), std::move(timestamps), std::move(confidences), result.encoderSequenceLength,
                       droppedPrevious};
}

}  // namespace ossavin
