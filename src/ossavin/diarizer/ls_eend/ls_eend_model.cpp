/*
 * Turns the sizes stored in a compiled LS-EEND model's metadata into checked tensor shapes, then
 * runs the model chunk by chunk. Opening a model decodes its "config" text, and the decoded sizes
 * pass validate() before they shape an array. A caller builds an input from those sizes, fills it
 * with loadInputs() and hands it to predict(), which returns the frames after the warm-up. The
 * input holds the recurrent state, which the model reads and overwrites on each call, so chunks
 * must be run in stream order. Swapping an array in the input also means renewing the table of
 * output backings. Problems detected here are thrown as LSEENDError.
 */
#include "ossavin/diarizer/ls_eend/ls_eend_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "base/json/json.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/repo.h"
#include "ossavin/ml/ane_memory_utils.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

// The switch has no default, so a compiler can warn when a new kind lacks a label. notInitialized
// leaves the switch for the final return, which also gives values outside the enumeration a label.
const char* lseendKindLabel(LSEENDError::Kind kind) {
    switch (kind) {
        case LSEENDError::Kind::initializationFailed: return "initializationFailed";
        case LSEENDError::Kind::inferenceFailed: return "inferenceFailed";
        case LSEENDError::Kind::invalidInputSize: return "invalidInputSize";
        case LSEENDError::Kind::sessionFinalized: return "sessionFinalized";
        case LSEENDError::Kind::notInitialized: break;
    }
    return "notInitialized";
}

// The function-local static is built once, on the first call, even when several threads arrive
// together.
const AppLogger& lseendModelLogger() {
    static const AppLogger logger("LS-EEND Model");
    return logger;
}

