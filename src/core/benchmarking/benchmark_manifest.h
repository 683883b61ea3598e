#pragma once
// A benchmark manifest: the recorded cases one run transcribes, each with its
// reference, languages, kind and optional speaker and vocabulary
// expectations. Plain values; reading the file and resolving its paths is
// the command-line runner's work.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/models/raw_enum.h"
#include "core/models/speech_language.h"
#include "core/scoring/benchmark_vocabulary_term.h"

namespace vantoril::core {

// A label carried with a case; no computation depends on it.
enum class BenchmarkCaseKind { short_, long_, codeSwitch, silence, noise, seam, onset };

template <>
struct RawEnum<BenchmarkCaseKind> {
    static constexpr std::string_view typeName = "BenchmarkCaseKind";
    static constexpr std::array<std::string_view, 7> rawValues = {"short", "long", "codeSwitch", "silence",
                                                                  "noise", "seam", "onset"};
};

struct BenchmarkCase {
    std::string id;
    std::string audioPath;
    // Empty: the case has no reference file and its reference is empty.
    std::string referencePath;
    std::vector<SpeechLanguage> languages;
    BenchmarkCaseKind kind = BenchmarkCaseKind::short_;
    std::optional<std::string> notes;
    std::optional<std::int64_t> expectedSpeakerCount;
    std::optional<std::vector<double>> expectedSpeakerChangeTimes;
    // Present (even empty) makes the case a vocabulary case.
    std::optional<std::vector<BenchmarkVocabularyTerm>> vocabulary;

    static BenchmarkCase decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkCase&, const BenchmarkCase&) = default;
};

struct BenchmarkManifest {
    std::int64_t schemaVersion = 1;
    std::string name;
    std::string normalization;
    std::optional<std::string> fixtureLockPath;
    std::optional<std::string> evidenceClass;
    std::vector<BenchmarkCase> cases;

    // Reading refuses a manifest in which two cases share an id ("duplicate
    // case id: <id>" at "cases"): results, baselines and alias views find a
    // case by its id, so a repeated one would score runs against the wrong
    // reference.
    static BenchmarkManifest decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const BenchmarkManifest&, const BenchmarkManifest&) = default;
};

}  // namespace vantoril::core
