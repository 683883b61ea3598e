#pragma once
// A NeuTTS repository of small scripted programs at a reduced geometry
// (two layers, one head of two values, `maxContext` positions), whose
// tokens a test can work out by hand:
//
//   prefill: logits_last peaks at the speech token of code 7; kv_k holds the
//            prompt length P everywhere, kv_v holds 2P
//   decode:  reads kv_k_0 (a), kv_v_1 (b) and cur_len, adds 1 to kv_k_0 and
//            kv_v_0; logits peak at the speech token of code (a + b + cur_len)
//            mod 20; from the seventh decode step on the end token is far
//            ahead of every other token
//   codec:   audio = codes x 0.01, the whole row four times
//
// So with a sharp temperature decode step t (from 0) draws code
// (4P + 2t) mod 20 and step 6 the end token.
//
// With `echo`, the codes follow what reached the programs instead: the
// prefill's peaks at code (sum of (i + 1) x input_ids[i] + 13 x input_len)
// mod 20, decode step t's at code (3 x the code fed to it + cur_len) mod 20.

#include <filesystem>
#include <string>

#include "ossavin/tts/neutts/neutts_types.h"

namespace neutts_testing {

inline constexpr int kSpeechZero = 110;
inline constexpr int kEndToken = 103;
inline constexpr int kVocabulary = 130;

struct RepositoryOptions {
    int maxContext = 32;
    int prefillLength = 12;
    std::string cacheType = "fp32";  // element type of the prefill's kv_k and kv_v
    bool echo = false;
};

// The geometry the scripted programs are written for.
ossavin::NeuTtsGeometry geometry(const RepositoryOptions& options = {});

// The tokenizer JSON: printable ASCII bytes as ids 0-93, "Ġ" 94, merges
// "h e" (95) and "Ġ w" (96); the markers 100-103, <|HAPPY|> 104 and
// <|speech_0|> 110.
std::string tokenizerJson();

// The three models, tokenizer.json and the four references ({"codes": [1, 2],
// "text": "ok"}) under folder; every model folder is whole.
void writeRepository(const std::filesystem::path& folder, const RepositoryOptions& options = {});

}  // namespace neutts_testing
