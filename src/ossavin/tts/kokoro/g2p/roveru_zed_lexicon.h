#pragma once
// The pronunciation lexicon of the French and Spanish front ends, read once
// from "fr_lexicon_cache.json" or "es_lexicon_cache.json" in the Kokoro
// model folder and never changed after.
//
// The file is one JSON object (other members ignored):
//   "lower"          required  word (lower case) -> array of phoneme pieces
//   "caseSensitive"  optional  word (as written) -> array of phoneme pieces
//   "hAspire"        optional  array of words that begin with an aspirated h
// An absent or null optional member is empty. The pieces of an entry are
// joined without separator ([] is the empty string); keys and words are
// kept exactly as written.
//
// The file is outside input: it is opened without following a link at its
// place and read within LexiconLimits (size, nesting, entries, pieces per
// entry); errors never quote its bytes.

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ossavin/tts/shared/lexicon_asset_cache.h"

namespace ossavin {

struct RoveruZedLexicon {
    std::unordered_map<std::string, std::string> lower;
    std::unordered_map<std::string, std::string> caseSensitive;
    std::unordered_set<std::string> hAspireWords;

    // The lexicon with three empty collections, for a front end that has no file.
    static const RoveruZedLexicon& empty();

    // Reads the file. Any failure is RoveruZedError::inputProcessingFailed
    // "Failed to load lexicon cache <file name>: <what is wrong>", with no
    // lexicon made.
    static RoveruZedLexicon load(const std::filesystem::path& file, const LexiconLimits& limits = {});
};

}  // namespace ossavin
