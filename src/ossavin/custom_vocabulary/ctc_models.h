#pragma once
// The companion CTC model of vocabulary boosting: a mel-spectrogram front end
// and an audio encoder with a CTC head, plus the token table "vocab.json".
// A variant's folder holds "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc",
// "vocab.json" and "tokenizer.json"; by default it lives in
// Ossavin/Models/<folder name> under the user's data home.
//
// A CtcModels value shares its two loaded models; copies share them and
// nothing changes them after loading, so it may be handed to other threads.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/environment.h"
#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/repo.h"

namespace ossavin {

enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
// "ctc110m", "ctc06b".
std::string_view toString(CtcModelVariant variant) noexcept;
std::optional<CtcModelVariant> ctcModelVariantFromRawValue(std::string_view raw) noexcept;
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant) noexcept;
Repo repo(CtcModelVariant variant) noexcept;

struct CtcModels {
    std::shared_ptr<mlrt::Model> melSpectrogram;
    std::shared_ptr<mlrt::Model> encoder;
    mlrt::ModelConfiguration configuration;
    std::map<int, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    // The folder the models were loaded from; its tokenizer belongs to them.
    std::optional<std::filesystem::path> folder;

    static std::filesystem::path defaultCacheDirectory(
        CtcModelVariant variant, const base::fs::Environment& env = base::fs::Environment::process());
    // CPU and Neural Engine, low-precision GPU accumulation allowed.
    static mlrt::ModelConfiguration defaultConfiguration();
    // Both compiled models and "vocab.json" are complete in the folder.
    static bool modelsExist(const std::filesystem::path& folder);

    // Fetches the variant's repository into the folder's parent (the folder
    // is expected to be named after the repository) unless the files are
    // complete and force is false (ModelHub::downloadRepository: a forced
    // download replaces the folder only once complete). Registry failures
    // follow its recovery policy.
    // The hub and its settings are those of the download context.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force = false,
                                          const DownloadContext& context = DownloadContext::standard());
    // Loads both models through the registry (fetching what is missing, with
    // its recovery policy) and the token table.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant,
                          const DownloadContext& context = DownloadContext::standard());
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                     const DownloadContext& context = DownloadContext::standard());
    // Loads the folder's files as they are, fetching nothing.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);

    // Reads folder/"vocab.json": a JSON object from decimal token ids
    // (optional sign) to token texts; keys that are not decimal numbers are
    // skipped. A missing file is AsrModelsError::modelNotFound. A table that
    // is not an object of strings, or that has no token at all, fails with
    // AsrModelsError::loadingFailed: the blank id is taken from the table's
    // size, so an empty table would make the blank collide with token 0.
    static std::map<int, std::string> readVocabulary(const std::filesystem::path& folder);
};

}  // namespace ossavin
