/*
 * Fills one record with the process's CPU times and memory sizes. getrusage must succeed, while an
 * unreadable /proc/self/status only costs precision: its fields become 0 and the peak falls back
 * to getrusage. The values are gathered in a local record and copied out at the end, so the
 * caller's record changes only on success.
 */
#include "platform/process/resource_snapshot.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// /proc/self/status is about 1.5 KiB; a larger file is cut at the buffer
// end, and a field that is not inside the buffer counts as unreadable.
constexpr std::size_t kStatusLimit = 8192;

// For example 2 s and 500000 µs give 2500000.
std::uint64_t microseconds(const timeval& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(time.tv_usec);
}

// The "<name>:   1234 kB" line of /proc/self/status in bytes; 0 when absent.
std::uint64_t statusKilobytes(std::string_view status, std::string_view name) {
    std::size_t at = 0;
    while (at < status.size()) {
        // A last line without a newline ends at the end of the text.
        const std::size_t end = std::min(status.find('\n', at), status.size());
        const std::string_view line = status.substr(at, end - at);
        at = end + 1;
        // The length test comes first because line[name.size()] must exist. The colon keeps a
        // longer field name that merely starts with this one from matching.
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        std::uint64_t value = 0;
        bool digits = false;
        // Blanks before the number are passed over and the first other character after it ends the
        // scan: "VmRSS:   1234 kB" gives 1234, returned as 1263616 bytes.
        for (const char c : line.substr(name.size() + 1)) {
            if (c >= '0' && c <= '9') {
                // Tested before multiplying, so that adding any digit still fits in 64 bits.
                if (value > (UINT64_MAX - 9) / 10) return 0;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                digits = true;
            } else if (digits) {
                break;
            }
        }
        if (!digits || value > UINT64_MAX / 1024) return 0;
        return value * 1024;
    }
    return 0;
}

}  // namespace

extern "C" int vantoril_resource_snapshot(VantorilResourceRecord* record) {
    if (record == nullptr) return -1;
    rusage usage{};
    // The fallback to 1 keeps a failure from being returned as 0, which means success.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return errno != 0 ? errno : 1;

    char buffer[kStatusLimit];
    std::size_t length = 0;
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A read may return fewer bytes than asked for, so reading goes on until end of file, an
        // error or a full buffer. An interrupted read is repeated.
        while (length < sizeof buffer) {
            const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            length += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    // The buffer is not initialised; the view covers just the bytes that were read.
    const std::string_view status(buffer, length);

    // Starts zeroed, which is what leaves the energy and neural fields at 0.
    VantorilResourceRecord filled{};
    filled.totalUserCPUNanoseconds = microseconds(usage.ru_utime) * 1000u;
    filled.totalSystemCPUNanoseconds = microseconds(usage.ru_stime) * 1000u;
    filled.physicalFootprintBytes = statusKilobytes(status, "VmRSS");
    filled.lifetimePeakPhysicalFootprintBytes = statusKilobytes(status, "VmHWM");
    // Linux gives ru_maxrss in KiB, hence the factor of 1024.
    if (filled.lifetimePeakPhysicalFootprintBytes == 0)
        filled.lifetimePeakPhysicalFootprintBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u;
    std::memcpy(record, &filled, sizeof filled);
    return 0;
}
