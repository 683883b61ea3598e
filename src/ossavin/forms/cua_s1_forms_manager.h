#pragma once
// The forms decision model: given a context text and 2 to 32 option texts,
// a classifier that reads raw UTF-8 bytes (byte b is id b + 1, 0 pads)
// scores every option; the most probable option is returned with the
// probability distribution.
//
// A manager validates its model's tensors before it exists and is
// immutable afterwards: score() may run on any number of threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/forms/cua_s1_forms_error.h"

namespace ossavin {

struct CuaS1FormsResult {
    int selectedIndex = 0;
    std::string selectedOption;
    std::vector<float> probabilities;     // softmax of the live logits; the choice is made on these
    std::vector<float> rawProbabilities;  // the model's own "probabilities" of the live options
    std::vector<float> logits;            // the live logits
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;
    bool operator==(const CuaS1FormsResult&) const = default;
};

// The model's three inputs, byte ids padded with 0.
struct CuaS1FormsInput {
    std::vector<std::int32_t> contextIds;  // 224
    std::vector<std::int32_t> optionIds;   // 32 × 96, row-major
    std::vector<std::int32_t> optionMask;  // 32
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;

    // emptyContext, invalidOptionCount, emptyOption, checked in that order.
    static CuaS1FormsInput make(std::string_view context, const std::vector<std::string>& options);
};

// The checked outputs and the choice over the live options.
struct CuaS1FormsOutput {
    int selectedIndex = 0;
    std::vector<float> logits;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;

    // invalidOutput with the reason of the first failing check.
    static CuaS1FormsOutput make(std::span<const float> logits, std::span<const float> rawProbabilities,
                                 int optionCount);
};

class CuaS1FormsManager {
public:
    static constexpr int contextByteLimit = 224;
    static constexpr int optionByteLimit = 96;
    static constexpr int maximumOptions = 32;

    // Validates the model's inputs and outputs (invalidModel otherwise).
    explicit CuaS1FormsManager(std::shared_ptr<const mlrt::Model> model);

    // Downloads what is missing into <cache>/cua-s1-forms and loads the
    // model, under the hub's recovery policy. Without a cache directory the
    // default one is used (defaultCacheDirectory).
    static std::shared_ptr<CuaS1FormsManager> load(const std::optional<std::filesystem::path>& cacheDirectory,
                                                   mlrt::ComputeUnits computeUnits,
                                                   const DownloadProgressHandler& progressHandler = {},
                                                   const DownloadContext& context = DownloadContext::standard());
    // A local compiled model folder (".mlmodelc"). A package (".mlpackage")
    // is refused: there is no model compiler on this system.
    static std::shared_ptr<CuaS1FormsManager> load(const std::filesystem::path& modelPath,
                                                   mlrt::ComputeUnits computeUnits);

    // The context's models root, which lies in the user's own data folder.
    // It must be an absolute path whose nearest existing folder belongs to
    // this user and is not writable by everyone; a folder someone else could
    // have prepared (a shared temporary folder) is refused with invalidModel.
    static std::filesystem::path defaultCacheDirectory(const DownloadContext& context);

    // Stops with base::CancellationError when the current task is cancelled.
    CuaS1FormsResult score(std::string_view context, const std::vector<std::string>& options) const;

private:
    std::shared_ptr<const mlrt::Model> model_;
};

}  // namespace ossavin
