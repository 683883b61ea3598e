/*
 * Maps each chunk length to and from its millisecond value and to its repository and folder, so
 * 560 gives ms560 and "nemotron_coreml_560ms", while an unlisted 1000 gives nullopt.
 */
#include "ossavin/asr/streaming/nemotron_chunk_size.h"

namespace ossavin {

std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds) {
    for (NemotronChunkSize size : allNemotronChunkSizes)
        if (rawValue(size) == milliseconds) return size;
    return std::nullopt;
}

Repo repo(NemotronChunkSize size) {
    switch (size) {
        case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
        case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
        case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    // Reached only by a value cast from outside the enumerators.
    return Repo::nemotronStreaming2240;
}

std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

}  // namespace ossavin
