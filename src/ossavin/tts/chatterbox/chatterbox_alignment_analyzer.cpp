/*
 * Turns attention rows into a reading position in the text and edits the step's scores from it.
 * step() cuts each row to the text range, follows the newest row's peak, latches completion near
 * the end, then weighs lingering, repetition and doubled tokens before it touches the logits. The
 * members carry this from step to step and nothing resets them, so step() must run once per
 * generated token, in order.
 */
#include "ossavin/tts/chatterbox/chatterbox_alignment_analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ossavin {

namespace {

constexpr float kSuppressed = -32768.0f;
constexpr float kForced = 32768.0f;
constexpr std::size_t kTokenHistory = 8;

// Largest value over [begin, end), from `start`; NaN never wins.
float largest(const std::vector<float>& row, std::size_t begin, std::size_t end, float start) {
    float best = start;
    for (std::size_t i = begin; i < end && i < row.size(); ++i)
        if (row[i] > best) best = row[i];
    return best;
}

}  // namespace

// textEnd_ is clamped against textStart_, so textStart_ must stay declared first; together the
// clamps keep textEnd_ - textStart_ from going negative before step() casts it to an unsigned
// size.
ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(int textStart, int textEnd, int eosIndex)
    : textStart_(std::max(textStart, 0)), textEnd_(std::max(textEnd, textStart_)), eosIndex_(eosIndex) {}

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<int> nextToken) {
    const std::size_t S = static_cast<std::size_t>(textEnd_ - textStart_);
    for (const auto& source : alignRows) {
        std::vector<float> row(S, 0.0f);
        const std::size_t end = std::min(source.size(), static_cast<std::size_t>(textEnd_));
        for (std::size_t i = static_cast<std::size_t>(textStart_); i < end; ++i) row[i - textStart_] = source[i];
        // At step n, counted from 0, only text positions 0 to n keep their weight; the first step
        // leaves just column 0.
        for (std::size_t i = static_cast<std::size_t>(currFramePos_) + 1; i < S; ++i) row[i] = 0.0f;
        alignment_.push_back(std::move(row));
    }

    int cur = 0;
    if (!alignment_.empty()) {
        const auto& last = alignment_.back();
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < last.size(); ++i)
            if (last[i] > best) {
                best = last[i];
                cur = static_cast<int>(i);
            }
    }
    // From position 10 a peak at 7 to 16 is accepted; a farther one leaves textPosition_ alone,
    // though cur still drives the stop-token test below.
    const int jump = cur - textPosition_;
    if (jump >= -3 && jump <= 6) textPosition_ = cur;

    const std::size_t T = alignment_.size();
    if (!started_ && T > 0) {
        bool falseStart = false;
        for (std::size_t r = T >= 2 ? T - 2 : 0; r < T; ++r) {
            const auto& row = alignment_[r];
            if (largest(row, row.size() >= 2 ? row.size() - 2 : 0, row.size(), 0.0f) > 0.1f) falseStart = true;
        }
        bool strongStart = true;
        for (const auto& row : alignment_)
            if (largest(row, 0, 4, 0.0f) < 0.5f) strongStart = false;
        started_ = !falseStart && strongStart;
    }

    if (!complete_ && textPosition_ >= static_cast<int>(S) - 3) complete_ = true;

    bool longTail = false;
    bool repetition = false;
    if (complete_) {
        // Counting starts with the rows of the next step: those up to and including completion
        // stay out of both sums.
        if (!completedAt_) {
            completedAt_ = T;
            lingeringRowsSeen_ = T;
        }
        // The sums run over every row from completedAt on; rows are only
        // appended, so each is added once as it arrives.
        for (std::size_t r = std::max(lingeringRowsSeen_, *completedAt_); r < T; ++r) {
            const auto& row = alignment_[r];
            const std::size_t tail = std::min<std::size_t>(3, S);
            for (std::size_t k = 0; k < tail; ++k) tailSums_[k] += row[S - tail + k];
            // With S = 20 this adds the peak of columns 0 to 14, so attention back in the earlier
            // text counts as repetition.
            if (S >= 6) repetitionTotal_ += largest(row, 0, S - 5, 0.0f);
        }
        lingeringRowsSeen_ = T;
        longTail = std::max({tailSums_[0], tailSums_[1], tailSums_[2]}) >= 5.0f;
        repetition = repetitionTotal_ > 5.0f;
    }

    bool tokenRepetition = false;
    if (nextToken) {
        generatedTokens_.push_back(*nextToken);
        if (generatedTokens_.size() > kTokenHistory)
            generatedTokens_.erase(generatedTokens_.begin(),
                                   generatedTokens_.end() - static_cast<std::ptrdiff_t>(kTokenHistory));
    }
    const std::size_t held = generatedTokens_.size();
    // 7, 7 as the first two tokens does not trigger this; 5, 7, 7 does.
    if (held >= 3 && generatedTokens_[held - 1] == generatedTokens_[held - 2]) tokenRepetition = true;

    const bool eosInRange = eosIndex_ >= 0 && static_cast<std::size_t>(eosIndex_) < logits.size();
    if (S >= 6 && cur < static_cast<int>(S) - 3 && eosInRange)
        logits[static_cast<std::size_t>(eosIndex_)] = kSuppressed;
    // Comes after the suppression above so that forcing wins when both apply.
    if (longTail || repetition || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), kSuppressed);
        if (eosInRange) logits[static_cast<std::size_t>(eosIndex_)] = kForced;
    }
    ++currFramePos_;
}

}  // namespace ossavin
