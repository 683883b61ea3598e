#include "core/diagnostics/diagnostic_environment.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <regex>

#include "base/fs/files.h"
#include "platform/power/power_profile.h"

namespace vantoril::core {

namespace {

// /proc files are small; anything longer than this is not read further.
constexpr std::size_t kProcReadLimit = 1 << 20;

std::string readProcFile(const char* path) { return base::fs::readFilePrefix(path, kProcReadLimit).value_or(""); }

std::string processorBrand() {
    const std::string info = readProcFile("/proc/cpuinfo");
    for (std::string_view key : {"model name", "Model", "Hardware"}) {
        auto at = info.find(std::string(key));
        while (at != std::string::npos && at != 0 && info[at - 1] != '\n') at = info.find(std::string(key), at + 1);
        if (at == std::string::npos) continue;
        auto colon = info.find(':', at);
        auto end = info.find('\n', at);
        if (colon == std::string::npos || colon > end) continue;
        std::string value = info.substr(colon + 1, end - colon - 1);
        auto first = value.find_first_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first, 256);
    }
    return {};
}

std::int64_t roundedDivide(double value, double unit) {
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::llround(value / unit)));
}

}  // namespace

DiagnosticEnvironment::DiagnosticEnvironment(DiagnosticAppInfo app, std::string_view os, DiagnosticHardware hardware)
    : app(std::move(app)), os(DiagnosticSanitizer::versionString(os)), hardware(hardware) {}

DiagnosticChipFamily DiagnosticEnvironment::chipFamily(std::string_view brand) {
    std::string lower(brand.substr(0, 256));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("virtual") != std::string::npos) return DiagnosticChipFamily::virtualMachine;
    if (lower.find("apple") != std::string::npos) {
        static const std::regex mSeries(R"(\bm(\d)\b)");
        static const std::regex aSeries(R"(\ba(\d{2})\b)");
        std::smatch match;
        if (std::regex_search(lower, match, mSeries) || std::regex_search(lower, match, aSeries))
            return fromString<DiagnosticChipFamily>(match.str(0)).value_or(DiagnosticChipFamily::unknown);
        return DiagnosticChipFamily::unknown;
    }
    if (lower.find("intel") != std::string::npos) return DiagnosticChipFamily::intel;
    return DiagnosticChipFamily::unknown;
}

std::string DiagnosticEnvironment::majorMinorVersion(std::string_view release) {
    // Digits and points from the start, then the first two numbers.
    std::string version;
    int points = 0;
    for (char c : release) {
        if (c == '.') {
            if (++points == 2) break;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        version.push_back(c);
    }
    return DiagnosticSanitizer::versionString(version);
}

std::int64_t DiagnosticEnvironment::gigabytesRounded(double bytes) {
    return roundedDivide(bytes, 1024.0 * 1024.0 * 1024.0);
}

std::int64_t DiagnosticEnvironment::secondsSinceBoot() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<std::int64_t>(now.tv_sec);
}

DiagnosticEnvironment DiagnosticEnvironment::current(const DiagnosticAppInfo& app) {
    utsname names{};
    std::string release = uname(&names) == 0 ? std::string(names.release) : std::string();
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const double memoryBytes = pages > 0 && pageSize > 0 ? static_cast<double>(pages) * pageSize : 0.0;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return DiagnosticEnvironment(
        app, majorMinorVersion(release),
        DiagnosticHardware(chipFamily(processorBrand()), gigabytesRounded(memoryBytes), cores > 0 ? cores : 1));
}

MemoryInfo parseMemoryInfo(std::string_view text) {
    MemoryInfo info;
    auto valueOf = [&](std::string_view key) -> std::optional<std::int64_t> {
        std::size_t at = 0;
        while ((at = text.find(key, at)) != std::string_view::npos) {
            if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() && text[at + key.size()] == ':') {
                auto start = text.find_first_of("0123456789", at + key.size());
                auto end = text.find('\n', at);
                if (start == std::string_view::npos || start > end) return std::nullopt;
                std::int64_t value = 0;
                auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
                if (ec != std::errc()) return std::nullopt;
                return value;
            }
            at += key.size();
        }
        return std::nullopt;
    };
    info.memAvailableKB = valueOf("MemAvailable");
    info.swapTotalKB = valueOf("SwapTotal");
    info.swapFreeKB = valueOf("SwapFree");
    return info;
}

DiagnosticSystemState DiagnosticSystemSampler::fromFacts(std::optional<double> availableDiskBytes,
                                                         const MemoryInfo& memory, bool lowPowerMode) {
    DiagnosticSystemState state;
    state.thermal = DiagnosticThermalState::unknown;
    state.lowPowerMode = lowPowerMode;
    state.freeDiskGB = availableDiskBytes ? DiagnosticEnvironment::gigabytesRounded(*availableDiskBytes) : 0;
    state.freeMemoryMB = memory.memAvailableKB ? roundedDivide(static_cast<double>(*memory.memAvailableKB), 1024.0) : 0;
    if (memory.swapTotalKB && memory.swapFreeKB && *memory.swapTotalKB >= *memory.swapFreeKB)
        state.swapUsedMB = (*memory.swapTotalKB - *memory.swapFreeKB) >> 10;
    return state;
}

DiagnosticSystemState DiagnosticSystemSampler::current(const std::filesystem::path& volume) {
    std::optional<double> available;
    struct statvfs stats {};
    if (statvfs(volume.c_str(), &stats) == 0)
        available = static_cast<double>(stats.f_bavail) * static_cast<double>(stats.f_frsize);
    // Low-power mode is power-profiles-daemon's "power-saver" profile; without
    // an answer from it the flag is false.
    return fromFacts(available, parseMemoryInfo(readProcFile("/proc/meminfo")),
                     platform::powerSaverActiveOnSystemBus());
}

ModelPrepareStageTimer::ModelPrepareStageTimer(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

void ModelPrepareStageTimer::closeCurrent() {
    if (!current_) return;
    durations_[current_->first] += now_() - current_->second;
    current_.reset();
}

void ModelPrepareStageTimer::mark(ModelPreparationStage stage) {
    std::lock_guard lock(mutex_);
    closeCurrent();
    current_ = std::make_pair(stage, now_());
}

ModelPrepareStages ModelPrepareStageTimer::finish() {
    std::lock_guard lock(mutex_);
    closeCurrent();
    auto ms = [&](ModelPreparationStage stage) -> std::optional<std::int64_t> {
        auto found = durations_.find(stage);
        if (found == durations_.end()) return std::nullopt;
        auto value = std::chrono::duration_cast<std::chrono::milliseconds>(found->second).count();
        return std::max<std::int64_t>(0, value);
    };
    return ModelPrepareStages{ms(ModelPreparationStage::install), ms(ModelPreparationStage::load),
                              ms(ModelPreparationStage::warmup)};
}

}  // namespace vantoril::core
