#pragma once
// A Supertonic-3 repository of small scripted programs whose answers a test
// can work out by hand:
//
//   DurationPredictor: duration = 0.05 s per valid text position x mean(style_dp)
//   TextEncoder:       text_emb[., d, t] = text_mask[t]
//   VectorEstimator*:  denoised_latent = latent_mask * (current_step + total_step)
//   Vocoder:           wav = mean over channels of each latent step, 3072 samples per step
//
// So after n >= 1 steps every kept sample is 2n - 1, and with no step the
// vocoder decodes the noise itself.
//
// With `echo`, the programs also show what reached them: the text encoder's
// text_emb is text_mask x (1 + mean(style_ttl)), and the vector estimator
// adds mean(text_emb) + mean(style_ttl) + mean(text_mask) to the level
// inside the mask and half of its noisy_latent everywhere.

#include <filesystem>
#include <string>

#include "ossavin/tts/supertonic/supertonic3_types.h"

namespace supertonic3_testing {

// The shared models, tts.json, unicode_indexer.json (ids 1000 + n for the
// code points below 256), every vector-estimator file (plain, dynamic int8,
// the three int4 buckets) and the voice style M1 under folder.
void writeRepository(const std::filesystem::path& folder, bool echo = false);

// A style whose dp values are all `dpValue` and whose ttl values are i / 12800.
ossavin::Supertonic3VoiceStyleData styleData(float dpValue = 1.0f);

}  // namespace supertonic3_testing
