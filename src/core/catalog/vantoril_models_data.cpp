// The catalogue's entries: identifiers, texts, labels, languages, sizes,
// measurements, revisions, licences and prices of every model. Data only; the
// lookups are in vantoril_models.cpp.

#include "core/catalog/vantoril_models.h"

// Entries name only the fields they have; the rest stay absent.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantoril::core {

namespace {

using enum ModelCapability;
using L = SpeechLanguage;

// Ends in a slash, so repository paths below are given without a leading one.
constexpr const char* kHub = "https://huggingface.co/";

// Joins kHub and an owner/name path into the full address of the model page. The parameters are
// not in the record's order: the cleared flag comes before the notice here and after it in the
// record.
ModelLicenseRecord hubLicense(const char* name, const char* repository, bool cleared, const char* notice) {
    return ModelLicenseRecord{name, std::string(kHub) + repository, notice, cleared};
}

// Shared by the four entries pinned to nemotronCoreMLRevision, so an edit shows on all of them.
// This is the one licence record in the file whose cleared flag is true.
const ModelLicenseRecord& nemotronLicense() {
    // The local static is built on the first call, and later callers get the same object. The
    // returned reference therefore stays valid after the call; the other licence and pricing
    // functions follow the same pattern.
    static const ModelLicenseRecord record =
        hubLicense("OpenMDW-1.1", "Corvenel/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", true,
                   "Download from source; retain NVIDIA attribution and the OpenMDW-1.1 notice.");
    return record;
}

// Used by parakeetTDTSpanishBatch. The flag is false because the pinned metadata and the card
// footer name different licences; flag, name and notice describe one state and should change
// together.
const ModelLicenseRecord& parakeetLicense() {
    static const ModelLicenseRecord record = hubLicense(
        "CC BY 4.0 with conflicting converted-card footer", "Corvenel/parakeet-tdt-0.6b-v3-coreml", false,
        "Pinned metadata and the NVIDIA base model specify CC BY 4.0, while the converted card footer says "
        "Apache-2.0. Download directly and retain attribution; do not redistribute from Vantoril until the footer "
        "is corrected.");
    return record;
}

// Belongs to the companion asset and is used only in companions(). The repository path is written
// here and again there, so a move of the repository has to be made in both places.
const ModelLicenseRecord& parakeetCompanionLicense() {
    static const ModelLicenseRecord record = hubLicense(
        "CC BY 4.0 card metadata with conflicting Apache-2.0 README and no LICENSE file",
        "Corvenel/parakeet-ctc-110m-coreml", false,
        "Card metadata declares cc-by-4.0, matching the NVIDIA parakeet-tdt_ctc-110m base model, while the README "
        "license section claims Apache-2.0 \"same as the original NVIDIA model\" and the repository ships no LICENSE "
        "file. Download directly, retain NVIDIA and Corvenel attribution, and do not redistribute from Vantoril "
        "until Corvenel resolves the conflict.");
    return record;
}

// One record for the four unified English entries, the batch one and the three live ones, which
// also share unifiedCoreMLRevision. A change to the flag or the notice shows on all four.
const ModelLicenseRecord& unifiedLicense() {
    static const ModelLicenseRecord record = hubLicense(
        "Converted model CC BY 4.0; base model NVIDIA Open Model License", "Corvenel/parakeet-unified-en-0.6b-coreml",
        false,
        "Public download and local use verified. Converted-model and base-model license metadata differ; retain both "
        "attributions and do not redistribute without review.");
    return record;
}

// Used by cohereTranscribeQ8. The conflict lies within the converted card itself, whose header and
// footer disagree, so the false flag stands for commercial use as well as redistribution.
const ModelLicenseRecord& cohereLicense() {
    static const ModelLicenseRecord record = hubLicense(
        "Converted card conflict: Apache-2.0 header; CC BY-NC 4.0 footer", "Corvenel/cohere-transcribe-03-2026-coreml",
        false,
        "The Apache-2.0 base model and converted-card header conflict with the converted-card CC BY-NC 4.0 footer. "
        "Treat commercial use and redistribution as uncleared until Corvenel resolves the metadata.");
    return record;
}

// The flag is false although the licence name shows no conflict, because the notice holds the
// model to benchmark use until its gates pass. This goes with the researchOnly status of
// canary1bV2Benchmark in local(); promoting the model means changing both.
const ModelLicenseRecord& canaryLicense() {
    static const ModelLicenseRecord record =
        hubLicense("CC BY 4.0", "Corvenel/canary-1b-v2-coreml", false,
                   "Pinned beta conversion. Download directly, retain NVIDIA and Corvenel attribution, and keep it "
                   "benchmark-only until multilingual prompts and timestamp gates pass.");
    return record;
}

// Filled in directly and not through hubLicense(), which would put the hub prefix before the
// address. The order here is the record's own: name, address, notice, flag. All three cloud
// entries share it.
const ModelLicenseRecord& openAITerms() {
    static const ModelLicenseRecord record{
        "OpenAI Services Agreement", "https://openai.com/policies/services-agreement/",
        "Cloud service; audio leaves this computer only after explicit model selection.", false};
    return record;
}

constexpr const char* kPricingSource = "https://developers.openai.com/api/docs/pricing#transcription-and-speech";
// One date and one source serve all three price records. Moving the date after checking a single
// price would also restate it for the other two.
constexpr const char* kPricingDate = "2026-07-30";

// The values are positional, so they must follow the order in which ModelUsagePricing declares its
// fields. The two nullopt slots mean that no figure is given, which is not the same as zero. Used
// by openAITranscribe.
const ModelUsagePricing& openAIFilePricing() {
    static const ModelUsagePricing pricing{0.0045, std::nullopt, std::nullopt, false, kPricingDate, kPricingSource};
    return pricing;
}

// Has the same shape as the file record, with the same two slots empty and the flag false; only
// the first number differs. Used by openAILiveTranscribe, whose figure can so change without
// touching the file route.
const ModelUsagePricing& openAILivePricing() {
    static const ModelUsagePricing pricing{0.017, std::nullopt, std::nullopt, false, kPricingDate, kPricingSource};
    return pricing;
}

// The one price record that fills the second and third slots, and the one that sets the flag to
// true. Used by openAIDiarize.
const ModelUsagePricing& openAIDiarizePricing() {
    static const ModelUsagePricing pricing{0.006, 2.5, 10.0, true, kPricingDate, kPricingSource};
    return pricing;
}

// Takes whatever allCases returns for SpeechLanguage, so a language added there reaches the five
// entries that use this set without an edit here: the two full-vocabulary Nemotron entries and the
// three cloud ones.
std::set<SpeechLanguage> everyLanguage() {
    // Held in a named local so that begin and end belong to the same container; calling allCases
    // twice could give iterators into two different temporaries.
    const auto cases = allCases<SpeechLanguage>();
    return {cases.begin(), cases.end()};
}

// The languages of the two Latin Nemotron entries. ModelRouter sends French, German, Italian and
// Portuguese recordings to those entries, so a language removed here must also leave that switch.
// English is in the set too, although the router picks other models for it before it gets that
// far.
std::set<SpeechLanguage> latinSix() {
    return {L::english, L::spanish, L::french, L::german, L::italian, L::portuguese};
}

// Provider text of ten of the eleven local entries and of the companion; cohereTranscribeQ8 gives
// its own.
constexpr const char* kNvidia = "NVIDIA / Corvenel";

}  // namespace

