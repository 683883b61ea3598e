#pragma once
// Makes sure the files the PocketTTS engine reads are in the model cache and
// fetches what is missing from the hub repository "Corvenel/pocket-tts-coreml":
// a language pack (the compiled models of one placement and its
// constants_bin folder), the shared and the pack's own Mimi encoder, and
// single voice snapshots; it also backfills three small files that an older
// cached pack may lack.
//
// Layout under the cache root (the caller's folder, else the context's
// synthesis cache): Models/pocket-tts is the repository folder, and
// Models/pocket-tts/v2.1/<language> the language root. Whole folders go
// through the hub download service; single files are one GET each.
//
// Stateless; work on one repository folder is serialised in the process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_names_diarization.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"
#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin::PocketTtsResourceDownloader {

// The cache root's Models/pocket-tts; the cache root is `directory` when
// given, else the context's synthesis cache (created when missing).
std::filesystem::path repositoryFolder(const DownloadContext& context,
                                       const std::optional<std::filesystem::path>& directory);
std::filesystem::path languageRoot(const std::filesystem::path& repositoryFolder, PocketTtsLanguage language);

// The language root once every required entry of the placement is there and
// complete (a compiled model must have its layout and no ".partial" file);
// otherwise the pack is downloaded first. Removes the flow-LM bundle the
// precision does not use and backfills bos_before_voice.bin (and, for
// 24-layer packs, the two reprojection files) of a cached pack.
std::filesystem::path ensureModels(const DownloadContext& context, PocketTtsLanguage language,
                                   const std::optional<std::filesystem::path>& directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {});

// The shared encoder "mimi_encoderv2.mlmodelc" of the repository folder,
// downloaded when absent.
std::filesystem::path ensureMimiEncoder(const DownloadContext& context,
                                        const std::optional<std::filesystem::path>& directory);

// The pack's own "mimi_encoderv3.mlmodelc" once complete (at most two
// download attempts), or none: then the caller uses the shared encoder.
// Throws only cancellation.
std::optional<std::filesystem::path> ensurePackMimiEncoder(const DownloadContext& context, PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory);

// The prebuilt voice `voice` of the pack, its snapshot downloaded when
// absent. A name with no letter, number or "_" is processingFailed.
PocketTtsVoiceData ensureVoice(const DownloadContext& context, std::string_view voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);

// The pack download's filter: true for a repository-relative path that is
// left out (.DS_Store, verify.wav, .mlpackage sources, compiled models the
// placement does not need, "constants" folders).
bool shouldSkipAsset(std::string_view path, const NameSet& required);

}  // namespace ossavin::PocketTtsResourceDownloader
