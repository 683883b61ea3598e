/*
 * Describes every streaming model variant in one constant table and builds the matching recogniser
 * from it. The accessors index the table by the variant's numeric value, while the lookups from
 * text scan for an exact match. createManager() chooses the engine class mainly by which geometry
 * the variant's row fills in, so adding or changing a row also affects what gets built. The table
 * is never modified, so the lookups need no lock.
 */
#include "ossavin/streaming_variants/streaming_model_variant.h"

#include <array>

#include "ossavin/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "ossavin/unified/unified_asr_manager.h"

namespace ossavin {

namespace {

using V = StreamingModelVariant;
using F = StreamingEngineFamily;

// A row fills at most one of eou, nemotron and unifiedFrames; the offline Unified row fills none
// of them. createManager() relies on this to tell the engines apart.
struct Entry {
    V variant;
    std::string_view rawValue;
    std::string_view displayName;
    Repo repo;
    F family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Unified frames: left, chunk, right (0, 0, 0 when the variant has none).
    std::array<std::int64_t, 3> unifiedFrames;
};

// Stands for "no geometry" and is compared as a whole array, so a real geometry needs at least one
// non-zero number.
constexpr std::array<std::int64_t, 3> kNoFrames{0, 0, 0};

// Declaration order; the four streaming Unified cases are 2080, 1120, 320, 640 ms.
const std::array<Entry, 11> kCatalogue{{
    {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou,
     StreamingChunkSize::ms160, std::nullopt, kNoFrames},
    {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou,
     StreamingChunkSize::ms320, std::nullopt, kNoFrames},
    {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, F::parakeetEou,
     StreamingChunkSize::ms1280, std::nullopt, kNoFrames},
    {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron,
     std::nullopt, NemotronChunkSize::ms2240, kNoFrames},
    {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron,
     std::nullopt, NemotronChunkSize::ms1120, kNoFrames},
    {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron, std::nullopt,
     NemotronChunkSize::ms560, kNoFrames},
    {V::parakeetUnified2080ms,
     "parakeet-unified-2080ms",
     "Parakeet Unified 0.6B (2080ms)",
     Repo::parakeetUnified,
     F::parakeetUnified,
     std::nullopt,
     std::nullopt,
     {70, 13, 13}},
    {V::parakeetUnified1120ms,
     "parakeet-unified-1120ms",
     "Parakeet Unified 0.6B (1120ms)",
     Repo::parakeetUnified,
     F::parakeetUnified,
     std::nullopt,
     std::nullopt,
     {70, 7, 7}},
    {V::parakeetUnified320ms,
     "parakeet-unified-320ms",
     "Parakeet Unified 0.6B (320ms)",
     Repo::parakeetUnified,
     F::parakeetUnified,
     std::nullopt,
     std::nullopt,
     {70, 2, 2}},
    {V::parakeetUnified640ms,
     "parakeet-unified-640ms",
     "Parakeet Unified 0.6B (640ms)",
     Repo::parakeetUnified,
     F::parakeetUnified,
     std::nullopt,
     std::nullopt,
     {70, 7, 1}},
    {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
     Repo::parakeetUnified, F::parakeetUnified, std::nullopt, std::nullopt, kNoFrames},
}};

// The enum value is the row index, so the rows must keep the order in which the enum declares its
// variants; a swapped pair would silently hand out each other's data. A value past the last row
// makes at() throw std::out_of_range.
const Entry& entry(V variant) { return kCatalogue.at(static_cast<std::size_t>(variant)); }

}  // namespace

const std::vector<StreamingModelVariant>& allStreamingModelVariants() {
    // Built once, on the first call, which the language makes thread-safe for a local static. The
    // returned reference stays valid until the program ends.
    static const std::vector<StreamingModelVariant> all = [] {
        std::vector<StreamingModelVariant> out;
        for (const Entry& e : kCatalogue) out.push_back(e.variant);
        return out;
    }();
    return all;
}

std::string_view rawValue(StreamingModelVariant variant) { return entry(variant).rawValue; }

// The match is exact and case-sensitive: "nemotron-560ms" is found, "Nemotron-560ms" gives
// nullopt.
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text) {
    for (const Entry& e : kCatalogue)
        if (e.rawValue == text) return e.variant;
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return entry(variant).displayName; }
Repo repo(StreamingModelVariant variant) { return entry(variant).repo; }
StreamingEngineFamily engineFamily(StreamingModelVariant variant) { return entry(variant).family; }

std::string_view rawValue(StreamingEngineFamily family) {
    switch (family) {
        case F::parakeetEou: return "parakeet-eou";
        case F::nemotron: return "nemotron";
        case F::parakeetUnified: return "parakeet-unified";
    }
    // Reached only by a value that matches no case above, which then yields an empty view.
    return {};
}

std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view text) {
    // Compares against rawValue(), so the texts live in one place. A new family has to be added to
    // this list as well as to the switch, or its text would not be recognised.
    for (F family : {F::parakeetEou, F::nemotron, F::parakeetUnified})
        if (rawValue(family) == text) return family;
    return std::nullopt;
}

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return entry(variant).eou; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return entry(variant).nemotron; }

// Gives nullopt for the EOU and Nemotron variants and also for the offline Unified one. In the
// streaming rows, chunk plus right context at 80 ms a frame gives the milliseconds in the name:
// {70, 13, 13} is 26 frames or 2080 ms, and {70, 7, 1} is 8 frames or 640 ms.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
    const auto& frames = entry(variant).unifiedFrames;
    if (frames == kNoFrames) return std::nullopt;
    return UnifiedConfig::standard(frames[0], frames[1], frames[2]);
}

std::shared_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   const std::optional<mlrt::ModelConfiguration>& configuration) {
    const mlrt::ModelConfiguration modelConfiguration = configuration.value_or(mlrt::ModelConfiguration{});
    // Must be tested by name before the geometry checks. Its row has no geometry at all, so it
    // would otherwise fall through to the Nemotron recogniser at the end. The frames are given
    // here for the same reason.
    if (variant == V::parakeetUnifiedOffline15s)
        return std::make_shared<UnifiedAsrManager>(modelConfiguration, UnifiedConfig::standard(70, 13, 13),
                                                   UnifiedEncoderPrecision::int8);
    if (const auto geometry = unifiedConfig(variant))
        return std::make_shared<StreamingUnifiedAsrManager>(modelConfiguration, *geometry,
                                                            UnifiedEncoderPrecision::int8);
    if (const auto chunk = eouChunkSize(variant))
        return std::make_shared<StreamingEouAsrManager>(modelConfiguration, *chunk, 1280, false);
    // What remains are the Nemotron variants, whose rows all carry a chunk size. A new variant
    // without any geometry would also end up here, with nullopt as its chunk size, and so needs
    // its own branch above.
    return std::make_shared<StreamingNemotronAsrManager>(modelConfiguration, nemotronChunkSize(variant));
}

}  // namespace ossavin
