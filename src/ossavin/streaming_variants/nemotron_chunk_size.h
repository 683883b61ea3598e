#pragma once
// The three chunk lengths of the English Nemotron streaming models, in
// milliseconds.

namespace ossavin {

enum class NemotronChunkSize { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

}  // namespace ossavin
