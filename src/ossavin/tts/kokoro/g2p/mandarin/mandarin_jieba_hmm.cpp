/*
 * Splits a run of characters into words by giving each character one of four position states and
 * cutting after each character whose state is end or single. The tables come either from three
 * byte strings, checked for size and content while being read, or from lists in memory, and both
 * constructors fill the same three members. segment combines start scores, transition scores and
 * the emission row of each character. Scores are logarithms, so they are added along a path and
 * the larger sum wins.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_jieba_hmm.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <map>

#include "base/concurrency/cancellation.h"
#include "base/text/utf8.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

constexpr const char* kType = "MandarinJiebaHmmTables";
constexpr std::size_t kRecordBytes = 20;

MandarinAssetError hmmTruncated(const std::string& detail) {
    return {kType, "truncated", "Jieba HMM table " + detail + " is truncated"};
}

MandarinAssetError hmmWrongSize(const std::string& table, std::size_t expected, std::size_t actual) {
    return {kType, "wrongSize",
            "Jieba HMM table " + table + " has size " + std::to_string(actual) + " bytes, expected " +
                std::to_string(expected)};
}

MandarinAssetError hmmWrongShape(const std::string& table) {
    return {kType, "wrongShape", "Jieba HMM table " + table + " does not have 4 values per state"};
}

// Takes four floats in state order (begin, middle, end, single) and widens them to double. It
// moves the shared cursor by 16 bytes, so consecutive calls read consecutive rows.
MandarinJiebaHmmTables::Row readRow(asset_reading::ByteCursor& cursor) {
    MandarinJiebaHmmTables::Row row{};
    for (auto& value : row) value = cursor.f32();
    return row;
}

MandarinJiebaHmmTables::Row rowOf(const std::vector<double>& values, const std::string& table) {
    if (values.size() != 4) throw hmmWrongShape(table);
    return {values[0], values[1], values[2], values[3]};
}

// The predecessors each state may follow, in the order they are tried.
constexpr std::array<std::array<int, 2>, 4> kAllowedPredecessors{{{2, 3}, {1, 0}, {0, 1}, {3, 2}}};

}  // namespace

// Written as a bit pattern, so the double is fixed to the last bit and does not depend on how a
// decimal literal is rounded.
const double MandarinJiebaHmmTables::unknownCharLogProb = std::bit_cast<double>(std::uint64_t{0xC7ED8746687A9256});

// The range check has to come before the cast: 3 gives single, while 4 or -1 gives no value
// instead of an enumerator that does not exist.
std::optional<JiebaHmmState> jiebaHmmState(int rawValue) noexcept {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::string_view startData, std::string_view transData,
                                               std::string_view emitData, const MandarinAssetLimits& limits) {
    // Four states of 4 bytes each make 16. Each size is checked before its cursor reads, so a bad
    // table is reported by name.
    if (startData.size() != 16) throw hmmWrongSize("start", 16, startData.size());
    asset_reading::ByteCursor start(startData);
    start_ = readRow(start);
    if (transData.size() != 64) throw hmmWrongSize("trans", 64, transData.size());
    asset_reading::ByteCursor trans(transData);
    // Rows are stored by the state being left, so trans_[p][s] scores the step from p to s;
    // segment indexes them in that order.
    for (auto& row : trans_) row = readRow(trans);
    // A record is a 4-byte scalar and a 16-byte row. With 45 bytes the remainder is 5 and the
    // table is refused, so the loop below meets only whole records.
    if (emitData.size() % kRecordBytes != 0) throw hmmTruncated("emit (size not a multiple of 20)");
    const auto records = emitData.size() / kRecordBytes;
    // Checked before reserve, so an oversized table is refused before memory is set aside for its
    // records.
    if (records > limits.maximumRecords)
        throw hmmTruncated("emit (more than " + std::to_string(limits.maximumRecords) + " records)");
    emit_.reserve(records);
    asset_reading::ByteCursor emit(emitData);
    for (std::size_t i = 0; i < records; ++i) {
        const auto scalar = emit.u32();
        // Surrogates and values past U+10FFFF are not Unicode scalars, so no valid character could
        // ever look them up.
        if (scalar >= 0x110000 || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", scalar);
            throw hmmTruncated(std::string("emit codepoint U+") + hex);
        }
        // A scalar that occurs twice keeps the row of its later record.
        emit_[scalar] = readRow(emit);
    }
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(const std::vector<double>& start,
                                               const std::vector<std::vector<double>>& trans,
                                               const std::unordered_map<std::string, std::vector<double>>& emit)
    : start_(rowOf(start, "start")) {
    if (trans.size() != 4) throw hmmWrongShape("trans");
    for (std::size_t i = 0; i < 4; ++i) trans_[i] = rowOf(trans[i], "trans");
    for (const auto& [character, row] : emit) {
        // The map is keyed by scalar, so a key string is filed under its first one. A key that
        // yields no scalar is skipped together with its row, whose length is then not checked.
        const auto scalar = base::text::firstScalar(character);
        if (scalar) emit_[*scalar] = rowOf(row, "emit");
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory,
                                                    const MandarinAssetLimits& limits) {
    const auto start = asset_reading::readAsset(directory / "jieba_hmm_start.bin", limits.maximumFileBytes);
    const auto trans = asset_reading::readAsset(directory / "jieba_hmm_trans.bin", limits.maximumFileBytes);
    const auto emit = asset_reading::readAsset(directory / "jieba_hmm_emit.bin", limits.maximumFileBytes);
    return MandarinJiebaHmmTables(start, trans, emit, limits);
}

MandarinJiebaHmmTables::Row MandarinJiebaHmmTables::emission(std::string_view character) const {
    const auto decoded = character.empty() ? base::text::DecodedScalar{} : base::text::decodeScalar(character, 0);
    // The decoded scalar must span the whole character. A base letter with a combining mark is
    // longer than its first scalar, so it gets the unknown row rather than the row of the bare
    // letter.
    if (decoded.valid && decoded.length == character.size() && !character.empty()) {
        const auto found = emit_.find(decoded.scalar);
        if (found != emit_.end()) return found->second;
    }
    return {unknownCharLogProb, unknownCharLogProb, unknownCharLogProb, unknownCharLogProb};
}

// Writes the layout that the byte constructor reads. Values are narrowed to float, so tables built
// from doubles may come out rounded.
std::tuple<std::string, std::string, std::string> MandarinJiebaHmmTables::encoded() const {
    const auto floats = [](const Row& row) {
        std::string out;
        for (const auto value : row) {
            const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
            // Lowest byte first on any machine; the scalar loop below does the same, so 0x4E00
            // becomes the bytes 00 4E 00 00.
            for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
        }
        return out;
    };
    std::string trans;
    for (const auto& row : trans_) trans += floats(row);
    // The hash map has no fixed order; going through a sorted map makes equal tables give equal
    // bytes.
    const std::map<char32_t, Row> ordered(emit_.begin(), emit_.end());
    std::string emit;
    for (const auto& [scalar, row] : ordered) {
        for (int shift = 0; shift < 32; shift += 8) emit += static_cast<char>((scalar >> shift) & 0xFF);
        emit += floats(row);
    }
    return {floats(start_), trans, emit};
}

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const auto characters = longTextCharacters(text);
    const auto n = characters.size();
    if (n == 0) return {};
    // A single character can only be a word of its own, so the tables are not consulted.
    if (n == 1) return {std::string(text)};
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    std::vector<MandarinJiebaHmmTables::Row> scores(n, {kNone, kNone, kNone, kNone});
    std::vector<std::array<int, 4>> from(n, {0, 0, 0, 0});
    const auto first = tables_.emission(characters[0]);
    // A run can open only with begin or single. Middle and end keep minus infinity, which rules
    // out paths that start inside a word.
    for (const int s : {0, 3}) scores[0][s] = tables_.start()[s] + first[s];
    from[0] = {0, 1, 2, 3};
    for (std::size_t t = 1; t < n; ++t) {
        // A run of Han characters can be the whole of a long text: its task may stop it.
        base::checkCancellation();
        const auto e = tables_.emission(characters[t]);
        // scores[t][s] becomes the best score of a path ending in state s at character t, built
        // only from the scores at t - 1; from[t][s] remembers the predecessor that gave it.
        for (int s = 0; s < 4; ++s) {
            double best = kNone;
            int bestFrom = kAllowedPredecessors[s][0];
            for (const int p : kAllowedPredecessors[s]) {
                const double score = e[s] + (scores[t - 1][p] + tables_.trans()[p][s]);
                // The comparison is strict, so on a tie the predecessor tried first stays. If
                // neither beats minus infinity, bestFrom keeps its initial value, which is still
                // an allowed state.
                if (score > best) {
                    best = score;
                    bestFrom = p;
                }
            }
            scores[t][s] = best;
            from[t][s] = bestFrom;
        }
    }
    std::vector<int> states(n);
    // The last character has to close a word, so begin and middle are not considered here, however
    // well they score. A tie goes to end.
    states[n - 1] = scores[n - 1][2] >= scores[n - 1][3] ? 2 : 3;
    // Walks backwards: the state chosen at t selects the entry of from[t] that names the state at
    // t - 1.
    for (std::size_t t = n - 1; t > 0; --t) states[t - 1] = from[t][states[t]];
    std::vector<std::string> words;
    std::size_t wordStart = 0;
    for (std::size_t t = 0; t < n; ++t) {
        // Only end and single close a word. States 0, 1, 2, 3 give one word of three characters,
        // cut at t = 2, and then one of a single character.
        if (states[t] != 2 && states[t] != 3) continue;
        std::string word;
        for (auto i = wordStart; i <= t; ++i) word += characters[i];
        words.push_back(std::move(word));
        wordStart = t + 1;
    }
    if (wordStart < n) {
        std::string word;
        for (auto i = wordStart; i < n; ++i) word += characters[i];
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace ossavin
