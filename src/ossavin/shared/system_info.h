#pragma once
// What the package runs on and how much memory the process uses, read from
// /proc, /sys and sysconf.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ossavin/shared/app_logger.h"

namespace ossavin {

struct SystemInfo {
    SystemInfo() = delete;

    // Resident set size now and at its peak (VmRSS and VmHWM of
    // /proc/self/status); none when they cannot be read.
    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();

    // The facts behind summary().
    struct HostFacts {
        std::string osVersion;             // kernel release
        std::string arch;                  // machine, e.g. "x86_64"
        std::optional<std::string> brand;  // CPU brand ("model name")
        std::optional<std::string> model;  // machine model (DMI product name)
        long activeProcessors = 0;
        long processors = 0;
        std::uint64_t physicalMemory = 0;  // bytes
        bool translated = false;           // running under binary translation
    };
    // Reads the facts below `root` ("/" for the real host): proc/sys/kernel/osrelease,
    // proc/cpuinfo and sys/devices/virtual/dmi/id/product_name; processor
    // counts and memory from sysconf.
    static HostFacts readHostFacts(const std::filesystem::path& root = "/");

    // "Linux <release>, arch=<arch>, chip=<brand|model|UnknownChip>,
    //  cores=<active>/<all>, mem=<memory, e.g. 16 GB>, rosetta=<true|false>"
    static std::string summary();
    static std::string summary(const HostFacts& facts);

    // Logs "Host environment: " + summary() at info level, once per process
    // whatever logger later calls pass.
    static void logOnce(const AppLogger& logger);

    // Physical memory as a memory-style byte count: binary units with
    // decimal-style names ("16 GB", "512 MB", "1.5 GB").
    static std::string memoryByteCount(std::uint64_t bytes);

    // "VmHWM:   1234 kB" lines of a status file; none when the key is missing.
    static std::optional<std::uint64_t> statusKilobytes(const std::string& statusText, const std::string& key);
};

}  // namespace ossavin
