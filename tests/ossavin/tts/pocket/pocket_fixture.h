#pragma once
// Small PocketTTS fixtures written by the tests: programs whose inputs and
// outputs carry the names and shapes the key discovery reads, a Mimi encoder
// whose conditioning frame f is samples [1920 f, 1920 f + width), a
// SentencePiece model, safetensors voice snapshots, and a whole language
// pack laid out as the hub serves it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin::testing {

using NamedShape = std::pair<std::string, std::vector<std::int64_t>>;

// A one-function program taking `inputs` (fp32) and returning one zero-filled
// fp32 output per entry of `outputs`.
std::string shapesProgram(const std::vector<NamedShape>& inputs, const std::vector<NamedShape>& outputs);
// Writes a compiled model folder (model.mil, coremldata.bin) and returns it.
std::filesystem::path writeCompiledModel(const std::filesystem::path& folder, const std::string& mil,
                                         const std::string& metadataJson = {});

// Outputs of a GPU conditioner (kind conditioner) or flow-LM step model:
// caches "new_cache_<2i+1>_<suffix>", positions "new_position_<i>".
std::vector<NamedShape> layerOutputs(int layers, bool flowLM);
// A decoder: input "latent", the given state inputs, "audio_out" and one
// output per state named "<state>_next" (same-name outputs when sameNames).
std::vector<NamedShape> mimiStateInputs();
std::string mimiDecoderProgram(bool sameNames);
// "audio" [1, 1, 240000] -> "conditioning" [1, frames, width] (or the
// [frames, width] of a rank-2 output), frame f = samples [1920 f, ...).
std::string mimiEncoderProgram(int frames, int width, bool rank3 = true);
// The stateful pipeline: functions "prefill" and "generate".
std::string statefulProgram();

// Scripted generation programs of a 6-layer pack for the gpu placement:
// a conditioner that advances its position counters by "valid_len"; a flow
// LM that passes its caches through, advances by one, returns position / 64
// repeated as its transformer output and the end-of-speech logit
// position - eosPosition - 4 (exactly the threshold -4 at `eosPosition`,
// above it from the next position on); a flow decoder returning "latent_init" plus the
// first 32 values of its transformer input; a Mimi decoder whose audio is
// the latent plus its state "attn0_offset", tiled to 1920 samples, and
// which hands the state back increased by one.
//
// With `weighted` set, every program also runs residual blocks of seeded
// random fp16 weights at the published sizes (benchmarks only): 6 layers of
// four 1024 x 1024 projections and a 4096-wide MLP in the conditioner (over
// its 256 rows) and the flow LM, 8 steps of a 512-wide MLP in the flow
// decoder, 2 layers of 512 with a 2048-wide MLP in the Mimi decoder; the
// results are added to the outputs scaled by zero, so values stay those
// described above.
//
// With `echo` set, the programs show what they were given: the conditioner
// adds to its first cache the fingerprint of its rows (each row's sum times
// its row number, from 1), and the flow LM adds to its transformer output
// that cache's first value and the mean of its sequence input over 1024,
// bos_emb standing in for NaN values.
void writeScriptedPipeline(const std::filesystem::path& pack, double eosPosition, bool weighted = false,
                           bool echo = false);
// A conditioner that takes one row per call ("conditioning" [1, 1, 1024]),
// advances its 6 position counters by one and adds to its first cache the
// row's sum times its position plus one.
void writeTokenConditioner(const std::filesystem::path& folder);

// The stateful model of the same script ("pocket_state.mlmodelc"): fp16
// states "k_cache<i>" and "v_cache<i>" of 512 x 1024 for 6 layers;
// "prefill" adds one to every value of "k_cache0" and returns position +
// valid_len as "new_position"; "generate" returns as "latent_final"
// latent_init + position / 64 + (k_cache0[0] - 2) and the same
// end-of-speech logit as the flow LM.
void writeScriptedStatePipeline(const std::filesystem::path& pack, double eosPosition);

// SentencePiece model bytes for these pieces (text, score), each with a
// piece type field that the reader must skip.
std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces);

// A safetensors file: the header text as given, then the data.
std::string safetensors(const std::string& headerJson, const std::string& data);
// A snapshot of `layers` layers of cache length `seqLen`; layer i's cache
// values are i + j / 1e6 and its offset offsets[i].
std::string voiceSnapshot(int layers, std::int64_t seqLen, const std::vector<std::int64_t>& offsets);

std::string floatBytes(const std::vector<float>& values);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The constants_bin folder of a pack: bos_emb (0 .. 31), a text embedding
// table of three rows (every value of row r 0.5 + 0.25 r), tokenizer, bos_before_voice and the voice "alba" (2 layers).
void writeConstants(const std::filesystem::path& constantsBin);

// A hub repository folder with the pack of a 6-layer language (english by
// default) for every placement
// (gpu fp16 and int8, ane, the stateful model), its pack-local encoder,
// files a download must skip, and the shared Mimi encoder at the root.
void writeRepository(const std::filesystem::path& root, bool withPackEncoder = true,
                     const std::string& language = "english");

}  // namespace ossavin::testing
