#pragma once
// Makes sure that what the Kokoro engine reads from disk is in the cache,
// fetching what is missing from the hub repository "Corvenel/kokoro-82m-
// coreml": the stage bundles, vocabulary and voice packs of a variant, and
// the assets of the language front ends. No state: every operation takes
// the download context it works in.
//
// Layout: the models folder is the caller's `directory` as given, else
// context.speechCacheRoot/Models; a variant's repository folder is the
// models folder + folderName(repo(variant)); the shared G2P folder is the
// models folder + "kokoro".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"

namespace ossavin {

class RoveruZedResourceDownloader {
public:
    using Directory = std::optional<std::filesystem::path>;
    // Checks one cached Japanese asset by name; throws when it is unusable.
    using AssetValidator = std::function<void(const std::string& name, const std::filesystem::path& file)>;

    // The models folder (created when it is the default one).
    static std::filesystem::path modelsDirectory(const DownloadContext& context, const Directory& directory);
    // The variant's repository folder; computed only, nothing is made.
    static std::filesystem::path repositoryDirectory(const DownloadContext& context, RoveruZedVariant variant,
                                                     const Directory& directory);

    // Repairs legacy bundles (RoveruZedModelCacheMigration), then downloads
    // the repository unless every required file is complete by the download
    // layer's incomplete-files check (a compiled bundle needs its layout and
    // no ".partial" file; a plain file needs to exist). Holds the folder
    // lock of the repository folder throughout. Returns the folder.
    static std::filesystem::path ensureModels(const DownloadContext& context, RoveruZedVariant variant,
                                              const Directory& directory,
                                              const DownloadProgressHandler& progressHandler = {});

    // The voice's ".bin" pack in the repository folder ("voices/" for
    // Mandarin and Japanese). A cached pack of any size other than 522240
    // bytes is fetched again. The binary is taken from the hub only when it
    // has exactly that size; otherwise English, Spanish and French voices
    // fall back to "voices/<name>.json" at the repository root, converted.
    // Errors: downloadFailed for a name without a letter, number or "_";
    // voiceNotFound when neither form can be had.
    static std::filesystem::path ensureVoicePack(const DownloadContext& context, const std::string& voice,
                                                 const std::filesystem::path& repoDirectory, RoveruZedVariant variant);

    // --- Front-end assets -------------------------------------------------
    // The English G2P model (G2PEncoder, G2PDecoder, g2p_vocab.json) in the
    // G2P folder; returns that folder.
    static std::filesystem::path ensureG2PAssets(const DownloadContext& context, const Directory& directory,
                                                 const DownloadProgressHandler& progressHandler = {});
    // Both multilingual G2P bundles, each fetched as a folder when incomplete.
    static std::filesystem::path ensureMultilingualG2PAssets(const DownloadContext& context, const Directory& directory,
                                                             const DownloadProgressHandler& progressHandler = {});
    // The G2P folder once "us_lexicon_cache.json" is in it; none (with a
    // warning) when it cannot be had.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(const DownloadContext& context,
                                                                     const Directory& directory);
    // The file of a lexicon of that name in the G2P folder.
    static std::filesystem::path ensureLexiconCache(const DownloadContext& context, const std::string& name,
                                                    const Directory& directory);
    // The "g2p" folder of the repository holding both pinyin tables.
    static std::filesystem::path ensureMandarinG2P(const DownloadContext& context,
                                                   const std::filesystem::path& repoDirectory);
    // The "g2p" folder holding the three jieba tables, or none (logged).
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const DownloadContext& context,
                                                                       const std::filesystem::path& repoDirectory);
    // The "g2pw" folder holding both g2pW tables and the g2pW bundle, or none.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const DownloadContext& context,
                                                                   const std::filesystem::path& repoDirectory);
    // The "g2p" folder holding the five Japanese files; a cached file the
    // validator rejects is deleted and fetched again.
    static std::filesystem::path ensureJapaneseG2P(const DownloadContext& context,
                                                   const std::filesystem::path& repoDirectory,
                                                   const AssetValidator& validate = {});

    // The address of a file of the Kokoro hub repository.
    static std::string hubFileAddress(const DownloadContext& context, const std::string& hubPath);
};

}  // namespace ossavin
