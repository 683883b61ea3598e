#pragma once
// The three chunk lengths of the English Nemotron streaming models, in
// milliseconds, with the model repository and remote folder of each.

#include <array>
#include <optional>
#include <string>

#include "ossavin/download/repo.h"

namespace ossavin {

enum class NemotronChunkSize { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

// In declaration order.
inline constexpr std::array<NemotronChunkSize, 3> allNemotronChunkSizes{
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

inline int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds);
Repo repo(NemotronChunkSize size);
// "nemotron_coreml_<ms>ms": the variant's folder inside the shared remote repository.
std::string subdirectory(NemotronChunkSize size);

}  // namespace ossavin
