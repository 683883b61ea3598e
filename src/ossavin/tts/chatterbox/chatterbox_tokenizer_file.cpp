/*
 * Reads tokenizer tables from JSON by reacting to parser events instead of building a document.
 * One handler collects the vocabulary, merges and added tokens, the other a flat object of ids;
 * both recognize a value by the depth and keys of its path. Flags remember whether each enclosing
 * container had the right type, so deeper events are used only under a container of the expected
 * kind. Some faults throw at the event that shows them, while the multilingual layout as a whole
 * is judged by finish() after parsing has ended.
 */
#include "ossavin/tts/chatterbox/chatterbox_tokenizer_file.h"

#include <optional>
#include <variant>

#include "base/json/parse.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/shared/json_reading.h"

namespace ossavin::chatterbox_text {

namespace {

using base::json::CodingPath;
using base::json::Value;

// The path element must be an array index: std::get throws std::bad_variant_access for an object
// key. The callers make sure of this by checking mergesIsArray_ first.
std::size_t indexAt(const CodingPath& path, std::size_t at) { return std::get<std::size_t>(path[at]); }

// Parses the whole file into `handler`; a parser error quotes the file, so
// only its kind reaches the message.
void parseFile(const std::filesystem::path& file, base::json::EventHandler& handler, const std::string& prefix) {
    const std::string text = readTokenizerFile(file);
    try {
        // The handler's own malformedAsset errors leave through here unchanged, since only
        // DecodingError is caught below.
        base::json::parseEvents(text, handler);
    } catch (const base::json::DecodingError&) {
        throw ChatterboxError::malformedAsset(prefix + "not valid JSON");
    }
}

// Depths in the multilingual file: 1 is "model" or "added_tokens", 2 is "vocab", "merges" or one
// added token, 3 is a vocabulary entry, a merge or a member of an added token, and 4 is one half
// of a merge written as an array.
class TokenizerEvents : public base::json::EventHandler {
public:
    void scalar(const CodingPath& path, Value& value) override { event(path, &value); }
    void enter(const CodingPath& path, Value::Kind kind) override {
        // Only a container at the root reaches this branch, so a scalar document leaves
        // rootIsObject_ false and finish() refuses it.
        if (path.empty()) {
            rootIsObject_ = kind == Value::Kind::object;
            return;
        }
        event(path, nullptr, kind);
    }
    void leave(const CodingPath& path, Value::Kind kind) override {
        // A merge written as an array is complete only here, once its items have passed through
        // model(). Its rank comes from the same path index as that of a merge written as a string,
        // so both forms can share one list.
        if (kind == Value::Kind::array && path.size() == 3 && mergesIsArray_ && inMerges(path) && pair_.isOpen()) {
            auto key = pair_.end();
            if (!key) throw malformedMerge(path);
            result.mergeRanks.insert_or_assign(std::move(*key), rank(path));
        }
        if (kind == Value::Kind::object && path.size() == 2 && addedIsArray_ && isKeyAt(path, 0, "added_tokens"))
            finishAddedToken();
    }

    // Throws when the layout the events showed is wrong.
    TokenizerFile finish() {
        if (!rootIsObject_ || !modelIsObject_ || !vocabIsObject_)
            throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
        // Added tokens count only when every item is an object, and then
        // every one must be whole.
        if (!addedIsArray_ || !addedAllObjects_)
            result.addedTokens.clear();
        else if (addedMalformed_)
            throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
        return std::move(result);
    }

    TokenizerFile result;

private:
    // An unset member means absent or of the wrong type. A repeated key overwrites the earlier
    // value even when the new one is unusable, so the item then counts as malformed.
    struct AddedItem {
        std::optional<std::string> content;
        std::optional<int> id;
    };

    static bool inMerges(const CodingPath& path) { return isKeyAt(path, 0, "model") && isKeyAt(path, 1, "merges"); }

