/*
 * Scores option texts against a context with a fixed-shape model. CuaS1FormsInput::make turns the
 * texts into padded byte ids, the model predicts, readOutput copies the two outputs out, and
 * CuaS1FormsOutput::make checks them and picks the winner. The constructor has already matched the
 * model's tensors to these shapes, so score() can build its arrays without asking the model again.
 * Both load functions end in that constructor, whether the model was downloaded or is a local
 * folder.
 */
#include "ossavin/forms/cua_s1_forms_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/concurrency/cancellation.h"
#include "ossavin/download/model_names.h"
#include "ossavin/download/repo.h"
#include "ossavin/download_mlrt/mlrt_model_loader.h"

namespace ossavin {

namespace fs = std::filesystem;
using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// These limits double as the tensor dimensions validateModel demands, so changing one makes models
// of the present shape fail validation.
constexpr int kContext = CuaS1FormsManager::contextByteLimit;
constexpr int kOption = CuaS1FormsManager::optionByteLimit;
constexpr int kOptions = CuaS1FormsManager::maximumOptions;

// Writes at most limit ids and leaves the slots after a shorter text untouched, so the caller must
// supply a buffer already filled with the padding value 0. A cut may fall inside a multi-byte
// character, which is acceptable because ids stand for bytes.
void writeIds(std::string_view text, std::size_t limit, std::int32_t* ids) {
    const std::size_t count = std::min(text.size(), limit);
    // The cast through unsigned char matters where char is signed: byte 0xE2 must become 227, not
    // -29. Adding 1 keeps a zero byte (id 1) distinct from padding.
    for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[i])) + 1;
}

// The number of values must equal the product of the shape, for example 1 × 32 × 96 = 3072 for the
// options, since the copy runs straight through the storage in row-major order.
MultiArray int32Array(const std::vector<std::int32_t>& values, const mlrt::Shape& shape) {
    MultiArray array(shape, MultiArrayDataType::Int32);
    std::copy(values.begin(), values.end(), array.dataAs<std::int32_t>());
    return array;
}

std::vector<float> readOutput(const mlrt::DictionaryFeatureProvider& result, const std::string& name) {
    const auto value = result.featureValue(name);
    // An absent output becomes a default array, so a missing name and a wrong tensor end in the
    // same error.
    const MultiArray array = value ? value->multiArrayValue() : MultiArray();
    if (!array.isValid() || array.dataType() != MultiArrayDataType::Float32 ||
        array.shape() != mlrt::Shape{1, kOptions})
        throw CuaS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    std::vector<float> values(kOptions);
    // When the storage has gaps between elements, position i is not element i, so offsetOf
    // supplies the real slot.
    for (int i = 0; i < kOptions; ++i)
        values[static_cast<std::size_t>(i)] = array.dataAs<const float>()[array.isContiguous() ? i : array.offsetOf(i)];
    return values;
}

// A null feature means the model has no such name. Requiring an unspecified constraint refuses
// models with flexible shapes, even if their default shape matches.
bool fixedFeature(const mlrt::FeatureDescription* feature, MultiArrayDataType type, const mlrt::Shape& shape) {
    return feature && feature->type == mlrt::FeatureType::multiArray && feature->dataType == type &&
           feature->shape == shape && feature->shapeConstraint.kind == mlrt::ShapeConstraint::Kind::unspecified;
}

void validateModel(const mlrt::ModelDescription& description) {
    std::set<std::string> names;
    for (const auto& input : description.inputs) names.insert(input.name);
    // Comparing whole sets also refuses an extra input, which score() would have no value for.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"})
        throw CuaS1FormsError::invalidModel("Unexpected input names");
    const std::pair<const char*, mlrt::Shape> inputs[] = {
        {"context_ids", {1, kContext}}, {"option_ids", {1, kOptions, kOption}}, {"option_mask", {1, kOptions}}};
    for (const auto& [name, shape] : inputs)
        if (!fixedFeature(description.input(name), MultiArrayDataType::Int32, shape))
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
    // Further outputs are tolerated; just the two that score() reads are checked.
    for (const char* name : {"logits", "probabilities"})
        if (!fixedFeature(description.output(name), MultiArrayDataType::Float32, {1, kOptions}))
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
}

}  // namespace

