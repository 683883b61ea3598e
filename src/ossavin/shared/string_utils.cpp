#include "ossavin/shared/string_utils.h"

#include <string>

#include "base/text/graphemes.h"
#include "base/text/normalization.h"

namespace ossavin {

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    // Characters compare by canonical equivalence, as the platform's
    // character comparison does.
    auto characters = [](std::string_view text) {
        std::vector<std::string> out;
        for (std::string_view c : base::text::graphemes(text))
            out.push_back(base::text::normalized(c, base::text::NormalizationForm::nfc));
        return out;
    };
    return levenshteinDistance(characters(a), characters(b));
}

}  // namespace ossavin
