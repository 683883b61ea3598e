#pragma once
// The 38 recognition languages, automatic detection first. Stored everywhere
// as the raw language code ("auto", "en", "zh-cn", ...).

#include <array>
#include <string_view>

#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class SpeechLanguage {
    automatic,
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    bulgarian,
    croatian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    slovak,
    slovenian,
    dutch,
    polish,
    greek,
    vietnamese,
    russian,
    ukrainian,
    turkish,
    indonesian,
    thai,
    hebrew,
    swedish,
    danish,
    norwegian,
    finnish,
    czech,
    romanian,
    hungarian,
    japanese,
    korean,
    chineseSimplified,
    chineseTraditional,
    hindi,
    arabic,
};

template <>
struct RawEnum<SpeechLanguage> {
    static constexpr std::string_view typeName = "SpeechLanguage";
    static constexpr std::array<std::string_view, 38> rawValues = {
        "auto", "en", "es", "fr", "de", "it", "pt", "bg", "hr",    "et",    "lv", "lt", "mt",
        "sk",   "sl", "nl", "pl", "el", "vi", "ru", "uk", "tr",    "id",    "th", "he", "sv",
        "da",   "no", "fi", "cs", "ro", "hu", "ja", "ko", "zh-cn", "zh-tw", "hi", "ar",
    };
};

// English name shown to the user ("Chinese (Simplified)").
std::string_view displayName(SpeechLanguage language);

// Locale hint for the on-device speech package: a language-region tag for the
// languages that have one ("pt-BR"), otherwise the raw code itself.
std::string_view ossavinHint(SpeechLanguage language);

// True for the six languages the Latin variant of the multilingual streaming
// models serves: English, Spanish, French, German, Italian and Portuguese.
bool isLatinNemotronRoute(SpeechLanguage language);

}  // namespace vantoril::core