// "enc_n_layers" -> "encNLayers": the words after the first are capitalised;
// leading and trailing underscores stay. A key without underscores is kept.
std::string camelCaseKey(std::string_view key) {
    // A key already in camel case must leave here, because the loop below would lower the capitals
    // of later words only where underscores mark them.
    if (key.find('_') == std::string_view::npos) return std::string(key);
    const std::size_t first = key.find_first_not_of('_');
    // A key made only of underscores has no first word, so it is returned unchanged.
    if (first == std::string_view::npos) return std::string(key);
    const std::size_t last = key.find_last_not_of('_');
    std::string out(key.substr(0, first));
    bool upper = false;
    // The first word keeps its own case, while later words are lowered after their capital:
    // "max_NSPKS" becomes "maxNspks".
    bool firstWord = true;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = key[i];
        if (c == '_') {
            // Setting a flag instead of writing a character makes a run of underscores count as
            // one: "a__b" becomes "aB".
            upper = true;
            continue;
        }
        if (upper) {
            // The cast to unsigned char is required: std::toupper is undefined for negative
            // values, which bytes of non-ASCII keys can have where char is signed.
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            upper = false;
            firstWord = false;
        } else {
            out += firstWord ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    out += key.substr(last + 1);
    return out;
}

// The returned reference points into the parsed document behind the map, so it is usable only
// while that document lives.
const base::json::Value& configEntry(const std::map<std::string, const base::json::Value*>& keys, const char* field) {
    auto found = keys.find(field);
    if (found == keys.end())
        throw LSEENDError::initializationFailed(std::string("The LS-EEND model configuration lacks \"") + field +
                                                "\".");
    return *found->second;
}

// Accepts both integer kinds of the JSON parser and refuses everything else, including text and
// floating-point values. The result fits an int, but may still be zero or negative; validate()
// rejects those later.
int configInteger(const std::map<std::string, const base::json::Value*>& keys, const char* field) {
    const base::json::Value& value = configEntry(keys, field);
    std::int64_t number = 0;
    if (value.kind() == base::json::Value::Kind::integer) {
        number = value.asInt64();
    } else if (value.kind() == base::json::Value::Kind::unsignedInteger) {
        // The cap keeps the cast from turning a huge value negative. 2^64 - 1 would become -1 and
        // pass the range test below; capped to 2^40 it is still above the largest int and is
        // refused.
        number = static_cast<std::int64_t>(std::min<std::uint64_t>(value.asUInt64(), std::uint64_t{1} << 40));
    } else {
        throw LSEENDError::initializationFailed(std::string("The LS-EEND model configuration's \"") + field +
                                                "\" is not an integer.");
    }
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        throw LSEENDError::initializationFailed(std::string("The LS-EEND model configuration's \"") + field +
                                                "\" is out of range.");
    return static_cast<int>(number);
}

// a × b × ... with every factor at least 1, or `limit` + 1 once the product exceeds it.
std::int64_t boundedProduct(std::initializer_list<std::int64_t> factors, std::int64_t limit) {
    std::int64_t product = 1;
    for (std::int64_t f : factors) {
        if (f < 1) return 0;
        // Dividing first tests for excess without ever forming an overflowing product. With limit
        // 10 and product 4, factor 3 gives 4 > 3, so 11 is returned; product 3 with factor 3
        // passes and becomes 9.
        if (product > limit / f) return limit + 1;
        product *= f;
    }
    return product;
}

mlrt::MultiArray alignedZeros(const mlrt::Shape& shape) {
    return ANEMemoryUtils::createAlignedArray(shape, mlrt::MultiArrayDataType::Float32, true);
}

// Clears the whole storage rather than element by element, which works because all-zero bytes are
// 0.0f. An array that is not valid is skipped.
void zeroFill(mlrt::MultiArray& array) {
    if (array.isValid()) std::memset(array.data(), 0, array.storageBytes());
}

std::string stridesText(const mlrt::Shape& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

// The enumerator's numeric value goes to the base class along with its label, so reordering Kind
// changes the numbers errors carry.
LSEENDError::LSEENDError(Kind kind, const std::string& message)
    : base::Error("Ossavin.LSEENDError", lseendKindLabel(kind), static_cast<int>(kind), message), kind_(kind) {}

LSEENDError LSEENDError::initializationFailed(const std::string& message) {
    return {Kind::initializationFailed, message};
}
LSEENDError LSEENDError::inferenceFailed(const std::string& message) { return {Kind::inferenceFailed, message}; }
LSEENDError LSEENDError::invalidInputSize(const std::string& message) { return {Kind::invalidInputSize, message}; }
LSEENDError LSEENDError::sessionFinalized() {
    return {Kind::sessionFinalized, "Audio after finalizeSession() is refused; call reset() to start a new session."};
}
LSEENDError LSEENDError::notInitialized() {
    return {Kind::notInitialized, "The LS-EEND diarizer has no model. Initialize it with a model first."};
}

// Counts the span of chunkSize windows, each 2 × contextSize + 1 mel frames wide and placed
// subsampling frames apart. With chunkSize 10, subsampling 10 and contextSize 7 that is 9 × 10 +
// 15 = 105. The arithmetic is 64-bit because two sizes at their upper bound multiply to 2^40.
std::int64_t LSEENDMetadata::melFrames() const noexcept {
    return (std::int64_t{chunkSize} - 1) * subsampling + 2 * std::int64_t{contextSize} + 1;
}

// Doubles from 1 until the window fits: 400 gives 512, and 512 stays 512. The cap at 2^30 keeps
// the shift within int for sizes that have not been validated.
int LSEENDMetadata::nFFT() const noexcept {
    int n = 1;
    while (n < winLength && n < (1 << 30)) n <<= 1;
    return n;
}

// Adds the element counts of the six tensors in the order allocate() creates them, so a changed
// shape there must be changed here too. With 4 layers, 4 heads and 256 units, headDim() is 64 and
// the first term is 4 × 4 × 64 × 64 = 65536. nHeads must not be zero, since headDim() divides by
// it.
std::int64_t LSEENDMetadata::stateFloats() const noexcept {
    const std::int64_t head = headDim();
    return std::int64_t{encNLayers} * nHeads * head * head + encNLayers +
           std::int64_t{encNLayers} * convKernelSize * nUnits + std::int64_t{nUnits} * 2 * convDelay +
           std::int64_t{decNLayers} * maxNspks * nHeads * head * head + decNLayers;
}

// The order of the checks matters: the individual ranges come first, so the later divisions have
// nonzero divisors and the products start from bounded factors.
void LSEENDMetadata::validate() const {
    const std::pair<const char*, int> sizes[] = {
        {"chunkSize", chunkSize},   {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
        {"maxNspks", maxNspks},     {"hopLength", hopLength},     {"winLength", winLength},
        {"nMels", nMels},           {"contextSize", contextSize}, {"subsampling", subsampling},
        {"convDelay", convDelay},   {"nUnits", nUnits},           {"nHeads", nHeads},
        {"encNLayers", encNLayers}, {"decNLayers", decNLayers},   {"convKernelSize", convKernelSize},
    };
    for (const auto& [name, value] : sizes) {
        if (value < 1 || value > maxSize)
            throw LSEENDError::initializationFailed(std::string("The LS-EEND model configuration's \"") + name +
                                                    "\" must lie in 1..." + std::to_string(maxSize) + ".");
    }
    // NaN compares false with both bounds, so it needs the explicit finite test.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0 || frameDurationSeconds > 60)
        throw LSEENDError::initializationFailed(
            "The LS-EEND model configuration's \"frameDurationSeconds\" must be a positive number of seconds.");
    // headDim() is an integer division, so a remainder would silently drop units: 256 units over 3
    // heads would give 85 each and lose one.
    if (nUnits % nHeads != 0)
        throw LSEENDError::initializationFailed("The LS-EEND model configuration's \"nHeads\" must divide \"nUnits\".");
    // The left and right context of a mel chunk together, and of an audio
    // chunk, must not be negative (the right one alone may be).
    if (2 * std::int64_t{contextSize} + 1 < subsampling)
        throw LSEENDError::initializationFailed(
            "The LS-EEND model configuration's \"contextSize\" is too small for its \"subsampling\".");
    // The limit is the transform length, not the window: a window of 400 samples allows a hop of
    // up to 512.
    if (hopLength > nFFT())
        throw LSEENDError::initializationFailed(
            "The LS-EEND model configuration's \"hopLength\" is longer than its transform.");
    const std::int64_t head = headDim();
    const std::int64_t parts[] = {
        boundedProduct({encNLayers, nHeads, head, head}, maxStateFloats),
        boundedProduct({encNLayers, convKernelSize, nUnits}, maxStateFloats),
        boundedProduct({nUnits, 2, convDelay}, maxStateFloats),
        boundedProduct({decNLayers, maxNspks, nHeads, head, head}, maxStateFloats),
    };
    // The starting value stands in for the two scale tensors, which hold one float per layer and
    // so at most maxSize each. This makes the check slightly stricter than stateFloats(): of
    // 67108864 values, 65011712 remain for the four large tensors. Each part is at most the limit
    // plus one, so the sum cannot overflow.
    std::int64_t total = 2 * std::int64_t{maxSize};
    for (std::int64_t part : parts) total += part;
    if (total > maxStateFloats)
        throw LSEENDError::initializationFailed("The LS-EEND model's state would exceed " +
                                                std::to_string(maxStateFloats) + " values.");
    // Three further amounts per chunk are bounded, each on its own: the mel features, the audio
    // samples the chunk's frames advance over, and the probabilities.
    if (boundedProduct({melFrames(), nMels}, maxStateFloats) > maxStateFloats ||
        boundedProduct({chunkSize, subsampling, hopLength}, maxStateFloats) > maxStateFloats ||
        boundedProduct({chunkSize, maxSpeakers}, maxStateFloats) > maxStateFloats)
        throw LSEENDError::initializationFailed("The LS-EEND model's chunk would exceed " +
                                                std::to_string(maxStateFloats) + " values.");
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    // The length is tested before parsing, so an oversized text costs no parsing work.
    if (json.size() > maxConfigBytes)
        throw LSEENDError::initializationFailed("The LS-EEND model configuration is larger than " +
                                                std::to_string(maxConfigBytes) + " bytes.");
    base::json::Value root;
    // Parser exceptions are converted so that callers see the same error type for malformed text
    // as for bad values.
    try {
        root = base::json::parse(json);
    } catch (const std::exception&) {
        throw LSEENDError::initializationFailed("The LS-EEND model configuration is not valid JSON.");
    }
    if (!root.isObject()) throw LSEENDError::initializationFailed("The LS-EEND model configuration is not an object.");
    // The map stores pointers into root, so root must stay alive and unmodified until the last
    // field has been read.
    std::map<std::string, const base::json::Value*> keys;
    // Both spellings of a key end up in one entry, so if "chunk_size" and "chunkSize" are both
    // present, the one visited later wins. Extra keys are stored but never looked up, and so have
    // no effect.
    for (const auto& [key, value] : root.asObject()) keys[camelCaseKey(key)] = &value;

    LSEENDMetadata m;
    m.chunkSize = configInteger(keys, "chunkSize");
    // Read apart from the other fields because it may be fractional; configInteger() would refuse
    // it.
    const base::json::Value& frame = configEntry(keys, "frameDurationSeconds");
    if (!frame.isNumber())
        throw LSEENDError::initializationFailed(
            "The LS-EEND model configuration's \"frameDurationSeconds\" is not a number.");
    m.frameDurationSeconds = static_cast<float>(frame.asDouble());
    m.maxSpeakers = configInteger(keys, "maxSpeakers");
    m.sampleRate = configInteger(keys, "sampleRate");
    m.maxNspks = configInteger(keys, "maxNspks");
    m.hopLength = configInteger(keys, "hopLength");
    m.winLength = configInteger(keys, "winLength");
    m.nMels = configInteger(keys, "nMels");
    m.contextSize = configInteger(keys, "contextSize");
    m.subsampling = configInteger(keys, "subsampling");
    m.convDelay = configInteger(keys, "convDelay");
    m.nUnits = configInteger(keys, "nUnits");
    m.nHeads = configInteger(keys, "nHeads");
    m.encNLayers = configInteger(keys, "encNLayers");
    m.decNLayers = configInteger(keys, "decNLayers");
    m.convKernelSize = configInteger(keys, "convKernelSize");
    // Validating before the return means a decoded record can be used for shapes and products
    // right away.
    m.validate();
    return m;
}

// Writes the camel-case names that decode() looks up, so the output can be read back. A new field
// has to be added here, in decode() and, if it is a size, in validate().
void LSEENDMetadata::encode(base::json::ObjectWriter& writer) const {
    writer.encode("chunkSize", chunkSize);
    writer.encode("frameDurationSeconds", frameDurationSeconds);
    writer.encode("maxSpeakers", maxSpeakers);
    writer.encode("sampleRate", sampleRate);
    writer.encode("maxNspks", maxNspks);
    writer.encode("hopLength", hopLength);
    writer.encode("winLength", winLength);
    writer.encode("nMels", nMels);
    writer.encode("contextSize", contextSize);
    writer.encode("subsampling", subsampling);
    writer.encode("convDelay", convDelay);
    writer.encode("nUnits", nUnits);
    writer.encode("nHeads", nHeads);
    writer.encode("encNLayers", encNLayers);
    writer.encode("decNLayers", decNLayers);
    writer.encode("convKernelSize", convKernelSize);
}

std::string LSEENDMetadata::encode() const { return base::json::encode(*this); }

LSEENDState LSEENDState::allocate(const LSEENDMetadata& m) {
    // The fields are public and can be filled without decode(), so the sizes are checked again
    // before memory is requested.
    m.validate();
    const std::int64_t head = m.headDim();
    LSEENDState state;
    state.encRetKv = alignedZeros({m.encNLayers, 1, m.nHeads, head, head});
    state.encRetScale = alignedZeros({m.encNLayers, 1});
    state.encConvCache = alignedZeros({m.encNLayers, 1, m.convKernelSize, m.nUnits});
    state.cnnWindow = alignedZeros({1, m.nUnits, 2 * std::int64_t{m.convDelay}});
    state.decRetKv = alignedZeros({m.decNLayers, m.maxNspks, m.nHeads, head, head});
    state.decRetScale = alignedZeros({m.decNLayers, 1});
    state.reset();
    return state;
}

// copy() and copyTo() pair tensors by position, so both overloads must list them in the same
// order. The pointers refer to members of this object and must not outlive it.
std::vector<mlrt::MultiArray*> LSEENDState::arrays() {
    return {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale};
}

std::vector<const mlrt::MultiArray*> LSEENDState::arrays() const {
    return {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale};
}

// Zeroes the existing arrays instead of replacing them, so output backings that refer to them stay
// correct. Every state record sharing these arrays is cleared as well.
void LSEENDState::reset() {
    for (mlrt::MultiArray* array : arrays()) zeroFill(*array);
}

LSEENDState LSEENDState::copy() const {
    LSEENDState out;
    auto source = arrays();
    auto target = out.arrays();
    // Each target gets an array of its own with the source's shape and type before the values are
    // copied, so later predictions on one state leave the other untouched.
    for (std::size_t i = 0; i < source.size(); ++i) {
        *target[i] = ANEMemoryUtils::createAlignedArray(source[i]->shape(), source[i]->dataType(), true);
        target[i]->copyFrom(*source[i]);
    }
    return out;
}

// Fills the arrays `other` already has and allocates nothing, so `other` must have been allocated
// for the same sizes. Backings that refer to its arrays stay in force.
void LSEENDState::copyTo(LSEENDState& other) const {
    auto source = arrays();
    auto target = other.arrays();
    for (std::size_t i = 0; i < source.size(); ++i) target[i]->copyFrom(*source[i]);
}

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state) {
    metadata.validate();
    // A supplied state is taken as it is, without comparing its shapes with the metadata, so it
    // must come from the same sizes. Its arrays stay shared with other records the caller copied
    // from it.
    state_ = state ? std::move(*state) : LSEENDState::allocate(metadata);
    // These two arrays receive flat buffers by memcpy in loadInputs(), so their storage has to be
    // contiguous. The aligned probability array may have padded rows, which predict() takes into
    // account.
    melFeatures_ = mlrt::MultiArray({1, metadata.melFrames(), metadata.nMels}, mlrt::MultiArrayDataType::Float32);
    decoderMask_ = mlrt::MultiArray({metadata.chunkSize}, mlrt::MultiArrayDataType::Float32);
    outputProbs_ = ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      mlrt::MultiArrayDataType::Float32, false);
    // Must come last, since it records the arrays created above.
    refreshOutputBackings();
}

// These names must stay the same as those answered by featureValue() and those of the model's
// inputs.
std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// The names differ from one another, so at most one test matches; an unknown name yields no value.
std::optional<mlrt::FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    const mlrt::MultiArray* array = nullptr;
    if (name == "features") array = &melFeatures_;
    if (name == "enc_kv") array = &state_.encRetKv;
    if (name == "enc_scale") array = &state_.encRetScale;
    if (name == "enc_conv_cache") array = &state_.encConvCache;
    if (name == "cnn_window") array = &state_.cnnWindow;
    if (name == "dec_kv") array = &state_.decRetKv;
    if (name == "dec_scale") array = &state_.decRetScale;
    if (name == "valid_mask") array = &decoderMask_;
    if (!array) return std::nullopt;
    return mlrt::FeatureValue(*array);
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // Without this step the model would read the new state but still write its results into the
    // previous arrays.
    refreshOutputBackings();
}

