#pragma once
// The byte-level multilingual grapheme-to-phoneme model: the fallback that
// pronounces a word no lexicon of a synthesis front end knows. The encoder
// reads the UTF-8 bytes of "<code>: " and the word (byte b is id b + 3),
// the decoder writes byte ids greedily from the start id 0 until the end
// id 1, at most 128 of them, each step running the whole prefix again.
//
// Folder (by default ~/.cache/ossavin/Models/kokoro):
//   MultilingualG2PEncoder.mlmodelc  input_ids int32 [1, N],
//                                    attention_mask int32 [1, N] (all 1)
//                                    -> last_hidden_state
//   MultilingualG2PDecoder.mlmodelc  decoder_input_ids int32 [1, M],
//                                    encoder_hidden_states, encoder_attention_mask
//                                    -> logits [1, M, V]
// Only compiled model folders load, on the CPU. The model never downloads.
//
// Calls on one model are serialised; the front ends that share a model pass
// the one object.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "mlrt/model/model.h"

namespace ossavin {

// The languages of the model, in this order.
enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

inline constexpr MultilingualG2PLanguage kMultilingualG2PLanguages[] = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish,
    MultilingualG2PLanguage::spanish,         MultilingualG2PLanguage::french,
    MultilingualG2PLanguage::hindi,           MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese,
    MultilingualG2PLanguage::mandarinChinese,
};

// The model's code of a language: "eng-us", "eng-uk", "spa", "fra", "hin",
// "ita", "jpn", "por-bz", "cmn".
std::string_view languageCode(MultilingualG2PLanguage language) noexcept;
// "<" code ">: ", the text the word follows in the encoder's input.
std::string languagePrefix(MultilingualG2PLanguage language);
// The language of an exact code; none for any other text.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromCode(std::string_view code) noexcept;
// The language of a Kokoro voice by the first two characters of its name
// ("ff_siwis" is French, "af_heart" American English); none for a shorter
// name or a pair no language lists (compared case-sensitively).
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromVoice(std::string_view voice) noexcept;

class MultilingualG2PError : public base::Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    // "Failed to load multilingual G2P model: <detail>"
    static MultilingualG2PError modelLoadFailed(const std::string& detail);
    // "Multilingual G2P encoder prediction failed." (the runtime's error is the cause)
    static MultilingualG2PError encoderPredictionFailed(std::exception_ptr cause = nullptr);
    // "Multilingual G2P decoder prediction failed."
    static MultilingualG2PError decoderPredictionFailed(std::exception_ptr cause = nullptr);

    Kind kind() const noexcept { return kind_; }

private:
    MultilingualG2PError(Kind kind, const std::string& message, std::exception_ptr cause = nullptr);
    Kind kind_;
};

struct MultilingualG2PModelOptions {
    // The folder of the two models; ~/.cache/ossavin/Models/kokoro (made
    // when missing) when absent.
    std::optional<std::filesystem::path> folder;
    // Where HOME and CI are read. With CI set (any value), a failed load
    // makes phonemize give no result, with a warning, instead of an error.
    base::fs::Environment environment = base::fs::Environment::process();
    std::size_t maximumDecodeSteps = 128;
    // Longest word, in bytes, given to the encoder; a longer word gives no
    // result without running the model.
    std::size_t maximumWordBytes = 256;
};

class MultilingualG2PModel {
public:
    static constexpr const char* kEncoderFolder = "MultilingualG2PEncoder.mlmodelc";
    static constexpr const char* kDecoderFolder = "MultilingualG2PDecoder.mlmodelc";

    explicit MultilingualG2PModel(MultilingualG2PModelOptions options = {});

    // Loads both models unless loaded. A model folder that is missing is
    // modelLoadFailed "<name> not found at <path>"; the runtime's loading
    // errors pass through. A failure keeps what loaded before it, and the
    // next call loads both again.
    void ensureModelsAvailable();

    // The phoneme symbols the decoder writes for the word: its bytes decoded
    // as UTF-8, one user-perceived character per element, white space other
    // than line breaks dropped (so only spaces give an empty list). None when
    // no byte comes out, the bytes are no UTF-8 or the word is longer than
    // the limit. Ids outside the byte range are dropped. Prediction errors are
    // encoderPredictionFailed or decoderPredictionFailed, with CI set too.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    void loadLocked();

    MultilingualG2PModelOptions options_;
    std::mutex mutex_;
    std::shared_ptr<const mlrt::Model> encoder_;
    std::shared_ptr<const mlrt::Model> decoder_;
};

}  // namespace ossavin
