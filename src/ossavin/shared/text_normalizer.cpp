/*
 * Creates the shared instance on first use, which C++ makes thread-safe; adding a rule only logs a
 * warning.
 */
#include "ossavin/shared/text_normalizer.h"

namespace ossavin {

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

TextNormalizer::TextNormalizer() : logger_("ITN") {}

void TextNormalizer::addRule(const std::string&, const std::string&) const {
    logger_.warning("addRule ignored: NemoTextProcessing engine not linked");
}

}  // namespace ossavin