CuaS1FormsInput CuaS1FormsInput::make(std::string_view context, const std::vector<std::string>& options) {
    if (context.empty()) throw CuaS1FormsError::emptyContext();
    // The count is capped at 2^30 before the cast so that a huge list cannot overflow the int in
    // the error.
    if (options.size() < 2 || options.size() > static_cast<std::size_t>(kOptions))
        throw CuaS1FormsError::invalidOptionCount(static_cast<int>(std::min<std::size_t>(options.size(), 1u << 30)));
    CuaS1FormsInput input;
    input.contextIds.assign(kContext, 0);
    input.optionIds.assign(static_cast<std::size_t>(kOptions * kOption), 0);
    input.optionMask.assign(kOptions, 0);
    writeIds(context, kContext, input.contextIds.data());
    input.contextWasTruncated = context.size() > static_cast<std::size_t>(kContext);
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw CuaS1FormsError::emptyOption(static_cast<int>(i));
        if (options[i].size() > static_cast<std::size_t>(kOption))
            input.truncatedOptionIndices.push_back(static_cast<int>(i));
        // Row i starts at i × 96, so option 2 begins at slot 192. Rows past the last option stay
        // all zero, with mask 0.
        writeIds(options[i], kOption, input.optionIds.data() + i * kOption);
        input.optionMask[i] = 1;
    }
    return input;
}

CuaS1FormsOutput CuaS1FormsOutput::make(std::span<const float> logits, std::span<const float> rawProbabilities,
                                        int optionCount) {
    if (optionCount < 2 || optionCount > kOptions || logits.size() != static_cast<std::size_t>(kOptions) ||
        rawProbabilities.size() != static_cast<std::size_t>(kOptions))
        throw CuaS1FormsError::invalidOutput("Unexpected output size");
    const auto finite = [](float v) { return std::isfinite(v); };
    // The range test below would let NaN through, because NaN < 0 and NaN > 1 are both false; this
    // check catches it.
    if (!std::all_of(logits.begin(), logits.end(), finite) ||
        !std::all_of(rawProbabilities.begin(), rawProbabilities.end(), finite))
        throw CuaS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    if (std::any_of(rawProbabilities.begin(), rawProbabilities.end(), [](float p) { return p < 0.0f || p > 1.0f; }))
        throw CuaS1FormsError::invalidOutput("Probabilities must be between zero and one");
    // With 3 options, entries 3 to 31 must be exactly 0: any mass there means the model did not
    // honour the mask. Padded logits need only be finite, and are dropped.
    for (int i = optionCount; i < kOptions; ++i)
        if (rawProbabilities[static_cast<std::size_t>(i)] != 0.0f)
            throw CuaS1FormsError::invalidOutput("Padded options received probability mass");

    CuaS1FormsOutput output;
    const auto live = static_cast<std::size_t>(optionCount);
    output.logits.assign(logits.begin(), logits.begin() + optionCount);
    output.rawProbabilities.assign(rawProbabilities.begin(), rawProbabilities.begin() + optionCount);
    // Subtracting the largest logit makes the greatest exponent 0, so no term exceeds 1 and the
    // sum is at least 1. Logits 1000 and 999 give 1 and 0.368, hence 0.731 and 0.269; exp(1000)
    // itself would overflow to infinity and yield NaN.
    const double largest = *std::max_element(output.logits.begin(), output.logits.end());
    std::vector<double> exponentials(live);
    double sum = 0;
    for (std::size_t k = 0; k < live; ++k) {
        exponentials[k] = std::exp(static_cast<double>(output.logits[k]) - largest);
        sum += exponentials[k];
    }
    for (std::size_t k = 0; k < live; ++k) output.probabilities.push_back(static_cast<float>(exponentials[k] / sum));
    // The strict comparison gives ties to the lowest index.
    for (std::size_t k = 1; k < live; ++k)
        if (output.probabilities[k] > output.probabilities[static_cast<std::size_t>(output.selectedIndex)])
            output.selectedIndex = static_cast<int>(k);
    return output;
}

CuaS1FormsManager::CuaS1FormsManager(std::shared_ptr<const mlrt::Model> model) : model_(std::move(model)) {
    // Must come before validateModel, which dereferences the pointer. A null model gets the same
    // message as one with wrong input names.
    if (!model_) throw CuaS1FormsError::invalidModel("Unexpected input names");
    validateModel(model_->description());
}