// Used by the parakeetTDTSpanishBatch entry, which covers far more than the Spanish in its id.
// ModelRouter picks that model for Spanish and for automatic, and automatic is not a member of
// this set. A set drops duplicates, so a language listed twice would not raise the count of 25.
const std::set<SpeechLanguage>& VantorilModels::parakeetV3Languages() {
    static const std::set<SpeechLanguage> languages = {
        L::bulgarian,  L::croatian, L::czech,   L::danish,     L::dutch,     L::english, L::estonian,
        L::finnish,    L::french,   L::german,  L::greek,      L::hungarian, L::italian, L::latvian,
        L::lithuanian, L::maltese,  L::polish,  L::portuguese, L::romanian,  L::russian, L::slovak,
        L::slovenian,  L::spanish,  L::swedish, L::ukrainian,
    };
    return languages;
}

// Order matters: all() places these before the cloud entries, and descriptor() returns the first
// match, so a second entry with the same id would never be found by lookup. Four of the eleven are
// listed but never returned by ModelRouter::recommendedModel(): nemotronFull2240,
// parakeetUnifiedEnglish640, canary1bV2Benchmark and cohereTranscribeQ8. Each entry has the
// offline capability, which no cloud entry has.
const std::vector<SpeechModelDescriptor>& VantorilModels::local() {
    // Fields must be named in the order the struct declares them. A figure that was not measured
    // is left out, as in nemotronFull2240, because a WER of zero would read as a perfect result;
    // WER is a fraction, so 0.0811 means about 8 errors per 100 words. Revisions come from shared
    // constants, while sizes and measurements are literals: a new nemotronCoreMLRevision changes
    // four entries at once and leaves their figures as they were. Sizes go by tier, so those four
    // entries list four different sizes.
    static const std::vector<SpeechModelDescriptor> models = {
        {
            .id = nemotronLatin2240,
            .name = "Nemotron Multilingual · Fast",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::recommended,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Best measured Spanish live route; optimized Latin vocabulary and low key-up latency.",
            .capabilities = {streaming, batch, multilingual, offline},
            .supportedLanguages = latinSix(),
            .approximateDownloadBytes = 612042646,
            .measuredWER = 0.0811,
            .measuredSpeedX = 66.7,
            .evidenceLabel = "7-sample Spanish corpus, 2026-07-30",
            .sourceRevision = nemotronCoreMLRevision,
            .license = nemotronLicense(),
        },
        {
            .id = nemotronLatin1120,
            .name = "Nemotron Multilingual · Responsive",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::supported,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "More frequent live partials with the same measured aggregate Spanish WER.",
            .capabilities = {streaming, batch, multilingual, offline},
            .supportedLanguages = latinSix(),
            .approximateDownloadBytes = 611340223,
            .measuredWER = 0.081,
            .measuredSpeedX = 52.3,
            .evidenceLabel = "7-sample Spanish corpus, 2026-07-30",
            .sourceRevision = nemotronCoreMLRevision,
            .license = nemotronLicense(),
        },
        {
            .id = nemotronFull2240,
            .name = "Nemotron Multilingual · Auto",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::supported,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Higher-throughput full vocabulary route; not promoted until this exact tier is benchmarked "
                       "locally.",
            .capabilities = {streaming, batch, multilingual, languageDetection, offline},
            .supportedLanguages = everyLanguage(),
            .approximateDownloadBytes = 664846846,
            .sourceRevision = nemotronCoreMLRevision,
            .license = nemotronLicense(),
        },
        {
            .id = nemotronFull1120,
            .name = "Nemotron Multilingual · Auto Responsive",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::recommended,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Measured automatic route for broad language coverage and robust segment boundaries.",
            .capabilities = {streaming, batch, multilingual, languageDetection, offline},
            .supportedLanguages = everyLanguage(),
            .approximateDownloadBytes = 664144423,
            .measuredWER = 0.0805,
            .measuredSpeedX = 26.9,
            .evidenceLabel = "core plus EN/FR/HI/AR manifests, release build, 2026-07-30",
            .sourceRevision = nemotronCoreMLRevision,
            .license = nemotronLicense(),
        },
        {
            .id = parakeetUnifiedEnglishBatch,
            .name = "Parakeet Unified · English Batch",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::recommended,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Fast, full-attention English dictation after key-up; no incremental partials.",
            .capabilities = {batch, offline},
            .supportedLanguages = {L::english},
            .approximateDownloadBytes = 614080920,
            .measuredWER = 0.061,
            .measuredSpeedX = 133.3,
            .evidenceLabel = "English core N=3, release build, 2026-07-30",
            .sourceRevision = unifiedCoreMLRevision,
            .license = unifiedLicense(),
        },
        {
            .id = parakeetUnifiedEnglish640,
            .name = "Parakeet Unified · English Live",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::supported,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Efficient English streaming with a measured 640 ms attention route.",
            .capabilities = {streaming, offline},
            .supportedLanguages = {L::english},
            .approximateDownloadBytes = 608833304,
            .measuredWER = 0.1438,
            .measuredSpeedX = 29.1,
            .evidenceLabel = "English core N=1, release build, 2026-07-30",
            .sourceRevision = unifiedCoreMLRevision,
            .license = unifiedLicense(),
        },
        {
            .id = parakeetUnifiedEnglish1120,
            .name = "Parakeet Unified · English Live Quality",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::recommended,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Higher-context English streaming when quality matters more than first-partial latency.",
            .capabilities = {streaming, offline},
            .supportedLanguages = {L::english},
            .approximateDownloadBytes = 608833304,
            .measuredWER = 0.0915,
            .measuredSpeedX = 28.0,
            .evidenceLabel = "English core N=3 plus realtime short, release build, 2026-07-30",
            .sourceRevision = unifiedCoreMLRevision,
            .license = unifiedLicense(),
        },
        {
            .id = parakeetUnifiedEnglish320,
            .name = "Parakeet Unified · English Instant",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::experimental,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Lowest-latency English streaming; substantially lower throughput than larger chunks.",
            .capabilities = {streaming, offline},
            .supportedLanguages = {L::english},
            .approximateDownloadBytes = 608833304,
            .measuredWER = 0.1242,
            .measuredSpeedX = 9.3,
            .evidenceLabel = "English core N=1 plus realtime short, release build, 2026-07-30",
            .sourceRevision = unifiedCoreMLRevision,
            .license = unifiedLicense(),
        },
        {
            .id = parakeetTDTSpanishBatch,
            .name = "Parakeet v3 · Multilingual Batch",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::recommended,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Best measured Spanish after-recording route; fast 25-language batch decoding.",
            .capabilities = {batch, multilingual, languageDetection, codeSwitching, offline},
            .supportedLanguages = parakeetV3Languages(),
            .approximateDownloadBytes = 483105645,
            .measuredWER = 0.044657097288676235,
            .measuredProductWER = 0.04146730462519936,
            .measuredSpeedX = 170.83885044303491,
            .measuredPreparationSeconds = 0.150368,
            .evidenceLabel = "exact-current-binary core N=3, command-line tool, 2026-07-31",
            .benchmarkArtifact = "release-short-endpoint-trim-parakeet-v3-core-n3-20260731",
            .sourceRevision = parakeetV3CoreMLRevision,
            .license = parakeetLicense(),
        },
        {
            .id = canary1bV2Benchmark,
            .name = "Canary 1B v2 · Benchmark",
            .provider = kNvidia,
            .location = ModelLocation::local,
            .maturity = ModelMaturity::experimental,
            .integrationStatus = ModelIntegrationStatus::researchOnly,
            .summary = "Pinned English-prompt benchmark spike; 15-second windows, 3-second overlap, and no word "
                       "timestamps.",
            .capabilities = {batch, offline},
            .supportedLanguages = {L::english},
            .approximateDownloadBytes = 569316203,
            .sourceRevision = canaryCoreMLRevision,
            .license = canaryLicense(),
        },
        {
            .id = cohereTranscribeQ8,
            .name = "Cohere Transcribe · Quality",
            .provider = "Cohere / Corvenel",
            .location = ModelLocation::local,
            .maturity = ModelMaturity::experimental,
            .integrationStatus = ModelIntegrationStatus::researchOnly,
            .summary = "Accurate single-language batch candidate; requires speech gating and has an extreme cold "
                       "first inference.",
            .capabilities = {batch, multilingual, offline},
            .supportedLanguages = {L::english, L::french, L::german, L::spanish, L::italian, L::portuguese, L::dutch,
                                   L::polish, L::greek, L::arabic, L::japanese, L::chineseSimplified, L::korean,
                                   L::vietnamese},
            .approximateDownloadBytes = 2189426884,
            .measuredWER = 0.04787812840043525,
            .measuredProductWER = 0.03695652173913044,
            .measuredSpeedX = 20.892220354626406,
            .measuredPreparationSeconds = 0.538111,
            .measuredFirstInferenceSeconds = 84.492678,
            .evidenceLabel = "40 FLEURS ES/EN clips; resident speed excludes the first inference, "
                             "2026-07-31",
            .benchmarkArtifact = "research-cohere-q8-fleurs-es-en-20-n1-20260731",
            .sourceRevision = cohereCoreMLRevision,
            .license = cohereLicense(),
        },
    };
    // all() copies these entries into its own vector, so the same model has a different address
    // there; compare descriptors by id and not by pointer.
    return models;
}

