// The text front ends of RoveruZedManager: routing by variant and the
// assembly of the English phonemizer.

#include <unordered_set>

#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/download/download_context.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_manager.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_resource_downloader.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_number_normalizer.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/english_text_normalizer.h"

namespace ossavin {

namespace {

// The category under which the English phonemizer's fallback warnings are logged.
constexpr const char* kManagerCategory = "RoveruZedManager";

// Decimal digits (0x30 to 0x39) fall in the gap between the first two ranges, and control
// characters such as newline lie below 0x20, so either one makes a text fail. For example U+0255
// is inside 0xC0 to 0x3FF and passes, while the kana U+304B is in no range.
bool inJapaneseIPARanges(char32_t c) {
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x7E) || c == 0xAB || c == 0xBB ||
           (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) || c == 0x2039 ||
           c == 0x203A;
}

bool holdsLetter(std::string_view phonemes) {
    bool letter = false;
    base::text::forEachScalar(
        phonemes, [&](char32_t c, std::size_t, std::size_t) { letter = letter || base::text::isLetter(c); });
    return letter;
}

// The phonemes unchanged when they hold a letter (IPA and modifier letters
// count); inputProcessingFailed naming the input otherwise.
std::string nonEmpty(std::string phonemes, const std::string& input) {
    // Punctuation or spaces alone would otherwise count as a result. The message quotes the
    // caller's text, not its normalized form.
    if (!holdsLetter(phonemes))
        throw RoveruZedError::inputProcessingFailed("G2P produced no phonemes for '" + input + "'.");
    return phonemes;
}

}  // namespace

bool RoveruZedManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
    // The empty case needs its own test because the flag below starts as true and no scalar would
    // clear it.
    if (text.empty() || !base::text::isValidUtf8(text)) return false;
    bool all = true;
    base::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { all = all && inJapaneseIPARanges(c); });
    return all;
}

// An absent normalizedText tells the caller that the input itself was taken as phonemes.
RoveruZedFrontEndResult RoveruZedManager::resolveFrontend(const std::string& text) {
    switch (variant_) {
        case RoveruZedVariant::english: {
            std::string normalized = EnglishTextNormalizer::normalize(text);
            const auto phonemizer = ensureEnglishPhonemizer();
            const auto g2p = englishG2P_;
            std::string phonemes =
                phonemizer->phonemize(normalized, [&g2p](const std::string& word) { return g2p->phonemize(word); });
            return {std::move(normalized), std::move(phonemes)};
        }
        case RoveruZedVariant::mandarin: {
            // Has to come first, because mandarinG2PPipeline throws modelNotLoaded until the store
            // knows its repository folder.
            store_->loadIfNeeded();
            std::string normalized =
                MandarinG2P::looksLikeHanzi(text) ? text : MandarinNumberNormalizer::normalize(text);
            // Tested again after the rewriting: a text of digits alone may hold ideographs by now
            // and then goes on to the pipeline. What still has none is returned as phonemes in its
            // rewritten form.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, std::move(normalized)};
            // The front end reads the numbers of the text as given itself, so it
            // knows which characters spell digits ("1.5" keeps yī).
            std::string phonemes = store_->mandarinG2PPipeline()->phonemize(text);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RoveruZedVariant::japanese: {
            // Tested before the front end is asked for, so phoneme input needs no dictionary.
            if (looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, text};
            const auto frontEnd = store_->languageFrontEnd(variant_);
            std::string normalized = frontEnd->normalize(text);
            std::string phonemes = frontEnd->phonemize(normalized);
            return {std::move(normalized), std::move(phonemes)};
        }
        case RoveruZedVariant::spanish:
        case RoveruZedVariant::french: {
            const auto frontEnd = store_->languageFrontEnd(variant_);
            std::string normalized = frontEnd->normalize(text);
            std::string phonemes = nonEmpty(frontEnd->phonemize(normalized), text);
            return {std::move(normalized), std::move(phonemes)};
        }
    }
    // Reached only when variant_ holds a value outside the enumerators, since each case returns or
    // throws.
    throw RoveruZedError::inputProcessingFailed("unknown variant");
}

// Copies the overrides and their generation under the lock, builds without it, and locks again to
// store the result. Slow downloads therefore don't block setDefaultVoice and the like, but two
// threads may build at the same time. The versions made without a lexicon are returned and not
// stored, so the next call tries for the lexicon again.
std::shared_ptr<const RoveruZedEnglishPhonemizer> RoveruZedManager::ensureEnglishPhonemizer() {
    std::unordered_map<std::string, std::string> overrides;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        overrides = englishCustomLexicon_;
        generation = englishGeneration_;
    }
    const DownloadContext& context = store_->context();
    const DownloadLogger logger = context.logger(kManagerCategory);
    const auto withoutLexicon = [&](std::unordered_set<std::string> punctuation) {
        // Copies the overrides, as they may still be needed; they are moved only in the last
        // build, after which this lambda isn't called.
        return std::make_shared<const RoveruZedEnglishPhonemizer>(EnglishLexicons{}, overrides, std::move(punctuation));
    };
    std::shared_ptr<const RoveruZedVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const base::CancellationError&) {
        // A cancelled call must end here and not carry on with a lesser phonemizer.
        throw;
    } catch (const std::exception& error) {
        logger.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        return withoutLexicon({});
    }
    std::unordered_set<std::string> punctuation;
    std::unordered_set<std::string> allowedTokens;
    for (const auto& [symbol, id] : vocab->map()) {
        allowedTokens.insert(symbol);
        // Only the first scalar decides. A comma goes into both sets, while "a" and a space go
        // into allowedTokens alone.
        const auto scalar = base::text::firstScalar(symbol);
        if (scalar && !base::text::isLetter(*scalar) && !base::text::isNumber(*scalar) &&
            !base::text::isWhiteSpace(*scalar))
            punctuation.insert(symbol);
    }
    const auto folder = RoveruZedResourceDownloader::ensureEnglishLexicon(context, store_->directory());
    // The vocabulary is known at this point, so the punctuation is still passed on, unlike after a
    // failed store load.
    if (!folder) return withoutLexicon(std::move(punctuation));
    try {
        englishLexiconCache_.ensureLoaded(*folder, allowedTokens);
    } catch (const base::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger.warning(std::string("English lexicon unavailable (") + error.what() + "); using BART G2P only");
        return withoutLexicon(std::move(punctuation));
    }
    auto built = std::make_shared<const RoveruZedEnglishPhonemizer>(englishLexiconCache_.lexicons(),
                                                                    std::move(overrides), std::move(punctuation));
    std::lock_guard lock(mutex_);
    // If the generation was 3 at the start and setEnglishCustomLexicon made it 4 during the build,
    // this caller still gets its phonemizer but the next call builds one with the new overrides.
    if (generation == englishGeneration_) englishPhonemizer_ = built;
    return built;
}

}  // namespace ossavin
