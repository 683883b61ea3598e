/*
 * Holds the repository catalogue to a hand-written table. The first test walks the table side by
 * side with allRepos(), comparing the names and paths of each repository and the way back from its
 * raw value. The other tests cover what the table leaves out: the form of the one pinned revision,
 * and raw values that must not be found. A change to the repository list needs the matching row
 * here, at the same position.
 */
#include "ossavin/download/repo.h"

#include <gtest/gtest.h>

#include <set>

namespace ossavin {
namespace {

// Expected values are written out and not derived, because the fields follow no common rule. In
// the nemotron 2240ms row the name ends in /2240ms, the remote folder is nemotron_coreml_2240ms
// and the local folder is nemotron-streaming/2240ms.
struct Row {
    Repo repo;
    // Has to be unique, since it must lead back to one repository; variants that share a remote
    // repository differ in their ending, such as /160ms and /320ms.
    const char* name;
    // Leaves out the subfolder, so it can repeat: the three parakeet eou rows share one value and
    // differ in subPath.
    const char* remotePath;
    const char* subPath;  // nullptr: none
    // Local folder below the models root. No suffix rule gives it: silero-vad drops "-coreml",
    // while parakeet-ctc-110m-coreml keeps it.
    const char* folderName;
};

// The published catalogue, row by row.
const Row kCatalogue[] = {
    {Repo::cuaS1Forms, "cua-s1-forms-coreml", "Corvenel/cua-s1-forms-coreml", nullptr, "cua-s1-forms"},
    {Repo::vad, "silero-vad-coreml", "Corvenel/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Corvenel/parakeet-tdt-0.6b-v3-coreml", nullptr,
     "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Corvenel/parakeet-tdt-0.6b-v2-coreml", nullptr,
     "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Corvenel/parakeet-ctc-110m-coreml", nullptr,
     "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Corvenel/parakeet-ctc-0.6b-coreml", nullptr,
     "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Corvenel/sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::campPlus, "campplus-coreml", "Corvenel/campplus-coreml", nullptr, "campplus"},
    {Repo::fsmnVad, "fsmn-vad-coreml", "Corvenel/fsmn-vad-coreml", nullptr, "fsmn-vad"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Corvenel/paraformer-large-zh-coreml", nullptr,
     "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Corvenel/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Corvenel/parakeet-realtime-eou-120m-coreml",
     "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Corvenel/parakeet-realtime-eou-120m-coreml",
     "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Corvenel/parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Corvenel/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Corvenel/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Corvenel/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Corvenel/parakeet-unified-en-0.6b-coreml", nullptr,
     "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Corvenel/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "Corvenel/speaker-diarization-coreml", nullptr,
     "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Corvenel/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::roveruZed, "kokoro-82m-coreml/ANE", "Corvenel/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::roveruZedZh, "kokoro-82m-coreml/ANE-zh", "Corvenel/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::roveruZedJa, "kokoro-82m-coreml/ANE-ja", "Corvenel/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Corvenel/diar-streaming-sortformer-coreml", nullptr,
     "sortformer"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "Corvenel/nemotron-3-diarization-coreml", nullptr,
     "nemotron-3-diarization"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Corvenel/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Corvenel/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Corvenel/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Corvenel/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Corvenel/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Corvenel/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Corvenel/parakeet-tdt-ctc-110m-coreml", nullptr,
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Corvenel/cohere-transcribe-03-2026-coreml",
     "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "canary-1b-v2-coreml", "Corvenel/canary-1b-v2-coreml", nullptr, "canary-1b-v2"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Corvenel/StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Corvenel/supertonic-3-coreml", nullptr, "supertonic-3"},
    {Repo::neuTts, "neutts-2e-coreml", "Corvenel/neutts-2e-coreml", nullptr, "neutts-2e"},
    {Repo::luxtts, "luxtts-coreml", "Corvenel/luxtts-coreml", nullptr, "luxtts"},
    {Repo::inflectMicro, "inflect-v2-coreml/micro", "Corvenel/inflect-v2-coreml", "micro", "inflect-v2-coreml/micro"},
    {Repo::inflectNano, "inflect-v2-coreml/nano", "Corvenel/inflect-v2-coreml", "nano", "inflect-v2-coreml/nano"},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", "Corvenel/chatterbox-multilingual-coreml", nullptr,
     "chatterbox-multilingual"},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", "Corvenel/chatterbox-nano-coreml", nullptr, "chatterbox-nano"},
};

TEST(Repo, EveryRowMatchesTheCatalogueInDeclarationOrder) {
    const auto& all = allRepos();
    // Must stop here on a mismatch: with more repositories than rows, the loop would read past the
    // end of the table.
    ASSERT_EQ(all.size(), std::size(kCatalogue));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Row& row = kCatalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(all[i], row.repo);
        EXPECT_EQ(repoName(row.repo), row.name);
        // The raw value is owner plus name, with the variant ending: parakeetEou160 gives
        // Corvenel/parakeet-realtime-eou-120m-coreml/160ms, while its remote path stops before
        // /160ms.
        EXPECT_EQ(rawValue(row.repo), std::string("Corvenel/") + row.name);
        EXPECT_EQ(remotePath(row.repo), row.remotePath);
        // A null subPath has to become an empty optional first, because building a std::string
        // from a null pointer is undefined.
        EXPECT_EQ(subPath(row.repo), row.subPath ? std::optional<std::string>(row.subPath) : std::nullopt);
        EXPECT_EQ(folderName(row.repo), row.folderName);
        // Round trip. A lookup that finds nothing gives an empty optional, which is unequal to a
        // Repo and so fails; if two repositories shared a raw value, one of them would fail here.
        EXPECT_EQ(repoFromRawValue(rawValue(row.repo)), row.repo);
        // The diarizer is tied to a commit and does not follow main; its revision has a test of
        // its own.
        if (row.repo != Repo::diarizer) {
            EXPECT_EQ(revision(row.repo), "main");
        }
    }
}

// Checks the form and not the value, so moving the pin to another full commit id needs no change
// here.
TEST(Repo, DiarizerIsPinnedToOneCommit) {
    const std::string pinned = revision(Repo::diarizer);
    // A full Git SHA-1 id has 40 hex digits; a branch name such as main, with four letters, or a
    // shortened id stops here.
    ASSERT_EQ(pinned.size(), 40u);
    for (char c : pinned) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << pinned;
}

TEST(Repo, RawValueLookupIsExact) {
    // Near misses: a remote path without its variant ending, a lower-case owner, a trailing space
    // and a missing owner. The lookup neither trims, folds case nor adds the owner, and the empty
    // text finds nothing either.
    for (const char* text : {"Corvenel/parakeet-realtime-eou-120m-coreml", "corvenel/silero-vad-coreml",
                             "Corvenel/silero-vad-coreml ", "silero-vad-coreml", ""})
        EXPECT_FALSE(repoFromRawValue(text)) << text;
    EXPECT_EQ(repoFromRawValue("Corvenel/ls-eend-coreml/optimized/dih3"), Repo::lseendDihard3);
}

}  // namespace
}  // namespace ossavin