    // Index 2 is the merge's position in the list, so the message names the merge even when the
    // path goes on to one of its halves.
    static ChatterboxError malformedMerge(const CodingPath& path) {
        return ChatterboxError::malformedAsset("tokenizer json: " + malformedMergeText(indexAt(path, 2)));
    }

    // The rank is the position in the array, checked against the limit before it is narrowed to
    // int. Because later entries overwrite, the list "a b", "c d", "a b" leaves "a b" with rank 2.
    int rank(const CodingPath& path) const {
        const std::size_t position = indexAt(path, 2);
        if (position >= kMaximumTokenizerEntries)
            throw ChatterboxError::malformedAsset("tokenizer json: merges over " +
                                                  std::to_string(kMaximumTokenizerEntries) + " entries");
        return static_cast<int>(position);
    }

    // A value (a scalar, or `kind` entered) at `path`. A member seen again
    // starts over, so the last of duplicate keys wins.
    void event(const CodingPath& path, Value* value, Value::Kind kind = Value::Kind::null) {
        const bool isObject = !value && kind == Value::Kind::object;
        const bool isArray = !value && kind == Value::Kind::array;
        if (path.size() == 1) {
            // A second "model" discards all that the first one gave, including its container
            // flags. Otherwise a vocabulary from the first could survive beside merges from the
            // second.
            if (isKeyAt(path, 0, "model")) {
                modelIsObject_ = isObject;
                vocabIsObject_ = mergesIsArray_ = false;
                result.vocab.clear();
                result.mergeRanks.clear();
            } else if (isKeyAt(path, 0, "added_tokens")) {
                addedIsArray_ = isArray;
                addedAllObjects_ = true;
                addedMalformed_ = false;
                result.addedTokens.clear();
            }
            return;
        }
        if (isKeyAt(path, 0, "model")) {
            model(path, value, isObject, isArray);
        } else if (isKeyAt(path, 0, "added_tokens")) {
            addedToken(path, value, isObject);
        }
    }

    void model(const CodingPath& path, Value* value, bool isObject, bool isArray) {
        if (path.size() == 2) {
            if (isKeyAt(path, 1, "vocab")) {
                vocabIsObject_ = isObject;
                result.vocab.clear();
            } else if (isKeyAt(path, 1, "merges")) {
                mergesIsArray_ = isArray;
                result.mergeRanks.clear();
            }
            return;
        }
        if (isKeyAt(path, 1, "vocab") && vocabIsObject_ && path.size() == 3) {
            const auto& token = std::get<std::string>(path[2]);
            // An object or array in place of an id arrives without a value and so is refused like
            // a string or an out-of-range number.
            const auto id = value ? int32Value(*value) : std::nullopt;
            if (!id)
                throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" +
                                                      redacted(token) + "'");
            result.vocab.insert_or_assign(token, *id);
            // Checked after insertion so that repeated keys, which do not enlarge the table, do
            // not count towards the limit.
            if (result.vocab.size() > kMaximumTokenizerEntries)
                throw ChatterboxError::malformedAsset("tokenizer json: vocabulary over " +
                                                      std::to_string(kMaximumTokenizerEntries) + " entries");
        } else if (inMerges(path) && mergesIsArray_ && path.size() == 3) {
            // A string, or an array of two strings; anything else is refused.
            const int position = rank(path);
            if (value && value->isString())
                result.mergeRanks.insert_or_assign(value->asString(), position);
            else if (isArray)
                pair_.begin();
            else
                throw malformedMerge(path);
        } else if (inMerges(path) && mergesIsArray_ && path.size() == 4 && pair_.isOpen()) {
            // The halves are handed over one by one; a nested container arrives as a null value.
            // The merge itself is stored by leave().
            if (!pair_.item(value)) throw malformedMerge(path);
        }
    }

