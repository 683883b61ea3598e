#pragma once
// Turns literal values of a program (inline tensors, strings, BLOBFILE
// references) into tensors. Weight files are opened once per path and every
// BLOBFILE path must resolve inside the model folder, links followed. Also
// keeps the budget of constants computed while loading (ops whose inputs are
// all constants), so a tiny program cannot make loading take gigabytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "mlrt/format/mil_program.h"
#include "mlrt/format/weight_file.h"
#include "mlrt/ops/tensor.h"

namespace mlrt {

class ConstantLoader {
public:
    // Bytes constants computed while loading may hold in total, unless the
    // loader is given another budget.
    static constexpr std::int64_t kDefaultFoldedConstantBudget = std::int64_t(512) << 20;

    explicit ConstantLoader(std::filesystem::path modelDir,
                            std::int64_t foldedConstantBudget = kDefaultFoldedConstantBudget)
        : modelDir_(std::move(modelDir)), foldedBudget_(foldedConstantBudget) {}

    // Throws ModelError (invalidModel / io) for missing files, bad offsets,
    // mismatched types or sizes.
    Tensor load(const mil::Value& value);

    // Before an op is computed at load: throws ModelError (invalidModel)
    // when its declared results alone would pass the budget.
    void checkFoldedBudget(const std::vector<mil::Type>& declaredResults) const;
    // After: counts the computed results; throws once the budget is passed.
    void chargeFolded(const std::vector<Tensor>& results);

private:
    const WeightFile& weightFile(const std::string& blobPath);
    [[noreturn]] void foldedBudgetExceeded() const;
    std::filesystem::path modelDir_;
    std::map<std::string, std::shared_ptr<const WeightFile>> files_;
    std::int64_t foldedBudget_;
    std::int64_t foldedBytes_ = 0;
};

}  // namespace mlrt
