/*
 * Translates compute-unit presets to and from text and finds the folders where synthesis models
 * are kept. Two constant tables serve the lookups: one gives a preset its two written names, the
 * other holds the spellings accepted on a command line. The folder functions create what is
 * missing, and modelsFolder() calls ensure() only when it gets neither a directory nor a cache
 * root.
 */
#include "ossavin/tts/tts_types.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "base/fs/file_error.h"
#include "base/fs/xdg.h"
#include "base/text/case_folding.h"

namespace ossavin {

namespace {

struct PresetNames {
    TtsComputeUnitPreset preset;
    std::string_view raw;
    std::string_view cli;
};

constexpr std::array<PresetNames, 5> kNames = {{
    {TtsComputeUnitPreset::engineDefault, "default", "default"},
    {TtsComputeUnitPreset::allAne, "allAne", "all-ane"},
    {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu"},
    {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only"},
    {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu"},
}};

struct CliAlias {
    std::string_view spelling;
    TtsComputeUnitPreset preset;
};

// Entries must be in lower case, because the text is lower-cased before it is compared. Every cli
// name in kNames must appear here too, or cliValue() would return a spelling that cannot be read
// back.
constexpr std::array<CliAlias, 13> kCliSpellings = {{
    {"default", TtsComputeUnitPreset::engineDefault},
    {"all-ane", TtsComputeUnitPreset::allAne},
    {"ane", TtsComputeUnitPreset::allAne},
    {"neural-engine", TtsComputeUnitPreset::allAne},
    {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
    {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
    {"gpu", TtsComputeUnitPreset::cpuAndGpu},
    {"cpu-only", TtsComputeUnitPreset::cpuOnly},
    {"cpu", TtsComputeUnitPreset::cpuOnly},
    {"cpuonly", TtsComputeUnitPreset::cpuOnly},
    {"ane-tail-gpu", TtsComputeUnitPreset::aneTailGpu},
    {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
    {"m5", TtsComputeUnitPreset::aneTailGpu},
}};

const PresetNames& namesOf(TtsComputeUnitPreset preset) noexcept {
    for (const auto& names : kNames) {
        if (names.preset == preset) return names;
    }
    // With all five presets in the table, only a value outside the enumeration gets here. A new
    // preset without a row would be written as "default".
    return kNames[0];
}

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) noexcept { return namesOf(preset).raw; }

std::string_view cliValue(TtsComputeUnitPreset preset) noexcept { return namesOf(preset).cli; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
    for (const auto& names : kNames) {
        if (names.raw == raw) return names.preset;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
    // For example "CPUAndGPU" becomes "cpuandgpu" and is found, while the raw value "allAne"
    // becomes "allane", which has no entry, and gives none.
    const std::string lower = base::text::lowercased(text);
    for (const auto& alias : kCliSpellings) {
        if (alias.spelling == lower) return alias.preset;
    }
    return std::nullopt;
}

std::optional<mlrt::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
        case TtsComputeUnitPreset::allAne: return mlrt::ComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return mlrt::ComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return mlrt::ComputeUnits::cpuOnly;
        case TtsComputeUnitPreset::engineDefault:
        case TtsComputeUnitPreset::aneTailGpu: break;
    }
    return std::nullopt;
}

std::filesystem::path TtsCacheDirectory::ensure(const base::fs::Environment& env) {
    namespace fs = std::filesystem;
    const fs::path directory = base::fs::homeDirectory(env) / ".cache" / "ossavin";
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as existing and is refused
    // below instead of reaching create_directories. If the status cannot be read, exists() is
    // false and the creation is left to report the error.
    const fs::file_status own = fs::symlink_status(directory, ec);
    if (fs::exists(own)) {
        // A link the user made to move the cache elsewhere is fine when it
        // leads to a directory; any other item is not a cache we may use.
        if (fs::is_directory(fs::status(directory, ec))) return directory;
        throw base::fs::FileError::writing(directory, EEXIST);
    }
    fs::create_directories(directory, ec);
    if (ec) throw base::fs::FileError::writing(directory, ec.value());
    return directory;
}

std::filesystem::path TtsCacheDirectory::modelsFolder(const std::filesystem::path& cacheRoot,
                                                      const std::optional<std::filesystem::path>& directory) {
    if (directory) return *directory;
    const std::filesystem::path root = (cacheRoot.empty() ? ensure() : cacheRoot) / "Models";
    // This overload throws std::filesystem::filesystem_error, not the FileError that ensure()
    // throws.
    std::filesystem::create_directories(root);
    return root;
}

}  // namespace ossavin
