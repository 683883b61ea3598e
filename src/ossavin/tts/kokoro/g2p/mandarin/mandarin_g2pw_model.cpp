/*
 * Chooses readings for characters with several by running a BERT model over the sentence. The
 * tokenizer turns the characters into fixed-length id lists and remembers each one's token
 * position. disambiguate encodes the sentence once, calls runOne for each usable target and
 * compares only the scores of the labels the catalogue allows for that character. Calls on one
 * model object take turns through its mutex.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2pw_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/text/utf8.h"
#include "ossavin/ml/score_argmax.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace {

MandarinAssetError inferenceError(const std::string& caseLabel, const std::string& message) {
    return {"MandarinG2pwModel", caseLabel, message};
}

// The product of the dimensions must equal the number of values before anything is copied, as a
// smaller array would be written past its end. A shape of [1, 512] needs exactly 512 values.
mlrt::MultiArray int32Array(const std::vector<std::int32_t>& values, const std::vector<std::int64_t>& shape) {
    std::int64_t elements = 1;
    std::string written;
    for (const auto dimension : shape) {
        elements *= dimension;
        written += (written.empty() ? "" : ", ") + std::to_string(dimension);
    }
    if (elements != static_cast<std::int64_t>(values.size()))
        throw inferenceError("shapeMismatch", "g2pW shape mismatch: expected " + std::to_string(elements) +
                                                  " elements for shape [" + written + "], got " +
                                                  std::to_string(values.size()));
    mlrt::MultiArray array(shape, mlrt::MultiArrayDataType::Int32);
    std::copy(values.begin(), values.end(), array.dataAs<std::int32_t>());
    return array;
}

}  // namespace

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab)
    : vocab_(std::move(vocab)) {
    // Pairs each required token with the member that receives its id. The order of this table
    // decides which missing token is reported when several are absent.
    const std::array<std::pair<const char*, std::int32_t*>, 4> specials{
        {{"[CLS]", &clsId_}, {"[SEP]", &sepId_}, {"[PAD]", &padId_}, {"[UNK]", &unkId_}}};
    for (const auto& [token, id] : specials) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end())
            throw MandarinAssetError("MandarinBertTokenizer", "missingSpecialToken",
                                     std::string("BERT vocab is missing required special token '") + token + "'");
        *id = found->second;
    }
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile,
                                                  const MandarinAssetLimits& limits) {
    const auto text = asset_reading::readAsset(vocabFile, limits.maximumFileBytes);
    if (text.empty())
        throw MandarinAssetError("MandarinBertTokenizer", "emptyVocab",
                                 "BERT vocab at " + vocabFile.string() + " is empty");
    if (!base::text::isValidUtf8(text))
        throw MandarinAssetError("MandarinBertTokenizer", "notText",
                                 "BERT vocab at " + vocabFile.string() + " is not UTF-8 text");
    std::unordered_map<std::string, std::int32_t> vocab;
    std::size_t start = 0;
    // The line counter is the token id, starting at 0, so blank lines inside the file still use up
    // a number. Skipping one would shift every later id away from what the model expects. If a
    // token occurs twice, the later line's id replaces the earlier one.
    for (std::int32_t line = 0;; ++line) {
        if (static_cast<std::size_t>(line) >= limits.maximumLines)
            throw MandarinAssetError("MandarinBertTokenizer", "tooLarge",
                                     "BERT vocab at " + vocabFile.string() + " has more than " +
                                         std::to_string(limits.maximumLines) + " lines");
        const auto end = text.find('\n', start);
        const bool last = end == std::string::npos;
        std::string_view token(text.data() + start, (last ? text.size() : end) - start);
        // Removes the carriage return of a Windows line ending, without which "[CLS]" would be
        // stored with an extra character and not be found.
        if (token.ends_with('\r')) token.remove_suffix(1);
        // A file ending in a newline leaves an empty piece after it, which is not a token; an
        // empty line elsewhere is stored as one.
        if (!(last && token.empty())) vocab[std::string(token)] = line;
        if (last) break;
        start = end + 1;
    }
    return MandarinBertTokenizer(std::move(vocab));
}

// Each kept character gives exactly one token, so character i stands at position i + 1, after
// [CLS]. With maxLength 8 and three characters, the ids are [CLS], three characters, [SEP] and
// three [PAD], the mask is five ones and three zeros, and the positions are 1, 2, 3.
MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& characters,
                                                             std::size_t maxLength) const {
    if (maxLength < 2)
        throw MandarinAssetError(
            "MandarinBertTokenizer", "invalidLength",
            "BERT encoding length " + std::to_string(maxLength) + " leaves no room for [CLS] and [SEP]");
    // Two places are reserved for the markers, so a maxLength of 512 keeps 510 characters. Later
    // ones get no token position, which is how disambiguate knows to skip them.
    const auto kept = std::min(characters.size(), maxLength - 2);
    Encoded encoded;
    encoded.inputIds.reserve(maxLength);
    encoded.tokenPositionForChar.reserve(kept);
    encoded.inputIds.push_back(clsId_);
    for (std::size_t i = 0; i < kept; ++i) {
        encoded.tokenPositionForChar.push_back(encoded.inputIds.size());
        const auto found = vocab_.find(characters[i]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
    }
    encoded.inputIds.push_back(sepId_);
    // The mask must be sized before the padding is added, while inputIds holds only real tokens;
    // afterwards the padding would be marked as text too.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(maxLength, padId_);
    encoded.attentionMask.resize(maxLength, 0);
    encoded.tokenTypeIds.assign(maxLength, 0);
    return encoded;
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const mlrt::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::shared_ptr<MandarinG2pwModel> MandarinG2pwModel::load(const std::filesystem::path& folder,
                                                           const MandarinAssetLimits& limits) {
    // Both text files are read before the compiled program, so a problem in either is reported
    // without loading the model.
    auto tokenizer = MandarinBertTokenizer::load(folder / "vocab.txt", limits);
    auto catalog = MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt", limits);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = mlrt::ComputeUnits::cpuOnly;
    auto model = mlrt::Model::load(insideModelFolder(folder, "g2pw.mlmodelc"), configuration);
    return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog));
}

// Scores one target per prediction, so a sentence with five usable targets runs the model five
// times on the same ids; only target_position differs.
std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded,
                                             std::int32_t targetPosition) const {
    const std::vector<std::int64_t> row{1, static_cast<std::int64_t>(encoded.inputIds.size())};
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("input_ids", int32Array(encoded.inputIds, row));
    inputs.set("attention_mask", int32Array(encoded.attentionMask, row));
    inputs.set("token_type_ids", int32Array(encoded.tokenTypeIds, row));
    inputs.set("target_position", int32Array({targetPosition}, {1}));
    const auto output = model_->prediction(inputs);
    const auto logits = output->featureValue("logits");
    if (!logits || !logits->multiArrayValue().isValid())
        throw inferenceError("missingOutput", "g2pW model output 'logits' is missing");
    const auto& array = logits->multiArrayValue();
    std::vector<float> scores(static_cast<std::size_t>(array.count()));
    // Goes through the array's own offsets rather than assuming the scores lie next to each other
    // in memory, and flattens them so that a catalogue label can serve as index.
    for (std::int64_t i = 0; i < array.count(); ++i)
        scores[static_cast<std::size_t>(i)] = readFloatAtOffset(array, array.offsetOf(i));
    return scores;
}

std::map<std::size_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& characters,
                                                                   const std::vector<std::ptrdiff_t>& targets) {
    std::map<std::size_t, std::string> picks;
    if (targets.empty()) return picks;
    // Held until every target is done, so a second caller waits for the whole sentence and not
    // just for one prediction.
    const std::lock_guard lock(mutex_);
    const auto encoded = tokenizer_.encode(characters, maxLength_);
    for (const auto target : targets) {
        if (target < 0) continue;
        const auto index = static_cast<std::size_t>(target);
        // Leaves out targets outside the list and those cut off by the maximum length; they get no
        // entry in the result.
        if (index >= characters.size() || index >= encoded.tokenPositionForChar.size()) continue;
        const auto* candidates = catalog_.candidates(characters[index]);
        if (!candidates || candidates->empty()) continue;
        const auto scores = runOne(encoded, static_cast<std::int32_t>(encoded.tokenPositionForChar[index]));
        // The first candidate is the answer if no score beats negative infinity, for instance when
        // every candidate lies beyond the scores or scores NaN.
        auto chosen = candidates->front();
        float best = -std::numeric_limits<float>::infinity();
        for (const auto candidate : *candidates) {
            // The strict comparison keeps the earlier of equal scores: candidates 7, 3, 9 scoring
            // 0.2, 0.9, 0.9 give 3. The bound check passes over labels for which the model
            // returned no score.
            if (candidate < scores.size() && scores[candidate] > best) {
                best = scores[candidate];
                chosen = candidate;
            }
        }
        // A label the catalogue cannot name adds no entry, so the caller keeps the reading it
        // already had.
        if (const auto label = catalog_.bopomofo(static_cast<std::ptrdiff_t>(chosen))) picks[index] = *label;
    }
    return picks;
}

}  // namespace ossavin
