/*
 * Pins the JSON form of the core model types: exact output text, defaults on reading, and the kind
 * and place of each decoding error. Most tests encode a value and compare it with literal text,
 * then decode and compare with the value, so key order and number format are part of what is
 * checked. Failing input goes through two helpers that turn a thrown decoding error into its kind
 * or its path. Larger sets of bad input sit in tables whose rows are named in the failure output.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "core/models/app_context.h"
#include "core/models/companion_asset_descriptor.h"
#include "core/models/speech_model_descriptor.h"
#include "core/models/transcription_mode.h"
#include "core/models/transcription_result.h"

namespace vantoril::core {
namespace {

namespace json = base::json;
using Kind = json::DecodingError::Kind;

// Decodes text that is expected to be rejected and returns the kind of the error. Only
// DecodingError is caught; another exception type leaves the helper and fails the test through the
// framework.
template <typename T>
Kind decodeFailure(const std::string& text) {
    try {
        (void)json::decode<T>(text);
    } catch (const json::DecodingError& error) {
        return error.kind();
    }
    // Reached only when decoding did not throw. The failure is recorded here because the value
    // returned next is a real kind, and a caller expecting dataCorrupted would otherwise pass.
    ADD_FAILURE() << "decoding succeeded: " << text;
    return Kind::dataCorrupted;
}

// Works like decodeFailure but returns the coding path as text. An empty result can mean an error
// at the root or an unexpected success; the recorded failure tells the two apart.
template <typename T>
std::string failurePath(const std::string& text) {
    try {
        (void)json::decode<T>(text);
    } catch (const json::DecodingError& error) {
        return json::describeCodingPath(error.codingPath());
    }
    ADD_FAILURE() << "decoding succeeded: " << text;
    return {};
}

TEST(CoreJSON, EnumerationsAndIdentifiersAreBareStrings) {
    EXPECT_EQ(json::encode(SpeechLanguage::chineseTraditional), "\"zh-tw\"");
    EXPECT_EQ(json::encode(TranscriptionTiming::afterRecording), "\"afterRecording\"");
    EXPECT_EQ(json::encode(ModelCapability::languageDetection), "\"languageDetection\"");
    EXPECT_EQ(json::encode(SpeechModelID("local.parakeet-unified-en-batch")), "\"local.parakeet-unified-en-batch\"");
    EXPECT_EQ(json::decode<SpeechModelID>("\"local.parakeet-unified-en-batch\""),
              SpeechModelID("local.parakeet-unified-en-batch"));
    // An empty identifier is accepted when decoding, so code that needs a usable id has to check
    // for that itself.
    EXPECT_EQ(json::decode<SpeechModelID>("\"\""), SpeechModelID(""));
    // Looping over the declared cases means a new language or mode is covered without an edit
    // here.
    for (SpeechLanguage language : allCases<SpeechLanguage>())
        EXPECT_EQ(json::decode<SpeechLanguage>(json::encode(language)), language);
    for (TranscriptionMode mode : allCases<TranscriptionMode>())
        EXPECT_EQ(json::decode<TranscriptionMode>(json::encode(mode)), mode);

    // Unknown raw values and wrong types fail cleanly.
    EXPECT_EQ(decodeFailure<SpeechLanguage>("\"EN\""), Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<TranscriptionMode>("\"Dictation\""), Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<TranscriptionTiming>("\"after-recording\""), Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<ModelLocation>("\"Local\""), Kind::dataCorrupted);
    // A string with an unknown value is corrupt data, while a value of the wrong JSON type is a
    // type mismatch. Callers can tell the two apart by the kind.
    EXPECT_EQ(decodeFailure<SpeechLanguage>("3"), Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<SpeechModelID>("{\"rawValue\":\"x\"}"), Kind::typeMismatch);
    // Null has its own kind, separate from a wrong type such as the object above.
    EXPECT_EQ(decodeFailure<SpeechModelID>("null"), Kind::valueNotFound);
}

TEST(CoreJSON, AppContext) {
    const AppContext empty;
    // Unset optionals are left out, but keywords is written even when empty. Reading needs that,
    // since an object without the key is rejected below.
    EXPECT_EQ(json::encode(empty), "{\"keywords\":[]}");
    EXPECT_EQ(json::decode<AppContext>("{\"keywords\":[]}"), empty);

    const AppContext full{"com.example.editor", "Editor", "Draft", "selected", {"a", "b"}};
    EXPECT_EQ(json::encode(full),
              "{\"bundleIdentifier\":\"com.example.editor\",\"applicationName\":\"Editor\",\"windowTitle\":\"Draft\","
              "\"selectedText\":\"selected\",\"keywords\":[\"a\",\"b\"]}");
    EXPECT_EQ(json::decode<AppContext>(json::encode(full)), full);

    // For an optional field null means the same as absent, and the unknown key "x" is ignored.
    const AppContext nullSelection = json::decode<AppContext>("{\"keywords\":[],\"selectedText\":null,\"x\":1}");
    EXPECT_EQ(nullSelection.selectedText, std::nullopt);

    // These three show how a required or typed field fails: a missing key gives keyNotFound, an
    // explicit null gives valueNotFound, and a number where text belongs gives typeMismatch.
    EXPECT_EQ(decodeFailure<AppContext>("{}"), Kind::keyNotFound);
    EXPECT_EQ(decodeFailure<AppContext>("{\"keywords\":null}"), Kind::valueNotFound);
    EXPECT_EQ(decodeFailure<AppContext>("{\"keywords\":[],\"windowTitle\":3}"), Kind::typeMismatch);
    EXPECT_EQ(decodeFailure<AppContext>("{\"keywords\":[\"a\",2]}"), Kind::typeMismatch);
    // Indexes in the path count from zero, so the number 2, the second element, is reported at
    // position 1.
    EXPECT_EQ(failurePath<AppContext>("{\"keywords\":[\"a\",2]}"), "keywords[1]");
    EXPECT_EQ(decodeFailure<AppContext>("[]"), Kind::typeMismatch);
}

// Fills the optional fields too, so the golden text below shows every key. The values within the
// metrics and within the usage differ from one another, so two swapped fields would show up. The
// fractions are sums of powers of two, which a double holds exactly.
TranscriptionResult fullResult() {
    TranscriptionProviderUsage usage{"mixed", 61.5, 1200, 1000, 200, 300, 1500};
    TranscriptionMetrics metrics{12.5, 0.25, 0.125, 2.5, 0.5, 0.75, 0.875, 123456789, usage, 3};
    // The identifier is given in lowercase but the golden text has it in uppercase, which shows
    // that encoding writes a single form. The parse result is dereferenced unchecked, so this
    // literal has to stay a valid UUID.
    TranscriptSegment segment{*base::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                              "Hola mundo",
                              0.0,
                              1.5,
                              "Speaker 1",
                              SpeechModelID("local.other")};
    TranscriptWord word{"Hola", 0.0, 0.5, 0.5, SpeechModelID("local.m")};
    return TranscriptionResult("Hola mundo.", std::string("hola mundo"), "local.m",
                               {SpeechLanguage::spanish, SpeechLanguage::english}, {segment}, {word}, metrics);
}

TEST(CoreJSON, ResultGoldenAndRoundTrip) {
    const TranscriptionResult result = fullResult();
    // The adjacent raw literals join into one string without spaces or line breaks. Whole numbers
    // held as doubles appear without a fraction, so a start time of 0.0 is written as 0.
    const std::string golden =
        R"({"text":"Hola mundo.","rawText":"hola mundo","modelID":"local.m","detectedLanguages":["es","en"],)"
        R"("segments":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","text":"Hola mundo","startTime":0,"endTime":1.5,)"
        R"("speaker":"Speaker 1","sourceModelID":"local.other"}],)"
        R"("words":[{"text":"Hola","startTime":0,"endTime":0.5,"confidence":0.5,"sourceModelID":"local.m"}],)"
        R"("metrics":{"audioDuration":12.5,"modelLoadTime":0.25,"audioDecodeTime":0.125,"processingTime":2.5,)"
        R"("firstPartialLatency":0.5,"finalizationLatency":0.75,"modelConfidence":0.875,)"
        R"("peakResidentMemoryBytes":123456789,"providerUsage":{"type":"mixed","reportedAudioSeconds":61.5,)"
        R"("inputTokens":1200,"audioInputTokens":1000,"textInputTokens":200,"outputTokens":300,"totalTokens":1500},)"
        R"("providerRequestCount":3}})";
    // Both directions are compared with the same golden text. A plain round trip would still pass
    // if a key were renamed in the writer and the reader together.
    EXPECT_EQ(json::encode(result), golden);
    EXPECT_EQ(json::decode<TranscriptionResult>(golden), result);
}

TEST(CoreJSON, ResultDefaultsAndOmissions) {
    // Only the required keys are present, plus one unknown key that is ignored. The raw text then
    // takes the value of text, and the three lists come out empty.
    const auto minimal = json::decode<TranscriptionResult>(
        R"({"text":"hi","modelID":"local.m","metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0.5},"extra":true})");
    EXPECT_EQ(minimal.rawText, "hi");
    EXPECT_TRUE(minimal.detectedLanguages.empty());
    EXPECT_TRUE(minimal.segments.empty());
    EXPECT_TRUE(minimal.words.empty());
    TranscriptionMetrics expectedMetrics;
    expectedMetrics.audioDuration = 1;
    expectedMetrics.processingTime = 0.5;
    EXPECT_EQ(minimal.metrics, expectedMetrics);
    // Encoding writes the filled-in defaults, so the output is longer than the input: rawText and
    // the empty lists now appear, while unset optional metrics stay out.
    EXPECT_EQ(json::encode(minimal),
              R"({"text":"hi","rawText":"hi","modelID":"local.m","detectedLanguages":[],"segments":[],"words":[],)"
              R"("metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0.5}})");

    // An explicit null takes the same defaults as a missing key, for the lists as well as for the
    // raw text.
    const auto nulls = json::decode<TranscriptionResult>(
        R"({"text":"hi","rawText":null,"modelID":"m","detectedLanguages":null,"segments":null,"words":null,)"
        R"("metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0.5,"modelConfidence":null}})");
    EXPECT_EQ(nulls.rawText, "hi");
    EXPECT_EQ(nulls.metrics.modelConfidence, std::nullopt);
    // The fallback depends on absence, not on emptiness. Falling back for each empty rawText would
    // turn this "" into "hi".
    EXPECT_EQ(
        json::decode<TranscriptionResult>(
            R"({"text":"hi","rawText":"","modelID":"m","metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0}})")
            .rawText,
        "")
        << "an empty raw text is present";

    // A segment without an end time leaves out the key and does not write null or 0, so a reader
    // can tell an open end from an end at zero. A default-constructed UUID is written as all
    // zeros.
    TranscriptSegment openEnded{base::UUID(), "x", 1.0, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::encode(openEnded), R"({"id":"00000000-0000-0000-0000-000000000000","text":"x","startTime":1})");
    EXPECT_EQ(
        json::decode<TranscriptWord>(R"({"text":"a","startTime":0,"endTime":1,"confidence":null,"sourceModelID":"m"})")
            .confidence,
        std::nullopt);

    // Usage has no required key, so an empty object is valid and encodes back to an empty object.
    const TranscriptionProviderUsage emptyUsage = json::decode<TranscriptionProviderUsage>("{}");
    EXPECT_EQ(emptyUsage, TranscriptionProviderUsage{});
    EXPECT_EQ(json::encode(emptyUsage), "{}");
}

TEST(CoreJSON, ResultReadingFailsCleanly) {
    // A valid metrics member shared by the rows, so that a row fails for the reason in its name
    // and not for lack of metrics.
    const std::string metrics = R"("metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0})";
    struct Row {
        const char* name;
        std::string text;
        Kind kind;
        const char* path;
    };
    // The path of a missing key stops at the object that lacks it, so a segment without an id is
    // reported at "segments[0]". A bad value is reported at the key itself, as in
    // "segments[0].id". The bad-id segment also lacks a start time, so the expected error holds
    // only while the id is read first. Integer fields reject -1 for memory, the fraction 1.5, and
    // 1e30, which is beyond any 64-bit integer, as corrupt data and not as a type mismatch.
    const Row rows[] = {
        {"missing text", "{\"modelID\":\"m\"," + metrics + "}", Kind::keyNotFound, ""},
        {"null text", "{\"text\":null,\"modelID\":\"m\"," + metrics + "}", Kind::valueNotFound, "text"},
        {"missing metrics", R"({"text":"a","modelID":"m"})", Kind::keyNotFound, ""},
        {"model id not a string", "{\"text\":\"a\",\"modelID\":7," + metrics + "}", Kind::typeMismatch, "modelID"},
        {"unknown language", "{\"text\":\"a\",\"modelID\":\"m\",\"detectedLanguages\":[\"en\",\"xx\"]," + metrics + "}",
         Kind::dataCorrupted, "detectedLanguages[1]"},
        {"segment without id", "{\"text\":\"a\",\"modelID\":\"m\",\"segments\":[{\"text\":\"a\"}]," + metrics + "}",
         Kind::keyNotFound, "segments[0]"},
        {"segment with a bad id",
         "{\"text\":\"a\",\"modelID\":\"m\",\"segments\":[{\"id\":\"not-a-uuid\",\"text\":\"a\"}]," + metrics + "}",
         Kind::dataCorrupted, "segments[0].id"},
        {"word without source model",
         "{\"text\":\"a\",\"modelID\":\"m\",\"words\":[{\"text\":\"a\",\"startTime\":0,\"endTime\":1}]," + metrics +
             "}",
         Kind::keyNotFound, "words[0]"},
        {"negative memory",
         R"({"text":"a","modelID":"m","metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0,"peakResidentMemoryBytes":-1}})",
         Kind::dataCorrupted, "metrics.peakResidentMemoryBytes"},
        {"fractional memory",
         R"({"text":"a","modelID":"m","metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0,"peakResidentMemoryBytes":1.5}})",
         Kind::dataCorrupted, "metrics.peakResidentMemoryBytes"},
        {"token count out of range",
         R"({"text":"a","modelID":"m","metrics":{"audioDuration":1,"modelLoadTime":0,"processingTime":0,"providerUsage":{"inputTokens":1e30}}})",
         Kind::dataCorrupted, "metrics.providerUsage.inputTokens"},
        {"duration as text",
         R"({"text":"a","modelID":"m","metrics":{"audioDuration":"1","modelLoadTime":0,"processingTime":0}})",
         Kind::typeMismatch, "metrics.audioDuration"},
        {"not an object", "[1,2]", Kind::typeMismatch, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decodeFailure<TranscriptionResult>(row.text), row.kind);
        // Each helper decodes the text afresh, so every row is decoded twice, once for the kind
        // and once for the path.
        const std::string path = failurePath<TranscriptionResult>(row.text);
        // Only the start of the path is compared, up to the length of row.path. A row with an
        // empty path therefore accepts any path and checks the kind alone.
        EXPECT_EQ(path.substr(0, std::string(row.path).size()), row.path);
    }
}

ModelLicenseRecord license() { return {"MIT", "https://example.com/license", "Keep the notice.", true}; }

// Sets the required fields and leaves the optional ones unset, so the test below can show that no
// key is written for them.
SpeechModelDescriptor bareDescriptor() {
    SpeechModelDescriptor d;
    d.id = "local.bare";
    d.name = "Bare";
    d.provider = "Someone";
    d.location = ModelLocation::cloud;
    d.maturity = ModelMaturity::specialized;
    d.integrationStatus = ModelIntegrationStatus::researchOnly;
    d.summary = "Nothing optional.";
    // Both sets are listed out of order on purpose. The expected text has "batch" before "offline"
    // and "auto" before "de", so the output does not depend on insertion order.
    d.capabilities = {ModelCapability::offline, ModelCapability::batch};
    d.supportedLanguages = {SpeechLanguage::german, SpeechLanguage::automatic};
    return d;
}

TEST(CoreJSON, DescriptorWithoutOptionalsWritesNoneOfThem) {
    const SpeechModelDescriptor d = bareDescriptor();
    const std::string text = json::encode(d);
    EXPECT_EQ(text,
              R"({"id":"local.bare","name":"Bare","provider":"Someone","location":"cloud","maturity":"specialized",)"
              R"("integrationStatus":"researchOnly","summary":"Nothing optional.","capabilities":["batch","offline"],)"
              R"("supportedLanguages":["auto","de"]})");
    EXPECT_EQ(json::decode<SpeechModelDescriptor>(text), d);
}

TEST(CoreJSON, DescriptorReading) {
    // The object is left open and has no summary. Each use appends its own members and the closing
    // brace, and the "missing summary" row just closes it. The repeated "batch" feeds the
    // duplicate check below.
    const std::string head =
        R"({"id":"local.x","name":"X","provider":"P","location":"local","maturity":"supported",)"
        R"("integrationStatus":"available","capabilities":["batch","batch","streaming"],"supportedLanguages":["en"])";
    // Null for an optional field, even for a nested record such as the licence, reads as absent.
    const auto withNulls = json::decode<SpeechModelDescriptor>(
        head + R"(,"summary":"S","measuredWER":null,"license":null,"approximateDownloadBytes":null,"unknown":[1]})");
    EXPECT_EQ(withNulls.measuredWER, std::nullopt);
    EXPECT_EQ(withNulls.license, std::nullopt);
    EXPECT_EQ(withNulls.capabilities, (std::set<ModelCapability>{ModelCapability::batch, ModelCapability::streaming}))
        << "duplicates collapse";

    struct Row {
        const char* name;
        std::string text;
        Kind kind;
    };
    // Errors inside a nested licence or pricing record fail the whole descriptor, even though the
    // record itself is optional. An address has to parse as a URL: "not a url" and the empty
    // string are strings, so they count as corrupt data, while "yes" for a boolean is a type
    // mismatch.
    const Row rows[] = {
        {"missing summary", head + "}", Kind::keyNotFound},
        {"capitalised location",
         R"({"id":"x","name":"X","provider":"P","location":"Local","maturity":"supported","integrationStatus":"available","summary":"S","capabilities":[],"supportedLanguages":[]})",
         Kind::dataCorrupted},
        {"unknown capability", head + R"(,"summary":"S","capabilities":["batch","telepathy"]})", Kind::dataCorrupted},
        {"size with a fraction", head + R"(,"summary":"S","approximateDownloadBytes":1.5})", Kind::dataCorrupted},
        {"licence without notice",
         head + R"(,"summary":"S","license":{"name":"MIT","sourceURL":"https://e.com","redistributionCleared":true}})",
         Kind::keyNotFound},
        {"licence address that is no URL",
         head +
             R"(,"summary":"S","license":{"name":"MIT","sourceURL":"not a url","notice":"n","redistributionCleared":true}})",
         Kind::dataCorrupted},
        {"empty licence address",
         head + R"(,"summary":"S","license":{"name":"MIT","sourceURL":"","notice":"n","redistributionCleared":true}})",
         Kind::dataCorrupted},
        {"pricing without minute rate",
         head + R"(,"summary":"S","usagePricing":{"effectiveDate":"2026-07-30","sourceURL":"https://e.com"}})",
         Kind::keyNotFound},
        {"redistribution as text",
         head +
             R"(,"summary":"S","license":{"name":"MIT","sourceURL":"https://e.com","notice":"n","redistributionCleared":"yes"}})",
         Kind::typeMismatch},
    };
    for (const Row& row : rows) EXPECT_EQ(decodeFailure<SpeechModelDescriptor>(row.text), row.kind) << row.name;
}

TEST(CoreJSON, PricingAndLicenceOmitAbsentValues) {
    const ModelUsagePricing minuteOnly{0.0045,       std::nullopt, std::nullopt,
                                       std::nullopt, "2026-07-30", "https://example.com/pricing#a"};
    // Slashes are escaped by default, so the option is needed here to get a plain address. The
    // licence check below uses the default and expects each slash with a backslash before it.
    EXPECT_EQ(
        json::encode(minuteOnly, {.withoutEscapingSlashes = true}),
        R"({"usdPerAudioMinute":0.0045,"effectiveDate":"2026-07-30","sourceURL":"https://example.com/pricing#a"})");
    // This goes through the default escaped form, so decoding has to turn each escaped slash back
    // into a plain one to give an equal value.
    EXPECT_EQ(json::decode<ModelUsagePricing>(json::encode(minuteOnly)), minuteOnly);
    EXPECT_EQ(
        json::encode(license()),
        R"({"name":"MIT","sourceURL":"https:\/\/example.com\/license","notice":"Keep the notice.","redistributionCleared":true})");
}

TEST(CoreJSON, CompanionReadsPathsAndSizeAsStored) {
    // The same repeated path and size of -5 that the constructor would normalise. Decoding must
    // keep them: the order, the duplicate and the negative number all survive. Routing the decoder
    // through the normalising constructor would break this test, and code that takes a decoded
    // companion can't assume sorted paths or a size of at least 0.
    const std::string text =
        R"({"id":"local.c","name":"C","provider":"P","summary":"S","repository":"o/r","sourceRevision":"abc",)"
        R"("requiredPaths":["vocab.json","AudioEncoder.mlmodelc","vocab.json"],"approximateDownloadBytes":-5,)"
        R"("license":{"name":"MIT","sourceURL":"https://e.com","notice":"n","redistributionCleared":false}})";
    const auto companion = json::decode<CompanionAssetDescriptor>(text);
    EXPECT_EQ(companion.requiredPaths, (std::vector<std::string>{"vocab.json", "AudioEncoder.mlmodelc", "vocab.json"}));
    EXPECT_EQ(companion.approximateDownloadBytes, -5);
    // Encoding must not normalise either, or the second decode would differ from the first.
    EXPECT_EQ(json::decode<CompanionAssetDescriptor>(json::encode(companion)), companion);
    EXPECT_EQ(decodeFailure<CompanionAssetDescriptor>(R"({"id":"local.c"})"), Kind::keyNotFound);
}

}  // namespace
}  // namespace vantoril::core
