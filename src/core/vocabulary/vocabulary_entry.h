#pragma once
// One word of the user's vocabulary: how it is written, the forms in which
// the speech model produces it instead, where it applies, where it came from,
// when it was made and how often its aliases were applied.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/vocabulary/vocabulary_scope.h"

namespace vantoril::core {

struct VocabularyEntry {
    base::UUID id;
    std::string term;
    std::vector<std::string> heardAs;
    VocabularyScope scope;
    VocabularySource source = VocabularySource::manual;
    base::Date createdAt;
    std::int64_t useCount = 0;

    VocabularyEntry() = default;
    // A normalised entry: the term trimmed, the heard-as forms normalised
    // against it (normalizedHeardAs), a negative use count stored as 0.
    VocabularyEntry(base::UUID id, std::string_view term, const std::vector<std::string>& heardAs,
                    VocabularyScope scope, VocabularySource source, base::Date createdAt, std::int64_t useCount);

    // The same entry made again through the normalising constructor.
    VocabularyEntry normalized() const;

    // Trimmed forms without empty ones, without the (trimmed) term itself and
    // without a later form whose de-duplication key repeats an earlier one;
    // order kept.
    static std::vector<std::string> normalizedHeardAs(const std::vector<std::string>& forms,
                                                      std::string_view trimmedTerm);
    // The key under which two forms of one entry count as the same: the phrase
    // key, or U+001E followed by the form when it has none.
    static std::string heardAsKey(std::string_view trimmedForm);

    // All seven keys, written always and required when read. Reading keeps
    // the stored values as they are (no trimming, no clamping); dates follow
    // the options of the enclosing document.
    static VocabularyEntry decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    // Texts compared by canonical equivalence.
    friend bool operator==(const VocabularyEntry& a, const VocabularyEntry& b);
};

}  // namespace vantoril::core
