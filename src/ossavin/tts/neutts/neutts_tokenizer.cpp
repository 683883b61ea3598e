#include "ossavin/tts/neutts/neutts_tokenizer.h"

#include <limits>

#include "base/concurrency/cancellation.h"
#include "base/fs/files.h"
#include "base/text/utf8.h"
#include "ossavin/tts/neutts/neutts_tokenizer_file.h"
#include "ossavin/tts/neutts/neutts_types.h"
#include "ossavin/tts/shared/byte_pair_merge.h"

namespace ossavin {

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJson)
    : NeuTtsBpeTokenizer([&] {
          const auto text = base::fs::readRegularFile(tokenizerJson, NeuTtsConstants::maxTokenizerBytes);
          if (!text) throw NeuTtsError::malformedTokenizerJson("no file at " + tokenizerJson.string());
          return fromJson(*text);
      }()) {}

NeuTtsBpeTokenizer NeuTtsBpeTokenizer::fromJson(std::string_view json) {
    auto file = readNeuTtsTokenizerFile(json);
    return NeuTtsBpeTokenizer(std::move(file.vocab), std::move(file.addedTokens), std::move(file.mergeRanks),
                              file.pattern.value_or(std::string(kDefaultPattern)));
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(std::unordered_map<std::string, int> vocab,
                                       std::unordered_map<std::string, int> addedTokens,
                                       std::unordered_map<std::string, int> mergeRank, const std::string& pattern)
    : vocab_(std::move(vocab)),
      addedTokens_(std::move(addedTokens)),
      mergeRank_(std::move(mergeRank)),
      splitRegex_(pattern) {
    // The byte alphabet of byte-level BPE: printable bytes stand for
    // themselves, the other 68 take U+0100 onwards in byte order.
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        base::text::appendScalar(byteChars_[b], printable ? static_cast<char32_t>(b) : next++);
    }
}

std::optional<int> NeuTtsBpeTokenizer::specialId(std::string_view text) const {
    const std::string key(text);
    if (const auto found = addedTokens_.find(key); found != addedTokens_.end()) return found->second;
    if (const auto found = vocab_.find(key); found != vocab_.end()) return found->second;
    return std::nullopt;
}

std::vector<int> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    // The words one at a time: a long text is never held as a list of all its
    // words, and its task may stop it between them.
    std::vector<int> ids;
    splitRegex_.forEachMatch(text, [&](const base::text::RegexMatch& match) {
        base::checkCancellation();
        // One word of a long text can hold a million bytes: its task may
        // stop it every so many of them.
        const std::string& word = match.text();
        std::vector<std::string> symbols;
        symbols.reserve(word.size());
        for (std::size_t i = 0; i < word.size(); ++i) {
            base::checkCancellationEvery(i);
            symbols.push_back(byteChars_[static_cast<unsigned char>(word[i])]);
        }
        std::size_t looked = 0;
        for (const auto& symbol : mergeBytePairs(std::move(symbols), mergeRank_)) {
            base::checkCancellationEvery(++looked);
            if (const auto found = vocab_.find(symbol); found != vocab_.end()) ids.push_back(found->second);
        }
    });
    return ids;
}

}  // namespace ossavin
