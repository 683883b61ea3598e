/*
 * Converts a benchmark manifest and its cases to and from JSON. Reading a manifest decodes the
 * whole case list first and then checks the ids across it, a rule that no single case can check
 * for itself. Writing repeats no such check.
 */
#include "core/benchmarking/benchmark_manifest.h"

#include <set>

namespace vantoril::core {

BenchmarkCase BenchmarkCase::decode(const base::json::ObjectReader& r) {
    // Designated initializers must follow the declaration order of the members, so reordering the
    // struct means reordering this list.
    return {
        .id = r.required<std::string>("id"),
        .audioPath = r.required<std::string>("audioPath"),
        .referencePath = r.required<std::string>("referencePath"),
        .languages = r.required<std::vector<SpeechLanguage>>("languages"),
        .kind = r.required<BenchmarkCaseKind>("kind"),
        .notes = r.optional<std::string>("notes"),
        .expectedSpeakerCount = r.optional<std::int64_t>("expectedSpeakerCount"),
        .expectedSpeakerChangeTimes = r.optional<std::vector<double>>("expectedSpeakerChangeTimes"),
        .vocabulary = r.optional<std::vector<BenchmarkVocabularyTerm>>("vocabulary"),
    };
}

// Uses the same keys as decode, so that a case survives being written and read again.
void BenchmarkCase::encode(base::json::ObjectWriter& w) const {
    w.encode("id", id);
    w.encode("audioPath", audioPath);
    w.encode("referencePath", referencePath);
    w.encode("languages", languages);
    w.encode("kind", kind);
    w.encode("notes", notes);
    w.encode("expectedSpeakerCount", expectedSpeakerCount);
    w.encode("expectedSpeakerChangeTimes", expectedSpeakerChangeTimes);
    w.encode("vocabulary", vocabulary);
}

BenchmarkManifest BenchmarkManifest::decode(const base::json::ObjectReader& r) {
    BenchmarkManifest manifest{
        .schemaVersion = r.required<std::int64_t>("schemaVersion"),
        .name = r.required<std::string>("name"),
        .normalization = r.required<std::string>("normalization"),
        .fixtureLockPath = r.optional<std::string>("fixtureLockPath"),
        .evidenceClass = r.optional<std::string>("evidenceClass"),
        .cases = r.required<std::vector<BenchmarkCase>>("cases"),
    };
    // The set holds views into the strings of the manifest's cases, so the cases must not be
    // changed or moved while it is in use.
    std::set<std::string_view> ids;
    // Insertion reports false for an id already seen: with ids a, b, a, the third case triggers
    // the error naming a. The comparison is exact, so ids differing only in letter case are
    // distinct.
    for (const auto& benchmarkCase : manifest.cases)
        if (!ids.insert(benchmarkCase.id).second) r.dataCorrupted("cases", "duplicate case id: " + benchmarkCase.id);
    return manifest;
}

void BenchmarkManifest::encode(base::json::ObjectWriter& w) const {
    w.encode("schemaVersion", schemaVersion);
    w.encode("name", name);
    w.encode("normalization", normalization);
    w.encode("fixtureLockPath", fixtureLockPath);
    w.encode("evidenceClass", evidenceClass);
    w.encode("cases", cases);
}

}  // namespace vantoril::core
