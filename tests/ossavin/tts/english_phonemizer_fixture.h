#pragma once
// A small English lexicon shaped like the real one, for the phonemizer's
// tests and benchmark: lower-case words, case-sensitive words and the
// letter names of a few capitals, the model's punctuation, and a custom
// lexicon of the user's overrides.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin::testing {

// Without "I" among the letter names when `withLetterI` is false.
EnglishLexicons englishFixtureLexicons(bool withLetterI = true);
std::unordered_map<std::string, std::string> englishFixtureCustomLexicon();
std::unordered_set<std::string> englishFixturePunctuation();

}  // namespace ossavin::testing
