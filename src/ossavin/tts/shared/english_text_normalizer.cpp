#include "ossavin/tts/shared/english_text_normalizer.h"

#include <cstddef>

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
        if (++visited % kMatchesBetweenCancellationChecks == 0) base::checkCancellation();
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

}  // namespace

std::string normalize(std::string_view input) {
    std::string text(input);
    for (const auto& pass : english_numbers::numberPasses()) {
        base::checkCancellation();
        if (auto replaced = applyPass(text, pass)) text = std::move(*replaced);
    }
    return text;
}

}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {

const std::unordered_set<std::string>& letterNameOverrides() {
    static const std::unordered_set<std::string> overrides = {"AI", "US"};
    return overrides;
}

}  // namespace EnglishInitialisms

}  // namespace ossavin
