// Reading and writing benchmark manifests and cases.

#include "core/benchmarking/benchmark_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "core/benchmarking/result_fixture.h"

namespace vantoril::core {
namespace {

using test::kSorted;

// The cases text is pasted in raw between the list brackets, so a caller passes complete JSON
// objects. Two objects joined by a comma make a two-case manifest, which the duplicate id checks
// below rely on.
std::string manifestWith(const std::string& cases) {
    return R"({"schemaVersion":1,"name":"m","normalization":"vantoril-nfkd-word-v1","cases":[)" + cases + "]}";
}

TEST(BenchmarkManifestTest, AMinimalCaseReadsAndIsWrittenBackWithoutItsAbsentKeys) {
    const std::string text = manifestWith(
        R"({"id":"a","audioPath":"~/a.wav","referencePath":"","languages":["es","en"],"kind":"codeSwitch"})");
    const auto manifest = base::json::decode<BenchmarkManifest>(text);
    ASSERT_EQ(manifest.cases.size(), 1u);
    const auto& c = manifest.cases[0];
    EXPECT_EQ(c.languages, (std::vector<SpeechLanguage>{SpeechLanguage::spanish, SpeechLanguage::english}));
    EXPECT_EQ(c.kind, BenchmarkCaseKind::codeSwitch);
    // The optionals are joined with ||, so the check passes only when all four are empty. A key
    // that is missing from the JSON has to leave its field unset, not fail the read.
    EXPECT_FALSE(manifest.fixtureLockPath || manifest.evidenceClass || c.notes || c.vocabulary);
    // The four unset fields leave no key behind, not even a null, while the empty referencePath is
    // still written because it is a plain string. The slash in the audio path stays bare because
    // kSorted turns slash escaping off.
    EXPECT_EQ(base::json::encode(manifest, kSorted),
              R"({"cases":[{"audioPath":"~/a.wav","id":"a","kind":"codeSwitch","languages":["es","en"],)"
              R"("referencePath":""}],"name":"m","normalization":"vantoril-nfkd-word-v1","schemaVersion":1})");
    // The second trip uses the default encode options, so equality here cannot lean on sorted keys
    // or bare slashes.
    EXPECT_EQ(base::json::decode<BenchmarkManifest>(base::json::encode(manifest)), manifest);
}

TEST(BenchmarkManifestTest, AFullCaseRoundTripsByteForByte) {
    // The text is already compact and in sorted key order, otherwise the byte comparison could not
    // hold. It also pins that 20 is written without a fraction, that an empty heardAs stays as [],
    // and that a schemaVersion of 7 is read and kept.
    const std::string text =
        R"({"cases":[{"audioPath":"a.wav","expectedSpeakerChangeTimes":[1.5,20],"expectedSpeakerCount":2,)"
        R"("id":"a","kind":"seam","languages":["auto"],"notes":"say it","referencePath":"a.txt",)"
        R"("vocabulary":[{"heardAs":["ta ho"],"term":"Tahoe"},{"heardAs":[],"term":"Verosk"}]}],)"
        R"("evidenceClass":"synthetic-tts","fixtureLockPath":"fixtures.sha256","name":"m",)"
        R"("normalization":"vantoril-nfkd-word-v1","schemaVersion":7})";
    const auto manifest = base::json::decode<BenchmarkManifest>(text);
    EXPECT_EQ(base::json::encode(manifest, kSorted), text);
}

TEST(BenchmarkManifestTest, ReadingFailsOnBadKindsLanguagesTypesAndRepeatedIds) {
    // The fragment has no braces, no id and no kind, so each row can wrap it and spoil just one
    // part.
    const std::string good = R"("audioPath":"a","referencePath":"","languages":["en"])";
    // Kinds match by exact spelling, so both "Short" and "code-switch" are corrupt data. A missing
    // kind and a null id give two different errors. The vocabulary row expects dataCorrupted, not
    // keyNotFound, although its entry also has no heardAs. The last row closes one case and opens
    // another inside a single string, so the manifest gets two cases with the id a.
    const struct {
        std::string cases;
        base::json::DecodingError::Kind kind;
    } cases[] = {
        {R"({"id":"a",)" + good + R"(,"kind":"Short"})", base::json::DecodingError::Kind::dataCorrupted},
        {R"({"id":"a",)" + good + R"(,"kind":"code-switch"})", base::json::DecodingError::Kind::dataCorrupted},
        {R"({"id":"a","audioPath":"a","referencePath":"","languages":["xx"],"kind":"short"})",
         base::json::DecodingError::Kind::dataCorrupted},
        {R"({"id":"a",)" + good + R"(,"kind":"short","expectedSpeakerCount":2.5})",
         base::json::DecodingError::Kind::dataCorrupted},
        {R"({"id":"a",)" + good + R"(})", base::json::DecodingError::Kind::keyNotFound},
        {R"({"id":null,)" + good + R"(,"kind":"short"})", base::json::DecodingError::Kind::valueNotFound},
        {R"({"id":"a",)" + good + R"(,"kind":"short","vocabulary":[{"term":"..."}]})",
         base::json::DecodingError::Kind::dataCorrupted},
        {R"({"id":"a",)" + good + R"(,"kind":"short"},{"id":"a",)" + good + R"(,"kind":"long"})",
         base::json::DecodingError::Kind::dataCorrupted},
    };
    for (const auto& c : cases) {
        try {
            base::json::decode<BenchmarkManifest>(manifestWith(c.cases));
            // Reached only when the read went through. The failure is recorded without leaving the
            // loop, so the remaining rows still run.
            ADD_FAILURE() << "read " << c.cases;
        } catch (const base::json::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.cases << ": " << error.what();
        }
    }
}

TEST(BenchmarkManifestTest, ARepeatedCaseIdNamesTheId) {
    const std::string one = R"({"id":"dup","audioPath":"a","referencePath":"","languages":["en"],"kind":"short"})";
    try {
        base::json::decode<BenchmarkManifest>(manifestWith(one + "," + one));
        ADD_FAILURE();
    } catch (const base::json::DecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "duplicate case id: dup");
        // The path stops at the list and gives no index, because the clash belongs to the cases as
        // a whole and not to one of them.
        EXPECT_EQ(base::json::describeCodingPath(error.codingPath()), "cases");
    }
}

}  // namespace
}  // namespace vantoril::core
