#pragma once
// The three window geometries of the end-of-utterance streaming recogniser.

namespace ossavin {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

}  // namespace ossavin
