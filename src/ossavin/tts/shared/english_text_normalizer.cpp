#include "ossavin/tts/shared/english_text_normalizer.h"

#include <cstddef>
#include <string_view>

#include "base/concurrency/cancellation.h"
#include "ossavin/tts/shared/english_number_passes.h"

namespace ossavin {

namespace EnglishTextNormalizer {

namespace {

using english_numbers::Captures;
using english_numbers::NumberPass;

// A pass over a long text spells many numbers; its task may stop it between them.
constexpr std::size_t kMatchesBetweenCancellationChecks = 256;

// One pass, left to right: the text between matches copied, each match
// replaced by its words or kept when the pass declines it. Linear in the
// text; nothing when no match was replaced.
std::optional<std::string> applyPass(std::string_view text, const NumberPass& pass) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    std::size_t visited = 0;
    Captures captures;
    pass.pattern.forEachMatch(text, [&](const base::text::RegexMatch& match) {
        base::checkCancellationEvery(++visited, kMatchesBetweenCancellationChecks);
        captures.clear();
        for (const auto& group : match.groups) captures.push_back(group.text);
        const auto words = pass.spell(captures);
        if (!words) return;
        if (!out) out.emplace().reserve(text.size());
        const auto range = match.byteRange();
        out->append(text.substr(copied, range.begin - copied));
        *out += *words;
        copied = range.end;
    });
    if (out) out->append(text.substr(copied));
    return out;
}

// A run of ASCII digits longer than the nineteen of the largest number a
// pass reads is read by none unless it starts with "0" or follows "." (then
// it is read digit by digit): every pattern that takes it in declines it,
// and none starts or ends inside it. A pattern's search over such a run
// lasts as long as the run and cannot be stopped, so a long one is kept out
// of the passes: the text is cut around it, and each side is read with this
// short run in its place, which the patterns treat alike.
constexpr std::string_view kUnreadRunStandIn = "11111111111111111111";
// Shorter runs are read with the text around them.
constexpr std::size_t kShortestRunCutOut = 1024;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Runs every pass over `piece`, with the stand-in of a run cut out of the
// text on either side, and returns what became of the piece.
std::string readPiece(std::string_view piece, bool runBefore, bool runAfter) {
    if (piece.empty()) return {};
    const std::size_t before = runBefore ? kUnreadRunStandIn.size() : 0;
    const std::size_t after = runAfter ? kUnreadRunStandIn.size() : 0;
    std::string text;
    text.reserve(before + piece.size() + after);
    if (runBefore) text += kUnreadRunStandIn;
    text += piece;
    if (runAfter) text += kUnreadRunStandIn;
    for (const auto& pass : english_numbers::numberPasses()) {
        base::checkCancellation();
        if (auto replaced = applyPass(text, pass)) text = std::move(*replaced);
    }
    return text.substr(before, text.size() - before - after);
}

}  // namespace

std::string normalize(std::string_view input) {
    std::string out;
    std::size_t pieceBegin = 0;
    bool runBefore = false;
    for (std::size_t i = 0; i < input.size();) {
        if (!isAsciiDigit(input[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < input.size() && isAsciiDigit(input[end])) ++end;
        const bool unread = end - i >= kShortestRunCutOut && input[i] != '0' && (i == 0 || input[i - 1] != '.');
        if (unread) {
            out += readPiece(input.substr(pieceBegin, i - pieceBegin), runBefore, true);
            out += input.substr(i, end - i);
            pieceBegin = end;
            runBefore = true;
        }
        i = end;
    }
    out += readPiece(input.substr(pieceBegin), runBefore, false);
    return out;
}

}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {

const std::unordered_set<std::string>& letterNameOverrides() {
    static const std::unordered_set<std::string> overrides = {"AI", "US"};
    return overrides;
}

}  // namespace EnglishInitialisms

}  // namespace ossavin
