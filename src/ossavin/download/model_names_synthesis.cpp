/*
 * Builds the lists of file and directory names that each speech-synthesis and grapheme-to-phoneme
 * family needs, using the constants in the header. Apart from one environment variable read for
 * LuxTts, the results depend only on arguments and constants, and no disk or network is touched.
 * Sets returned by const reference are function-local statics, filled on first call and shared by
 * later callers. Sets returned by value are built or copied for the caller, who may change them
 * freely. Larger sets are composed from smaller ones through joined().
 */
#include "ossavin/download/model_names_synthesis.h"

#include "base/text/case_folding.h"
#include "base/text/character_set.h"

#include <cstdlib>

namespace ossavin::ModelNames {

namespace {
// The first set is taken by value, so a shared static set passed here is copied and stays
// unchanged while the copy grows.
NameSet joined(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}
}  // namespace

// PocketTTS

std::string_view PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    // Only fp16 selects the first name; any other precision falls through to the v2 file.
    return precision == PocketTtsPrecision::fp16 ? "flowlm_step.mlmodelc" : flowlmStepV2File;
}

// The default argument makes this the fp16 step file, so the content equals requiredModels(fp16)
// with gpu placement.
const NameSet& PocketTTS::requiredModels() {
    static const NameSet set =
        nameSet({condPrefillFile, flowlmStepFile(), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    return set;
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

// Precision matters only for gpu placement. The other two cases ignore it, so int8 with ane gives
// the same names as fp16 with ane.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return nameSet(
                {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return nameSet(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        // One stateful model takes the place of the prefill, step and flow decoder entries,
        // leaving three names instead of five.
        case PocketTtsModelPlacement::aneState: return nameSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only when placement matches no case; the caller then gets an empty set rather than
    // an error.
    return {};
}

// StyleTTS2

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet set =
        nameSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                 fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

// Matches exact lengths only, without rounding up: 128 gives two names, while 100 gives an empty
// set.
NameSet StyleTTS2::bucketModels(int t) {
    switch (t) {
        case 64: return nameSet({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return nameSet({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return nameSet({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}

// The 8 base names plus 2 for each of the 3 lengths, 14 in all. A new length must be added both to
// bucketModels() and to this chain.
const NameSet& StyleTTS2::allModels() {
    static const NameSet set =
        joined(joined(joined(requiredModels(), bucketModels(64)), bucketModels(128)), bucketModels(256));
    return set;
}

// Supertonic-3

const NameSet& Supertonic3::requiredModels() {
    static const NameSet set =
        nameSet({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}

// The required models without the vector estimator, which is the one part that
// requiredFiles(veVariant) swaps.
const NameSet& Supertonic3::sharedModelFiles() {
    static const NameSet set = nameSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet set = nameSet({configFile, unicodeIndexerFile});
    return set;
}

// Four models and two JSON files; the same six names that requiredFiles(std::nullopt) builds.
const NameSet& Supertonic3::requiredFiles() {
    static const NameSet set = joined(requiredModels(), companionFiles());
    return set;
}

// The bucket comes before the precision: bucket 256 with suffix "int8" gives
// "VectorEstimator_L256_int8".
std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int> bucket) {
    // The plain model sits at the top level; once a suffix or bucket is given, the file lies in
    // the variants subdirectory.
    if (!precisionSuffix && !bucket) return "VectorEstimator.mlmodelc";
    return std::string(variantsSubdir) + "/" + vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
}

// The prefix of veVariant chooses the estimator. "dyn-int8" adds one file ending in
// "VectorEstimator_int8.mlmodelc"; "ane-int8" adds three, for L128, L256 and L512. No value, or
// text with neither prefix, selects the plain model without an error.
NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet set = joined(sharedModelFiles(), companionFiles());
    if (veVariant && veVariant->starts_with("dyn-")) {
        // Both prefixes are four characters long, so substr(4) leaves just the precision suffix.
        set.insert(std::string(variantsSubdir) + "/VectorEstimator_" + veVariant->substr(4) + ".mlmodelc");
    } else if (veVariant && veVariant->starts_with("ane-")) {
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        set.insert("VectorEstimator.mlmodelc");
    }
    return set;
}

// Inflect

std::string Inflect::synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }

// Has one synthesizer per entry of frameBuckets plus the encoder, so changing that table changes
// this set with no edit here.
const NameSet& Inflect::requiredModels() {
    static const NameSet set = [] {
        NameSet s;
        for (int frames : InflectConstants::frameBuckets) s.insert(synthesizerFile(frames));
        // emplace builds the string from a string_view; insert would need an implicit conversion
        // that std::string does not offer.
        s.emplace(encoderFile);
        return s;
    }();
    return set;
}

// LuxTTS

std::string LuxTts::textEncoderFile(std::string_view variant) { return std::string(variant) + "/TextEncoder.mlmodelc"; }
std::string LuxTts::fmDecoderFile(std::string_view variant) { return std::string(variant) + "/FmDecoder.mlmodelc"; }

std::optional<std::string> LuxTts::variantOverride() {
    const char* raw = std::getenv("OSSAVIN_LUXTTS_VARIANT");
    if (!raw) return std::nullopt;
    // Normalising first lets " GPU " match "gpu". Text that still matches neither variant is
    // treated as if the variable were unset.
    const std::string value = base::text::lowercased(base::text::trimmed(raw));
    if (value == gpuVariant || value == aneVariant) return value;
    return std::nullopt;
}

// The environment is read again on each call, so the answer is not fixed at startup.
std::string LuxTts::defaultVariant() { return variantOverride().value_or(std::string(gpuVariant)); }

NameSet LuxTts::requiredFiles(const std::optional<std::string>& variant) {
    // An explicit variant wins over the environment and goes into the paths unchecked. "ane" gives
    // "ane/TextEncoder.mlmodelc", while the vocoders, tokens and config are the same for both
    // variants.
    const std::string v = variant ? *variant : defaultVariant();
    return nameSet({textEncoderFile(v), fmDecoderFile(v), vocoder282File, vocoder555File, tokensFile, configFile});
}

// G2P

NameSet G2P::requiredModels() { return nameSet({encoderFile, decoderFile, vocabularyFile}); }

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet set = nameSet({encoderFile, decoderFile});
    return set;
}

// Kokoro on the Neural Engine; these sets are built on each call.

NameSet RoveruZed::requiredCoreMLModels() {
    return nameSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
}

NameSet RoveruZed::requiredModels() { return joined(requiredCoreMLModels(), nameSet({vocab, defaultVoiceFile})); }

// Seven shared models plus vocabulary, voice and the g2pw model: ten names, against nine in the
// two sibling sets.
NameSet RoveruZed::requiredModelsZh() {
    return joined(requiredCoreMLModels(), nameSet({vocab, defaultVoiceFileZh, g2pwModelZh}));
}

NameSet RoveruZed::requiredModelsJa() { return joined(requiredCoreMLModels(), nameSet({vocab, defaultVoiceFileJa})); }

// NeuTTS, Chatterbox

const NameSet& NeuTts::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, codecFile});
    return set;
}

const NameSet& Chatterbox::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

// Kept apart from requiredModels(), so a caller wanting the whole family must take both lists. The
// vector keeps the order written here.
const std::vector<std::string>& Chatterbox::auxFiles() {
    static const std::vector<std::string> files{std::string(tablesFile), std::string(defaultVoiceFile),
                                                std::string(tokenizerFile)};
    return files;
}

const NameSet& ChatterboxNano::requiredModels() {
    static const NameSet set = nameSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

// Extended capacity swaps the flow and vocoder files together and keeps prefill and decode. Any
// other value returns a copy of the shared default set.
NameSet ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended)
        return nameSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    return requiredModels();
}

const std::vector<std::string>& ChatterboxNano::auxFiles() {
    static const std::vector<std::string> files{std::string(tablesFile), std::string(defaultVoiceFile),
                                                std::string(vocabFile), std::string(mergesFile),
                                                std::string(addedTokensFile)};
    return files;
}

}  // namespace ossavin::ModelNames
