/*
 * Holds the process-wide sink list behind one mutex, created with a journald sink on first use.
 * Readers get a copy, so the lock is not held while sinks write.
 */
#include "base/log/log_sink.h"

#include <mutex>

#include "base/log/journald_log_sink.h"

namespace base {

namespace {

struct Registry {
    std::mutex mutex;
    LogSinks sinks{std::make_shared<JournaldLogSink>()};
};

// Never destroyed, so logging from static destructors at exit stays safe.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

LogSinks logSinks() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sinks;
}

void setLogSinks(LogSinks sinks) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // After the swap the old list sits in the parameter, which outlives the lock, so a sink
    // destroyed here may log without deadlocking.
    r.sinks.swap(sinks);
}

void addLogSink(std::shared_ptr<LogSink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.sinks.push_back(std::move(sink));
}

// The old list is saved before the new one goes in; nested scopes must end in reverse order.
ScopedLogSinks::ScopedLogSinks(LogSinks sinks) : previous_(logSinks()) { setLogSinks(std::move(sinks)); }

ScopedLogSinks::~ScopedLogSinks() { setLogSinks(std::move(previous_)); }

}  // namespace base
