#pragma once
// Small vocabulary every synthesis engine shares: the engines, the named
// compute-unit presets a caller may pass on the command line, the voice
// recommended to callers and the synthesis cache folder.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs/environment.h"
#include "mlrt/model/model_configuration.h"

namespace ossavin {

enum class TtsBackend {
    pocketTts,
    roveruZed,
    styletts2,
    supertonic3,
    luxtts,
    neuTts,
    inflect,
    chatterbox,
    chatterboxNano
};

// Where the stages of a model set run.
//   engineDefault  the engine's own per-stage placement
//   allAne         every stage on the CPU and the neural accelerator
//   cpuAndGpu      every stage on the CPU and the GPU
//   cpuOnly        every stage on the CPU
//   aneTailGpu     the accelerator for the main stages, CPU and GPU for the tail
enum class TtsComputeUnitPreset { engineDefault, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array<TtsComputeUnitPreset, 5> allTtsComputeUnitPresets = {
    TtsComputeUnitPreset::engineDefault, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset) noexcept;
// Exact, case-sensitive match against the raw values.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);
// The canonical command-line spelling: "default", "all-ane", "cpu-and-gpu",
// "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset) noexcept;
// The preset a command-line text names after lower-casing (nothing is
// trimmed), including the short aliases; none for any other text.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);
// The one placement for every model of a set, or none where stages are placed
// differently (engineDefault, aneTailGpu) and the engine decides per stage.
std::optional<mlrt::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept;

namespace TtsConstants {
inline constexpr std::string_view recommendedVoice = "af_heart";
}

namespace TtsCacheDirectory {
// The synthesis cache folder, ~/.cache/ossavin, made (with its parents) when
// nothing is there. A directory, or a link to one, is used as it is. Anything
// else at that path (a plain file, a dangling link) is refused with a
// base::fs::FileError naming it and left untouched. A failed creation throws
// the base::fs::FileError of the file system's error.
std::filesystem::path ensure(const base::fs::Environment& env = base::fs::Environment::process());
// The folder that holds the model repositories: `directory` as it is when a
// caller names one, else "Models" under `cacheRoot` (or under ensure() when
// that is empty), made with its parents when missing.
std::filesystem::path modelsFolder(const std::filesystem::path& cacheRoot,
                                   const std::optional<std::filesystem::path>& directory);
}  // namespace TtsCacheDirectory

}  // namespace ossavin
