/*
 * Pins the JSON form of the model catalogue, from single values up to the whole list. Exact text
 * comparisons guard what a round trip cannot see, such as spacing, key order, number format and
 * keys left out, while the round trips prove that the text reads back to an equal value. Since
 * entries come straight from VantorilModels, a deliberate change to the catalogue also means
 * changing the expected text here and in the golden file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::core {
namespace {

// How the command-line tool prints every "--json" output.
const base::json::EncodeOptions kToolPrint{.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true};

TEST(DescriptorJSON, PrintsAsTheCommandLineToolPrintsIt) {
    // The object keys are sorted, but the languages keep an order of their own, with en before es
    // and ar last. This is a local model, so there is no usagePricing key. Spaces around the
    // colons and the two-space indent are part of what is compared.
    const std::string golden = R"({
  "approximateDownloadBytes" : 2189426884,
  "benchmarkArtifact" : "research-cohere-q8-fleurs-es-en-20-n1-20260731",
  "capabilities" : [
    "batch",
    "multilingual",
    "offline"
  ],
  "evidenceLabel" : "40 FLEURS ES/EN clips; resident speed excludes the first inference, 2026-07-31",
  "id" : "local.cohere-transcribe-03-2026-q8",
  "integrationStatus" : "researchOnly",
  "license" : {
    "name" : "Converted card conflict: Apache-2.0 header; CC BY-NC 4.0 footer",
    "notice" : "The Apache-2.0 base model and converted-card header conflict with the converted-card CC BY-NC 4.0 footer. Treat commercial use and redistribution as uncleared until Corvenel resolves the metadata.",
    "redistributionCleared" : false,
    "sourceURL" : "https://huggingface.co/Corvenel/cohere-transcribe-03-2026-coreml"
  },
  "location" : "local",
  "maturity" : "experimental",
  "measuredFirstInferenceSeconds" : 84.492678,
  "measuredPreparationSeconds" : 0.538111,
  "measuredProductWER" : 0.03695652173913044,
  "measuredSpeedX" : 20.892220354626406,
  "measuredWER" : 0.04787812840043525,
  "name" : "Cohere Transcribe · Quality",
  "provider" : "Cohere / Corvenel",
  "sourceRevision" : "fccec19ecf93b40969d4888f27e10d714daeb3cf",
  "summary" : "Accurate single-language batch candidate; requires speech gating and has an extreme cold first inference.",
  "supportedLanguages" : [
    "en",
    "es",
    "fr",
    "de",
    "it",
    "pt",
    "nl",
    "pl",
    "el",
    "vi",
    "ja",
    "ko",
    "zh-cn",
    "ar"
  ]
})";
    EXPECT_EQ(base::json::encode(*VantorilModels::descriptor(VantorilModels::cohereTranscribeQ8), kToolPrint), golden);
}

TEST(DescriptorJSON, CloudPricingPrintsItsPresentValues) {
    const auto diarize = *VantorilModels::descriptor(VantorilModels::openAIDiarize);
    // A whole number such as 10 is printed without a fraction, while 2.5 and 0.006 keep theirs.
    EXPECT_EQ(
        base::json::encode(*diarize.usagePricing, {.sortedKeys = true, .withoutEscapingSlashes = true}),
        R"({"effectiveDate":"2026-07-30","minuteRateIsEstimate":true,"sourceURL":"https://developers.openai.com/api/docs/pricing#transcription-and-speech",)"
        R"("usdPerAudioMinute":0.006,"usdPerMillionInputTokens":2.5,"usdPerMillionOutputTokens":10})");
    // A cloud model has no download size and no source revision. Searching for null as well makes
    // sure that unset values are dropped throughout the descriptor, not written as empty ones.
    const std::string text = base::json::encode(diarize);
    EXPECT_EQ(text.find("approximateDownloadBytes"), std::string::npos);
    EXPECT_EQ(text.find("sourceRevision"), std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(DescriptorJSON, EveryCatalogueEntryRoundTrips) {
    for (const auto& descriptor : VantorilModels::all()) {
        // Each descriptor is read back from the default form and from the printed form, so reading
        // may not depend on white space, key order or escaped slashes.
        for (const auto& options : {base::json::EncodeOptions{}, kToolPrint}) {
            const std::string text = base::json::encode(descriptor, options);
            EXPECT_EQ(base::json::decode<SpeechModelDescriptor>(text), descriptor) << text;
        }
    }
    for (const auto& companion : VantorilModels::companions())
        EXPECT_EQ(base::json::decode<CompanionAssetDescriptor>(base::json::encode(companion)), companion);
}

// Every cell of every row, in catalogue order, as the command-line tool
// prints it: one changed value anywhere fails here with the row's text.
TEST(DescriptorJSON, WholeCatalogueMatchesTheGoldenFile) {
    // The catalogue is put together as a tree of nodes and turned into text once. Indentation then
    // comes out right for the nested entries, which joining separately printed strings would not
    // give.
    base::json::Node models = base::json::Node::makeArray();
    for (const auto& descriptor : VantorilModels::all())
        models.items.push_back(base::json::encodeValue(descriptor, kToolPrint));
    base::json::Node companions = base::json::Node::makeArray();
    for (const auto& companion : VantorilModels::companions())
        companions.items.push_back(base::json::encodeValue(companion, kToolPrint));
    base::json::Node catalogue = base::json::Node::makeObject();
    catalogue.set("models", models);
    catalogue.set("companions", companions);
    // The golden file ends with a line break, which the serializer does not add.
    const std::string actual = base::json::serialize(catalogue, kToolPrint) + "\n";

    std::ifstream in(VANTORIL_CATALOGUE_GOLDEN);
    // Stops here when the file cannot be opened, because the comparison below would otherwise run
    // against empty text and bury the real cause under the entire catalogue.
    ASSERT_TRUE(in) << "cannot read " << VANTORIL_CATALOGUE_GOLDEN;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(actual, golden.str());
}

}  // namespace
}  // namespace vantoril::core
