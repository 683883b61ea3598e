#pragma once
// Built-in suites of prompts a person reads into a real microphone, so that
// recognition is measured on live speech: what to say, the reference, the
// recording length, and what scoring needs (languages, case kind, terms).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_manifest.h"
#include "core/models/speech_language.h"
#include "core/scoring/benchmark_vocabulary_term.h"

namespace vantoril::core {

struct HumanMicrophonePrompt {
    std::string id;
    std::string title;
    std::string instruction;
    // Empty when no speech is expected.
    std::string reference;
    std::vector<SpeechLanguage> languages;
    BenchmarkCaseKind kind = BenchmarkCaseKind::short_;
    double duration = 0;
    bool expectsSpeech = true;
    std::optional<std::string> sequenceGroup;
    std::optional<std::vector<BenchmarkVocabularyTerm>> vocabulary;

    static HumanMicrophonePrompt decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const HumanMicrophonePrompt&, const HumanMicrophonePrompt&) = default;
};

struct HumanMicrophoneSuite {
    std::string id;
    std::string name;
    std::string normalization;
    std::optional<std::string> evidenceClass;
    std::vector<HumanMicrophonePrompt> prompts;

    // At least one prompt carries a non-empty vocabulary list.
    bool scoresVocabulary() const;

    static HumanMicrophoneSuite decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const HumanMicrophoneSuite&, const HumanMicrophoneSuite&) = default;
};

namespace HumanMicrophoneSuites {

// Built once on first use; callers receive copies.
HumanMicrophoneSuite releaseV1();
HumanMicrophoneSuite vocabularyV1();

// Prompt id to the number of vocabulary false fires the alias view produces
// by construction: for the vocabulary suite (matched by id) one on the
// Spanish control sentence holding an exact heard-as form; empty otherwise.
std::map<std::string, std::int64_t> expectedAliasFalseFires(const HumanMicrophoneSuite& suite);

}  // namespace HumanMicrophoneSuites

}  // namespace vantoril::core
