/*
 * Normalizes first and then replaces scalar by scalar in one pass, so keys must be composed
 * scalars, and a replacement's own text is neither searched again nor normalized.
 */
#include "ossavin/tts/kokoro/g2p/composed_text.h"

#include <algorithm>

#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace ossavin {

std::string composedWithReplacements(std::string_view text, std::initializer_list<ScalarReplacement> replacements) {
    const auto composed = base::text::normalized(text, base::text::NormalizationForm::nfc);
    std::string out;
    out.reserve(composed.size());
    base::text::forEachScalar(composed, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        // The first pair wins if a scalar is listed twice.
        const auto found = std::ranges::find(replacements, scalar, &ScalarReplacement::first);
        if (found != replacements.end())
            out += found->second;
        else
            out.append(composed, begin, end - begin);
    });
    return out;
}

}  // namespace ossavin
