/*
 * Builds the word tables the phonemizer tests look words up in. Entries overlap on purpose, so the
 * output shows which source answered: "Polish" has different sounds in the lower-case,
 * case-sensitive and custom tables.
 */
#include "english_phonemizer_fixture.h"

namespace ossavin::testing {

EnglishLexicons englishFixtureLexicons(bool withLetterI) {
    // "son-in-law" is a whole entry but "mother-in-law" is not, so the latter is read part by part
    // from "mother", "in" and "law".
    PhonemeLexicon lower = {
        {"hello", {"h", "ə", "l", "O"}},
        {"world", {"w", "ɜ", "ɹ", "l", "d"}},
        {"cat", {"k", "æ", "t"}},
        {"bus", {"b", "ʌ", "s"}},
        {"dog", {"d", "ɔ", "ɡ"}},
        {"ai", {"a", "ɪ"}},
        {"us", {"ʌ", "s"}},
        {"nasa", {"n", "æ", "s", "ə"}},
        {"mother", {"m", "ʌ", "ð", "ə", "ɹ"}},
        {"in", {"ɪ", "n"}},
        {"law", {"l", "ɔ"}},
        {"son-in-law", {"s", "ʌ", "n", "ɪ", "n", "l", "ɔ"}},
        {"don't", {"d", "O", "n", "t"}},
        {"'tis", {"t", "ɪ", "z"}},
        {"coop", {"k", "O", "ʊ", "p"}},
        {"polish", {"p", "ɑ", "l", "ɪ", "ʃ"}},
        {"empty", {}},
        {"the", {"ð", "ə"}},
        {"quick", {"k", "w", "ɪ", "k"}},
        {"brown", {"b", "ɹ", "W", "n"}},
        {"fox", {"f", "ɑ", "k", "s"}},
        {"jumps", {"ʤ", "ʌ", "m", "p", "s"}},
        {"over", {"O", "v", "ə", "ɹ"}},
        {"lazy", {"l", "A", "z", "i"}},
        {"muted", {"m", "j", "u", "t", "ɪ", "d"}},
    };
    // "Muted" has no tokens, yet it hides the lower-case "muted", so the word goes to the
    // fallback.
    PhonemeLexicon caseSensitive = {
        {"A", {"ˈ", "A"}},
        {"U", {"j", "u"}},
        {"S", {"ɛ", "s"}},
        {"N", {"ɛ", "n"}},
        {"T", {"t", "i"}},
        {"O", {"O"}},
        {"Polish", {"p", "O", "l", "ɪ", "ʃ"}},
        {"Muted", {}},
    };
    // Without "I", "AI" cannot be spelled by letters and takes "ai" from the lower-case table.
    if (withLetterI) caseSensitive["I"] = {"ˈ", "I"};
    // Both pointers have the same type, so swapping them would still compile.
    return {std::make_shared<const PhonemeLexicon>(std::move(lower)),
            std::make_shared<const PhonemeLexicon>(std::move(caseSensitive))};
}

std::unordered_map<std::string, std::string> englishFixtureCustomLexicon() {
    return {{"tomato", "təmˈɑtO"}, {"Polish", "CUSTOM"}};
}

// "@" is absent, so "hello @ world" loses it.
std::unordered_set<std::string> englishFixturePunctuation() { return {",", ".", "!", "?", "\"", "'", "—"}; }

}  // namespace ossavin::testing
