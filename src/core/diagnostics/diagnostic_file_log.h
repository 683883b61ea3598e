#pragma once
// The daily diagnostics log: one JSON-lines file per UTC day
// ("diagnostics-yyyy-MM-dd.jsonl"), pruned to the retention window when the
// day changes and capped in bytes per day, plus "snapshot.json", the live
// capture phase that the next launch reports after an unclean exit.
//
// Every failure is absorbed (a lost line, an absent snapshot). Files are
// opened without following links, appended with O_APPEND in one write per
// line, and read with limits even when something else wrote them.
// record() is meant to be called by one thread at a time (the recorder's
// worker); the other operations may run from any thread.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/environment.h"
#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_enums.h"
#include "core/diagnostics/diagnostic_event.h"
#include "core/diagnostics/diagnostic_recorder.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

struct DiagnosticSnapshot {
    base::UUID sessionID;
    std::int64_t build = 0;
    DiagnosticCapturePhase phase = DiagnosticCapturePhase::idle;
    base::Date phaseSince;
    std::optional<DiagnosticStallCause> waitingOn;
    std::optional<SpeechModelID> model;
    base::Date updatedAt;

    void encode(base::json::ObjectWriter& w) const;
    static DiagnosticSnapshot decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticSnapshot&, const DiagnosticSnapshot&) = default;
};

class DiagnosticFileLog : public DiagnosticSink {
public:
    static constexpr std::int64_t kMinimumFileBytes = 64'000;
    // The longest line read back; a longer one cannot be an envelope we wrote.
    static constexpr std::size_t kMaximumLineBytes = 64 * 1024;
    // Day files read for entries(): the newest ones by name.
    static constexpr std::size_t kMaximumDayFilesRead = 64;
    // Folder entries looked at when listing; a flooded folder is not walked whole.
    static constexpr std::size_t kMaximumListedEntries = 10'000;
    static constexpr std::size_t kMaximumSnapshotBytes = 64 * 1024;

    DiagnosticFileLog(std::filesystem::path directory, std::int64_t retentionDays, std::int64_t maximumFileBytes);

    // $XDG_STATE_HOME/Vantoril/Logs. Creates nothing.
    static std::filesystem::path defaultDirectory(const base::fs::Environment& env = base::fs::Environment::process());
    // "yyyy-MM-dd" of the UTC day.
    static std::string dayKey(base::Date date);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::int64_t retentionDays() const noexcept { return retentionDays_; }
    std::int64_t maximumFileBytes() const noexcept { return maximumFileBytes_; }

    void record(const DiagnosticEnvelope& envelope) override;
    // Every line is on disk when record() returns.
    void flush() override {}

    // Readable envelopes of every day file with since <= ts <= until, by ts then seq.
    std::vector<DiagnosticEnvelope> entries(base::Date since, base::Date until) const;
    // The cap of that date's UTC day was reached in this process.
    bool isTruncated(base::Date day) const;

    void writeSnapshot(const DiagnosticSnapshot& snapshot);
    std::optional<DiagnosticSnapshot> readSnapshot() const;
    void clearSnapshot();
    void removeAll();

private:
    std::vector<std::string> dayFileNames() const;
    void prune(base::Date relativeTo);
    bool append(const std::string& fileName, const std::string& line);
    std::int64_t sizeOnDisk(const std::string& fileName) const;

    const std::filesystem::path directory_;
    const std::int64_t retentionDays_;
    const std::int64_t maximumFileBytes_;

    mutable std::mutex mutex_;  // guards the day state only, never held across I/O
    std::optional<std::string> currentDay_;
    std::int64_t currentFileBytes_ = 0;
    std::optional<std::string> truncatedDay_;
};

// Reads at most `limit` bytes of a regular file, refusing links and other
// kinds of file; nothing when it cannot be opened.
std::optional<std::string> readBoundedRegularFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace vantoril::core
