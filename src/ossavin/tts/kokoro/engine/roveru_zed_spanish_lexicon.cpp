/*
 * Serves the Spanish exception lexicon from three states guarded by one mutex: kept, pausing after
 * a failure, or still to be fetched. get() tests them in that order and holds the mutex through
 * the download, so concurrent callers wait and then meet its outcome; reset() goes back to the
 * last state.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_spanish_lexicon.h"

#include <string>

#include "base/concurrency/cancellation.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"

namespace ossavin {

namespace {

constexpr const char* kSpanishLexiconCategory = "RoveruZedModelStore";

// The process-wide empty lexicon, owned by nobody.
std::shared_ptr<const RoveruZedLexicon> emptyLexicon() {
    // Aliases a static object with an empty owner, so nothing is deleted when the pointer goes;
    // use_count() is 0 although the pointer is not null.
    return std::shared_ptr<const RoveruZedLexicon>(std::shared_ptr<const RoveruZedLexicon>(),
                                                   &RoveruZedLexicon::empty());
}

}  // namespace

RoveruZedSpanishLexicon::RoveruZedSpanishLexicon(DownloadContext context,
                                                 std::optional<std::filesystem::path> directory,
                                                 std::chrono::seconds retryPause)
    : context_(std::move(context)), directory_(std::move(directory)), retryPause_(retryPause) {}

std::shared_ptr<const RoveruZedLexicon> RoveruZedSpanishLexicon::get() {
    std::lock_guard lock(mutex_);
    if (lexicon_) return lexicon_;
    const auto now = std::chrono::steady_clock::now();
    if (retryAfter_ && now < *retryAfter_) return emptyLexicon();
    const DownloadLogger logger = context_.logger(kSpanishLexiconCategory);
    try {
        const auto file = RoveruZedResourceDownloader::ensureLexiconCache(
            context_, std::string(RoveruZedConstants::spanishLexiconCacheFile), directory_);
        lexicon_ = std::make_shared<const RoveruZedLexicon>(RoveruZedLexicon::load(file));
        logger.info("Loaded Spanish lexicon (" + std::to_string(lexicon_->lower.size()) + " exceptions)");
        return lexicon_;
    } catch (const base::CancellationError&) {
        // Sets no pause, so the next call tries again at once.
        throw;
    } catch (const std::exception& error) {
        logger.warning(std::string("Spanish lexicon unavailable (") + error.what() + "); using spelling rules only");
        // Counted from before the attempt: with a 300 second pause, a download that fails after 20
        // seconds leaves 280 to wait.
        retryAfter_ = now + retryPause_;
        return emptyLexicon();
    }
}

void RoveruZedSpanishLexicon::reset() {
    std::lock_guard lock(mutex_);
    lexicon_.reset();
    retryAfter_.reset();
}

}  // namespace ossavin
