#include "ossavin/tts/neutts/neutts_tokenizer.h"

#include <limits>

#include "base/concurrency/cancellation.h"
#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/text/utf8.h"
#include "ossavin/tts/neutts/neutts_types.h"
#include "ossavin/tts/shared/byte_pair_merge.h"

namespace ossavin {

namespace {

using base::json::Value;

std::optional<int> intValue(const Value& value) {
    if (value.kind() == Value::Kind::integer) {
        const auto v = value.asInt64();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) return static_cast<int>(v);
    } else if (value.kind() == Value::Kind::unsignedInteger && value.asUInt64() <= std::numeric_limits<int>::max()) {
        return static_cast<int>(value.asUInt64());
    }
    return std::nullopt;
}

void requireBounded(std::size_t count, const char* table) {
    if (count > NeuTtsConstants::maxTokenizerEntries) {
        throw NeuTtsError::malformedTokenizerJson(std::string(table) + " holds more than " +
                                                  std::to_string(NeuTtsConstants::maxTokenizerEntries) + " entries");
    }
}

// The Split pre-tokenizer's pattern, when the object is one.
std::optional<std::string> patternOf(const Value& object) {
    if (!object.isObject()) return std::nullopt;
    const Value* type = object.find("type");
    const Value* pattern = object.find("pattern");
    if (!type || !type->isString() || type->asString() != "Split" || !pattern || !pattern->isObject()) {
        return std::nullopt;
    }
    const Value* regex = pattern->find("Regex");
    if (!regex || !regex->isString()) return std::nullopt;
    return regex->asString();
}

std::string splitPattern(const Value& root) {
    const Value* pre = root.find("pre_tokenizer");
    if (!pre || !pre->isObject()) return std::string(NeuTtsBpeTokenizer::kDefaultPattern);
    if (auto own = patternOf(*pre)) return *own;
    if (const Value* list = pre->find("pretokenizers"); list && list->isArray()) {
        for (const auto& item : list->asArray()) {
            if (auto found = patternOf(item)) return *found;
        }
    }
    return std::string(NeuTtsBpeTokenizer::kDefaultPattern);
}

}  // namespace

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJson)
    : NeuTtsBpeTokenizer([&] {
          const auto text = base::fs::readRegularFile(tokenizerJson, NeuTtsConstants::maxTokenizerBytes);
          if (!text) throw NeuTtsError::malformedTokenizerJson("no file at " + tokenizerJson.string());
          return fromJson(*text);
      }()) {}

NeuTtsBpeTokenizer NeuTtsBpeTokenizer::fromJson(std::string_view json) {
    Value root;
    try {
        root = base::json::parse(json);
    } catch (const base::json::DecodingError&) {
        // The parser's own text quotes the file.
        throw NeuTtsError::malformedTokenizerJson("not valid JSON");
    }
    if (!root.isObject()) throw NeuTtsError::malformedTokenizerJson("root is not an object");
    const Value* model = root.find("model");
    const Value* vocabObject = model && model->isObject() ? model->find("vocab") : nullptr;
    if (!vocabObject || !vocabObject->isObject()) throw NeuTtsError::malformedTokenizerJson("missing model.vocab");
    requireBounded(vocabObject->asObject().size(), "model.vocab");
    std::unordered_map<std::string, int> vocab;
    for (const auto& [symbol, id] : vocabObject->asObject()) {
        if (const auto value = intValue(id)) vocab[symbol] = *value;
    }
    const Value* merges = model->find("merges");
    if (!merges || !merges->isArray()) throw NeuTtsError::malformedTokenizerJson("missing model.merges");
    requireBounded(merges->asArray().size(), "model.merges");
    std::unordered_map<std::string, int> mergeRank;
    const auto& mergeList = merges->asArray();
    for (std::size_t i = 0; i < mergeList.size(); ++i) {
        const Value& merge = mergeList[i];
        if (merge.isString()) {
            mergeRank[merge.asString()] = static_cast<int>(i);
        } else if (merge.isArray() && merge.asArray().size() == 2 && merge.asArray()[0].isString() &&
                   merge.asArray()[1].isString()) {
            mergeRank[merge.asArray()[0].asString() + " " + merge.asArray()[1].asString()] = static_cast<int>(i);
        }
    }
    std::unordered_map<std::string, int> added;
    if (const Value* list = root.find("added_tokens"); list && list->isArray()) {
        requireBounded(list->asArray().size(), "added_tokens");
        for (const auto& token : list->asArray()) {
            if (!token.isObject()) continue;
            const Value* content = token.find("content");
            const Value* id = token.find("id");
            const auto value = id ? intValue(*id) : std::nullopt;
            if (content && content->isString() && value) added[content->asString()] = *value;
        }
    }
    return NeuTtsBpeTokenizer(std::move(vocab), std::move(added), std::move(mergeRank), splitPattern(root));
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
    std::vector<int> ids;
    for (const auto& match : splitRegex_.matches(text)) {
        base::checkCancellation();
        std::vector<std::string> symbols;
        for (const unsigned char byte : match.text()) symbols.push_back(byteChars_[byte]);
        for (const auto& symbol : mergeBytePairs(std::move(symbols), mergeRank_)) {
            if (const auto found = vocab_.find(symbol); found != vocab_.end()) ids.push_back(found->second);
        }
    }
    return ids;
}

}  // namespace ossavin
