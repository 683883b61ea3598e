/*
 * Loads a BPE vocabulary with its merge rules from tokenizer.json and converts between text and
 * ids. load validates the JSON and hands plain containers to the constructor, which derives the
 * rank table for encode and the reverse id table for decode. encode normalises the text, splits it
 * into graphemes, applies the best-ranked merge until none fits and looks up each remaining
 * symbol. The tables are not changed by encoding or decoding.
 */
#include "ossavin/custom_vocabulary/bpe_tokenizer.h"

#include <limits>
#include <span>

#include "base/json/parse.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "ossavin/custom_vocabulary/input_limits.h"

namespace ossavin {

namespace {

using Json = base::json::Value;

std::string rankKey(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + right.size() + 1);
    key.append(left);
    // The separator keeps pairs with the same joined text apart: ("a", "bc") and ("ab", "c") would
    // otherwise share one key.
    key.push_back('\0');
    key.append(right);
    return key;
}

// An integer id that fits int; JSON floats and out-of-range numbers are not ids.
bool readId(const Json& value, int& id) {
    // The parser has two integer kinds, and each needs its own range check before narrowing. For
    // example, 2147483648 is refused rather than wrapped to a negative id.
    if (value.kind() == Json::Kind::unsignedInteger) {
        const auto v = value.asUInt64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
        id = static_cast<int>(v);
        return true;
    }
    if (value.kind() == Json::Kind::integer) {
        const auto v = value.asInt64();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
        id = static_cast<int>(v);
        return true;
    }
    return false;
}

// "a b c" -> ("a", "b c"): split at the first space after the left piece.
bool splitMerge(const std::string& rule, std::pair<std::string, std::string>& pair) {
    // Leading spaces are skipped, and a rule without a space after its left piece is refused.
    std::size_t start = rule.find_first_not_of(' ');
    if (start == std::string::npos) return false;
    std::size_t space = rule.find(' ', start);
    if (space == std::string::npos) return false;
    pair = {rule.substr(start, space - start), rule.substr(space + 1)};
    return true;
}

}  // namespace

BpeTokenizerError::BpeTokenizerError(Kind kind, const char* label, const std::string& message)
    : base::Error("Ossavin.BpeTokenizer.Error", label, static_cast<int>(kind), message), kind_(kind) {}

