#pragma once
// The clean-up of a dictation by an on-device language model: the trimmed
// text goes to a fresh session in the prompt envelope, the answer races the
// caller's time limit, and only a rewrite the validator accepts is
// delivered. The model itself is reached through a replaceable interface;
// no system model exists on Linux, where the unavailable cleaner is used.

#include <memory>
#include <string>

#include "app/delivery/dictation_cleanup.h"
#include "base/concurrency/coroutine.h"
#include "base/time/clock.h"

namespace vantoril::app {

struct DictationCleanupGenerationOptions {
    bool greedySampling = true;
    int maximumResponseTokens = 0;

    friend bool operator==(const DictationCleanupGenerationOptions&,
                           const DictationCleanupGenerationOptions&) = default;
};

// One conversation with the model; used for a single clean.
class DictationCleanupSession {
public:
    virtual ~DictationCleanupSession() = default;
    virtual void prewarm() = 0;
    // The model's text; may throw. Cancellation stops the wait for it.
    virtual base::Async<std::string> respond(std::string prompt, DictationCleanupGenerationOptions options) = 0;
};

class DictationCleanupLanguageModel {
public:
    virtual ~DictationCleanupLanguageModel() = default;
    virtual DictationCleanupAvailability availability() const = 0;
    virtual std::shared_ptr<DictationCleanupSession> makeSession(const std::string& instructions) = 0;
};

class LanguageModelDictationCleaner final : public DictationCleaning {
public:
    // The model and clock must outlive the cleaner; the clock times the
    // limit and the reported duration.
    explicit LanguageModelDictationCleaner(DictationCleanupLanguageModel& model,
                                           base::Clock& clock = base::continuousClock())
        : model_(&model), clock_(&clock) {}

    DictationCleanupAvailability availability() const override { return model_->availability(); }
    void prewarm() override;
    base::Async<DictationCleanupResult> clean(core::TranscriptionResult transcription, core::SpeechLanguage language,
                                              base::Clock::Duration timeout) override;

    bool hasPreparedSession() const { return preparedSession_ != nullptr; }

private:
    DictationCleanupLanguageModel* model_;
    base::Clock* clock_;
    std::shared_ptr<DictationCleanupSession> preparedSession_;
};

}  // namespace vantoril::app
