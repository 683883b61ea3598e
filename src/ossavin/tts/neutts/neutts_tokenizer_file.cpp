/*
 * Fills the tokenizer's tables in one pass over parser events. readNeuTtsTokenizerFile hands a
 * TokenizerEvents handler to the parser; event() sends each value by its top-level key to model(),
 * addedToken() or preTokenizer(), and leave() stores the merges and added tokens that take several
 * events to arrive. The handlers share flags recording what kind each enclosing value had, so a
 * container's own event has to come before those of its members. finish() runs last: it refuses a
 * file without the required sections and picks the pattern.
 */
#include "ossavin/tts/neutts/neutts_tokenizer_file.h"

#include <variant>
#include <vector>

#include "base/json/parse.h"
#include "ossavin/tts/neutts/neutts_types.h"
#include "ossavin/tts/shared/json_reading.h"

namespace ossavin {

namespace {

using base::json::CodingPath;
using base::json::Value;

// The index counts from zero and is tested before its entry is stored: with a limit of 2097152,
// index 2097151 still passes and 2097152 throws.
void requireBounded(std::size_t index, const char* table) {
    if (index >= NeuTtsConstants::maxTokenizerEntries)
        throw NeuTtsError::malformedTokenizerJson(std::string(table) + " holds more than " +
                                                  std::to_string(NeuTtsConstants::maxTokenizerEntries) + " entries");
}

// Needs a path of the form model, merges, position, because path[2] is read as an array index. Its
// callers have tested mergesIsArray_ or an open pair first.
NeuTtsError malformedMerge(const CodingPath& path) {
    return NeuTtsError::malformedTokenizerJson(malformedMergeText(std::get<std::size_t>(path[2])));
}

// A pre-tokenizer object as far as its Split pattern goes.
struct PreTokenizer {
    bool isObject = false;
    std::optional<std::string> type;
    bool patternIsObject = false;
    std::optional<std::string> regex;

    // An absent type compares unequal to "Split", so it gives no pattern, just like a type of
    // another name.
    std::optional<std::string> splitPattern() const {
        if (!isObject || type != "Split" || !patternIsObject) return std::nullopt;
        return regex;
    }
    // An event inside the object, whose members start at path[at].
    void take(const CodingPath& path, std::size_t at, const Value* value, bool enteredObject) {
        // The same code serves both nesting levels. For the outer object at is 1, so
        // pre_tokenizer/pattern/Regex has depth 2; for a list item at is 3, so
        // pre_tokenizer/pretokenizers/0/type has depth 1.
        const std::size_t depth = path.size() - at;
        if (depth == 1 && isKeyAt(path, at, "type")) {
            type = value && value->isString() ? std::optional(value->asString()) : std::nullopt;
        } else if (depth == 1 && isKeyAt(path, at, "pattern")) {
            patternIsObject = enteredObject;
            // A second "pattern" member must not inherit the regex of the first, even if it has
            // none of its own.
            regex.reset();
        } else if (depth == 2 && patternIsObject && isKeyAt(path, at, "pattern") && isKeyAt(path, at + 1, "Regex")) {
            regex = value && value->isString() ? std::optional(value->asString()) : std::nullopt;
        }
    }
};

class TokenizerEvents : public base::json::EventHandler {
public:
    // The kind given here is only a filler: event() looks at it when the value pointer is null,
    // which is how it tells an entered container from a scalar.
    void scalar(const CodingPath& path, Value& value) override { event(path, &value, Value::Kind::null); }
    void enter(const CodingPath& path, Value::Kind kind) override { event(path, nullptr, kind); }
    void leave(const CodingPath& path, Value::Kind kind) override {
        // A merge written as an array is stored when the array closes, because only then is it
        // known whether both halves came. A merge written as a string was already stored by
        // model().
        if (path.size() == 3 && kind == Value::Kind::array && mergesIsArray_ && pair_.isOpen() &&
            isKeyAt(path, 0, "model") && isKeyAt(path, 1, "merges")) {
            auto key = pair_.end();
            if (!key) throw malformedMerge(path);
            // The position is the rank, and a pair listed twice keeps its later one. The cast to
            // int cannot overflow, since model() held the position below maxTokenizerEntries when
            // the array was entered.
            result.mergeRanks.insert_or_assign(std::move(*key), static_cast<int>(std::get<std::size_t>(path[2])));
        }
        if (path.size() == 2 && kind == Value::Kind::object && addedIsArray_ && isKeyAt(path, 0, "added_tokens")) {
            // Content and id may come in either order, so the token waits for its object to close.
            // One lacking either is dropped without an error.
            if (added_.content && added_.id) result.addedTokens.insert_or_assign(*added_.content, *added_.id);
            added_ = {};
        }
    }

    // Call once, after parsing has ended, since the result is moved out. A section of the wrong
    // kind is reported as missing too.
    NeuTtsTokenizerFile finish() {
        if (!rootIsObject_) throw NeuTtsError::malformedTokenizerJson("root is not an object");
        if (!modelIsObject_ || !vocabIsObject_) throw NeuTtsError::malformedTokenizerJson("missing model.vocab");
        if (!mergesIsArray_) throw NeuTtsError::malformedTokenizerJson("missing model.merges");
        if (own_.isObject) {
            result.pattern = own_.splitPattern();
            // The outer object's own Split pattern goes first; otherwise the first list item that
            // yields one decides.
            for (std::size_t i = 0; !result.pattern && i < list_.size(); ++i) result.pattern = list_[i].splitPattern();
        }
        return std::move(result);
    }

