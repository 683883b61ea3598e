// The cloud key: saving it from the settings view and checking it against
// the service.

#include <utility>

#include "app/store/app_store.h"
#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

base::Async<void> AppStore::saveOpenAIKey(std::string key) {
    const StoreLifetime life = lifetime();
    const KeychainStore* keychain = deps_.keychain;
    if (!keychain) co_return;
    const bool storing = !base::text::trimmed(key).empty();
    // A check running now may read either key: its verdict must not land.
    ++openAIKeyGeneration_;
    std::string failure;
    try {
        // The Secret Service may wait for D-Bus or an unlock prompt.
        auto save = keychain->saveOpenAIKey(std::move(key));
        co_await std::move(save);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "Unknown error";
    }
    if (life.expired()) co_return;
    if (!failure.empty()) {
        // The stored key and the state shown stay as they were.
        if (recordingPhase().isIdleOrFailed()) {
            fail(failure);
        } else {
            setNotice(failure);
        }
        co_return;
    }
    ++openAIKeyGeneration_;
    setHasOpenAIKey(storing);
    setOpenAICredentialState(OpenAICredentialState::unchecked());
    setNotice(storing ? "OpenAI key saved in the keyring" : "OpenAI key removed");
    auto refresh = refreshModelStates();
    co_await refresh;
}

void AppStore::saveOpenAIKey() { startTask(runSaveDraft(openAIKeyDraft())); }

base::Async<void> AppStore::runSaveDraft(std::string draft) {
    const StoreLifetime life = lifetime();
    const std::uint64_t before = openAIKeyGeneration_;
    auto save = saveOpenAIKey(draft);
    co_await save;
    if (life.expired()) co_return;
    // Saved (the generation moved on twice): the field empties, unless the
    // user typed something else meanwhile.
    if (openAIKeyGeneration_ >= before + 2 && openAIKeyDraft() == draft) setOpenAIKeyDraft("");
}

void AppStore::validateOpenAIKey() {
    if (!hasOpenAIKey()) {
        setOpenAICredentialState(OpenAICredentialState::invalid("Add an API key first"));
        return;
    }
    setOpenAICredentialState(OpenAICredentialState::checking());
    keyValidationTask_ = startTask(runKeyValidation(lifetime(), openAIKeyGeneration_));
}

base::Async<void> AppStore::runKeyValidation(StoreLifetime life, std::uint64_t generation) {
    if (life.expired()) co_return;
    std::string failure;
    bool failed = false;
    bool cancelled = false;
    try {
        auto configure = configureCloud();
        co_await configure;
        if (life.expired()) co_return;
        auto validate = deps_.coordinator.validateCloudCredentials();
        co_await validate;
    } catch (const std::exception& error) {
        failed = true;
        cancelled = base::isCancellation(error);
        failure = error.what();
    } catch (...) {
        failed = true;
        failure = "Unknown error";
    }
    if (life.expired() || base::isCancelled()) co_return;
    // A key saved since the check began was not the key checked.
    if (generation != openAIKeyGeneration_) co_return;
    // A check stopped on the way says nothing about the key.
    if (cancelled) {
        setOpenAICredentialState(OpenAICredentialState::unchecked());
        setNotice("The OpenAI key check was cancelled");
        co_return;
    }
    if (!failed) {
        markCloudReady();
        setNotice("OpenAI connection verified");
        co_return;
    }
    setOpenAICredentialState(OpenAICredentialState::invalid(failure));
    for (const auto& descriptor : core::VantorilModels::cloud()) {
        setModelState(ModelRuntimeState{descriptor.id, ModelRuntimeState::Status::failed(failure), std::nullopt});
    }
    setNotice("OpenAI key could not be verified");
}

}  // namespace vantoril::app
