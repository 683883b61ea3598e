/*
 * Prepares a vocabulary term with its aliases and carries both through JSON.
 */
#include "core/vocabulary/vocabulary_bias_term.h"

#include "base/text/character_set.h"

namespace vantoril::core {

VocabularyBiasTerm::VocabularyBiasTerm(std::string_view text, const std::vector<std::string>& aliases)
    : text(base::text::trimmed(text)) {
    for (const auto& alias : aliases) {
        std::string trimmedAlias = base::text::trimmed(alias);
        // The parameter hides the member of the same name, so this-> is needed to reach the list
        // being filled.
        if (!trimmedAlias.empty()) this->aliases.push_back(std::move(trimmedAlias));
    }
}

VocabularyBiasTerm VocabularyBiasTerm::decode(const base::json::ObjectReader& reader) {
    // An empty term serves as the starting point because there is no default constructor;
    // assigning the fields afterwards keeps the stored text untrimmed.
    VocabularyBiasTerm term("");
    term.text = reader.required<std::string>("text");
    term.aliases = reader.required<std::vector<std::string>>("aliases");
    return term;
}

void VocabularyBiasTerm::encode(base::json::ObjectWriter& writer) const {
    writer.encode("text", text);
    writer.encode("aliases", aliases);
}

}  // namespace vantoril::core
