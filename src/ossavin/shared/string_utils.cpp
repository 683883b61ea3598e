#include "ossavin/shared/string_utils.h"

#include <string>

#include "base/text/graphemes.h"
#include "base/text/normalization.h"

namespace ossavin {

std::vector<std::string> StringUtils::characters(std::string_view text) {
    // Characters compare by canonical equivalence, as the platform's
    // character comparison does.
    std::vector<std::string> out;
    for (std::string_view c : base::text::graphemes(text))
        out.push_back(base::text::normalized(c, base::text::NormalizationForm::nfc));
    return out;
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace ossavin
