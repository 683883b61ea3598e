#include "core/diagnostics/diagnostic_file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs/files.h"
#include "base/fs/links.h"
#include "base/fs/xdg.h"
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::core {

namespace {

constexpr std::string_view kDayFilePrefix = "diagnostics-";
constexpr std::string_view kDayFileExtension = ".jsonl";
constexpr std::string_view kSnapshotName = "snapshot.json";

bool isDayFileName(std::string_view name) {
    return name.size() > kDayFilePrefix.size() + kDayFileExtension.size() && name.starts_with(kDayFilePrefix) &&
           name.ends_with(kDayFileExtension);
}

std::string dayOfFileName(std::string_view name) {
    name.remove_prefix(kDayFilePrefix.size());
    name.remove_suffix(kDayFileExtension.size());
    return std::string(name);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool isRegular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::string> readBoundedRegularFile(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO someone left there must not wait for a writer.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || !isRegular(fd.get())) return std::nullopt;
    std::string data;
    char buffer[64 * 1024];
    while (data.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - data.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

void DiagnosticSnapshot::encode(base::json::ObjectWriter& w) const {
    w.encode("sessionID", sessionID);
    w.encode("build", build);
    w.encode("phase", phase);
    w.encode("phaseSince", phaseSince);
    w.encode("waitingOn", waitingOn);
    w.encode("model", model);
    w.encode("updatedAt", updatedAt);
}

DiagnosticSnapshot DiagnosticSnapshot::decode(const base::json::ObjectReader& r) {
    DiagnosticSnapshot s;
    s.sessionID = r.required<base::UUID>("sessionID");
    s.build = r.required<std::int64_t>("build");
    s.phase = r.required<DiagnosticCapturePhase>("phase");
    s.phaseSince = r.required<base::Date>("phaseSince");
    s.waitingOn = r.optional<DiagnosticStallCause>("waitingOn");
    s.model = r.optional<SpeechModelID>("model");
    s.updatedAt = r.required<base::Date>("updatedAt");
    return s;
}

DiagnosticFileLog::DiagnosticFileLog(std::filesystem::path directory, std::int64_t retentionDays,
                                     std::int64_t maximumFileBytes)
    : directory_(std::move(directory)),
      retentionDays_(std::max<std::int64_t>(1, retentionDays)),
      maximumFileBytes_(std::max<std::int64_t>(kMinimumFileBytes, maximumFileBytes)) {}

std::filesystem::path DiagnosticFileLog::defaultDirectory(const base::fs::Environment& env) {
    return base::fs::stateHome(env) / "Vantoril" / "Logs";
}

std::string DiagnosticFileLog::dayKey(base::Date date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm utc{};
    if (!::gmtime_r(&seconds, &utc)) return "0000-00-00";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

std::int64_t DiagnosticFileLog::sizeOnDisk(const std::string& fileName) const {
    struct stat info {};
    if (::lstat((directory_ / fileName).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_size);
}

bool DiagnosticFileLog::append(const std::string& fileName, const std::string& line) {
    // The log's folder and the application's folder above it are ours: a
    // link planted at either is never written through (the line is lost).
    if (!base::fs::makeOwnFolder(directory_)) return false;
    Descriptor fd(::open((directory_ / fileName).c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.valid() || !isRegular(fd.get())) return false;
    // One write per line: with O_APPEND another writer cannot split it.
    ssize_t written;
    do {
        written = ::write(fd.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(line.size());
}

void DiagnosticFileLog::record(const DiagnosticEnvelope& envelope) {
    const std::string day = dayKey(envelope.ts);
    bool dayChanged = false;
    {
        std::lock_guard lock(mutex_);
        dayChanged = currentDay_ != day;
        if (dayChanged) currentDay_ = day;
    }
    const std::string fileName = std::string(kDayFilePrefix) + day + std::string(kDayFileExtension);
    if (dayChanged) {
        const std::int64_t size = sizeOnDisk(fileName);
        {
            std::lock_guard lock(mutex_);
            currentFileBytes_ = size;
        }
        prune(envelope.ts);
    }
    std::string line;
    try {
        line = DiagnosticJSON::encode(envelope) + "\n";
    } catch (const std::exception&) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (truncatedDay_ == day) return;
        if (currentFileBytes_ + static_cast<std::int64_t>(line.size()) > maximumFileBytes_) {
            truncatedDay_ = day;
            return;
        }
    }
    if (append(fileName, line)) {
        std::lock_guard lock(mutex_);
        currentFileBytes_ += static_cast<std::int64_t>(line.size());
    }
}

std::vector<std::string> DiagnosticFileLog::dayFileNames() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(directory_, error);
    if (error) return names;
    std::size_t seen = 0;
    for (; it != std::filesystem::directory_iterator() && seen < kMaximumListedEntries; it.increment(error)) {
        if (error) break;
        ++seen;
        std::string name = it->path().filename().string();
        if (isDayFileName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

void DiagnosticFileLog::prune(base::Date relativeTo) {
    // The cutoff is calendar-day arithmetic in the local time zone.
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(relativeTo));
    std::tm local{};
    if (!::localtime_r(&seconds, &local)) return;
    local.tm_mday -= static_cast<int>(std::min<std::int64_t>(retentionDays_, 100'000));
    local.tm_isdst = -1;
    const std::time_t cutoff = ::mktime(&local);
    if (cutoff == static_cast<std::time_t>(-1)) return;
    const std::string cutoffKey = dayKey(std::chrono::system_clock::from_time_t(cutoff));
    if (!base::fs::isOwnFolder(directory_)) return;
    for (const auto& name : dayFileNames()) {
        if (dayOfFileName(name) < cutoffKey) {
            std::error_code ignored;
            std::filesystem::remove(directory_ / name, ignored);
        }
    }
}

std::vector<DiagnosticEnvelope> DiagnosticFileLog::entries(base::Date since, base::Date until) const {
    std::vector<DiagnosticEnvelope> kept;
    if (since > until) return kept;
    std::vector<std::string> names = dayFileNames();
    if (names.size() > kMaximumDayFilesRead) names.erase(names.begin(), names.end() - kMaximumDayFilesRead);
    // A day file is never longer than the cap; allow one more line for a
    // writer that raced the cap, and read no further.
    const std::size_t limit = static_cast<std::size_t>(maximumFileBytes_) + kMaximumLineBytes;
    for (const auto& name : names) {
        auto data = readBoundedRegularFile(directory_ / name, limit);
        if (!data) continue;
        std::string_view rest(*data);
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view piece = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (piece.empty() || piece.size() > kMaximumLineBytes) continue;
            auto envelope = DiagnosticJSON::tryDecode<DiagnosticEnvelope>(piece);
            if (envelope && envelope->ts >= since && envelope->ts <= until) kept.push_back(std::move(*envelope));
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const DiagnosticEnvelope& a, const DiagnosticEnvelope& b) {
        if (a.ts != b.ts) return a.ts < b.ts;
        return a.seq < b.seq;
    });
    return kept;
}

bool DiagnosticFileLog::isTruncated(base::Date day) const {
    std::lock_guard lock(mutex_);
    return truncatedDay_ && *truncatedDay_ == dayKey(day);
}

void DiagnosticFileLog::writeSnapshot(const DiagnosticSnapshot& snapshot) {
    std::string text;
    try {
        text = DiagnosticJSON::encode(snapshot);
        if (!base::fs::makeOwnFolder(directory_)) return;
        // The temporary file is renamed over the name, so a link planted
        // there is replaced, never followed.
        base::fs::writeAtomically(directory_ / kSnapshotName, text, {.permissions = std::nullopt, .durable = false});
    } catch (const std::exception&) {
        // The previous snapshot stays.
    }
}

std::optional<DiagnosticSnapshot> DiagnosticFileLog::readSnapshot() const {
    auto data = readBoundedRegularFile(directory_ / kSnapshotName, kMaximumSnapshotBytes + 1);
    if (!data || data->size() > kMaximumSnapshotBytes) return std::nullopt;
    return DiagnosticJSON::tryDecode<DiagnosticSnapshot>(*data);
}

void DiagnosticFileLog::clearSnapshot() {
    if (!base::fs::isOwnFolder(directory_)) return;
    std::error_code ignored;
    std::filesystem::remove(directory_ / kSnapshotName, ignored);
}

void DiagnosticFileLog::removeAll() {
    if (!base::fs::isOwnFolder(directory_)) return;
    for (const auto& name : dayFileNames()) {
        std::error_code ignored;
        std::filesystem::remove(directory_ / name, ignored);
    }
    clearSnapshot();
    std::lock_guard lock(mutex_);
    currentDay_.reset();
    truncatedDay_.reset();
    currentFileBytes_ = 0;
}

}  // namespace vantoril::core
