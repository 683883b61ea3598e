#pragma once
// The neural grapheme-to-phoneme model that spells an English word no
// lexicon knows: an encoder reads the word's characters, a decoder writes
// its phoneme tokens one at a time, greedily, each step running the whole
// prefix again (no cache between steps), at most 64 tokens per word.
//
// Folder (by default ~/.cache/ossavin/Models/kokoro):
//   g2p_vocab.json       {"grapheme_to_id": {char: int}, "id_to_phoneme": {"id": text},
//                         "bos_token_id"?, "eos_token_id"?, "unk_token_id"?}
//                        (defaults 1, 2, 3; keys of graphemes other than one
//                        character and phoneme ids that are no integer are
//                        ignored; an optional member of another type is ignored)
//   G2PEncoder.mlmodelc  input_ids int32 [1, N] -> encoder_hidden_states
//   G2PDecoder.mlmodelc  decoder_input_ids int32 [1, L], encoder_hidden_states,
//                        position_ids int32 [1, L] (i + 2 at i),
//                        causal_mask fp32 [1, L, L] (0, or -10000 above the
//                        diagonal) -> logits [1, L, V]
// Only compiled model folders load, on the CPU.
//
// The vocabulary is outside input: read without following a link at its
// place, within G2PVocabularyLimits, nested no deeper than base::json's one
// limit; errors never quote its bytes.
//
// Calls on one model are serialised (loading and each word's decode run
// one at a time); the engines that share a model pass the one object.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "mlrt/model/model.h"

namespace ossavin {

class G2PModelError : public base::Error {
public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed, wordTooLong };

    // "Failed to load G2P g2p_vocab.json: <detail>"
    static G2PModelError vocabLoadFailed(const std::string& detail);
    // "Failed to load G2P model: <detail>"
    static G2PModelError modelLoadFailed(const std::string& detail);
    // "G2P encoder prediction failed." (the runtime's error is the cause)
    static G2PModelError encoderPredictionFailed(std::exception_ptr cause = nullptr);
    // "G2P decoder prediction failed."
    static G2PModelError decoderPredictionFailed(std::exception_ptr cause = nullptr);
    // "G2P cannot read a word of more than <maximum> characters."
    static G2PModelError wordTooLong(std::size_t maximumCharacters);

    Kind kind() const noexcept { return kind_; }

private:
    G2PModelError(Kind kind, const std::string& message, std::exception_ptr cause = nullptr);
    Kind kind_;
};

struct G2PVocabularyLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{4} << 20;
    std::size_t maximumEntries = 100'000;  // each of the two tables
};

struct G2PModelOptions {
    // The folder of the three files; ~/.cache/ossavin/Models/kokoro (made
    // when missing) when absent.
    std::optional<std::filesystem::path> folder;
    // Where HOME and CI are read. With CI set (any value), a failed load
    // makes phonemize give no result, with a warning, instead of an error.
    base::fs::Environment environment = base::fs::Environment::process();
    G2PVocabularyLimits limits;
    std::size_t maximumDecodeSteps = 64;
    // Longest word, in characters, given to the encoder. An encoder that
    // declares how many ids it takes lowers it to that many less two (the
    // start and end ids).
    std::size_t maximumWordCharacters = 256;
};

class G2PModel {
public:
    static constexpr const char* kVocabularyFile = "g2p_vocab.json";
    static constexpr const char* kEncoderFolder = "G2PEncoder.mlmodelc";
    static constexpr const char* kDecoderFolder = "G2PDecoder.mlmodelc";

    explicit G2PModel(G2PModelOptions options = {});

    // Loads what is not loaded yet: the vocabulary, then both models. A
    // failure leaves what loaded before it, and the next call tries again.
    //   no vocabulary          vocabLoadFailed "g2p_vocab.json not found at <path>"
    //   wrong shape            vocabLoadFailed "invalid JSON structure"
    //   not JSON, over limits  vocabLoadFailed naming what is wrong
    //   no model folder        modelLoadFailed "<name> not found at <path>"
    // Reading and model-loading errors otherwise pass through.
    void loadIfNeeded();

    // The phoneme tokens the decoder writes for the word (to be joined
    // without separator), skipping ids 0, start, end and unknown and ids
    // without a phoneme; none when nothing is left (never an empty list).
    // Characters (grapheme clusters) missing from the vocabulary read as the
    // unknown id. Prediction errors are encoderPredictionFailed or
    // decoderPredictionFailed, and a word longer than the encoder takes
    // (see maximumWordCharacters) is wordTooLong before it runs, with CI set
    // too.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    void loadLocked();
    void loadVocabulary(const std::filesystem::path& folder);
    std::optional<std::vector<std::string>> decode(std::string_view word);

    G2PModelOptions options_;
    std::mutex mutex_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
    std::int64_t bosTokenId_ = 1;
    std::int64_t eosTokenId_ = 2;
    std::int64_t unkTokenId_ = 3;
    std::shared_ptr<const mlrt::Model> encoder_;
    std::shared_ptr<const mlrt::Model> decoder_;
    std::size_t maximumWordCharacters_ = 0;  // what the loaded encoder takes
};

}  // namespace ossavin