fs::path CuaS1FormsManager::defaultCacheDirectory(const DownloadContext& context) {
    const fs::path root = context.modelsRoot;
    if (root.empty() || !root.is_absolute())
        throw CuaS1FormsError::invalidModel("no model folder: the user's data folder is unknown");
    // The nearest folder that exists decides who could have made the rest.
    for (fs::path folder = root;; folder = folder.parent_path()) {
        struct stat info {};
        // lstat describes a link itself, not its target, so a link in the last position fails the
        // directory test.
        if (::lstat(folder.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & S_IWOTH) != 0)
                throw CuaS1FormsError::invalidModel("the model folder " + root.string() +
                                                    " is not inside a folder of this user");
            return root;
        }
        // The file system root is its own parent; without this test the walk would never end if
        // nothing could be examined.
        if (folder == folder.parent_path())
            throw CuaS1FormsError::invalidModel("no model folder: the user's data folder is unknown");
    }
}

std::shared_ptr<CuaS1FormsManager> CuaS1FormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                           mlrt::ComputeUnits computeUnits,
                                                           const DownloadProgressHandler& progressHandler,
                                                           const DownloadContext& context) {
    // The ownership test applies to the default folder alone; a directory named by the caller is
    // used as given.
    const fs::path directory = cacheDirectory ? *cacheDirectory : defaultCacheDirectory(context);
    const std::string file(ModelNames::CuaS1Forms::modelFile);
    auto models = loadMlrtModels(context, Repo::cuaS1Forms, {file}, directory, computeUnits, std::nullopt,
                                 DownloadConfig{}, progressHandler);
    const auto found = models.find(file);
    if (found == models.end() || !found->second)
        throw CuaS1FormsError::invalidModel("Downloaded model is missing " + file);
    return std::make_shared<CuaS1FormsManager>(found->second);
}

std::shared_ptr<CuaS1FormsManager> CuaS1FormsManager::load(const fs::path& modelPath, mlrt::ComputeUnits computeUnits) {
    const std::string text = modelPath.string();
    // A remote address ending in .mlmodelc would pass the extension test, so the scheme separator
    // is looked for first.
    if (text.empty() || text.find("://") != std::string::npos)
        throw CuaS1FormsError::invalidModel("A local file URL is required");
    const std::string extension = modelPath.extension().string();
    if (extension == ".mlpackage")
        throw CuaS1FormsError::invalidModel("compiled model required; packages cannot be compiled on this system: " +
                                            text);
    if (extension != ".mlmodelc") throw CuaS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    // Only the compute units are set, so low-precision accumulation keeps the configuration's
    // default, unlike in mlrtModelLoader.
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return std::make_shared<CuaS1FormsManager>(mlrt::Model::load(modelPath, configuration));
}

CuaS1FormsResult CuaS1FormsManager::score(std::string_view context, const std::vector<std::string>& options) const {
    // Checked first, so a task already cancelled pays for neither encoding nor prediction.
    base::checkCancellation();
    const auto input = CuaS1FormsInput::make(context, options);
    const auto result = model_->prediction(
        mlrt::DictionaryFeatureProvider{{"context_ids", int32Array(input.contextIds, {1, kContext})},
                                        {"option_ids", int32Array(input.optionIds, {1, kOptions, kOption})},
                                        {"option_mask", int32Array(input.optionMask, {1, kOptions})}});
    const auto logits = readOutput(*result, "logits");
    const auto probabilities = readOutput(*result, "probabilities");
    // CuaS1FormsInput::make has accepted the options, so their count is 2 to 32 and fits an int.
    // The chosen index is below that count, which keeps the lookup below in range.
    const auto output = CuaS1FormsOutput::make(logits, probabilities, static_cast<int>(options.size()));
    // The values follow the field order of CuaS1FormsResult. Three neighbours are float vectors,
    // so swapping them would still compile.
    return CuaS1FormsResult{output.selectedIndex,
                            options[static_cast<std::size_t>(output.selectedIndex)],
                            output.probabilities,
                            output.rawProbabilities,
                            output.logits,
                            input.contextWasTruncated,
                            input.truncatedOptionIndices};
}

}  // namespace ossavin
