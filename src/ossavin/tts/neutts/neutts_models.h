#pragma once
// The loaded NeuTTS model set and its loader: the repository folder
// "neutts-2e" under the models root is made whole (downloaded when a model,
// the tokenizer or a speaker reference is missing or unfinished; missing
// references are then fetched one by one), then the prefill, decode and codec
// models load and the tokenizer is built. The check and the downloads run
// under the folder's lock, so loaders of one folder download it once.

#include <filesystem>
#include <memory>
#include <optional>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/tts/neutts/neutts_tokenizer.h"

namespace ossavin {

struct NeuTtsModels {
    std::shared_ptr<mlrt::Model> prefill;
    std::shared_ptr<mlrt::Model> decode;
    std::shared_ptr<mlrt::Model> codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // Root: `directory`, or the context's synthesis cache + "Models", made when
    // missing. Errors: the hub's download errors, AssetDownloaderError for a
    // reference answered with another status than 2xx, ModelRegistryError for
    // a bad address, the model runtime's load errors, the tokenizer's errors.
    static NeuTtsModels load(const DownloadContext& context, const std::optional<std::filesystem::path>& directory,
                             const DownloadProgressHandler& progressHandler = {});
    // "samples/<speaker>.json" inside the repository folder.
    static std::filesystem::path referencePath(const std::filesystem::path& repoDir, std::string_view speaker);
};

}  // namespace ossavin
