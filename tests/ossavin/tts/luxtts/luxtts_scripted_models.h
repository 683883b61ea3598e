#pragma once
// A LuxTTS repository of small scripted programs whose answers a test can
// work out by hand, and the synthesis they imply computed in double
// precision, for the end-to-end tests.
//
//   TextEncoder: token_embeds[i][d] = tokens[i] * (d + 1) / 128 + padding_mask[i] / 2
//   FmDecoder:   v = guidance_scale * (text_condition + speech_condition - x + t)
//                + (the number of masked frames mod 2: one frame more or less flips it)
//   VocoderK:    audio[i] = 0.01 * mean over bands of mel[., i mod K], K * 512 samples

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace luxtts_testing {

// Writes the variant's encoder and decoder, both vocoders, tokens.txt (the
// given lines) and config.json under folder; every model folder is whole.
void writeRepository(const std::filesystem::path& folder, const std::string& variant, const std::string& tokensText);

// The text as a raw DEFLATE stream, as the G2P lexicon is stored.
std::string deflateRaw(const std::string& text);

// A mono 32-bit float WAV file.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples, double sampleRate);

// n samples of a 220 Hz sine with the given RMS at 24 kHz.
std::vector<float> sine(std::size_t n, double rms);

// The output the scripted models give for these inputs, worked out step by
// step in double precision from the rules of a synthesis.
std::vector<double> expectedSamples(const std::vector<int>& promptIds, const std::vector<int>& textIds,
                                    std::vector<float> prompt, double speed, std::uint64_t seed);

}  // namespace luxtts_testing
