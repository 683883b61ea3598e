/*
 * Provides a local folder for one language and chunk length, downloading it when it is incomplete
 * and repairing a cached tokenizer that has a stray blank entry. The folder lock is taken before
 * the first check and held to the end, so checks, renames and downloads form one step for other
 * callers that take the same lock. A complete folder is returned without a download unless its
 * tokenizer fails the blank test. A failed repair falls back to the cached copy, while a failed
 * first download reaches the caller.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_variant.h"

#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/download/repo.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

bool variantModelPresent(const fs::path& folder, const std::string& stem) {
    std::error_code ec;
    return fs::is_directory(folder / (stem + ".mlmodelc"), ec) || fs::is_directory(folder / (stem + ".mlpackage"), ec);
}

bool variantFilePresent(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

bool nemotronTokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
    try {
        const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        const Tokenizer tokenizer(tokenizerPath);
        // With blankIdx 13087, a "<blank>" at id 13087 is expected and one at id 5 makes the
        // result true.
        for (const auto& [id, piece] : tokenizer.vocabulary())
            if (piece == "<blank>" && id != config.blankIdx) return true;
    } catch (const std::exception&) {
        // The loaders report an unreadable file; here it counts as sound.
    }
    return false;
}

// Either one fused model is enough or the decoder and joint must both be there; a decoder alone
// does not count.
bool nemotronVariantFolderComplete(const fs::path& folder) {
    if (!variantFilePresent(folder / "metadata.json") || !variantFilePresent(folder / "tokenizer.json")) return false;
    if (!variantModelPresent(folder, "encoder")) return false;
    const bool fused = variantModelPresent(folder, "decoder_joint") ||
                       variantModelPresent(folder, "decoder_joint_argmax") ||
                       variantModelPresent(folder, "decoder_joint_noencproj");
    return fused || (variantModelPresent(folder, "decoder") && variantModelPresent(folder, "joint"));
}

fs::path downloadNemotronMultilingualVariant(const DownloadContext& context, const std::string& languageCode,
                                             int chunkMs, const std::optional<fs::path>& modelsRoot,
                                             const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    // A chunkMs of 1120 gives the language's directory followed by "/1120ms".
    const std::string subPath = nemotronLanguageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path repoFolder = modelsRoot.value_or(context.modelsRoot) / folderName(Repo::nemotronMultilingual);
    const fs::path variant = repoFolder / subPath;
    // One caller at a time per folder: a repair never moves files another
    // caller is reading or fetching.
    const FolderLock lock(variant);

    // The filter matches package paths, as this system runs only compiled folders. The first
    // download and the repair both use this call.
    auto download = [&] {
        ModelHub::downloadSubdirectory(
            context, Repo::nemotronMultilingual, subPath, repoFolder, DownloadConfig::defaultConfig(), progressHandler,
            [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
    };

    const fs::path tokenizer = variant / "tokenizer.json";
    if (nemotronVariantFolderComplete(variant)) {
        if (!nemotronTokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json")) {
            logger.info("Using cached multilingual variant at " + variant.string());
            return variant;
        }
        logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                       " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
        fs::path aside = tokenizer;
        aside += ".corrupt";
        std::error_code ignored;
        // Clears a copy left by an earlier repair; it is normal for there to be none, so the error
        // is ignored.
        fs::remove(aside, ignored);
        // The file is moved rather than deleted so that a failed download can put it back.
        fs::rename(tokenizer, aside);  // its error ends the repair before any download
        try {
            download();
        } catch (const std::exception& error) {
            // Renaming replaces a tokenizer.json that the failed download may have left behind.
            // The error is not passed on, because the folder was complete before the repair began.
            fs::rename(aside, tokenizer, ignored);
            logger.warning(std::string("Could not re-download tokenizer.json (") + error.what() +
                           "); keeping the cached copy");
            return variant;
        }
        // The old copy goes only after the download has returned without an error.
        fs::remove(aside, ignored);
        logger.info("Repaired tokenizer.json for " + subPath);
        return variant;
    }
    logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
    download();
    return variant;
}

}  // namespace ossavin