void LSEENDInput::setOutputProbs(mlrt::MultiArray array) {
    outputProbs_ = std::move(array);
    // predict() reads outputProbs_ after the call, so the backing has to name the same array or it
    // would read values the model did not write.
    refreshOutputBackings();
}

void LSEENDInput::refreshOutputBackings() {
    auto& backings = predictionOptions_.outputBackings;
    // Clearing first is needed because emplace() leaves an existing key as it is, which would keep
    // the old array.
    backings.clear();
    backings.emplace("probs", outputProbs_);
    // Each "_new" output is paired with the array that featureValue() returns for the input of the
    // same name without the suffix. A mismatched pair would feed one tensor's result into another
    // on the next chunk.
    backings.emplace("enc_kv_new", state_.encRetKv);
    backings.emplace("enc_scale_new", state_.encRetScale);
    backings.emplace("enc_conv_cache_new", state_.encConvCache);
    backings.emplace("cnn_window_new", state_.cnnWindow);
    backings.emplace("dec_kv_new", state_.decRetKv);
    backings.emplace("dec_scale_new", state_.decRetScale);
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<int> warmupFrames) {
    auto check = [](std::size_t given, const mlrt::MultiArray& array) {
        if (static_cast<std::int64_t>(given) != array.count())
            throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(given) +
                                                " expected=" + std::to_string(array.count()));
    };
    // The mask is already replaced when the features are checked. If their length is wrong, the
    // features and warm-up count keep their former values, so both buffers must be loaded again
    // before predicting.
    check(decoderMask.size(), decoderMask_);
    std::memcpy(decoderMask_.data(), decoderMask.data(), decoderMask.size_bytes());
    check(melFeatures.size(), melFeatures_);
    std::memcpy(melFeatures_.data(), melFeatures.data(), melFeatures.size_bytes());
    if (warmupFrames) {
        warmupFrames_ = *warmupFrames;
    } else {
        // Zeros are counted wherever they stand: {0, 0, 1, 1} gives 2, but {0, 0, 1, 0} gives 3. A
        // mask with zeros after its first one needs an explicit count, because predict() skips
        // that many frames from the start.
        warmupFrames_ =
            static_cast<int>(std::count_if(decoderMask.begin(), decoderMask.end(), [](float v) { return v == 0.0f; }));
    }
}