    NeuTtsTokenizerFile result;

private:
    struct AddedItem {
        std::optional<std::string> content;
        std::optional<int> id;
    };

    // A value at `path`: a scalar, or a container of `kind` entered. A member
    // seen again starts over, so the last of duplicate keys wins.
    void event(const CodingPath& path, const Value* value, Value::Kind kind) {
        const bool isObject = !value && kind == Value::Kind::object;
        const bool isArray = !value && kind == Value::Kind::array;
        if (path.empty()) {
            rootIsObject_ = isObject;
        } else if (isKeyAt(path, 0, "model")) {
            model(path, value, isObject, isArray);
        } else if (isKeyAt(path, 0, "added_tokens")) {
            addedToken(path, value, isArray);
        } else if (isKeyAt(path, 0, "pre_tokenizer")) {
            preTokenizer(path, value, isObject, isArray);
        }
    }

    void model(const CodingPath& path, const Value* value, bool isObject, bool isArray) {
        // A repeated "model" replaces the earlier one whole, so its tables go as well; otherwise
        // entries of two models would mix.
        if (path.size() == 1) {
            modelIsObject_ = isObject;
            vocabIsObject_ = mergesIsArray_ = false;
            result.vocab.clear();
            result.mergeRanks.clear();
        } else if (path.size() == 2 && isKeyAt(path, 1, "vocab")) {
            vocabIsObject_ = isObject;
            vocabEntries_ = 0;
            result.vocab.clear();
        } else if (path.size() == 2 && isKeyAt(path, 1, "merges")) {
            mergesIsArray_ = isArray;
            result.mergeRanks.clear();
        } else if (path.size() == 3 && vocabIsObject_ && isKeyAt(path, 1, "vocab")) {
            // Object members carry no index, so they are counted as they arrive, repeated and
            // left-out ones included.
            requireBounded(vocabEntries_++, "model.vocab");
            // An entry whose id is no integer is left out.
            const auto& symbol = std::get<std::string>(path[2]);
            // Erasing matters for duplicate keys: with "a": 5 followed by "a": "x", the 5 is
            // stored first and then removed, because the last value wins even when it is unusable.
            if (const auto id = value ? int32Value(*value) : std::nullopt)
                result.vocab.insert_or_assign(symbol, *id);
            else
                result.vocab.erase(symbol);
        } else if (path.size() == 3 && mergesIsArray_ && isKeyAt(path, 1, "merges")) {
            // A string, or an array of two strings; anything else is refused.
            const std::size_t position = std::get<std::size_t>(path[2]);
            requireBounded(position, "model.merges");
            if (value && value->isString())
                result.mergeRanks.insert_or_assign(value->asString(), static_cast<int>(position));
            else if (isArray)
                pair_.begin();
            else
                throw malformedMerge(path);
        } else if (path.size() == 4 && pair_.isOpen() && isKeyAt(path, 1, "merges")) {
            // A container nested in the pair arrives as a null value, since only scalars carry
            // one.
            if (!pair_.item(value)) throw malformedMerge(path);
        }
    }

    void addedToken(const CodingPath& path, const Value* value, bool isArray) {
        if (path.size() == 1) {
            addedIsArray_ = isArray;
            result.addedTokens.clear();
        } else if (path.size() == 2 && addedIsArray_) {
            requireBounded(std::get<std::size_t>(path[1]), "added_tokens");
            // Starting each element empty keeps the content or id of one token from being joined
            // to the next.
            added_ = {};
        } else if (path.size() == 3 && addedIsArray_ && isKeyAt(path, 2, "content")) {
            added_.content = value && value->isString() ? std::optional(value->asString()) : std::nullopt;
        } else if (path.size() == 3 && addedIsArray_ && isKeyAt(path, 2, "id")) {
            added_.id = value ? int32Value(*value) : std::nullopt;
        }
    }

    void preTokenizer(const CodingPath& path, const Value* value, bool isObject, bool isArray) {
        if (path.size() == 1) {
            own_ = PreTokenizer{};
            own_.isObject = isObject;
            listIsArray_ = false;
            list_.clear();
        } else if (!own_.isObject) {
            return;
        } else if (path.size() == 2 && isKeyAt(path, 1, "pretokenizers")) {
            listIsArray_ = isArray;
            list_.clear();
        } else if (listIsArray_ && isKeyAt(path, 1, "pretokenizers")) {
            // Every element gets a slot, even one that is not an object, so list_.back() is always
            // the element whose members are arriving.
            if (path.size() == 3)
                list_.emplace_back().isObject = isObject;
            else if (!list_.empty() && list_.back().isObject)
                list_.back().take(path, 3, value, isObject);
        } else {
            own_.take(path, 1, value, isObject);
        }
    }

    bool rootIsObject_ = false;
    bool modelIsObject_ = false;
    bool vocabIsObject_ = false;
    bool mergesIsArray_ = false;
    bool addedIsArray_ = false;
    bool listIsArray_ = false;
    std::size_t vocabEntries_ = 0;
    MergeListReader pair_;  // the merge being read
    AddedItem added_;
    PreTokenizer own_;
    std::vector<PreTokenizer> list_;
};

}  // namespace

NeuTtsTokenizerFile readNeuTtsTokenizerFile(std::string_view json) {
    TokenizerEvents events;
    try {
        // Only the parser's DecodingError is reworded. A NeuTtsError thrown by a handler is of
        // another type and keeps its own detail.
        base::json::parseEvents(json, events);
    } catch (const base::json::DecodingError&) {
        // The parser's own text quotes the file.
        throw NeuTtsError::malformedTokenizerJson("not valid JSON");
    }
    return events.finish();
}

}  // namespace ossavin
