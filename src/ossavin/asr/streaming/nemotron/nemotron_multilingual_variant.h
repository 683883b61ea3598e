#pragma once
// Variant folders of the multilingual Nemotron repository: one per language
// family ("latin" or "multilingual") and chunk length ("1120ms"), on disk
// below <models root>/nemotron-multilingual/<family>/<chunk>ms. A folder is
// reused when every required file is there and its tokenizer is sound;
// otherwise the sub-folder is fetched from the hub (compiled models only).
// A cached tokenizer with a second "<blank>" entry is repaired by fetching it
// again; when that fails, the cached copy is put back.

#include <filesystem>
#include <optional>
#include <string>

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/repo.h"  // nemotronLanguageDirectory

namespace ossavin {

// True when a key other than the metadata's blank id reads as a decimal id
// and has the piece "<blank>". False when either file cannot be read.
bool nemotronTokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                           const std::filesystem::path& metadataPath);

// metadata.json, tokenizer.json, the encoder and a way to decode (a fused
// model, or the bare decoder and joint together).
bool nemotronVariantFolderComplete(const std::filesystem::path& folder);

// The variant folder for the code and chunk length below `modelsRoot` (the
// context's models root when absent), downloaded or repaired as needed.
// Calls for one folder take turns. Throws the download's error on the fresh
// path; a failed repair is logged and the folder returned.
std::filesystem::path downloadNemotronMultilingualVariant(const DownloadContext& context,
                                                          const std::string& languageCode, int chunkMs,
                                                          const std::optional<std::filesystem::path>& modelsRoot,
                                                          const DownloadProgressHandler& progressHandler = {});

}  // namespace ossavin
