#include "ossavin/tts/chatterbox/chatterbox_tokenizer.h"

#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"

namespace ossavin {

namespace {

using chatterbox_text::redacted;

bool readId(const base::json::Value& value, int& id) {
    if (!value.isInteger()) return false;
    if (value.kind() == base::json::Value::Kind::integer) {
        const auto v = value.asInt64();
        if (v < INT32_MIN || v > INT32_MAX) return false;
        id = static_cast<int>(v);
        return true;
    }
    const auto v = value.asUInt64();
    if (v > INT32_MAX) return false;
    id = static_cast<int>(v);
    return true;
}

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJson)
    : splitRegex_(R"([\w]+|[^\w\s]+)") {
    const base::json::Value root = chatterbox_text::readTokenizerJson(tokenizerJson);
    const base::json::Value* model = nullptr;
    const base::json::Value* vocab = nullptr;
    if (root.isObject()) {
        const auto m = root.asObject().find("model");
        if (m != root.asObject().end() && m->second.isObject()) {
            model = &m->second;
            const auto v = model->asObject().find("vocab");
            if (v != model->asObject().end() && v->second.isObject()) vocab = &v->second;
        }
    }
    if (!vocab) throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    if (vocab->asObject().size() > chatterbox_text::kMaximumTokenizerEntries)
        throw ChatterboxError::malformedAsset("tokenizer json: vocabulary over " +
                                              std::to_string(chatterbox_text::kMaximumTokenizerEntries) + " entries");
    for (const auto& [token, value] : vocab->asObject()) {
        int id = 0;
        if (!readId(value, id))
            throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + redacted(token) +
                                                  "'");
        vocab_.emplace(token, id);
    }
    const auto added = root.asObject().find("added_tokens");
    if (added != root.asObject().end() && added->second.isArray()) {
        bool allObjects = true;
        for (const auto& item : added->second.asArray()) allObjects = allObjects && item.isObject();
        if (allObjects) {
            for (const auto& item : added->second.asArray()) {
                const auto& object = item.asObject();
                const auto content = object.find("content");
                const auto id = object.find("id");
                int value = 0;
                if (content == object.end() || !content->second.isString() || id == object.end() ||
                    !readId(id->second, value))
                    throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
                addedTokens_.push_back({content->second.asString(), value, 0});
            }
            chatterbox_text::sortAddedTokens(addedTokens_);
        }
    }
    const auto merges = model->asObject().find("merges");
    if (merges != model->asObject().end() && merges->second.isArray()) {
        const auto& items = merges->second.asArray();
        if (items.size() > chatterbox_text::kMaximumTokenizerEntries)
            throw ChatterboxError::malformedAsset("tokenizer json: merges over " +
                                                  std::to_string(chatterbox_text::kMaximumTokenizerEntries) +
                                                  " entries");
        for (std::size_t position = 0; position < items.size(); ++position) {
            const auto& item = items[position];
            std::string key;
            if (item.isString()) {
                key = item.asString();
            } else if (item.isArray() && item.asArray().size() == 2 && item.asArray()[0].isString() &&
                       item.asArray()[1].isString()) {
                key = item.asArray()[0].asString() + " " + item.asArray()[1].asString();
            } else {
                continue;
            }
            mergeRank_.insert_or_assign(std::move(key), static_cast<int>(position));
        }
    }
    const auto unknown = vocab_.find("[UNK]");
    unkId_ = unknown != vocab_.end() ? unknown->second : 1;
}

void ChatterboxTokenizer::validate(std::int64_t rows) const {
    chatterbox_text::validateTokenIds(vocab_, addedTokens_, rows, "tokenizer ");
    if (unkId_ < 0 || unkId_ >= rows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

std::vector<int> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId,
                                             std::size_t maximumTokens) const {
    std::string prepared = base::text::normalized(base::text::lowercased(text), base::text::NormalizationForm::nfkd);
    prepared = "[" + base::text::lowercased(languageId) + "]" + prepared;
    prepared = base::text::replacingAll(std::move(prepared), " ", "[SPACE]");
    return chatterbox_text::encodeSegments(
        chatterbox_text::splitAddedTokens(prepared, addedTokens_, true), splitRegex_, mergeRank_,
        [](const std::string& word) {
            std::vector<std::string> symbols;
            base::text::forEachScalar(word, [&](char32_t, std::size_t begin, std::size_t end) {
                symbols.emplace_back(word.substr(begin, end - begin));
            });
            return symbols;
        },
        [this](const std::string& symbol) -> std::optional<int> {
            const auto found = vocab_.find(symbol);
            return found != vocab_.end() ? found->second : unkId_;
        },
        maximumTokens);
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    static const chatterbox_text::PunctuationRules rules{
        chatterbox_text::withTypographicFolds(
            {{"...", ", "}, {"\u2026", ", "}, {":", ","}, {" - ", ", "}, {";", ", "}}),
        {".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"},
        "."};
    return chatterbox_text::normalizePunctuation(text, rules);
}

}  // namespace ossavin
