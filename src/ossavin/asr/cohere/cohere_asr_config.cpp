/*
 * Looks up each language's code, English name and tag id in one constant table, and builds the
 * decoder prompt around that id. The lookups index the table by the enumerator's value, while
 * languageFromRawValue() goes the other way by scanning.
 */
#include "ossavin/asr/cohere/cohere_asr_config.h"

namespace ossavin::CohereAsrConfig {

namespace {

struct LanguageRecord {
    std::string_view code;
    std::string_view name;
    int token;
};

// Rows must stay in the order of the Language enumerators: Language::spanish has the value 3 and
// so picks the fourth row, token 169.
constexpr std::array<LanguageRecord, 14> kLanguages{{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// The index is not checked, so the language must be a declared enumerator.
const LanguageRecord& record(Language language) noexcept { return kLanguages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view rawValue(Language language) noexcept { return record(language).code; }
std::string_view englishName(Language language) noexcept { return record(language).name; }
int tokenId(Language language) noexcept { return record(language).token; }

std::optional<Language> languageFromRawValue(std::string_view code) noexcept {
    for (const auto language : allLanguages)
        if (rawValue(language) == code) return language;
    return std::nullopt;
}

std::array<std::int32_t, 10> promptSequence(Language language) noexcept {
    namespace T = SpecialTokens;
    const int tag = tokenId(language);
    // French gives 13764, 7, 4, 16, 69, 69, 5, 9, 11, 13.
    return {T::wordBoundary, T::startOfContext, T::startToken,  T::emoUndefined, tag, tag,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

}  // namespace ossavin::CohereAsrConfig
