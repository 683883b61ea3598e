/*
 * Loads the dictionary and the word list once, then turns Japanese text into phonemes by handing
 * the trimmed text, the tokenizer and the word set to japanese_cutlet::phonemize. Input that is
 * too long or empty is refused before that call, and an empty result is an error after it. A mutex
 * lets one phonemize call of an instance run at a time.
 */
#include "ossavin/tts/kokoro/g2p/japanese/japanese_g2p.h"

#include <cerrno>

#include "base/concurrency/cancellation.h"
#include "base/fs/file_error.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/tts/shared/asset_reading.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

// U+0085, U+2028 and U+2029 in UTF-8 end a line as LF, VT, FF and CR do.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    // compare clips its count at the end of the text, so a sequence cut short there does not
    // match.
    if (text.compare(at, 2, "\u0085") == 0) return 2;
    if (text.compare(at, 3, "\u2028") == 0 || text.compare(at, 3, "\u2029") == 0) return 3;
    return 0;
}

}  // namespace

std::optional<japanese_cutlet::WordSet> JapaneseG2P::parseWordList(std::string_view text, std::size_t maximumLines) {
    japanese_cutlet::WordSet words;
    const auto spaces = base::text::CharacterSet::whitespaces();
    std::size_t lines = 0;
    std::size_t start = 0;
    // Lines are counted, not distinct words, so a repeated word uses up the limit too. With a
    // limit of 2 the third non-empty line returns false, which ends the parse without a result.
    const auto addLine = [&](std::size_t end) {
        if (end == start) return true;
        words.insert(base::text::trimmed(text.substr(start, end - start), spaces));
        return ++lines <= maximumLines;
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto length = lineBreakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        if (!addLine(at)) return std::nullopt;
        at += length;
        start = at;
    }
    // The last line may lack a line end; after a final line end start equals the size and nothing
    // is added.
    if (!addLine(text.size())) return std::nullopt;
    return words;
}

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory, const JapaneseG2PLimits& limits)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory, limits.dictionary)) {
    const auto path = directory / "ja_words.txt";
    const auto text = asset_reading::readAsset(path, limits.maximumWordListBytes);
    // In valid UTF-8 a line end found byte by byte cannot begin inside another character, so this
    // check comes before the split.
    if (!base::text::isValidUtf8(text)) throw base::fs::FileError::reading(path, EILSEQ);
    auto words = parseWordList(text, limits.maximumWordListLines);
    if (!words)
        throw RoveruZedError::modelNotLoaded("Japanese G2P asset ja_words.txt has more than " +
                                             std::to_string(limits.maximumWordListLines) + " lines");
    dictionaryWords_ = std::move(*words);
}

std::string JapaneseG2P::phonemize(std::string_view text) {
    const std::lock_guard lock(mutex_);
    // The limit applies to the text as given, so surrounding spaces count towards it.
    if (text.size() > kMaximumInputBytes)
        throw RoveruZedError::inputProcessingFailed("Japanese G2P received more than " +
                                                    std::to_string(kMaximumInputBytes) + " bytes of text.");
    const auto trimmed = base::text::trimmed(text);
    if (trimmed.empty()) throw RoveruZedError::inputProcessingFailed("Japanese G2P received empty text.");
    auto phonemes = japanese_cutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
    // A stop that came during the last steps ends the call, not its result.
    base::checkCancellation();
    if (phonemes.empty())
        throw RoveruZedError::inputProcessingFailed("Japanese G2P produced no phonemes for '" +
                                                    asset_reading::redacted(text) + "'.");
    return phonemes;
}

}  // namespace ossavin
