/*
 * Pins the exact file names the model registry reports as needed for each downloadable repository,
 * so that a renamed or dropped model shows up as a test failure. Shared name sets are built first,
 * and a table then pairs a repository and an optional variant string with the set expected back
 * from getRequiredModelNames. The later tests go below that call to the helpers of single model
 * families: parsing, name building, compatibility and counts, some of them checked against the
 * same shared sets. The last test drives a default through a process-wide environment variable,
 * which it leaves unset when it ends.
 */
#include "ossavin/download/model_names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace ossavin {
namespace {

using ModelNames::getRequiredModelNames;
using Names = std::set<std::string>;

// Gives the empty variant a short, typed name, so that table rows and direct calls read as "no
// variant requested".
const std::optional<std::string> none;

// One row of the table: what is asked for and the full answer. It has to stay an aggregate,
// because the rows are written as plain brace lists.
struct RequiredCase {
    Repo repo;
    // Empty means the caller named no variant, which is a different request from a string that is
    // not recognised, even where both give the same files.
    std::optional<std::string> variant;
    // A set, so the order of names in a row does not matter, but the comparison is exact: one
    // missing or one extra name fails the row.
    Names expected;
};

// Seven names, not eight: three families come as v2 and v2.1, while SortformerEfficient has only
// v2.1. The offline bundle is not part of this set.
const Names kSortformerFp16 = {"v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
                               "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
                               "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
                               "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};

// Builds the names from four codes and five steps, giving 4 x 5 = 20 entries. The step number
// appears twice, as folder and as suffix: step 3 with "dih2" gives
// "300ms/ls_eend_dih2_300ms.mlmodelc".
Names lseendAll() {
    Names out;
    for (const char* code : {"ami", "ch", "dih2", "dih3"})
        for (int step = 1; step <= 5; ++step)
            out.insert(std::to_string(step) + "00ms/ls_eend_" + code + "_" + std::to_string(step) + "00ms.mlmodelc");
    return out;
}

// Eight files common to the three roveruZed repositories. Their rows add only voices and, for
// roveruZedZh, one more model, so a change here moves all three rows and the counts 10 and 9
// checked in SynthesisVariants.
const Names kKokoroAne = {
    "KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
    "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",    "KokoroTail_v2.mlmodelc",   "vocab.json"};

// Takes base by value and returns the changed copy, so the shared constants passed in stay as they
// are. A name already in base is simply absorbed by the set.
Names with(Names base, std::initializer_list<const char*> more) {
    for (auto m : more) base.insert(m);
    return base;
}

// The eight files returned when no bucket is chosen. The "all" row adds two files for each of
// three buckets, which gives the 14 checked in SynthesisVariants.
const Names kStyleStandard = {"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                              "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                              "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                              "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
// One set serves the three nemotronStreaming repositories. The encoder sits in a subfolder here,
// unlike the nemotronMultilingual row, where it is at the top level.
const Names kNemotronEn = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                           "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                           "metadata.json"};
// Holds no encoder on purpose: the offline variants add one, while no variant, "streaming" and
// "fp16" must return exactly these four names.
const Names kUnifiedBase = {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                            "vocab.json", "metadata.json"};

// Checks each row independently, then makes sure no repository was left out. A repository newly
// returned by allRepos() therefore needs at least one row here before this test passes again.
TEST(ModelNames, RequiredSetOfEveryRepositoryAndVariant) {
    // Variant strings are matched by exact case, and an unrecognised one falls back to the default
    // files: "INT4" on parakeetV3 gives Encoder.mlmodelc, and "int3" on canary1bV2 gives the Int4
    // pair. Some repositories treat the string as a file name instead: sortformer returns it
    // unchanged, and the lseend rows append ".mlmodelc". For styletts2, "t128" yields only the two
    // bucket files, not the standard eight as well. The luxtts rows name a variant because without
    // one the answer depends on the environment.
    const RequiredCase cases[] = {
        {Repo::cuaS1Forms, none, {"cua_s1_forms_fp16_options32.mlmodelc"}},
        {Repo::vad, none, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::parakeetV3,
         none,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int8-v2",
         {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "INT4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int8",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2,
         "int4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, none, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, none, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, none, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::campPlus, none, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {Repo::fsmnVad, none, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh,
         none,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa,
         none,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160,
         none,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::parakeetEou320,
         none,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::parakeetEou1280,
         none,
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {Repo::nemotronStreaming560, none, kNemotronEn},
        {Repo::nemotronStreaming1120, none, kNemotronEn},
        {Repo::nemotronStreaming2240, none, kNemotronEn},
        {Repo::parakeetUnified, none, kUnifiedBase},
        {Repo::parakeetUnified, "streaming", kUnifiedBase},
        {Repo::parakeetUnified, "offline", with(kUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::parakeetUnified, "offline-fp16", with(kUnifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
        {Repo::parakeetUnified, "offline-int8", with(kUnifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::parakeetUnified, "fp16", kUnifiedBase},
        {Repo::nemotronMultilingual,
         none,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, none, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, none, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::roveruZed, none, with(kKokoroAne, {"af_heart.bin"})},
        {Repo::roveruZedZh, none, with(kKokoroAne, {"voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::roveruZedJa, none, with(kKokoroAne, {"voices/jf_alpha.bin"})},
        {Repo::sortformer, none, kSortformerFp16},
        {Repo::sortformer, "v3/palettized/X.mlmodelc", {"v3/palettized/X.mlmodelc"}},
        {Repo::nemotron3Diarization, none, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "model", {"model"}},
        {Repo::lseendAmi, none, lseendAll()},
        {Repo::lseendDihard3, none, lseendAll()},
        {Repo::lseendCallHome, none, lseendAll()},
        {Repo::lseendDihard2, none, lseendAll()},
        {Repo::lseendDihard2, "300ms/ls_eend_dih2_300ms", {"300ms/ls_eend_dih2_300ms.mlmodelc"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::pocketTts,
         none,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, none, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, none, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml,
         none,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         none,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         "int8",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2,
         "int3",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::styletts2, none, kStyleStandard},
        {Repo::styletts2, "t100", kStyleStandard},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "T128", kStyleStandard},
        {Repo::styletts2, "all",
         with(kStyleStandard,
              {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
               "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
               "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3,
         none,
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
          "VectorEstimator.mlmodelc"}},
        {Repo::supertonic3,
         "ane-int8",
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
          "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"}},
        {Repo::supertonic3,
         "dyn-fp16",
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json",
          "VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc"}},
        {Repo::neuTts,
         none,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts,
         "ane",
         {"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::luxtts,
         "gpu",
         {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::inflectMicro,
         none,
         {"synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc", "encoder.mlmodelc"}},
        {Repo::inflectNano,
         none,
         {"synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc", "encoder.mlmodelc"}},
        {Repo::chatterbox,
         none,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         none,
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         "Extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
    };
    // Collects repositories that have a row. Many have several, and the set reduces those to one
    // entry each.
    std::set<Repo> covered;
    for (const auto& c : cases) {
        // Adds the repository and variant to any failure in this iteration, since all rows share
        // the same EXPECT_EQ line and could not otherwise be told apart.
        SCOPED_TRACE(rawValue(c.repo) + " variant " + c.variant.value_or("<none>"));
        EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
        // Reached even when the comparison above fails, because EXPECT_EQ does not stop the test.
        // The coverage loop thus reports only missing rows, not wrong ones.
        covered.insert(c.repo);
    }
    // Every repository has its row above.
    for (Repo r : allRepos()) EXPECT_TRUE(covered.count(r)) << rawValue(r);
}

// Covers the parsing and naming helpers behind the parakeet rows, plus names that those rows do
// not contain, such as the vocabulary and the streaming encoders.
TEST(ModelNames, ParakeetEncoderPrecisionRoundTrip) {
    EXPECT_EQ(parakeetEncoderPrecisionFromString("int8-v2"), ParakeetEncoderPrecision::int8V2);
    // Parsing is case-sensitive and gives an empty result for an unknown spelling, in line with
    // the "INT4" row of the table, which ends up with the default encoder.
    EXPECT_FALSE(parakeetEncoderPrecisionFromString("Int8"));
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
    // This vocabulary name differs from the plain vocab.json of other repositories, and it is not
    // in the required set of the parakeetJa row.
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
    // For this context string the function and the fixed constant must give the same name, in both
    // precisions. Neither file is in kUnifiedBase, so asking for the "streaming" variant does not
    // list them.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderFp16File);
}

// Ties together three ways of reaching a bundle: by name, by variant and by configuration.
// Changing a default configuration can break the lookup as well as the compatibility check.
TEST(ModelNames, SortformerNamesAndCompatibility) {
    namespace S = ModelNames::Sortformer;
    EXPECT_EQ(S::requiredModels(), kSortformerFp16);
    // The default bundle must be one of the required ones, or a download of the required set would
    // not include the model picked by default.
    EXPECT_TRUE(S::requiredModels().count(std::string(S::defaultBundle)));
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::bundle(S::Variant::efficientV2_1, S::ModelPrecision::palettized),
              "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
    // A default-constructed configuration corresponds to no bundle, so callers must handle an
    // empty result.
    EXPECT_FALSE(S::bundle(SortformerConfig{}));
    EXPECT_FALSE(S::precisionFromString("FP16"));

    // Compatibility ignores the step from v2 to v2.1 within the fast family, in both directions,
    // but the balanced and fast families do not mix.
    EXPECT_TRUE(S::isCompatible(S::Variant::fastV2, S::defaultConfiguration(S::Variant::fastV2_1)));
    EXPECT_TRUE(S::isCompatible(S::Variant::fastV2_1, S::defaultConfiguration(S::Variant::fastV2)));
    EXPECT_FALSE(S::isCompatible(S::Variant::balancedV2, S::defaultConfiguration(S::Variant::fastV2)));
    for (auto v : S::allVariants()) {
        // A copy of the variant's defaults, so the edit below does not carry over to the next
        // iteration.
        auto config = S::defaultConfiguration(v);
        EXPECT_TRUE(S::isCompatible(v, config));
        EXPECT_EQ(S::bundle(config), S::bundle(v));
        // Changing this single field is enough to make the configuration unusable. It must come
        // after the two checks above, which need the unmodified defaults.
        config.spkcacheLen = 187;
        // Tries all variants, not just v, so that the altered configuration cannot pass by
        // happening to fit a different one.
        for (auto w : S::allVariants()) EXPECT_FALSE(S::isCompatible(w, config));
    }
    auto high = S::defaultConfiguration(S::Variant::highContextV2_1);
    // Chunk and both contexts are added before scaling by the subsampling factor. Changing one of
    // these four fields alone alters the product, so it needs a matching change elsewhere to keep
    // 3048.
    EXPECT_EQ((high.chunkLen + high.chunkLeftContext + high.chunkRightContext) * high.subsamplingFactor, 3048);
    EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
    EXPECT_FLOAT_EQ(high.weakBoostRate, 1.5f);
}

// Checks how names are put together from variant and step, and the bounds of the raw step value.
TEST(ModelNames, LseendNamesAndSteps) {
    namespace L = ModelNames::LSEEND;
    EXPECT_EQ(L::name(L::Variant::ami, L::StepSize::step100ms), "ls_eend_ami_100ms");
    // Adds the step folder and the extension to what name() returns. The variant dihard2 is
    // shortened to "dih2" in file names.
    EXPECT_EQ(L::fileName(L::Variant::dihard2, L::StepSize::step300ms), "300ms/ls_eend_dih2_300ms.mlmodelc");
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    // Four variants times five steps, the same 20 names that lseendAll() builds.
    EXPECT_EQ(L::requiredModels().size(), 20u);
    EXPECT_TRUE(L::requiredModels().count("500ms/ls_eend_ch_500ms.mlmodelc"));
    // Zero and six lie just outside the accepted range of 1 to 5 and give an empty result.
    EXPECT_FALSE(L::stepSizeFromRawValue(0));
    EXPECT_FALSE(L::stepSizeFromRawValue(6));
    // The raw value counts steps of 100 ms, so 5 reads as "500ms".
    EXPECT_EQ(L::description(*L::stepSizeFromRawValue(5)), "500ms");
    // Each variant has its own repository, yet the table expects all 20 names from any of the four
    // when no variant is given.
    EXPECT_EQ(L::repo(L::Variant::callhome), Repo::lseendCallHome);
}

// Checks choices that the table does not reach, such as precision and placement, and cross-checks
// the set sizes against the shared constants.
TEST(ModelNames, SynthesisVariants) {
    namespace M = ModelNames;
    // Placement changes the file name of the step model: gpu uses the v2 file, ane its own file,
    // and the default row of the table plain flowlm_step.mlmodelc.
    EXPECT_TRUE(M::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu)
                    .count("flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(M::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane)
                    .count("flowlm_step_ane.mlmodelc"));
    // Here pocket_state.mlmodelc stands in for the prefill, step and flow decoder models of the
    // default row, so the whole set is compared rather than one name.
    EXPECT_EQ(M::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (Names{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    // No bucket of size 100 exists, which is why "t100" in the table yields the standard set.
    EXPECT_TRUE(M::StyleTTS2::bucketModels(100).empty());
    // Eight standard files plus two for each of the buckets 64, 128 and 256: 8 + 3 x 2 = 14.
    EXPECT_EQ(M::StyleTTS2::allModels().size(), 14u);
    // A length adds the suffix "_L256", and leaving it out adds nothing. The extension comes only
    // from vectorEstimatorFile().
    EXPECT_EQ(M::Supertonic3::vectorEstimatorName(std::nullopt, 256), "VectorEstimator_L256");
    EXPECT_EQ(M::Supertonic3::vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator");
    EXPECT_EQ(M::Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(M::Supertonic3::requiredFiles().size(), 6u);
    // The eight shared files plus one voice and the g2pw model make 10. The Ja set adds just a
    // voice, making 9.
    EXPECT_EQ(M::RoveruZed::requiredModelsZh().size(), 10u);
    EXPECT_EQ(M::RoveruZed::requiredModelsJa().size(), 9u);
    // Leaving out the capacity must mean standard. In the table, "extended" swaps N500 and T1000
    // for N1000 and T2000.
    EXPECT_EQ(M::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::standard),
              M::ChatterboxNano::requiredModels());
    // Compared as a vector, so order counts here. None of these files is in the required set of
    // the chatterbox row.
    EXPECT_EQ(M::Chatterbox::auxFiles(),
              (std::vector<std::string>{"tables/tables.safetensors", "tables/voice-default.safetensors",
                                        "tokenizer/grapheme_mtl_merged_expanded_v1.json"}));
}

// Works on the real process environment, so nothing else may read or write this variable at the
// same time. The variable is unset at the end, so later tests in the same process get the gpu
// default.
TEST(ModelNames, LuxTtsVariantComesFromTheEnvironment) {
    // The value is trimmed and lowercased before matching, so " ANE \n" selects ane, unlike the
    // case-sensitive variant strings in the table. Unknown, empty and unset values all give gpu.
    const struct {
        const char* value;  // nullptr: unset
        const char* expected;
    } cases[] = {{nullptr, "gpu"}, {" ANE \n", "ane"}, {"gpu", "gpu"}, {"tpu", "gpu"}, {"", "gpu"}};
    for (const auto& c : cases) {
        // Separates unset from set but empty, since setenv needs a real string. Overwriting must
        // be on (the final 1), or the value from the previous case would remain.
        if (c.value)
            ::setenv("OSSAVIN_LUXTTS_VARIANT", c.value, 1);
        else
            ::unsetenv("OSSAVIN_LUXTTS_VARIANT");
        // Expects a different answer after each change, so defaultVariant() must read the variable
        // on every call rather than remember the first result.
        EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), c.expected) << (c.value ? c.value : "<unset>");
    }
    ::setenv("OSSAVIN_LUXTTS_VARIANT", "ane", 1);
    // With no variant, the required set follows the environment. The next check passes "gpu" while
    // the variable still says ane, showing that an explicit variant takes precedence.
    EXPECT_TRUE(getRequiredModelNames(Repo::luxtts, none).count("ane/TextEncoder.mlmodelc"));
    EXPECT_TRUE(getRequiredModelNames(Repo::luxtts, "gpu").count("gpu/FmDecoder.mlmodelc"));
    ::unsetenv("OSSAVIN_LUXTTS_VARIANT");
}

}  // namespace
}  // namespace ossavin
