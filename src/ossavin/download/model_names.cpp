/*
 * Builds the sets of file names that a model folder has to hold, and picks the set for a
 * repository and an optional variant string. Control enters at getRequiredModelNames, which
 * switches on the repository, reads the variant as a precision or size where the family has one,
 * and hands over to that family's function. Fixed sets are built once in a function-local static
 * and returned by reference; sets that depend on an argument are built per call and returned by
 * value. The Parakeet precision helpers serve the same path, leading from text to enumerator to
 * encoder file.
 */
#include "ossavin/download/model_names.h"

namespace ossavin {

// The list is kept by hand, and parakeetEncoderPrecisionFromString searches it, so a precision
// left out here can't be parsed from text.
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions() {
    static const std::vector<ParakeetEncoderPrecision> all{
        ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int8V2, ParakeetEncoderPrecision::int4};
    return all;
}

std::string_view toString(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return "int8";
        case ParakeetEncoderPrecision::int8V2: return "int8-v2";
        case ParakeetEncoderPrecision::int4: return "int4";
    }
    // Reached only when the enum holds a value outside its enumerators, for instance after a cast.
    // encoderFileName falls back to the same precision.
    return "int8";
}

// Parses by comparing the text with toString of each listed precision, so reading and printing
// can't drift apart: "int8-v2" fails against int8 and then matches int8V2. The match is exact, so
// "INT8" gives nullopt.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromString(std::string_view text) {
    for (auto p : allParakeetEncoderPrecisions())
        if (toString(p) == text) return p;
    return std::nullopt;
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    switch (precision) {
        case ParakeetEncoderPrecision::int8: return ModelNames::ASR::encoderFile;
        case ParakeetEncoderPrecision::int8V2: return ModelNames::ASR::encoderV2File;
        case ParakeetEncoderPrecision::int4: return ModelNames::ASR::encoderInt4File;
    }
    return ModelNames::ASR::encoderFile;
}

namespace ModelNames {

const NameSet& ASR::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

// Differs from requiredModels in having no encoder entry: three names instead of four.
const NameSet& ASR::requiredModelsFused() {
    static const NameSet set = nameSet({preprocessorFile, decoderFile, jointFile});
    return set;
}

// The precision changes only the encoder entry: int4 puts "EncoderInt4.mlmodelc" in the set. The
// joint is the v3 file here, not the one requiredModels asks for, so the two sets aren't
// interchangeable.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return nameSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// The repository is ignored; the same vocabulary name is returned for each.
std::string ASR::vocabulary(Repo) { return std::string(vocabularyFile); }

const NameSet& CTC::requiredModels() {
    static const NameSet set = nameSet({melSpectrogramPath, audioEncoderPath});
    return set;
}

const NameSet& TDTJa::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet set = nameSet({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

// The encoder entry is the int8 one inside the "encoder/" subfolder; the top-level encoderFile
// isn't asked for.
const NameSet& NemotronStreaming::requiredModels() {
    static const NameSet set =
        nameSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

// Joins prefix, context and precision ending. With int8 and "70_13_13" the result is
// "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", the same text as
// streamingEncoderInt8File. Any other precision adds no marker to the name.
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + std::string(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string_view ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

// Starts from the four files shared by all variants and adds an encoder only for a variant that
// begins with "offline": "offline-fp16" adds the fp16 file, plain "offline" the int8 one. For an
// absent or other variant the set names no encoder, so a streaming encoder has to be asked for
// separately.
NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    NameSet set = nameSet({decoderFile, jointDecisionFile, vocab, metadata});
    if (variant && variant->starts_with("offline"))
        set.emplace(variant->ends_with("fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    return set;
}

NameSet Canary::requiredModels(CanaryPrecision precision) {
    // int4 is the starting choice, and the two tests below replace encoder and decoder together so
    // that their precisions stay paired.
    std::string_view enc = encoderInt4, dec = decoderInt4;
    if (precision == CanaryPrecision::fp16) enc = encoder, dec = decoder;
    if (precision == CanaryPrecision::int8) enc = encoderInt8, dec = decoderInt8;
    // The joined strings are temporaries that live until the end of this statement. That is long
    // enough, because nameSet copies each view into a string of its own.
    return nameSet({preprocessorFile, projectionFile, std::string(enc) + ".mlmodelc", std::string(dec) + ".mlmodelc",
                    vocabularyFile});
}

const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet set = nameSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

// The same set with the earlier external-cache decoder in place of the V2 one.
// getRequiredModelNames doesn't select it, so a caller that wants it must call it directly.
const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet set = nameSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet set = nameSet({preprocessorFile, encoderFile});
    return set;
}

// An empty optional compares unequal to both literals, so an absent precision needs no test of its
// own. It ends, like unknown text, at the default encoder.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    if (precision == "int8") return nameSet({preprocessorFile, encoderInt8File});
    if (precision == "fp32") return nameSet({preprocessorFile, encoderFp32File});
    return nameSet({preprocessorFile, encoderFile});
}

// Asks for the plain and the int8 files of both encoder and decoder, so the folder can serve
// either precision.
const NameSet& ParaformerZh::requiredModels() {
    static const NameSet set =
        nameSet({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const NameSet& CuaS1Forms::requiredModels() {
    static const NameSet set = nameSet({modelFile});
    return set;
}

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    const std::string raw = variant.value_or("");  // an absent variant matches no raw value
    switch (repo) {
        case Repo::cuaS1Forms: return CuaS1Forms::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            // Text that names no precision, or no text at all, selects int8, so a mistyped variant
            // is not reported here.
            return ASR::requiredModelsV3(
                parakeetEncoderPrecisionFromString(raw).value_or(ParakeetEncoderPrecision::int8));
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            // These names are written out here and not taken from NemotronMultilingualStreaming,
            // so a rename there has to be repeated in this list.
            return nameSet({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                            "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                            "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer: return raw == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::roveruZed: return RoveruZed::requiredModels();
        case Repo::roveruZedZh: return RoveruZed::requiredModelsZh();
        case Repo::roveruZedJa: return RoveruZed::requiredModelsJa();
        // The variant is itself a path relative to the folder, extension included, such as
        // "v3/fp16/Sortformer_v2.1.mlmodelc", and becomes the whole set. Without one, the set
        // holds the fp16 bundle of each variant.
        case Repo::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
        case Repo::nemotron3Diarization: return variant ? NameSet{*variant} : Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        // Here the variant comes without its extension, unlike the Sortformer case:
        // "100ms/ls_eend_dih3_100ms" becomes "100ms/ls_eend_dih3_100ms.mlmodelc".
        case Repo::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            return Canary::requiredModels(canaryPrecisionFromString(raw).value_or(CanaryPrecision::int4));
        case Repo::styletts2:
            // The variant must match one of these words exactly; anything else, absent included,
            // falls through to the family's default set.
            if (raw == "all") return StyleTTS2::allModels();
            if (raw == "t64") return StyleTTS2::bucketModels(64);
            if (raw == "t128") return StyleTTS2::bucketModels(128);
            if (raw == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
        case Repo::inflectMicro:
        case Repo::inflectNano: return Inflect::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            return raw == "extended" ? ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended)
                                     : ChatterboxNano::requiredModels();
    }
    // A repository without a case above gets an empty set, which asks for no file at all.
    return {};
}

}  // namespace ModelNames
}  // namespace ossavin
