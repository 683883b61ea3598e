#pragma once
// How views learn of store changes: every observed field of the store is
// held in an Observed<T>, whose assign() stores the new value and notifies
// the store's observers only when it differs from the old one. Texts compare
// by canonical equivalence, tasks by identity, everything else by ==.
// Single-threaded: the store and its observers live on the GUI executor.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/text/normalization.h"

namespace vantoril::app {

enum class StoreField {
    preferences,
    destination,
    recordingPhase,
    engineReadiness,
    captureStall,
    menuBarStatus,
    partialTranscript,
    lastTranscript,
    notice,
    warnings,
    rules,
    pendingFixWordEntry,
    customModes,
    modelStates,
    openAICredentialState,
    activeModelID,
    activeMode,
    activeLanguage,
    activeCaptureSource,
    contextualApplication,
    phaseEnteredAt,
    pendingPhaseTrigger,
    captureWaitingOn,
    stallWatchdogTask,
    prepareCallers,
    didPrepareAnyModel,
    launchOSChanged,
    lowDiskFreeGB,
    slowPrewarmNoticeTask,
    slowPrewarmNoticeShown,
    isStartPending,
    stopRequested,
    didBootstrap,
    didShutdown,
    prewarmTask,
    noticeDismissTask,
    menuBarCompletionTask,
    hasOpenAIKey,
    downloadTasks,
    lowDiskWarning,
    globalShortcutStatus,
    inputDevices,
    runtimeReconciliationTask,
    hotkeyRecoveryTask,
    isRecordingShortcut,
    lastDictationMetrics,
    openAIKeyDraft,
    meetingQualityTask,
    meetingQualityEntryID,
};

class StoreObservation {
public:
    using Observer = std::function<void(StoreField)>;
    using Token = std::uint64_t;

    Token observe(Observer observer) {
        observers_.emplace(++lastToken_, std::move(observer));
        return lastToken_;
    }
    void stopObserving(Token token) { observers_.erase(token); }

    // Tells every observer; observers may add or remove observers meanwhile.
    void didChange(StoreField field) {
        auto observers = observers_;
        for (auto& [token, observer] : observers) {
            if (observers_.count(token) != 0) observer(field);
        }
    }

private:
    std::map<Token, Observer> observers_;
    Token lastToken_ = 0;
};

namespace observation_detail {

template <class T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}
inline bool sameValue(const std::string& a, const std::string& b) { return base::text::canonicallyEqual(a, b); }
inline bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || base::text::canonicallyEqual(*a, *b);
}

}  // namespace observation_detail

template <class T>
class Observed {
public:
    explicit Observed(StoreField field, T initial = T{}) : field_(field), value_(std::move(initial)) {}

    const T& get() const noexcept { return value_; }

    // Stores value; notifies only when it differs. True when it differed.
    bool assign(T value, StoreObservation& observation) {
        const bool changed = !observation_detail::sameValue(value_, value);
        value_ = std::move(value);
        if (changed) observation.didChange(field_);
        return changed;
    }

    // Changes part of the value in place; always notifies (not compared).
    template <class Change>
    void update(Change&& change, StoreObservation& observation) {
        std::forward<Change>(change)(value_);
        observation.didChange(field_);
    }

private:
    StoreField field_;
    T value_;
};

}  // namespace vantoril::app
