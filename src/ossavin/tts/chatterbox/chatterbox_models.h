#pragma once
// The loaded model sets of the two Chatterbox engines: four compiled models
// (prefill, stateful decode, flow, vocoder), the tokenizer, the embedding
// tables and the default voice. load() finds the repository in the synthesis
// cache (<speech cache>/Models/chatterbox-multilingual or .../chatterbox-nano)
// or downloads it, fetches the auxiliary files the hub download does not
// cover, loads the models on CPU and checks the auxiliary files.
//
// A folder counts as present only when every compiled model is complete
// (no partial files, its layout intact) and every auxiliary file exists.
// Broken auxiliary files are fetched again once: the replacements are
// received beside the old ones and only swapped in when all of them
// arrived, so a failed fetch leaves the old files in place; a staging folder
// a crash left behind is removed at the next load. Each auxiliary fetch stops
// at the size its reader accepts.
// Loads of one folder are serialised within the process.

#include <filesystem>
#include <memory>
#include <optional>

#include "mlrt/model/model.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/tts/chatterbox/chatterbox_constants.h"
#include "ossavin/tts/chatterbox/chatterbox_nano_tokenizer.h"
#include "ossavin/tts/chatterbox/chatterbox_tables.h"
#include "ossavin/tts/chatterbox/chatterbox_tokenizer.h"

namespace ossavin {

// What both sets hold besides their own tokenizer and tables. The loaded
// values are immutable and shared by every synthesis on the set.
struct ChatterboxModelCore {
    std::shared_ptr<mlrt::Model> prefill;
    std::shared_ptr<mlrt::Model> decode;
    std::shared_ptr<mlrt::Model> flow;
    std::shared_ptr<mlrt::Model> vocoder;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;
};

struct ChatterboxModels : ChatterboxModelCore {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Multilingual> tables;

    // directory: the models root (default: "Models" in the context's speech
    // cache, made when missing). The geometry's widths are checked against
    // the tables.
    static ChatterboxModels load(const DownloadContext& context,
                                 const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const ChatterboxGeometry& geometry = {},
                                 const DownloadProgressHandler& progressHandler = {});
};

struct ChatterboxNanoModels : ChatterboxModelCore {
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;

    // Loads the flow and vocoder of the capacity; both capacities share the folder.
    static ChatterboxNanoModels load(const DownloadContext& context,
                                     const std::optional<std::filesystem::path>& directory,
                                     ChatterboxNanoOutputCapacity capacity, const ChatterboxNanoGeometry& geometry,
                                     const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ossavin