    void addedToken(const CodingPath& path, Value* value, bool isObject) {
        if (path.size() == 2) {
            // One item that is not an object makes finish() drop the whole list, so this is
            // recorded rather than thrown.
            if (!isObject) addedAllObjects_ = false;
            // Clearing here keeps the content or id of the previous item from completing one that
            // lacks its own.
            added_ = {};
            return;
        }
        if (path.size() != 3) return;
        AddedItem& item = added_;
        if (isKeyAt(path, 2, "content"))
            item.content = value && value->isString() ? std::optional(value->asString()) : std::nullopt;
        else if (isKeyAt(path, 2, "id"))
            item.id = value ? int32Value(*value) : std::nullopt;
    }

    // An item of "added_tokens" has ended: only its content and id are kept,
    // moved into the result, so the items cost no more than their strings.
    void finishAddedToken() {
        if (!added_.content || !added_.id) {
            // Not thrown yet, because a later item may still show that the list is to be ignored.
            // A list of {"id": 5} and 7 ends up empty without an error, while {"id": 5} alone
            // makes finish() throw.
            addedMalformed_ = true;
            return;
        }
        if (result.addedTokens.size() >= kMaximumTokenizerEntries)
            throw ChatterboxError::malformedAsset("tokenizer json: added_tokens over " +
                                                  std::to_string(kMaximumTokenizerEntries) + " entries");
        result.addedTokens.push_back({std::move(*added_.content), *added_.id, 0});
    }

    bool rootIsObject_ = false;
    bool modelIsObject_ = false;
    bool vocabIsObject_ = false;
    bool addedIsArray_ = false;
    bool mergesIsArray_ = false;
    bool addedAllObjects_ = true;
    bool addedMalformed_ = false;  // an item lacked its content or id
    AddedItem added_;              // the item being read
    MergeListReader pair_;         // the merge being read
};

// Unlike the multilingual handler, it throws on the first wrong value. Since enter() refuses a
// root other than an object, the path element at depth 1 is a string key, and since it also
// refuses containers at depth 1, nothing deeper is ever reached.
class IdObjectEvents : public base::json::EventHandler {
public:
    explicit IdObjectEvents(std::string name) : name_(std::move(name)) {}

    void scalar(const CodingPath& path, Value& value) override {
        if (path.empty()) throw notAnObject();
        if (path.size() == 1) add(std::get<std::string>(path[0]), int32Value(value));
    }
    void enter(const CodingPath& path, Value::Kind kind) override {
        if (path.empty() && kind != Value::Kind::object) throw notAnObject();
        // A nested object or array is passed on as an entry without an id, which add() turns into
        // the error for that key.
        if (path.size() == 1) add(std::get<std::string>(path[0]), std::nullopt);
    }
    void leave(const CodingPath&, Value::Kind) override {}

    std::unordered_map<std::string, int> ids;

private:
    ChatterboxError notAnObject() const { return ChatterboxError::malformedAsset(name_ + ": not an object"); }

    void add(const std::string& key, std::optional<int> id) {
        if (!id) throw ChatterboxError::malformedAsset(name_ + ": non-integer id for '" + redacted(key) + "'");
        ids.insert_or_assign(key, *id);
        if (ids.size() > kMaximumTokenizerEntries)
            throw ChatterboxError::malformedAsset(name_ + ": over " + std::to_string(kMaximumTokenizerEntries) +
                                                  " entries");
    }

    std::string name_;
};

}  // namespace

TokenizerFile readMultilingualTokenizer(const std::filesystem::path& file) {
    TokenizerEvents events;
    parseFile(file, events, "tokenizer json: ");
    return events.finish();
}

std::unordered_map<std::string, int> readIdObject(const std::filesystem::path& file) {
    // Only the last path component goes into messages, not the folders above it. An empty object
    // is valid and gives an empty map.
    const std::string name = file.filename().string();
    IdObjectEvents events(name);
    parseFile(file, events, name + ": ");
    return std::move(events.ids);
}

}  // namespace ossavin::chatterbox_text
