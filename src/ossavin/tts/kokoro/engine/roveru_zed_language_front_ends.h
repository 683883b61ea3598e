#pragma once
// The Japanese, French and Spanish front ends of the Kokoro engine, as the
// factories a model store builds them with (RoveruZedModelStoreOptions::
// frontEnds; a store's and a manager's default options carry them).
//
//   japanese  the MeCab dictionary and word list of the repository's "g2p"
//             folder (a cached file the dictionary's check rejects is
//             fetched again); half-width and full-width forms folded first
//   french    numbers spelled in French, then the French rules over
//             "fr_lexicon_cache.json", asking the multilingual G2P model
//             for words the lexicon and rules do not cover
//   spanish   numbers spelled in Spanish, then the Spanish rules with the
//             store's exception lexicon (RoveruZedSpanishLexicon)
// Lexicons and the multilingual model live in the models folder the store
// was given (its "kokoro" folder).

#include <map>
#include <memory>

#include "ossavin/tts/g2p/multilingual_g2p_model.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_front_end.h"

namespace ossavin {

struct RoveruZedLanguageFrontEndOptions {
    // The multilingual G2P model the French front end falls back on, shared
    // by the engines that pass it; one over the store's G2P folder, made on
    // first use, when absent.
    std::shared_ptr<MultilingualG2PModel> multilingualG2P;
};

std::map<RoveruZedVariant, RoveruZedFrontEndFactory> roveruZedLanguageFrontEnds(
    RoveruZedLanguageFrontEndOptions options = {});

}  // namespace ossavin