std::shared_ptr<LSEENDModel> LSEENDModel::open(const fs::path& modelFolder,
                                               const mlrt::ModelConfiguration& configuration) {
    std::shared_ptr<mlrt::Model> model = mlrt::Model::load(modelFolder, configuration);
    const auto& metadata = model->description().userMetadata;
    auto config = metadata.find("config");
    if (config == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    // The constructor is private, so std::make_shared cannot call it. Moving the pointer only
    // passes on ownership; the model lives on while the configuration text is decoded, whichever
    // argument is evaluated first.
    return std::shared_ptr<LSEENDModel>(new LSEENDModel(std::move(model), LSEENDMetadata::decode(config->second)));
}

// Joins root, repository folder, optional subfolder and file name. load() builds its download path
// from the same parts, so the two must change together.
fs::path LSEENDModel::modelPath(const fs::path& modelsRoot, ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize) {
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const std::string file = ModelNames::LSEEND::fileName(variant, stepSize);
    const std::optional<std::string> sub = subPath(repo);
    return modelsRoot / folderName(repo) / (sub ? *sub + "/" + file : file);
}

std::shared_ptr<LSEENDModel> LSEENDModel::load(const DownloadContext& context, ModelNames::LSEEND::Variant variant,
                                               ModelNames::LSEEND::StepSize stepSize,
                                               const std::optional<fs::path>& cacheDirectory,
                                               mlrt::ComputeUnits computeUnits) {
    const fs::path root = cacheDirectory.value_or(context.modelsRoot);
    fs::create_directories(root);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = root / folderName(repo);
    const fs::path path = modelPath(root, variant, stepSize);
    const std::string file = ModelNames::LSEEND::fileName(variant, stepSize);
    const std::optional<std::string> sub = subPath(repo);
    // repoFolder joined with this path equals `path`, so the download is expected exactly where
    // the second existence check looks.
    const std::string relative = sub ? *sub + "/" + file : file;
    std::error_code ignored;
    // The overload with an error code does not throw: a failed lookup counts as missing and leads
    // to a download. Only existence is tested, not the contents.
    if (!fs::exists(path, ignored)) {
        lseendModelLogger().info("Models not found in cache at " + path.string() + "; downloading " + relative +
                                 "\u2026");
        ModelHub::downloadSubdirectory(context, repo, relative, repoFolder);
    }
    if (!fs::exists(path, ignored))
        throw LSEENDError::initializationFailed("Download completed but the compiled model is missing at " +
                                                path.string() + ". Expected path in the repository: " + file);
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return open(path, configuration);
}

// The lock is held until the probabilities have been copied out, so another call on this model
// cannot overwrite them meanwhile. It belongs to the model, so one input must not be run on two
// models at once.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    // The state arrays advance here, even if a later check throws or no frames are returned.
    // Repeating the call with the same input would therefore apply the chunk twice.
    model_->prediction(input, input.predictionOptions());
    // A count beyond the chunk is cut to its length: 12 warm-up frames in a chunk of 10 leave
    // none, and the result is empty.
    const int warmup = std::clamp(input.warmupFrames(), 0, metadata_.chunkSize);
    const int frames = metadata_.chunkSize - warmup;
    const int speakers = metadata_.maxSpeakers;
    if (frames < 1 || speakers < 1) return {};
    const mlrt::MultiArray& probs = input.outputProbs();
    const mlrt::Shape& strides = probs.strides();
    if (probs.dataType() != mlrt::MultiArrayDataType::Float32)
        throw LSEENDError::inferenceFailed("Probs must be 32-bit floats.");
    // Each row is copied as one block below, which is correct only if the speakers of a frame lie
    // next to each other.
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed(
            "Probs innermost stride must be 1. The model produced strides: " + stridesText(strides) + ".");
    // Strides count elements, and rows may be padded. With 10 speakers, a row stride of 16 and 3
    // warm-up frames, reading starts at element 48, not 30.
    const std::int64_t rowStride = strides.size() >= 2 ? strides[1] : speakers;
    std::vector<float> out(static_cast<std::size_t>(frames) * static_cast<std::size_t>(speakers));
    const float* source = probs.dataAs<float>() + std::int64_t{warmup} * rowStride;
    // Copying row by row drops the padding, so the returned vector is dense.
    for (int f = 0; f < frames; ++f)
        std::memcpy(out.data() + static_cast<std::size_t>(f) * speakers, source + f * rowStride,
                    static_cast<std::size_t>(speakers) * sizeof(float));
    return out;
}

}  // namespace ossavin
