/*
 * Answers three questions about a recognition language: its display name, its locale hint and
 * whether it belongs to the Latin route. The first two read one constant table by the
 * enumeration's value, and the third is a plain switch.
 */
#include "core/models/speech_language.h"

#include <cstddef>

namespace vantoril::core {

namespace {

struct LanguageFacts {
    std::string_view displayName;
    std::string_view hint;
};

// Rows must stay in the order of SpeechLanguage: portuguese has value 6 and finds row 6,
// "Portuguese" with "pt-BR". A row out of place would still compile and give wrong names and
// hints.
constexpr std::array<LanguageFacts, 38> kFacts = {{
    {"Automatic", "auto"},
    {"English", "en-US"},
    {"Spanish", "es-ES"},
    {"French", "fr-FR"},
    {"German", "de-DE"},
    {"Italian", "it-IT"},
    {"Portuguese", "pt-BR"},
    {"Bulgarian", "bg"},
    {"Croatian", "hr"},
    {"Estonian", "et"},
    {"Latvian", "lv"},
    {"Lithuanian", "lt"},
    {"Maltese", "mt"},
    {"Slovak", "sk"},
    {"Slovenian", "sl"},
    {"Dutch", "nl-NL"},
    {"Polish", "pl-PL"},
    {"Greek", "el-GR"},
    {"Vietnamese", "vi-VN"},
    {"Russian", "ru-RU"},
    {"Ukrainian", "uk-UA"},
    {"Turkish", "tr-TR"},
    {"Indonesian", "id-ID"},
    {"Thai", "th-TH"},
    {"Hebrew", "he-IL"},
    {"Swedish", "sv-SE"},
    {"Danish", "da-DK"},
    {"Norwegian", "no-NO"},
    {"Finnish", "fi-FI"},
    {"Czech", "cs-CZ"},
    {"Romanian", "ro-RO"},
    {"Hungarian", "hu-HU"},
    {"Japanese", "ja"},
    {"Korean", "ko"},
    {"Chinese (Simplified)", "zh-cn"},
    {"Chinese (Traditional)", "zh-tw"},
    {"Hindi", "hi"},
    {"Arabic", "ar"},
}};

}  // namespace

std::string_view displayName(SpeechLanguage language) { return kFacts[static_cast<std::size_t>(language)].displayName; }

// A hint is not always the stored code: English gives "en-US" but is stored as "en", so fromString
// would not find it.
std::string_view ossavinHint(SpeechLanguage language) { return kFacts[static_cast<std::size_t>(language)].hint; }

bool isLatinNemotronRoute(SpeechLanguage language) {
    switch (language) {
        case SpeechLanguage::english:
        case SpeechLanguage::spanish:
        case SpeechLanguage::french:
        case SpeechLanguage::german:
        case SpeechLanguage::italian:
        case SpeechLanguage::portuguese: return true;
        // Automatic detection lands here too, as does a newly added language until it is listed
        // above.
        default: return false;
    }
}

}  // namespace vantoril::core
