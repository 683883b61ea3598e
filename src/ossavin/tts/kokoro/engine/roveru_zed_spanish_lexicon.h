#pragma once
// The Spanish exception lexicon ("es_lexicon_cache.json" in the models
// folder's "kokoro" folder), fetched and read on first use and kept. It is
// optional: when it cannot be had the Spanish rules work alone, a warning is
// logged, and the file is tried again only once a pause has passed.
//
// A model store owns one and serves it whatever its variant; the Spanish
// front end it builds reads through the same object.
//
// Thread safety: every operation may be called from any thread; one load
// runs at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "ossavin/download/download_context.h"
#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

namespace ossavin {

class RoveruZedSpanishLexicon {
public:
    RoveruZedSpanishLexicon(DownloadContext context, std::optional<std::filesystem::path> directory,
                            std::chrono::seconds retryPause);

    // The lexicon, or the empty one while it cannot be had; never fails
    // (cancellation of the download passes through).
    std::shared_ptr<const RoveruZedLexicon> get();
    // Drops the kept lexicon and the pause after a failure.
    void reset();

private:
    DownloadContext context_;
    std::optional<std::filesystem::path> directory_;
    std::chrono::seconds retryPause_;
    std::mutex mutex_;  // the fields below
    std::shared_ptr<const RoveruZedLexicon> lexicon_;
    std::optional<std::chrono::steady_clock::time_point> retryAfter_;
};

}  // namespace ossavin