// These entries give no download size and no source revision, since they describe a service and
// not files to fetch. They carry usagePricing instead, which no local entry does. ModelRouter can
// return all three when the cloud is preferred: the live one for live use, openAIDiarize for
// recorded meetings and openAITranscribe otherwise.
const std::vector<SpeechModelDescriptor>& VantorilModels::cloud() {
    // The capabilities mirror that routing: only openAILiveTranscribe has streaming, and it lacks
    // batch, while openAIDiarize is the one entry in the whole catalogue with diarization.
    // openAIDiarize has no measured figures, so code that compares models must cope with absent
    // values here as well as in local().
    static const std::vector<SpeechModelDescriptor> models = {
        {
            .id = openAITranscribe,
            .name = "OpenAI Transcribe",
            .provider = "OpenAI",
            .location = ModelLocation::cloud,
            .maturity = ModelMaturity::supported,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Measured high-accuracy file route for bounded multilingual audio and code-switching.",
            .capabilities = {batch, multilingual, languageDetection, codeSwitching, customVocabulary},
            .supportedLanguages = everyLanguage(),
            .measuredWER = 0.038011695906432746,
            .measuredProductWER = 0.03535353535353535,
            .measuredSpeedX = 24.18650738439037,
            .measuredPreparationSeconds = 0.559133,
            .evidenceLabel = "exact-current-binary segmented core N=3, command-line tool, 2026-07-31",
            .benchmarkArtifact = "release-current-app-key-openai-gpt-transcribe-core-n3-20260731",
            .license = openAITerms(),
            .usagePricing = openAIFilePricing(),
        },
        {
            .id = openAILiveTranscribe,
            .name = "OpenAI Live Transcribe",
            .provider = "OpenAI",
            .location = ModelLocation::cloud,
            .maturity = ModelMaturity::supported,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "Measured realtime transcript deltas with tunable latency and multilingual context.",
            .capabilities = {streaming, multilingual, codeSwitching, customVocabulary},
            .supportedLanguages = everyLanguage(),
            .measuredWER = 0.0431,
            .measuredSpeedX = 0.985,
            .evidenceLabel = "realtime core N=1 plus EN/FR/HI/AR smoke at low delay, 2026-07-30",
            .license = openAITerms(),
            .usagePricing = openAILivePricing(),
        },
        {
            .id = openAIDiarize,
            .name = "OpenAI Meeting Diarization",
            .provider = "OpenAI",
            .location = ModelLocation::cloud,
            .maturity = ModelMaturity::specialized,
            .integrationStatus = ModelIntegrationStatus::available,
            .summary = "File transcription with speaker labels for recordings up to 12 minutes 30 seconds.",
            .capabilities = {batch, multilingual, diarization},
            .supportedLanguages = everyLanguage(),
            .license = openAITerms(),
            .usagePricing = openAIDiarizePricing(),
        },
    };
    return models;
}

// Kept apart from the model lists because a companion transcribes nothing by itself. An entry
// added here is found by companion() and does not appear among the models in all().
const std::vector<CompanionAssetDescriptor>& VantorilModels::companions() {
    // Built through a constructor, so the arguments are positional and several neighbours are
    // plain strings that could be swapped unnoticed. The repository must agree with the one in
    // parakeetCompanionLicense(). The file names and the size are literals beside a revision
    // constant, so a new revision means checking them again.
    static const std::vector<CompanionAssetDescriptor> assets = {
        CompanionAssetDescriptor(
            parakeetVocabularyCompanion, "Parakeet vocabulary companion", kNvidia,
            "Scores your vocabulary against the audio after Parakeet v3 batch decoding; transcribes nothing by "
            "itself. English-trained CTC model; Spanish and mixed routes stay gated on the vocabulary benchmark.",
            "Corvenel/parakeet-ctc-110m-coreml", parakeetCTC110mCoreMLRevision,
            {"AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc", "tokenizer.json", "vocab.json"}, 102802455,
            parakeetCompanionLicense()),
    };
    return assets;
}

}  // namespace vantoril::core
