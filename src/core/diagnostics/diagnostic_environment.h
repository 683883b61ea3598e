#pragma once
// The build, operating system and machine stamped on every envelope, one
// sample of the machine's condition, and the stage times of one model
// preparation. On Linux the facts come from uname, /proc/cpuinfo,
// /proc/meminfo, sysconf and statvfs, low-power mode from power-profiles-daemon
// over D-Bus; thermal state is not reported by the kernel in a portable way
// and stays unknown.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/diagnostics/diagnostic_identifiers.h"
#include "core/diagnostics/diagnostic_system_records.h"
#include "core/engines/model_preparation.h"

namespace vantoril::core {

struct DiagnosticEnvironment {
    DiagnosticAppInfo app;
    std::string os = "0";
    DiagnosticHardware hardware;

    DiagnosticEnvironment() = default;
    DiagnosticEnvironment(DiagnosticAppInfo app, std::string_view os, DiagnosticHardware hardware);

    // Samples the running system; never fails (unknown facts give neutral values).
    static DiagnosticEnvironment current(const DiagnosticAppInfo& app);
    static DiagnosticChipFamily chipFamily(std::string_view brand);
    // "6.1.0-18-amd64" gives "6.1": major and minor only.
    static std::string majorMinorVersion(std::string_view release);
    // Bytes to whole GiB, halves away from zero, clamped by DiagnosticHardware.
    static std::int64_t gigabytesRounded(double bytes);
    static std::int64_t secondsSinceBoot();

    friend bool operator==(const DiagnosticEnvironment&, const DiagnosticEnvironment&) = default;
};

// Values read from /proc/meminfo, in kB.
struct MemoryInfo {
    std::optional<std::int64_t> memAvailableKB;
    std::optional<std::int64_t> swapTotalKB;
    std::optional<std::int64_t> swapFreeKB;
};
MemoryInfo parseMemoryInfo(std::string_view text);

namespace DiagnosticSystemSampler {

// One sample for the volume that holds `volume`; never fails.
DiagnosticSystemState current(const std::filesystem::path& volume);
// The arithmetic of a sample, apart from the system calls.
DiagnosticSystemState fromFacts(std::optional<double> availableDiskBytes, const MemoryInfo& memory, bool lowPowerMode);

}  // namespace DiagnosticSystemSampler

// Nothing is compiled to disk on this platform, so the cache is always empty.
namespace DiagnosticANECache {
inline std::int64_t compiledEntryCount() { return 0; }
}  // namespace DiagnosticANECache

// Time spent per preparation stage; safe to mark from progress callbacks on
// any thread.
class ModelPrepareStageTimer {
public:
    using Clock = std::chrono::steady_clock;
    explicit ModelPrepareStageTimer(std::function<Clock::time_point()> now = Clock::now);

    void mark(ModelPreparationStage stage);
    ModelPrepareStages finish();

private:
    void closeCurrent();

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<std::pair<ModelPreparationStage, Clock::time_point>> current_;
    std::map<ModelPreparationStage, Clock::duration> durations_;
};

}  // namespace vantoril::core
