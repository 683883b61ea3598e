#pragma once
// The eight StyleTTS2 stage programs (and the six bucket programs) written
// as tiny compiled folders with the real interface, whose answers the tests
// can predict. Token lengths, frame counts and reference lengths are
// flexible ([1, ?] and the like), and several outputs are sized by the
// values of the inputs.
//
//   text_encoder   t_en [1, 2, input_lengths]: channel 0 the token ids, channel 1
//                  half of them, as many columns as input_lengths says
//   bert (T)       bert_dur [1, T, 2] (ids, mask); d_en [1, 3, T]: ids × mask,
//                  twice that, the mask
//   ref_encoder    ref_s [1, 256] = mean(mel) × (1 + i/256)
//   sampler (T)    s_pred = features + noise_init / 10 + Σ embedding / 1000
//   duration       d [1, N, 3] = d_en transposed; duration_logits [1, N, 4] =
//                  (id − (0.5, 1.5, 2.5, 3.5)) × 100, so a token of id k
//                  lasts max(1, min(k, 4)) frames
//   f0n_har        a_f0 [1, 2F], b_n [1, 2F] (mean of en over channels, tiled),
//                  c_har [1, 1, 300F]
//   decoder_pre    x_pre [1, 512, 2F] = mean(asr) + mean(ref) + mean(f0)
//   decoder_up     audio [1, 1, 300F] = mean(x_pre) tiled by 150 + har / 1000
// So F = Σ durations and the result has 300F − 50 samples.

#include <filesystem>
#include <string>

namespace ossavin::testing {

struct StyleTTS2StageScript {
    bool buckets = true;              // also the 64/128/256 BERT and sampler programs
    int durationOutputs = 2;          // a third output makes the duration stage malformed
    bool durationLogitsRank3 = true;  // false: logits of rank 2
    int bertDEnShortBy = 0;           // d_en one column shorter than T when 1
};

// Writes the programs (each with a coremldata.bin) into `folder`.
void writeStyleTTS2Stages(const std::filesystem::path& folder, const StyleTTS2StageScript& script = {});

// A minimal us_lexicon_cache.json with a few words whose tokens are all symbols.
std::string styleTTS2LexiconJson();

}  // namespace ossavin::testing
