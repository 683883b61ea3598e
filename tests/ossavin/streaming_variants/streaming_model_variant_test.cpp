// The streaming variant catalogue: its table, raw values and factory.

#include <gtest/gtest.h>

#include "ossavin/streaming_variants/streaming_model_variant.h"
#include "ossavin/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "ossavin/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "ossavin/unified/unified_asr_manager.h"

namespace ossavin {
namespace {

using V = StreamingModelVariant;
using F = StreamingEngineFamily;

// Checks every lookup of the catalogue against one table, in both directions for the raw values.
TEST(StreamingModelVariant, CatalogueTable) {
    struct Row {
        V variant;
        const char* raw;
        const char* name;
        Repo repo;
        F family;
        // At most one of these three optionals is set, matching the family. The offline variant
        // has none, since it has no streaming geometry in the catalogue.
        std::optional<StreamingChunkSize> eou;
        std::optional<NemotronChunkSize> nemotron;
        // Left context, chunk and right context in frames, in the order in which they are unpacked
        // below.
        std::optional<std::array<std::int64_t, 3>> unified;
    };
    // The order of the rows matters: it is compared with the catalogue's own listing, so a new
    // variant has to be added here at the same position.
    const std::vector<Row> rows{
        {V::parakeetEou160ms,
         "parakeet-eou-160ms",
         "Parakeet EOU 120M (160ms)",
         Repo::parakeetEou160,
         F::parakeetEou,
         StreamingChunkSize::ms160,
         {},
         {}},
        {V::parakeetEou320ms,
         "parakeet-eou-320ms",
         "Parakeet EOU 120M (320ms)",
         Repo::parakeetEou320,
         F::parakeetEou,
         StreamingChunkSize::ms320,
         {},
         {}},
        {V::parakeetEou1280ms,
         "parakeet-eou-1280ms",
         "Parakeet EOU 120M (1280ms)",
         Repo::parakeetEou1280,
         F::parakeetEou,
         StreamingChunkSize::ms1280,
         {},
         {}},
        {V::nemotron2240ms,
         "nemotron-2240ms",
         "Nemotron 0.6B (2240ms)",
         Repo::nemotronStreaming2240,
         F::nemotron,
         {},
         NemotronChunkSize::ms2240,
         {}},
        {V::nemotron1120ms,
         "nemotron-1120ms",
         "Nemotron 0.6B (1120ms)",
         Repo::nemotronStreaming1120,
         F::nemotron,
         {},
         NemotronChunkSize::ms1120,
         {}},
        {V::nemotron560ms,
         "nemotron-560ms",
         "Nemotron 0.6B (560ms)",
         Repo::nemotronStreaming560,
         F::nemotron,
         {},
         NemotronChunkSize::ms560,
         {}},
        {V::parakeetUnified2080ms,
         "parakeet-unified-2080ms",
         "Parakeet Unified 0.6B (2080ms)",
         Repo::parakeetUnified,
         F::parakeetUnified,
         {},
         {},
         std::array<std::int64_t, 3>{70, 13, 13}},
        {V::parakeetUnified1120ms,
         "parakeet-unified-1120ms",
         "Parakeet Unified 0.6B (1120ms)",
         Repo::parakeetUnified,
         F::parakeetUnified,
         {},
         {},
         std::array<std::int64_t, 3>{70, 7, 7}},
        {V::parakeetUnified320ms,
         "parakeet-unified-320ms",
         "Parakeet Unified 0.6B (320ms)",
         Repo::parakeetUnified,
         F::parakeetUnified,
         {},
         {},
         std::array<std::int64_t, 3>{70, 2, 2}},
        {V::parakeetUnified640ms,
         "parakeet-unified-640ms",
         "Parakeet Unified 0.6B (640ms)",
         Repo::parakeetUnified,
         F::parakeetUnified,
         {},
         {},
         std::array<std::int64_t, 3>{70, 7, 1}},
        {V::parakeetUnifiedOffline15s,
         "parakeet-unified-offline-15s",
         "Parakeet Unified 0.6B (offline 15s batch)",
         Repo::parakeetUnified,
         F::parakeetUnified,
         {},
         {},
         {}},
    };
    std::vector<V> order;
    for (const Row& r : rows) order.push_back(r.variant);
    EXPECT_EQ(allStreamingModelVariants(), order) << "declaration order, 320 ms before 640 ms";

    for (const Row& r : rows) {
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(rawValue(r.variant), r.raw);
        EXPECT_EQ(streamingModelVariantFromRawValue(r.raw), r.variant);
        EXPECT_EQ(displayName(r.variant), r.name);
        EXPECT_EQ(repo(r.variant), r.repo);
        EXPECT_EQ(engineFamily(r.variant), r.family);
        EXPECT_EQ(eouChunkSize(r.variant), r.eou);
        EXPECT_EQ(nemotronChunkSize(r.variant), r.nemotron);
        const auto unified = unifiedConfig(r.variant);
        // An assertion rather than an expectation, because the row's value is dereferenced next
        // and must exist whenever the catalogue returns one.
        ASSERT_EQ(unified.has_value(), r.unified.has_value());
        if (unified) {
            const auto& [left, chunk, right] = *r.unified;
            EXPECT_EQ(*unified, (UnifiedConfig{left, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10}));
            // The name gives the latency: (chunk + right) frames of 80 ms.
            const std::string latency = std::to_string((chunk + right) * 80) + "ms";
            // The left context adds no latency. For the 640 ms row, (7 + 1) × 80 = 640; the 1120
            // ms row has the same chunk of 7 but a right context of 7, so (7 + 7) × 80 = 1120.
            EXPECT_NE(std::string(r.raw).find(latency), std::string::npos);
        }
    }
    // Raw values match exactly or not at all: a size that the family lacks, an empty string, a
    // capital letter and a missing "ms" are each refused.
    for (const char* unknown : {"parakeet-eou-640ms", "", "Parakeet-eou-160ms", "nemotron-2240"})
        EXPECT_FALSE(streamingModelVariantFromRawValue(unknown)) << unknown;
    EXPECT_EQ(streamingEngineFamilyFromRawValue("parakeet-unified"), F::parakeetUnified);
    EXPECT_EQ(rawValue(F::parakeetEou), "parakeet-eou");
    // Families have raw values of their own, and a shortened form is not accepted.
    EXPECT_FALSE(streamingEngineFamilyFromRawValue("unified"));
}

// The free function and the manager's method can return different names for the same variant. They
// differ here for 320 ms and agree for the other two sizes, so neither can stand in for the other.
TEST(StreamingModelVariant, TheRecognisersNameTheirAnalysisWindow) {
    // The catalogue names the 320 ms variant after its shift; its recogniser
    // after its 630 ms analysis window.
    EXPECT_EQ(displayName(V::parakeetEou320ms), "Parakeet EOU 120M (320ms)");
    EXPECT_EQ(createManager(V::parakeetEou320ms)->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(createManager(V::parakeetEou160ms)->displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(createManager(V::parakeetEou1280ms)->displayName(), "Parakeet EOU 120M (1280ms)");
}

// Takes the variants from the catalogue, so a new one is covered without a change here. The
// factory returns a common interface, and the casts check which recogniser is behind it.
TEST(StreamingModelVariant, ManagersAreBuiltWithoutLoading) {
    for (V variant : allStreamingModelVariants()) {
        SCOPED_TRACE(rawValue(variant));
        auto manager = createManager(variant);
        ASSERT_TRUE(manager);
        if (engineFamily(variant) == F::parakeetUnified) {
            // The real recognisers; loading them would fetch models, so
            // only their kind and geometry are checked here.
            if (variant == V::parakeetUnifiedOffline15s) {
                // unifiedConfig() returns nothing for the offline variant, so its geometry is
                // compared with explicit numbers instead of the catalogue's.
                auto offline = std::dynamic_pointer_cast<UnifiedAsrManager>(manager);
                ASSERT_TRUE(offline);
                EXPECT_EQ(offline->config(), UnifiedConfig::standard(70, 13, 13)) << "the 2080 ms geometry";
            } else {
                auto streaming = std::dynamic_pointer_cast<StreamingUnifiedAsrManager>(manager);
                ASSERT_TRUE(streaming);
                // The right-hand side is an optional, so this also fails if the catalogue has no
                // geometry for the variant.
                EXPECT_EQ(streaming->config(), unifiedConfig(variant));
            }
            EXPECT_EQ(manager->displayName(), displayName(variant));
            // Leaves out the reset and transcript checks at the end of the loop, which run for the
            // other two families.
            continue;
        }
        if (engineFamily(variant) == F::parakeetEou) {
            auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(manager);
            ASSERT_TRUE(eou);
            EXPECT_EQ(eou->chunkSize(), eouChunkSize(variant));
            EXPECT_EQ(eou->eouDebounceMs(), 1280);
            EXPECT_FALSE(eou->debugFeatures());
            EXPECT_FALSE(eou->usesFusedDecoder());
        } else {
            // This branch takes whatever is neither unified nor EOU, so a variant of a new family
            // would fail at the assertion below until it gets a branch of its own.
            auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(manager);
            ASSERT_TRUE(nemotron);
            // The requested size is known from construction, while the display name follows the
            // loaded geometry. A manager made for 560 ms therefore reports a 560 ms request and a
            // 2240 ms name until it has loaded.
            EXPECT_EQ(nemotron->requestedChunkSize(), nemotronChunkSize(variant));
            EXPECT_FALSE(nemotron->isLoaded());
            // Named after the geometry it has loaded: the built-in one until then.
            EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (2240ms)");
        }
        // Resetting and reading the transcript must work before any model is loaded, so a caller
        // need not check for that first.
        EXPECT_NO_THROW(manager->reset());
        EXPECT_EQ(manager->getPartialTranscript(), "");
    }
}

}  // namespace
}  // namespace ossavin
