#pragma once
// The four-state word-position model that cuts runs of Chinese characters
// into words (first, inner and last character of a longer word, or a word
// of one character), read from three little-endian tables:
//   "jieba_hmm_start.bin"  exactly 16 bytes: 4 float32 start log-probabilities
//   "jieba_hmm_trans.bin"  exactly 64 bytes: 4 x 4 float32, [from][to]
//   "jieba_hmm_emit.bin"   20-byte records: u32 scalar, 4 float32
// and a Viterbi search over them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"

namespace ossavin {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

std::optional<JiebaHmmState> jiebaHmmState(int rawValue) noexcept;

class MandarinJiebaHmmTables {
public:
    using Row = std::array<double, 4>;
    // The score of every state of a character the emission table lacks.
    static const double unknownCharLogProb;

    // Parses the three file contents; MandarinAssetError "wrongSize" for a
    // start or transition table of the wrong size, "truncated" for an
    // emission table that is no whole number of records, holds more than
    // limits.maximumRecords of them, or names no Unicode scalar.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData,
                           const MandarinAssetLimits& limits = {});
    // Member-wise; a start list of other than 4 values, a transition table
    // of other than 4 rows of 4, or an emission row of other than 4 values is
    // refused with MandarinAssetError "wrongShape".
    MandarinJiebaHmmTables(const std::vector<double>& start, const std::vector<std::vector<double>>& trans,
                           const std::unordered_map<std::string, std::vector<double>>& emit);
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory, const MandarinAssetLimits& limits = {});

    const Row& start() const noexcept { return start_; }
    const std::array<Row, 4>& trans() const noexcept { return trans_; }
    const std::unordered_map<char32_t, Row>& emit() const noexcept { return emit_; }
    // The character's scores; unknownCharLogProb in every state for a
    // character the table lacks or one made of several scalars.
    Row emission(std::string_view character) const;

    // The three files' bytes: start, trans, emit (by ascending scalar).
    std::tuple<std::string, std::string, std::string> encoded() const;

private:
    Row start_{};
    std::array<Row, 4> trans_{};
    std::unordered_map<char32_t, Row> emit_;
};

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}
    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }
    // The words of the text, in order; joined they give the text back.
    std::vector<std::string> segment(std::string_view text) const;

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace ossavin
