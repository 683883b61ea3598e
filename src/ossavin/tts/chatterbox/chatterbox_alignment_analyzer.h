#pragma once
// Watches where the multilingual decoder attends in the text, step by step,
// and rewrites the step's scores before sampling: the stop token is
// suppressed while the attention is far from the text's end, and forced when
// after the end the attention lingers or repeats, or when one token comes
// twice in a row. One analyzer belongs to one synthesis call.

#include <optional>
#include <span>
#include <vector>

namespace ossavin {

class ChatterboxAlignmentAnalyzer {
public:
    // textStart: the first text position in an attention row (the voice's
    // conditioning length); textEnd: one past the last; eosIndex: the stop
    // token's score. A range with textEnd < textStart counts as empty.
    ChatterboxAlignmentAnalyzer(int textStart, int textEnd, int eosIndex);

    // Adds the attention rows of this step (each indexed by context
    // position), tracks the text position and rewrites `logits` in place.
    // nextToken is the token sampled at the previous step. Rows shorter than
    // textStart and an eosIndex outside the scores are tolerated.
    void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows, std::optional<int> nextToken);

    int textPosition() const noexcept { return textPosition_; }
    bool started() const noexcept { return started_; }
    bool complete() const noexcept { return complete_; }
    int currentFramePosition() const noexcept { return currFramePos_; }

private:
    int textStart_;
    int textEnd_;
    int eosIndex_;
    std::vector<std::vector<float>> alignment_;
    int currFramePos_ = 0;
    int textPosition_ = 0;
    bool started_ = false;
    bool complete_ = false;
    std::optional<std::size_t> completedAt_;
    std::vector<int> generatedTokens_;
    // Running lingering measures over the rows since completion.
    std::size_t lingeringRowsSeen_ = 0;
    float tailSums_[3] = {0, 0, 0};
    float repetitionTotal_ = 0;
};

}  // namespace ossavin
