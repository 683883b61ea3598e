/*
 * Stores a copy of each record in the order in which writers obtain the mutex. Readers take the
 * same mutex and return copies, so a result stays valid and unchanged through later writes or a
 * clear().
 */
#include "base/log/capture_log_sink.h"

namespace base {

void CaptureLogSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CaptureLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_) out.push_back(record.message);
    return out;
}

std::vector<std::string> CaptureLogSink::messages(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& record : records_)
        if (record.level == level) out.push_back(record.message);
    return out;
}

// The match is case-sensitive. An empty text matches as soon as one record is stored, but not when
// there are none.
bool CaptureLogSink::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_)
        if (record.message.find(text) != std::string::npos) return true;
    return false;
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace base
