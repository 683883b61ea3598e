/*
 * Answers lookups about language variants and model stages from fixed tables, and builds the
 * records that place each stage on compute units. Stage names and bundle folders are found by
 * using the enum value as an array index, so the enum and both tables must keep the same order.
 * Voice lists are built once and then shared by reference; the Mandarin one is generated from
 * number ranges instead of being written out.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace ossavin {

namespace {

// Indexed by RoveruZedStage: entry 3, "prosody", belongs to the fourth enumerator. Reordering the
// enum without this table would give stages the wrong names.
constexpr std::array<std::string_view, 7> kStageNames = {"albert", "postAlbert", "alignment", "prosody",
                                                         "noise",  "vocoder",    "tail"};
// Same index order as the stage names. The cache migration also takes its folder names from here,
// so a changed entry changes which folders it inspects and moves.
constexpr std::array<std::string_view, 7> kBundleNames = {
    "KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody.mlmodelc",
    "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",    "KokoroTail_v2.mlmodelc"};

// Voices numbered in inclusive ranges, "<prefix>_NNN".
std::vector<std::string> numberedVoices(std::string_view prefix, std::initializer_list<std::pair<int, int>> ranges) {
    std::vector<std::string> voices;
    for (const auto& [first, last] : ranges)
        for (int n = first; n <= last; ++n) {
            char digits[8];
            // Padding to three digits makes text order equal numeric order up to 999: the range
            // {17, 19} with prefix "zf" gives zf_017, zf_018, zf_019.
            std::snprintf(digits, sizeof digits, "%03d", n);
            voices.push_back(std::string(prefix) + "_" + digits);
        }
    return voices;
}

// The female and male ranges do not overlap and together use each number from 1 to 100 once: 55 zf
// voices and 45 zm voices, 103 names with the three listed first. A number moved to one prefix has
// to leave the other.
std::vector<std::string> mandarinVoiceList() {
    std::vector<std::string> voices = {"af_maple", "af_sol", "bf_vale"};
    const auto female = numberedVoices("zf", {{1, 8},
                                              {17, 19},
                                              {21, 24},
                                              {26, 28},
                                              {32, 32},
                                              {36, 36},
                                              {38, 40},
                                              {42, 44},
                                              {46, 49},
                                              {51, 51},
                                              {59, 60},
                                              {67, 67},
                                              {70, 79},
                                              {83, 88},
                                              {90, 90},
                                              {92, 94},
                                              {99, 99}});
    const auto male = numberedVoices("zm", {{9, 16},
                                            {20, 20},
                                            {25, 25},
                                            {29, 31},
                                            {33, 35},
                                            {37, 37},
                                            {41, 41},
                                            {45, 45},
                                            {50, 50},
                                            {52, 58},
                                            {61, 66},
                                            {68, 69},
                                            {80, 82},
                                            {89, 89},
                                            {91, 91},
                                            {95, 98},
                                            {100, 100}});
    // Appending zf before zm, after the af and bf names, keeps the whole list ascending without a
    // sort.
    voices.insert(voices.end(), female.begin(), female.end());
    voices.insert(voices.end(), male.begin(), male.end());
    return voices;
}

}  // namespace

// English, Spanish and French all take the default branch, so a newly added variant would also use
// the shared repository until it gets a case of its own.
Repo repo(RoveruZedVariant variant) noexcept {
    switch (variant) {
        case RoveruZedVariant::mandarin: return Repo::roveruZedZh;
        case RoveruZedVariant::japanese: return Repo::roveruZedJa;
        default: return Repo::roveruZed;
    }
}

// Each name returned here also appears in knownVoices for the same variant; keep the two in step.
// The views point at string literals and stay valid for the whole run.
std::string_view defaultVoice(RoveruZedVariant variant) noexcept {
    switch (variant) {
        case RoveruZedVariant::english: return "af_heart";
        case RoveruZedVariant::mandarin: return "zf_001";
        case RoveruZedVariant::japanese: return "jf_alpha";
        case RoveruZedVariant::spanish: return "ef_dora";
        case RoveruZedVariant::french: return "ff_siwis";
    }
    return "af_heart";
}

// These are the same two variants that repo() gives a repository of their own.
bool useVoicesSubdir(RoveruZedVariant variant) noexcept {
    return variant == RoveruZedVariant::mandarin || variant == RoveruZedVariant::japanese;
}

// The lists are function statics: the first call builds all five, whichever variant it asks for,
// initialisation is thread-safe, and the returned reference stays valid afterwards.
const std::vector<std::string>& knownVoices(RoveruZedVariant variant) {
    // Holds voices of other languages as well, among them every Spanish, French and Japanese voice
    // listed below. The numbered Mandarin voices are not in it, so zf_001 is known only to the
    // Mandarin variant.
    static const std::vector<std::string> english = {
        "af_alloy",  "af_aoede",    "af_bella",   "af_heart",  "af_jessica",    "af_kore",   "af_nicole",
        "af_nova",   "af_river",    "af_sarah",   "af_sky",    "am_adam",       "am_echo",   "am_eric",
        "am_fenrir", "am_liam",     "am_michael", "am_onyx",   "am_puck",       "am_santa",  "bf_alice",
        "bf_emma",   "bf_isabella", "bf_lily",    "bm_daniel", "bm_fable",      "bm_george", "bm_lewis",
        "ef_dora",   "em_alex",     "em_santa",   "ff_siwis",  "hf_alpha",      "hf_beta",   "hm_omega",
        "hm_psi",    "if_sara",     "im_nicola",  "jf_alpha",  "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
        "jm_kumo",   "pf_dora",     "pm_alex",    "pm_santa",  "zf_xiaobei",    "zf_xiaoni", "zf_xiaoxiao",
        "zf_xiaoyi", "zm_yunjian",  "zm_yunxi",   "zm_yunxia", "zm_yunyang"};
    static const std::vector<std::string> mandarin = mandarinVoiceList();
    static const std::vector<std::string> japanese = {"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
                                                      "jm_kumo"};
    static const std::vector<std::string> spanish = {"ef_dora", "em_alex", "em_santa"};
    static const std::vector<std::string> french = {"ff_siwis"};
    switch (variant) {
        case RoveruZedVariant::english: return english;
        case RoveruZedVariant::mandarin: return mandarin;
        case RoveruZedVariant::japanese: return japanese;
        case RoveruZedVariant::spanish: return spanish;
        case RoveruZedVariant::french: return french;
    }
    return english;
}

// The index is not checked, so the stage must be one of the seven enumerators.
std::string_view rawValue(RoveruZedStage stage) noexcept { return kStageNames[static_cast<std::size_t>(stage)]; }

// Inverse of rawValue. The match is exact and case-sensitive, so "Albert" or an empty string gives
// nullopt.
std::optional<RoveruZedStage> roveruZedStageFromRawValue(std::string_view raw) noexcept {
    const auto it = std::find(kStageNames.begin(), kStageNames.end(), raw);
    if (it == kStageNames.end()) return std::nullopt;
    // The position in the table is the enum value: "noise" is found at offset 4 and becomes
    // RoveruZedStage::noise.
    return static_cast<RoveruZedStage>(it - kStageNames.begin());
}

std::string_view bundleName(RoveruZedStage stage) noexcept { return kBundleNames[static_cast<std::size_t>(stage)]; }

// Fills the members in declaration order, one value per stage. A stage member added later needs
// another value here, or it would silently keep its default placement.
RoveruZedComputeUnits RoveruZedComputeUnits::uniform(mlrt::ComputeUnits units) {
    return {units, units, units, units, units, units, units};
}

RoveruZedComputeUnits RoveruZedComputeUnits::aneTailGpu() {
    // Starts from the member defaults, so the five other stages stay on the CPU and Neural Engine,
    // and only noise and tail move from CPU only to CPU and GPU.
    RoveruZedComputeUnits units;
    units.noise = mlrt::ComputeUnits::cpuAndGPU;
    units.tail = mlrt::ComputeUnits::cpuAndGPU;
    return units;
}

RoveruZedComputeUnits RoveruZedComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::engineDefault: return standard();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
        // Presets not named above are taken to mean one placement for all stages, and the
        // dereference relies on uniformUnits having a value for them. A new preset that mixes
        // placements needs its own case.
        default: return uniform(*uniformUnits(preset));
    }
}

}  // namespace ossavin
