#pragma once
// Brings the StyleTTS2 models and the English G2P and lexicon assets into
// the synthesis model cache, fetching what is missing from the model hub.
//
// Layout below a base folder (the caller's, or ~/.cache/ossavin/Models):
//   styletts2/   the eight default compiled models and any bucket models
//   kokoro/      G2PEncoder.mlmodelc, G2PDecoder.mlmodelc, g2p_vocab.json
//                and us_lexicon_cache.json
// Both the G2P model and the lexicon are read from the same base folder's
// "kokoro" folder they were downloaded to.
//
// A compiled model counts as present only when complete: its folder holds
// coremldata.bin and no ".partial" file (ModelCache::incompleteFiles); an
// interrupted download is therefore fetched again rather than loaded.

#include <filesystem>
#include <memory>
#include <optional>

#include "base/fs/environment.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/tts/g2p/g2p_model.h"

namespace ossavin {

// Where an engine keeps its repositories and how it reaches the hub.
struct TtsModelLocation {
    // Base folder of the repositories; the default cache root when absent.
    std::optional<std::filesystem::path> directory;
    DownloadContext context = DownloadContext::standard();
    // Where HOME is read for the default cache root.
    base::fs::Environment environment = base::fs::Environment::process();

    // `directory`, or ~/.cache/ossavin/Models, made with its parents when
    // missing (file-system errors pass through).
    std::filesystem::path baseFolder() const;
};

namespace StyleTTS2ResourceDownloader {

inline constexpr const char* kModelFolder = "styletts2";
inline constexpr const char* kKokoroFolder = "kokoro";
inline constexpr const char* kLexiconFile = "us_lexicon_cache.json";

// base/styletts2 holding the eight default models; downloads the default set
// when any is missing or incomplete. StyleTTS2Error::downloadFailed with
// the hub's error text on failure.
std::filesystem::path ensureDefaultModels(const TtsModelLocation& location,
                                          const DownloadProgressHandler& progressHandler = {});

// The two files of bucket t (64, 128 or 256) in `folder` (a base folder's
// "styletts2"); downloads the pair when either is missing or incomplete.
// noBucketAvailable(t) for any other size, before anything is touched;
// downloadFailed "bucket T=<t> — <hub error>".
void ensureBucket(const DownloadContext& context, int t, const std::filesystem::path& folder);

// base/kokoro with the G2P encoder, decoder and vocabulary; downloadFailed
// "kokoro G2P assets: <hub error>".
std::filesystem::path ensureG2PAssets(const TtsModelLocation& location,
                                      const DownloadProgressHandler& progressHandler = {});

// The neural English G2P model the phonemizer falls back on, loaded:
// `shared` when the caller passes one (engines that are given the same
// object hold one model between them; its folder is the caller's to fill),
// else one over the assets ensureG2PAssets brings into the location. The
// model's loading errors pass through.
std::shared_ptr<G2PModel> englishG2PModel(const TtsModelLocation& location, std::shared_ptr<G2PModel> shared);

// base/kokoro (made when missing) holding us_lexicon_cache.json, fetched
// with one request from <hub>/<repository>/resolve/main/us_lexicon_cache.json
// when absent and written atomically; downloadFailed
// "us_lexicon_cache.json: <error>" on failure.
std::filesystem::path ensureLexiconCache(const TtsModelLocation& location);

}  // namespace StyleTTS2ResourceDownloader

}  // namespace ossavin
