#pragma once
// The model repositories the speech package fetches from the model hub. Each
// names a hub repository (or a folder inside one), the folder inside it that
// holds the model files, the local cache folder and the revision to fetch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

enum class Repo {
    cuaS1Forms,
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    roveruZed,
    roveruZedZh,
    roveruZedJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    inflectMicro,
    inflectNano,
    chatterbox,
    chatterboxNano,
};

// Every repository in declaration order.
const std::vector<Repo>& allRepos();

// "Corvenel/" + name.
std::string rawValue(Repo repo);
// The repository whose raw value equals text exactly.
std::optional<Repo> repoFromRawValue(std::string_view text);

// The hub repository name, with the folder inside it where the model has one.
std::string repoName(Repo repo);
// Owner and repository on the hub ("Corvenel/<repository>").
std::string remotePath(Repo repo);
// The folder inside the hub repository that holds this model's files.
std::optional<std::string> subPath(Repo repo);
// The folder below the models root; may contain "/".
std::string folderName(Repo repo);
// The revision to fetch by default: "main", or a pinned commit.
std::string revision(Repo repo);

// The language family folder of the multilingual Nemotron repository:
// "latin" for codes that, lower-cased, begin with en, es, fr, it, pt or de;
// "multilingual" for anything else.
std::string nemotronLanguageDirectory(const std::string& languageCode);

// The commit the speaker-diarization repository is pinned to.
inline constexpr std::string_view kDiarizerPinnedRevision = "5e3f2a8c1b7d9e04f6a2c8b1d3e5f7a9c0b2d4e6";

}  // namespace ossavin
