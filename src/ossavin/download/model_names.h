/*
 * Holds the constants and declarations from which required file sets for speech recognition models
 * are put together. Each family has its own namespace, since short names such as encoderFile recur
 * with different values. Constants without an extension are bare model names, and their File, Path
 * or CompiledFile partners carry the ".mlmodelc" ending. Callers normally go through
 * getRequiredModelNames, which picks the family from the repository and passes on the variant. The
 * constants are views of string literals, so they stay valid for the whole run, and names are
 * unique only within one repository folder.
 */
#pragma once
// File names of the recognition model families, the Parakeet encoder
// precision, and the required file set of every repository.

#include "ossavin/download/model_names_diarization.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/download/model_variant_types.h"
#include "ossavin/download/repo.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// A new enumerator has to be added in three places in the source file: the list of all precisions,
// toString and encoderFileName. Otherwise it can't be parsed, or it quietly takes the int8 name
// and file.
enum class ParakeetEncoderPrecision { int8, int8V2, int4 };
// The reference is to a static list that lives as long as the program, so callers may keep it.
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions();
std::string_view toString(ParakeetEncoderPrecision precision);  // "int8", "int8-v2", "int4"
// Gives nullopt for unknown text and leaves the default to the caller; getRequiredModelNames
// substitutes int8.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromString(std::string_view text);
// The view points at one of the ASR constants, so it needs no copy to outlive the call.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

namespace ModelNames {

namespace ASR {
// The bare names and the file names below are separate literals. Nothing derives one from the
// other, so a rename has to be made in both.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
// No required set of this namespace contains the vocabulary, so a folder can satisfy those sets
// without it. Its presence has to be checked separately.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// Takes the place of jointFile in requiredModelsV3; the other two sets keep jointFile.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
// This file and the int4 one enter a set through encoderFileName, when the matching precision is
// passed to requiredModelsV3.
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
// Belongs to none of the three required sets, so code that uses this head can't infer from them
// that it is there.
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsFused();
// Returned by value because the contents depend on the precision, while its two neighbours return
// references to fixed sets.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
// Not part of the CTC required set, which holds the two compiled models only.
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// Decoder and joint have names of their own, but the preprocessor and encoder files are called the
// same as in ASR. The two families therefore can't share a folder without one overwriting the
// other.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view vocabularyFile = "vocab.json";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
// Unlike the vocabularies of the ASR, CTC and TDTJa families, this one is in the required set.
// That set has no preprocessor entry.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
// The tokenizer and metadata files are both in the required set, next to the compiled models.
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The slash makes this a path into a subfolder of the repository, so code that handles these names
// must not take them for plain file names.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace ParakeetUnified {
// The same text that streamingEncoderFile builds for int8 and the context "70_13_13". The prefix
// is written again in that function, so both must change together.
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
// The fp16 names carry no precision marker, both here and for streaming; only int8 files are
// marked.
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// The suffix is inserted unchanged and should have no underscore at either end, because the fixed
// text on both sides supplies them: "70_13_13", not "_70_13_13_".
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// Reads only how the variant begins and ends, so "offline" and "offline-int8" give the same set.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace NemotronMultilingualStreaming {
// This namespace declares no required set. getRequiredModelNames spells out the names for the
// multilingual repository itself, and its list leaves out the tokenizer and metadata files.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// An ".mlpackage" is the uncompiled Core ML form, which has to be compiled before it can be
// loaded. The required set asks for the ".mlmodelc" files instead.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
}  // namespace NemotronMultilingualStreaming

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
// Encoder and decoder exist here only as bare names. requiredModels appends ".mlmodelc" to the
// pair it selects, so adding the extension here would double it.
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// int4 is used unless fp16 or int8 is passed. For fp16 the names are the unmarked
// "Encoder.mlmodelc" and "Decoder.mlmodelc".
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const NameSet& requiredModels();
// Differs from requiredModels in the decoder alone; encoder and vocabulary are shared, so a folder
// holding both decoders satisfies both sets.
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
// The int8 and fp32 encoders are asked for only through the overload that takes a precision, with
// the exact text "int8" or "fp32".
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// With nullopt this gives the same names as the overload without arguments, but as a fresh copy.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
// Not in the required set, although that set asks for both precisions of encoder and decoder.
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace CuaS1Forms {
inline constexpr std::string_view model = "cua_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "cua_s1_forms_fp16_options32.mlmodelc";
const NameSet& requiredModels();
}  // namespace CuaS1Forms

// The names that must be present in a repository folder before its family
// loads. The variant is read per repository; others ignore it.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames
}  // namespace ossavin
