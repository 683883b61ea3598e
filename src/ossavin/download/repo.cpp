/*
 * Answers every question about a model repository from one constant table: its raw value, hub
 * path, inner folder, local folder and lookup by text. Rows are found by the enum's numeric value,
 * so the table must keep the declaration order of Repo. Only the revision and the Nemotron
 * language folder are decided outside the table.
 */
#include "ossavin/download/repo.h"

#include <array>

#include "base/text/case_folding.h"

namespace ossavin {

namespace {

// One repository's names. The part of name after its first "/" keeps entries of one hub repository
// apart and need not equal subPath: "nemotron-speech-streaming-en-0.6b-coreml/2240ms" keeps its
// files in "nemotron_coreml_2240ms".
struct RepoRow {
    Repo repo;
    const char* name;
    const char* subPath;     // nullptr: none
    const char* folderName;  // nullptr: the name without every "-coreml"
};

// The catalogue; remotePath is "Corvenel/" + the part of the name before its
// first "/" for repositories with a sub-path, else "Corvenel/" + the name.
constexpr std::array<RepoRow, 43> kRows{{
    {Repo::cuaS1Forms, "cua-s1-forms-coreml", nullptr, nullptr},
    {Repo::vad, "silero-vad-coreml", nullptr, nullptr},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", nullptr, nullptr},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", nullptr, nullptr},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", nullptr, nullptr},
    {Repo::campPlus, "campplus-coreml", nullptr, nullptr},
    {Repo::fsmnVad, "fsmn-vad-coreml", nullptr, nullptr},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", nullptr, nullptr},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "nemotron_coreml_2240ms",
     "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "nemotron_coreml_1120ms",
     "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "nemotron_coreml_560ms",
     "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr,
     "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", nullptr, nullptr},
    {Repo::kokoro, "kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::roveruZed, "kokoro-82m-coreml/ANE", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::roveruZedZh, "kokoro-82m-coreml/ANE-zh", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::roveruZedJa, "kokoro-82m-coreml/ANE-ja", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", nullptr, nullptr},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", nullptr, nullptr},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", nullptr, nullptr},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "canary-1b-v2-coreml", nullptr, nullptr},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", nullptr, "supertonic-3"},
    {Repo::neuTts, "neutts-2e-coreml", nullptr, nullptr},
    {Repo::luxtts, "luxtts-coreml", nullptr, nullptr},
    {Repo::inflectMicro, "inflect-v2-coreml/micro", "micro", "inflect-v2-coreml/micro"},
    {Repo::inflectNano, "inflect-v2-coreml/nano", "nano", "inflect-v2-coreml/nano"},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", nullptr, nullptr},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", nullptr, nullptr},
}};

// Indexes directly, with no search or bounds check. A new enumerator needs its row at the same
// position and a larger array size; a row out of place would give one repository the names of
// another, and too few rows would leave null names at the end.
const RepoRow& row(Repo repo) { return kRows[static_cast<std::size_t>(repo)]; }

constexpr std::string_view kOwner = "Corvenel";

}  // namespace

const std::vector<Repo>& allRepos() {
    // Built on first use and kept for the rest of the program, so the returned reference stays
    // valid. The order is that of the table.
    static const std::vector<Repo> all = [] {
        std::vector<Repo> v;
        for (const auto& r : kRows) v.push_back(r.repo);
        return v;
    }();
    return all;
}

// Keeps the part after the "/", so variants in one hub repository stay distinct: parakeetEou160
// gives "Corvenel/parakeet-realtime-eou-120m-coreml/160ms", whereas remotePath stops before
// "/160ms".
std::string rawValue(Repo repo) { return std::string(kOwner) + "/" + row(repo).name; }

std::optional<Repo> repoFromRawValue(std::string_view text) {
    // Compares whole raw values, so the owner prefix is required: "silero-vad-coreml" on its own
    // finds nothing.
    for (const auto& r : kRows)
        if (rawValue(r.repo) == text) return r.repo;
    return std::nullopt;
}

std::string repoName(Repo repo) { return row(repo).name; }

std::string remotePath(Repo repo) {
    std::string name = row(repo).name;
    // Cuts at the first "/", however deep the folder is: "StyleTTS-2-coreml/iteration_3/compiled"
    // becomes "StyleTTS-2-coreml".
    if (row(repo).subPath) name = name.substr(0, name.find('/'));
    return std::string(kOwner) + "/" + name;
}

std::optional<std::string> subPath(Repo repo) {
    if (!row(repo).subPath) return std::nullopt;
    return std::string(row(repo).subPath);
}

std::string folderName(Repo repo) {
    // An explicit folder wins and is not stripped. That is how parakeetCtc110m keeps its "-coreml"
    // ending, which the rule below would remove.
    if (row(repo).folderName) return row(repo).folderName;
    std::string name = row(repo).name;
    const std::string suffix = "-coreml";
    // Removes each "-coreml", searching again from the start after every erase, so
    // "silero-vad-coreml" becomes "silero-vad". The match is case-sensitive and would leave
    // "-CoreML" in place.
    for (auto at = name.find(suffix); at != std::string::npos; at = name.find(suffix)) name.erase(at, suffix.size());
    return name;
}

std::string revision(Repo repo) {
    // Only the diarizer is tied to a commit; the others follow the "main" branch and can change on
    // the hub between downloads.
    return repo == Repo::diarizer ? std::string(kDiarizerPinnedRevision) : std::string("main");
}

std::string nemotronLanguageDirectory(const std::string& languageCode) {
    const std::string lowered = base::text::lowercased(languageCode);
    // Only the beginning is compared, so regional codes match as well: "pt-BR" is lowered to
    // "pt-br" and gives "latin". An empty code matches no prefix and gives "multilingual".
    for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"})
        if (lowered.starts_with(prefix)) return "latin";
    return "multilingual";
}

}  // namespace ossavin
