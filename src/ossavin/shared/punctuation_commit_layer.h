#pragma once
// Splits a streaming recogniser's changing partial text into committed text,
// which never changes again, and ghost text, the tail that still may. Text
// through the last punctuation mark is committed at once; the rest stays
// ghost until an end of utterance, an explicit commit or (optionally) a pause
// of debounceTimeout seconds without new partials.
//
// Thread-safe; the update callback runs synchronously before an operation
// returns (and on the timer's thread for timeout commits), outside no lock
// of the caller's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/concurrency/task.h"
#include "base/time/clock.h"

namespace ossavin {

struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };
    Kind kind;
    std::string character;  // the mark, for punctuation

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }
    bool operator==(const CommitReason&) const = default;
};

struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    std::string totalText;
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // punctuationMarks are characters (grapheme clusters) as UTF-8 text.
    // timerClock drives the debounce sleep, dateClock stamps the updates.
    static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout,
                                                          std::set<std::string> punctuationMarks, bool commitOnTimeout,
                                                          base::Clock& timerClock = base::continuousClock(),
                                                          base::Clock& dateClock = base::wallClock());
    ~PunctuationCommitLayer();

    CommitLayerUpdate processPartialText(const std::string& text);
    CommitLayerUpdate processEOU();
    CommitLayerUpdate manualCommit();
    void reset();
    void setUpdateCallback(UpdateCallback callback);

private:
    PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout,
                           base::Clock& timerClock, base::Clock& dateClock);

    // Each returns the pending timer task it cancelled, to be destroyed
    // outside the lock (destroying waits for its thread).
    base::Task<void> invalidateDebounceLocked();
    void startDebounceTimerLocked(std::vector<base::Task<void>>& retired);
    void joinGhostLocked();
    void commitFromTimer(std::uint64_t generation);
    CommitLayerUpdate commitNow(CommitReason reason);
    CommitLayerUpdate makeUpdateLocked(std::string totalText, std::optional<CommitReason> reason) const;
    void deliver(const CommitLayerUpdate& update);

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    base::Clock& timerClock_;
    base::Clock& dateClock_;

    mutable std::mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    std::chrono::system_clock::time_point lastUpdateTime_;
    base::Task<void> debounceTask_;
    std::uint64_t debounceGeneration_ = 0;
    std::shared_ptr<UpdateCallback> updateCallback_;
};

}  // namespace ossavin