BpeTokenizerError BpeTokenizerError::fileNotFound(const std::filesystem::path& file) {
    return BpeTokenizerError(Kind::fileNotFound, "fileNotFound", "tokenizer.json not found at " + file.string());
}
BpeTokenizerError BpeTokenizerError::invalidJSON(const std::string& detail) {
    return BpeTokenizerError(Kind::invalidJSON, "invalidJSON", "Invalid JSON: " + detail);
}
BpeTokenizerError BpeTokenizerError::missingField(const std::string& field) {
    return BpeTokenizerError(Kind::missingField, "missingField", "Missing required field: " + field);
}
BpeTokenizerError BpeTokenizerError::unsupportedTokenizerType(const std::string& type) {
    return BpeTokenizerError(Kind::unsupportedTokenizerType, "unsupportedTokenizerType",
                             "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.");
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // The rank is the position in the list, and a lower one wins. emplace keeps the first position
    // when a pair is listed twice.
    for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.emplace(rankKey(merges_[i].first, merges_[i].second), i);
    for (const auto& [piece, id] : vocab_) pieces_.emplace(id, piece);
    // Runs after the vocabulary so that an added token takes over a shared id, matching the
    // precedence that idOf gives added tokens.
    for (const auto& [piece, id] : addedTokens_) pieces_.insert_or_assign(id, piece);
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "tokenizer.json";
    std::error_code ec;
    // A failed existence check also ends up here, since exists then returns false.
    if (!std::filesystem::exists(file, ec)) throw BpeTokenizerError::fileNotFound(file);

    const auto bytes = readBoundedFile(file, BoostingInputLimits::maxTokenizerFileBytes, "Tokenizer file");
    const Json root = base::json::parse(std::span<const std::uint8_t>(bytes));
    if (!root.isObject()) throw BpeTokenizerError::invalidJSON("Root is not a dictionary");

    // The pointers returned by find refer into root, which stays alive until the function ends.
    const Json* model = root.find("model");
    if (!model || !model->isObject()) throw BpeTokenizerError::missingField("model");
    const Json* type = model->find("type");
    if (!type || !type->isString()) throw BpeTokenizerError::missingField("model.type");
    if (type->asString() != "BPE") throw BpeTokenizerError::unsupportedTokenizerType(type->asString());

    const Json* vocabNode = model->find("vocab");
    if (!vocabNode || !vocabNode->isObject()) throw BpeTokenizerError::missingField("model.vocab");
    // The size is checked before reserve, so an oversized vocabulary is refused before memory is
    // set aside for the map.
    if (vocabNode->size() > BoostingInputLimits::maxTokenPieces)
        throw BoostingInputError::tooManyEntries("Tokenizer vocabulary", BoostingInputLimits::maxTokenPieces);
    std::unordered_map<std::string, int> vocab;
    vocab.reserve(vocabNode->size());
    for (const auto& [piece, value] : vocabNode->asObject()) {
        int id = 0;
        // One bad id rejects the entire file, reported under the field name, as a dropped piece
        // would silently change encodings.
        if (!readId(value, id)) throw BpeTokenizerError::missingField("model.vocab");
        vocab.emplace(piece, id);
    }

    const Json* mergesNode = model->find("merges");
    if (!mergesNode || !mergesNode->isArray()) throw BpeTokenizerError::missingField("model.merges");
    if (mergesNode->size() > BoostingInputLimits::maxMergeRules)
        throw BoostingInputError::tooManyEntries("Tokenizer merges", BoostingInputLimits::maxMergeRules);
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(mergesNode->size());
    for (const Json& rule : mergesNode->asArray()) {
        if (!rule.isString()) throw BpeTokenizerError::missingField("model.merges");
        std::pair<std::string, std::string> pair;
        // Rules that do not split are dropped. The ranks of later rules shift down, but their
        // relative order, which is all encode compares, stays the same.
        if (splitMerge(rule.asString(), pair)) merges.push_back(std::move(pair));
    }

    std::unordered_map<std::string, int> added;
    const Json* addedNode = root.find("added_tokens");
    // Added tokens are optional, and malformed entries are skipped rather than rejected, unlike
    // those of the vocabulary. A repeated content keeps the last id.
    if (addedNode && addedNode->isArray()) {
        if (addedNode->size() > BoostingInputLimits::maxAddedTokens)
            throw BoostingInputError::tooManyEntries("Tokenizer added tokens", BoostingInputLimits::maxAddedTokens);
        for (const Json& entry : addedNode->asArray()) {
            if (!entry.isObject()) continue;
            const Json* content = entry.find("content");
            const Json* id = entry.find("id");
            int value = 0;
            if (!content || !content->isString() || !id || !readId(*id, value)) continue;
            added.insert_or_assign(content->asString(), value);
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(added));
}

int BpeTokenizer::idOf(const std::string& piece) const {
    if (auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
    // Unknown pieces fall back to the id of "<unk>", again with added tokens first, and to 0 when
    // neither table has one.
    if (auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Normalisation precedes the space replacement because NFKC can itself produce plain spaces,
    // for instance from a no-break space.
    std::string normalized = base::text::normalized(base::text::lowercased(text), base::text::NormalizationForm::nfkc);
    std::string marked;
    if (prependWordBoundary) marked += wordBoundary;
    // Going byte by byte is sound in UTF-8, where the byte of a space never occurs inside a
    // multi-byte character.
    for (char c : normalized) {
        if (c == ' ')
            marked += wordBoundary;
        else
            marked += c;
    }

    std::vector<std::string> symbols;
    for (std::string_view character : base::text::graphemes(marked)) symbols.emplace_back(character);

    // Each round merges at least one pair and so shortens the list, which guarantees an end. With
    // the rules (a, b) and then (ab, c), the symbols a b c become ab c and then abc.
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t best = 0;
        bool found = false;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = ranks_.find(rankKey(symbols[i], symbols[i + 1]));
            // The strict comparison keeps the leftmost position when the same pair occurs more
            // than once.
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                best = i;
                found = true;
            }
        }
        if (!found) break;
        const std::string left = symbols[best];
        const std::string right = symbols[best + 1];
        std::vector<std::string> next;
        next.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size();) {
            // Replaces every occurrence of the pair in this round, from left to right without
            // overlap: a a a with the rule (a, a) becomes aa a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                next.push_back(left + right);
                i += 2;
            } else {
                next.push_back(std::move(symbols[i]));
                i += 1;
            }
        }
        symbols = std::move(next);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    // Each symbol yields exactly one id, so a piece missing from both tables still takes a place
    // in the output.
    for (const std::string& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

std::string BpeTokenizer::decode(const std::vector<int>& ids) const {
    std::string joined;
    // Ids without a piece are skipped. Joining before the replacement also finds a boundary marker
    // whose bytes are spread over two pieces.
    for (int id : ids)
        if (auto it = pieces_.find(id); it != pieces_.end()) joined += it->second;
    std::string text;
    for (std::size_t pos = 0; pos < joined.size();) {
        if (joined.compare(pos, wordBoundary.size(), wordBoundary) == 0) {
            text += ' ';
            pos += wordBoundary.size();
        } else {
            text += joined[pos++];
        }
    }
    // Removes the space left by a leading word boundary, along with any other spaces at the two
    // ends.
    return base::text::asciiTrimmed(text, " ");
}

}  // namespace ossavin
