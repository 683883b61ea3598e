#pragma once
// Small Chatterbox repositories for tests and benchmarks: safetensors files,
// tokenizer files and scripted prefill, decode, flow and vocoder programs of
// a reduced geometry. The language models follow a token script: the
// prefill favours script[0] and the decode step at position start + t
// favours script[t + 1] (the stop token after the script ends), by a wide
// enough margin that every sampler setting draws it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"

namespace chatterbox_test {

struct Tensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};
Tensor f32(std::vector<std::int64_t> shape, const std::vector<float>& values);
Tensor f16(std::vector<std::int64_t> shape, const std::vector<float>& values);
Tensor i32(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values);
// A safetensors file: length prefix, JSON header, data.
std::string safetensorsBytes(const std::map<std::string, Tensor>& tensors);
// Any header text with the right length prefix, then `data`.
std::string safetensorsWithHeader(const std::string& header, const std::string& data = {});
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Window 24, context 40, width 4, 2 layers of 1 head of 2; flow 20, mel 40.
ossavin::ChatterboxGeometry tinyGeometry();
// Window 20, context 40, width 4, 2 layers of 1 head of 2; flow 20, mel 40.
ossavin::ChatterboxNanoGeometry tinyNanoGeometry();

// The voice: 2 conditioning rows, 2 prompt tokens.
inline constexpr int kConditioningRows = 2;
inline constexpr int kPromptTokens = 2;

// The three auxiliary files of the multilingual repository, keyed by their
// path inside it (tables, voice, tokenizer).
std::map<std::string, std::string> multilingualAuxFiles(const ossavin::ChatterboxGeometry& geometry);
std::map<std::string, std::string> nanoAuxFiles(const ossavin::ChatterboxNanoGeometry& geometry);

struct ScriptedModels {
    std::vector<int> script;
    int start = 0;  // contextLen (multilingual) or L (Nano) of the text the script was made for
};

// A complete repository folder: aux files and the four scripted programs
// (each with coremldata.bin). Returns the script's start position. With
// `unguided`, every score of the multilingual programs' unconditioned row is
// that value (NaN, say: scores only guidance reads).
int writeMultilingualRepo(const std::filesystem::path& repoDir, const ossavin::ChatterboxGeometry& geometry,
                          const std::string& text, const std::vector<int>& script,
                          std::optional<float> unguided = std::nullopt);
int writeNanoRepo(const std::filesystem::path& repoDir, const ossavin::ChatterboxNanoGeometry& geometry,
                  const std::string& text, const std::vector<int>& script,
                  ossavin::ChatterboxNanoOutputCapacity capacity = ossavin::ChatterboxNanoOutputCapacity::standard);

// Only the flow and vocoder programs of the multilingual set (echo: the
// echo programs below).
void writeMultilingualRenderPrograms(const std::filesystem::path& repoDir, const ossavin::ChatterboxGeometry& geometry,
                                     bool echo = false);
// Only the four programs (folders named as the published ones).
void writeMultilingualPrograms(const std::filesystem::path& repoDir, const ossavin::ChatterboxGeometry& geometry,
                               const std::vector<int>& script, int start, std::optional<float> unguided = std::nullopt);
void writeNanoPrograms(const std::filesystem::path& repoDir, const ossavin::ChatterboxNanoGeometry& geometry,
                       const std::vector<int>& script, int start, ossavin::ChatterboxNanoOutputCapacity capacity);

// Echo programs, which show what reached them. The language programs favour
// fingerprint(inputs_embeds, position) (input_len or cur_len), the decode
// step the stop token from position `stopAt` on; the multilingual
// unconditioned row favours the fingerprint + 1 by a wider margin, so
// guidance applied the wrong way round draws that instead. The flow writes
// its inputs (tokens, token_len, prompt_len, embedding, prompt_feat, z) into
// its mel from flat position kPromptTokens, which puts the speech tokens on
// the frames the vocoder reads; the vocoder writes its inputs (mel,
// phase_vec, noise) into the audio from sample kEchoStart, past the fade-in.
inline constexpr int kEchoStart = 960;
std::vector<float> fingerprintWeights(std::size_t n);
int fingerprint(std::span<const float> values, int position);
void writeMultilingualEchoPrograms(const std::filesystem::path& repoDir, const ossavin::ChatterboxGeometry& geometry,
                                   int stopAt);
void writeNanoEchoPrograms(const std::filesystem::path& repoDir, const ossavin::ChatterboxNanoGeometry& geometry,
                           int stopAt);

}  // namespace chatterbox_test
