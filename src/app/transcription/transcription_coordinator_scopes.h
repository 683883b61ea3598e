#pragma once
// Scopes the coordinator's operations hold for their whole run: foreground
// work, a use of a model's files and a model's removal. Private to the
// coordinator's sources.

#include "app/transcription/transcription_coordinator.h"
#include "base/concurrency/cancellation.h"

namespace vantoril::app {

using core::SpeechModelID;

// Marks one foreground operation for its whole run: a running review decode
// is cancelled and the operation waits until background work has drained.
class TranscriptionCoordinator::ForegroundScope {
public:
    explicit ForegroundScope(TranscriptionCoordinator& owner) : owner_(owner) {
        std::unique_lock lock(owner_.mutex_);
        owner_.backgroundWork_.beginForeground();
        try {
            owner_.waitForBackgroundWork(lock);
        } catch (...) {
            owner_.backgroundWork_.endForeground();
            throw;
        }
    }
    ~ForegroundScope() {
        std::lock_guard lock(owner_.mutex_);
        owner_.backgroundWork_.endForeground();
    }
    ForegroundScope(const ForegroundScope&) = delete;
    ForegroundScope& operator=(const ForegroundScope&) = delete;

private:
    TranscriptionCoordinator& owner_;
};

// One operation using a model's files; waits while the model is being removed.
class TranscriptionCoordinator::ModelUse {
public:
    ModelUse(TranscriptionCoordinator& owner, const SpeechModelID& model) : owner_(owner), key_(model.rawValue) {
        std::unique_lock lock(owner_.mutex_);
        base::cancellableWait(owner_.changed_, lock, [&] { return !owner_.modelsBeingRemoved_.contains(key_); });
        ++owner_.modelUses_[key_];
    }
    ~ModelUse() {
        {
            std::lock_guard lock(owner_.mutex_);
            if (--owner_.modelUses_[key_] == 0) owner_.modelUses_.erase(key_);
        }
        owner_.changed_.notify_all();
    }
    ModelUse(const ModelUse&) = delete;
    ModelUse& operator=(const ModelUse&) = delete;

private:
    TranscriptionCoordinator& owner_;
    std::string key_;
};

// A removal: new uses of the model wait, and the removal waits for the uses
// already running (a preparation or a transcription) to end.
class TranscriptionCoordinator::ModelRemoval {
public:
    ModelRemoval(TranscriptionCoordinator& owner, const SpeechModelID& model) : owner_(owner), key_(model.rawValue) {
        std::unique_lock lock(owner_.mutex_);
        base::cancellableWait(owner_.changed_, lock, [&] { return !owner_.modelsBeingRemoved_.contains(key_); });
        owner_.modelsBeingRemoved_.insert(key_);
        try {
            base::cancellableWait(owner_.changed_, lock, [&] { return !owner_.modelUses_.contains(key_); });
        } catch (...) {
            owner_.modelsBeingRemoved_.erase(key_);
            lock.unlock();
            owner_.changed_.notify_all();
            throw;
        }
    }
    ~ModelRemoval() {
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.modelsBeingRemoved_.erase(key_);
        }
        owner_.changed_.notify_all();
    }
    ModelRemoval(const ModelRemoval&) = delete;
    ModelRemoval& operator=(const ModelRemoval&) = delete;

private:
    TranscriptionCoordinator& owner_;
    std::string key_;
};

}  // namespace vantoril::app
