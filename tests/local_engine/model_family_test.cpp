/*
 * Pins the mapping from a catalogue identifier to a model family, and from there to the folders
 * its files live in. An identifier goes through classify first, and the family it yields then
 * gives the latency or the repository folder; Nemotron routes are turned into variant folders
 * directly. Paths are only computed and compared, so /models need not exist.
 */
#include "local_engine/families/model_family.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantoril::local {
namespace {

using F = OssaModelFamily;

// Matching is exact: another case or a trailing space gives no family. The "local." prefix is not
// enough either, as the companion row shows.
TEST(ModelFamilyTest, ClassifiesEveryCatalogueIdentifierExactly) {
    struct Case {
        std::string id;
        std::optional<F> family;
    };
    // In the three streaming rows the last two numbers, added and multiplied by 80, give the
    // number in the identifier: (2 + 2) * 80 = 320, (7 + 1) * 80 = 640, (7 + 7) * 80 = 1120.
    const Case cases[] = {
        {"local.canary-1b-v2-int4-benchmark", F{F::Canary{}}},
        {"local.cohere-transcribe-03-2026-q8", F{F::Cohere{}}},
        {"local.parakeet-tdt-v3-es-batch", F{F::ParakeetV3Batch{}}},
        {"local.parakeet-unified-en-batch", F{F::UnifiedBatch{}}},
        {"local.parakeet-unified-en-320", F{F::UnifiedStreaming{70, 2, 2}}},
        {"local.parakeet-unified-en-640", F{F::UnifiedStreaming{70, 7, 1}}},
        {"local.parakeet-unified-en-1120", F{F::UnifiedStreaming{70, 7, 7}}},
        {"local.nemotron-multilingual-latin-2240", F{F::Nemotron{{"es-ES", 2240}}}},
        {"local.nemotron-multilingual-latin-1120", F{F::Nemotron{{"es-ES", 1120}}}},
        {"local.nemotron-multilingual-full-2240", F{F::Nemotron{{"auto", 2240}}}},
        {"local.nemotron-multilingual-full-1120", F{F::Nemotron{{"auto", 1120}}}},
        {"local.parakeet-ctc-110m-companion", std::nullopt},
        {"cloud.some-model", std::nullopt},
        {"LOCAL.PARAKEET-UNIFIED-EN-320", std::nullopt},
        {"local.parakeet-unified-en-320 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(F::classify(core::SpeechModelID(c.id)), c.family) << c.id;
}

TEST(ModelFamilyTest, UnifiedLatencyIsNamedInTheIdentifier) {
    for (const char* id :
         {"local.parakeet-unified-en-320", "local.parakeet-unified-en-640", "local.parakeet-unified-en-1120"}) {
        const auto family = F::classify(core::SpeechModelID(id));
        // Stops the test here, since std::get below would throw for another family.
        ASSERT_TRUE(family && family->is<F::UnifiedStreaming>()) << id;
        const auto latency = latencyMilliseconds(std::get<F::UnifiedStreaming>(family->value));
        // The dash makes the whole number count: without it a latency of 120 would also match
        // "-1120".
        EXPECT_TRUE(std::string(id).ends_with("-" + std::to_string(latency))) << id;
    }
}

TEST(ModelFamilyTest, NemotronRoutesSelectTheirVariantFolders) {
    const std::filesystem::path root = "/models";
    struct Case {
        NemotronRoute route;
        std::string directory;
    };
    // The language picks the first folder and the number the second. "PT-br" lands in latin
    // despite its odd case, while "ja" and "auto" go to multilingual.
    const Case cases[] = {
        {{"es-ES", 2240}, "/models/nemotron-multilingual/latin/2240ms"},
        {{"es-ES", 1120}, "/models/nemotron-multilingual/latin/1120ms"},
        {{"auto", 2240}, "/models/nemotron-multilingual/multilingual/2240ms"},
        {{"auto", 1120}, "/models/nemotron-multilingual/multilingual/1120ms"},
        {{"PT-br", 1120}, "/models/nemotron-multilingual/latin/1120ms"},
        {{"ja", 1120}, "/models/nemotron-multilingual/multilingual/1120ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nemotronDirectory(root, c.route), std::filesystem::path(c.directory)) << c.route.language;
        // The subdirectory has to be the tail of the full directory, starting at a folder
        // boundary, so the two functions cannot drift apart.
        EXPECT_TRUE(c.directory.ends_with("/" + nemotronSubdirectory(c.route))) << c.route.language;
    }
}

TEST(ModelFamilyTest, FamiliesInstallIntoTheirRepositoryFolders) {
    const std::filesystem::path root = "/models";
    struct Case {
        std::string id;
        std::string folder;
    };
    // The batch and streaming Unified models share one folder, and a Nemotron variant reports the
    // repository's folder, not its own variant folder.
    const Case cases[] = {
        {"local.canary-1b-v2-int4-benchmark", "/models/canary-1b-v2"},
        // The models sit in q8; the repository root is its parent.
        {"local.cohere-transcribe-03-2026-q8", "/models/cohere-transcribe"},
        {"local.parakeet-tdt-v3-es-batch", "/models/parakeet-tdt-0.6b-v3"},
        {"local.parakeet-unified-en-batch", "/models/parakeet-unified-en-0.6b"},
        {"local.parakeet-unified-en-640", "/models/parakeet-unified-en-0.6b"},
        {"local.nemotron-multilingual-full-1120", "/models/nemotron-multilingual"},
    };
    for (const auto& c : cases) {
        const auto family = F::classify(core::SpeechModelID(c.id));
        ASSERT_TRUE(family) << c.id;
        EXPECT_EQ(familyRepository(*family, root).installFolder, std::filesystem::path(c.folder)) << c.id;
    }
    // The dot after "local" becomes a dash; the dashes already there stay.
    EXPECT_EQ(receiptName(core::SpeechModelID("local.canary-1b-v2-int4-benchmark")),
              "local-canary-1b-v2-int4-benchmark");
}

}  // namespace
}  // namespace vantoril::local
