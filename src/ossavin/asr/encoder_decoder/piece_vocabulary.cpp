/*
 * Turns vocab.json into an ordered map from token id to piece: the text is read under a byte
 * limit, parsed, and converted by an array branch or an object branch. Both branches check the
 * entry count and then the type of every value before they fill the map, so a bad file ends in an
 * exception and not in a partial table.
 */
#include "ossavin/asr/encoder_decoder/piece_vocabulary.h"

#include <cerrno>
#include <limits>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/tokenizer.h"

namespace ossavin {

namespace {

const std::string kShapeError = "Failed to parse vocab.json (expected array or dict)";

}  // namespace

std::map<int, std::string> readPieceVocabulary(const std::filesystem::path& folder,
                                               const PieceVocabularyLimits& limits) {
    const auto file = folder / "vocab.json";
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file, limits.maximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw ASRError::processingFailed(kShapeError + ": larger than " + std::to_string(limits.maximumFileBytes) +
                                         " bytes");
    }
    if (!text) throw base::fs::FileError::reading(file, ENOENT);

    base::json::Value root;
    try {
        root = base::json::parse(*text);
    } catch (const base::Error&) {
        throw ASRError::processingFailed(kShapeError);
    }
    const auto tooMany = [&] {
        return ASRError::processingFailed(kShapeError + ": more than " + std::to_string(limits.maximumEntries) +
                                          " entries");
    };
    std::map<int, std::string> vocabulary;
    if (root.isArray()) {
        const auto& items = root.asArray();
        // The limit also keeps the index within int for the cast below, as long as it is set no
        // higher than the int maximum.
        if (items.size() > limits.maximumEntries) throw tooMany();
        for (const auto& item : items)
            if (!item.isString()) throw ASRError::processingFailed(kShapeError);
        for (std::size_t i = 0; i < items.size(); ++i) vocabulary[static_cast<int>(i)] = items[i].asString();
        return vocabulary;
    }
    if (!root.isObject()) throw ASRError::processingFailed(kShapeError);
    const auto& members = root.asObject();
    if (members.size() > limits.maximumEntries) throw tooMany();
    for (const auto& [key, value] : members)
        if (!value.isString()) throw ASRError::processingFailed(kShapeError);
    for (const auto& [key, value] : members) {
        const auto id = Tokenizer::parseId(key);
        // A key that is no id, or one outside int such as "3000000000", is skipped rather than
        // wrapped to another id. Its value still had to be a string to pass the check above. Where
        // two keys parse to one id, the piece visited last stays.
        if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        vocabulary[static_cast<int>(*id)] = value.asString();
    }
    return vocabulary;
}

}  // namespace ossavin
