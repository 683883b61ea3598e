/*
 * Gathers host and process facts from kernel text files, uname and sysconf, and renders them as
 * one log line. Reading and formatting are separate: readHostFacts fills a HostFacts, and summary
 * turns one into text without touching the system. Facts that cannot be read become an empty
 * optional, "unknown" or zero memory, so a missing file does not stop the summary. The memory
 * queries read the process status afresh on each call.
 */
#include "ossavin/shared/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/format/byte_count.h"
#include "base/text/ascii.h"

namespace ossavin {
namespace {

// Small system files; /proc and /sys entries can be of any size.
constexpr std::size_t kSystemFileLimit = 1 << 20;

std::optional<std::string> readFile(const std::filesystem::path& path) {
    return base::fs::readFilePrefix(path, kSystemFileLimit);
}

// Trims the text, which for kernel files removes the trailing newline, and treats a blank value
// like a missing one so that callers' fallbacks apply.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string value = base::text::asciiTrimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

// Takes the first "model name" line, since cpuinfo repeats it per processor. If that value is
// blank the result is none; later lines are not tried.
std::optional<std::string> cpuBrand(const std::string& cpuinfo) {
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (base::text::asciiTrimmed(line.substr(0, colon)) == "model name") return nonEmpty(line.substr(colon + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> SystemInfo::statusKilobytes(const std::string& statusText, const std::string& key) {
    std::istringstream lines(statusText);
    for (std::string line; std::getline(lines, line);) {
        // The colon is part of the match, so a key does not match a longer name that merely starts
        // with it.
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream value(line.substr(key.size() + 1));
        std::uint64_t kilobytes = 0;
        std::string unit;
        // "VmHWM:   1234 kB" yields 1234, the stream skipping the padding. A missing number or any
        // other unit gives none rather than a misread amount.
        if (value >> kilobytes >> unit && unit == "kB") return kilobytes;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto kb = statusKilobytes(*status, "VmRSS");
    if (!kb) return std::nullopt;
    // The kernel's kB here means 1024 bytes: 1234 kB becomes 1263616.
    return *kb * 1024;
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    const auto kb = statusKilobytes(*status, "VmHWM");
    if (!kb) return std::nullopt;
    return *kb * 1024;
}

SystemInfo::HostFacts SystemInfo::readHostFacts(const std::filesystem::path& root) {
    HostFacts facts;
    // The paths are relative on purpose: appending one with a leading slash would discard root.
    facts.osVersion = nonEmpty(readFile(root / "proc/sys/kernel/osrelease")).value_or("unknown");
    struct utsname names {};
    // uname and sysconf describe the running machine whatever root is, so only the file-based
    // facts follow root.
    facts.arch = ::uname(&names) == 0 ? names.machine : "unknown";
    if (const auto cpuinfo = readFile(root / "proc/cpuinfo")) facts.brand = cpuBrand(*cpuinfo);
    facts.model = nonEmpty(readFile(root / "sys/devices/virtual/dmi/id/product_name"));
    facts.activeProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = ::sysconf(_SC_NPROCESSORS_CONF);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf returns −1 on failure; the check keeps that from becoming a huge unsigned product.
    facts.physicalMemory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    facts.translated = false;
    return facts;
}

std::string SystemInfo::memoryByteCount(std::uint64_t bytes) {
    // Clamps before the signed conversion, as values above INT64_MAX would otherwise turn
    // negative.
    const auto clamped = static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX));
    return base::format::byteCount(clamped, base::format::ByteCountStyle::memory);
}

std::string SystemInfo::summary(const HostFacts& facts) {
    // The CPU brand wins over the machine model, and the placeholder appears only when both are
    // absent.
    std::string chip = facts.brand.value_or(facts.model.value_or("UnknownChip"));
    return "Linux " + facts.osVersion + ", arch=" + facts.arch + ", chip=" + chip +
           ", cores=" + std::to_string(facts.activeProcessors) + "/" + std::to_string(facts.processors) +
           ", mem=" + memoryByteCount(facts.physicalMemory) + ", rosetta=" + (facts.translated ? "true" : "false");
}

std::string SystemInfo::summary() { return summary(readHostFacts()); }

void SystemInfo::logOnce(const AppLogger& logger) {
    static std::once_flag once;
    // The facts are gathered only inside the winning call. If that call throws, the flag stays
    // unset and a later call tries again.
    std::call_once(once, [&] { logger.info("Host environment: " + summary()); });
}

}  // namespace ossavin
