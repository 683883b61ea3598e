/*
 * Holds the built-in model catalogue to its expected contents: the order of its lists, lookups by
 * id, the facts each entry must or must not carry, the form of its addresses, and the cost
 * estimates drawn from its prices. Several tests reach entries by row number, so they depend on
 * the order that the first test fixes. The last one checks that threads which ask for the
 * catalogue at the same moment all get the same object.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/vantoril_models.h"

namespace vantoril::core {
namespace {

using M = VantorilModels;

// Reduces a list to its ids, so that a failed comparison prints readable names in order.
std::vector<std::string> ids(const std::vector<SpeechModelDescriptor>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id.rawValue);
    return out;
}

TEST(VantorilModels, ListsInCatalogueOrder) {
    EXPECT_EQ(ids(M::local()), (std::vector<std::string>{
                                   "local.nemotron-multilingual-latin-2240",
                                   "local.nemotron-multilingual-latin-1120",
                                   "local.nemotron-multilingual-full-2240",
                                   "local.nemotron-multilingual-full-1120",
                                   "local.parakeet-unified-en-batch",
                                   "local.parakeet-unified-en-640",
                                   "local.parakeet-unified-en-1120",
                                   "local.parakeet-unified-en-320",
                                   "local.parakeet-tdt-v3-es-batch",
                                   "local.canary-1b-v2-int4-benchmark",
                                   "local.cohere-transcribe-03-2026-q8",
                               }));
    EXPECT_EQ(ids(M::cloud()),
              (std::vector<std::string>{"cloud.openai.gpt-transcribe", "cloud.openai.gpt-live-transcribe",
                                        "cloud.openai.gpt-4o-transcribe-diarize"}));
    // The full list is the 11 local models followed by the 3 cloud ones, which the first and last
    // entries confirm.
    ASSERT_EQ(M::all().size(), 14u);
    EXPECT_EQ(M::all().front().id.rawValue, "local.nemotron-multilingual-latin-2240");
    EXPECT_EQ(M::all().back().id.rawValue, "cloud.openai.gpt-4o-transcribe-diarize");
    ASSERT_EQ(M::companions().size(), 1u);
}

TEST(VantorilModels, Lookups) {
    auto live = M::descriptor(SpeechModelID("cloud.openai.gpt-live-transcribe"));
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, M::cloud()[1]);
    // Descriptors and companions have separate lookups, and an id from one group finds nothing in
    // the other.
    EXPECT_FALSE(M::descriptor(M::parakeetVocabularyCompanion)) << "companions are not descriptors";
    ASSERT_TRUE(M::companion(M::parakeetVocabularyCompanion));
    EXPECT_EQ(M::companion(M::parakeetVocabularyCompanion)->name, "Parakeet vocabulary companion");
    EXPECT_FALSE(M::companion(M::openAITranscribe));
    // Ids match exactly, letter case included, in the prefix as well as in the rest. An empty id
    // finds nothing either.
    EXPECT_FALSE(M::descriptor(SpeechModelID("Local.parakeet-unified-en-batch")));
    EXPECT_FALSE(M::descriptor(SpeechModelID("local.parakeet-unified-en-BATCH")));
    EXPECT_FALSE(M::descriptor(SpeechModelID("")));
}

TEST(VantorilModels, EntriesHoldTheirCatalogueFacts) {
    std::set<std::string> seen;
    for (const auto& d : M::all()) {
        SCOPED_TRACE(d.id.rawValue);
        EXPECT_TRUE(seen.insert(d.id.rawValue).second) << "identifiers are unique";
        EXPECT_FALSE(d.has(ModelCapability::wordTimestamps));
        // An assertion and not an expectation, because the next line reads through the optional.
        ASSERT_TRUE(d.license);
        // Compares two booleans, so it holds both ways: an OpenMDW-1.1 entry must be cleared for
        // redistribution, and an entry under any other license name must not be.
        EXPECT_EQ(d.license->redistributionCleared, d.license->name == "OpenMDW-1.1");
        if (d.location == ModelLocation::local) {
            // With a start position of 0, rfind can match only at the very beginning, which makes
            // this a test for the prefix.
            EXPECT_EQ(d.id.rawValue.rfind("local.", 0), 0u);
            EXPECT_TRUE(d.approximateDownloadBytes);
            ASSERT_TRUE(d.sourceRevision);
            // regex_match has to cover the whole string, so the revision is exactly forty
            // lowercase hex digits. A branch name or a shortened hash would fail.
            EXPECT_TRUE(std::regex_match(*d.sourceRevision, std::regex("[0-9a-f]{40}")));
            EXPECT_FALSE(d.usagePricing);
            EXPECT_TRUE(d.has(ModelCapability::offline));
        } else {
            EXPECT_EQ(d.id.rawValue.rfind("cloud.", 0), 0u);
            EXPECT_EQ(d.provider, "OpenAI");
            // Cloud entries are the mirror image of local ones: no download and no revision, but a
            // price that must be present.
            EXPECT_FALSE(d.approximateDownloadBytes);
            EXPECT_FALSE(d.sourceRevision);
            ASSERT_TRUE(d.usagePricing);
            EXPECT_EQ(d.usagePricing->effectiveDate, "2026-07-30");
            EXPECT_EQ(d.supportedLanguages.size(), 38u);
        }
    }
    // The three live Parakeet Unified tiers share one download.
    for (std::size_t row : {5, 6, 7}) {
        // The rows are the 640, 1120 and 320 tiers in the order listed above. The batch entry in
        // row 4 is not part of this check.
        EXPECT_EQ(M::local()[row].approximateDownloadBytes, 608833304);
        EXPECT_EQ(M::local()[row].sourceRevision, M::unifiedCoreMLRevision);
    }
    const auto& cohere = M::local()[10];
    EXPECT_EQ(cohere.provider, "Cohere / Corvenel");
    EXPECT_EQ(cohere.approximateDownloadBytes, 2189426884);
    // Measured values are compared exactly, without a tolerance, so a figure that was rounded or
    // retyped with fewer digits fails.
    EXPECT_EQ(cohere.measuredFirstInferenceSeconds, 84.492678);
    EXPECT_EQ(cohere.integrationStatus, ModelIntegrationStatus::researchOnly);
    EXPECT_EQ(cohere.supportedLanguages.size(), 14u);

    const auto& v3 = M::local()[8];
    EXPECT_EQ(v3.supportedLanguages, M::parakeetV3Languages());
    EXPECT_EQ(M::parakeetV3Languages().size(), 25u);
    // The automatic setting is not among the 25 languages, so the set holds only languages that
    // can be named.
    EXPECT_FALSE(M::parakeetV3Languages().count(SpeechLanguage::automatic));
    EXPECT_EQ(v3.measuredWER, 0.044657097288676235);
    EXPECT_EQ(v3.benchmarkArtifact, "release-short-endpoint-trim-parakeet-v3-core-n3-20260731");

    EXPECT_EQ(M::local()[2].supportedLanguages.size(), 38u);
    // A model without a measurement leaves the field unset, so that it cannot be mistaken for a
    // perfect score of 0.
    EXPECT_FALSE(M::local()[2].measuredWER);
    EXPECT_EQ(M::local()[0].name, "Nemotron Multilingual \u00b7 Fast");
}

TEST(VantorilModels, AddressesAreAbsoluteSecureURLs) {
    // The pattern allows a lowercase host, an optional path and an optional fragment such as
    // #transcription-and-speech. It has no room for a port, a query or spaces, so an address with
    // any of these fails.
    const std::regex https("https://[a-z0-9.-]+(/[A-Za-z0-9._~/-]*)?(#[a-z-]+)?");
    for (const auto& d : M::all()) {
        EXPECT_TRUE(std::regex_match(d.license->sourceURL, https)) << d.license->sourceURL;
        if (d.usagePricing) {
            EXPECT_TRUE(std::regex_match(d.usagePricing->sourceURL, https)) << d.usagePricing->sourceURL;
            EXPECT_NE(d.usagePricing->sourceURL.find("/api/docs/pricing#transcription-and-speech"), std::string::npos);
        }
    }
    EXPECT_NE(M::local()[0].license->sourceURL.find("/Corvenel/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML"),
              std::string::npos);
    EXPECT_NE(M::cloud()[0].license->sourceURL.find("/policies/services-agreement/"), std::string::npos);
    // The quotation marks are part of the notice itself, so they have to be kept when it is
    // edited.
    EXPECT_NE(M::companions()[0].license.notice.find("\"same as the original NVIDIA model\""), std::string::npos);
}

TEST(VantorilModels, Companion) {
    const auto& companion = M::companions()[0];
    EXPECT_EQ(companion.id.rawValue, "local.parakeet-ctc-110m-companion");
    EXPECT_EQ(companion.repository, "Corvenel/parakeet-ctc-110m-coreml");
    EXPECT_EQ(companion.sourceRevision, "accdafd8cf8a2ff1cabe3c11e54416b405d409aa");
    // The file names are joined by commas without spaces, in byte order, which puts the
    // capitalised names before the lowercase ones.
    EXPECT_EQ(companion.selection(), "AudioEncoder.mlmodelc,MelSpectrogram.mlmodelc,tokenizer.json,vocab.json");
    EXPECT_EQ(companion.approximateDownloadBytes, 102802455);
    EXPECT_FALSE(companion.license.redistributionCleared);
}

TEST(VantorilModels, CloudCostEstimates) {
    // descriptor() returns a copy: keep the pricing itself, not a reference into it.
    const ModelUsagePricing file = *M::descriptor(M::openAITranscribe)->usagePricing;
    // Without token usage the estimate goes by the minute: 30 minutes for 0.135 means 0.0045 a
    // minute. The tolerance absorbs floating-point rounding.
    EXPECT_NEAR(file.estimatedCost(30 * 60, std::nullopt), 0.135, 1e-12);
    const ModelUsagePricing diarize = *M::descriptor(M::openAIDiarize)->usagePricing;
    TranscriptionProviderUsage usage;
    usage.inputTokens = 10'000;
    usage.outputTokens = 2'000;
    // With token counts the tokens decide: 10,000 input tokens at 2.5 per million cost 0.025 and
    // 2,000 output tokens at 10 per million cost 0.02, together 0.045. Charging the 600 seconds at
    // 0.006 a minute would have given 0.06.
    EXPECT_NEAR(diarize.estimatedCost(600, usage), 0.045, 1e-12);
}

TEST(VantorilModels, FirstUseFromManyThreadsBuildsOneCatalogue) {
    // The vector gets its full size before any thread starts, so it never reallocates while they
    // write.
    std::vector<const SpeechModelDescriptor*> seen(8);
    std::vector<std::thread> threads;
    // Each thread captures its own index by value and writes only to that slot, so no lock is
    // needed here. What is stored is the address of the first entry, since a second catalogue with
    // equal contents would still differ in address.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &M::all().front(); });
    // Every thread must be joined before the slots are read, both to see the finished writes and
    // because destroying a thread that is still joinable ends the program.
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
}  // namespace vantoril::core
