// Saving the cloud key from the settings view.

#include <utility>

#include "app/store/app_store.h"
#include "base/text/character_set.h"

namespace vantoril::app {

base::Async<void> AppStore::saveOpenAIKey(std::string key) {
    const StoreLifetime life = lifetime();
    const KeychainStore* keychain = deps_.keychain;
    if (!keychain) co_return;
    const bool storing = !base::text::trimmed(key).empty();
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
    setHasOpenAIKey(storing);
    setOpenAICredentialState(OpenAICredentialState::unchecked());
    setNotice(storing ? "OpenAI key saved in Keychain" : "OpenAI key removed");
    auto refresh = refreshModelStates();
    co_await refresh;
}

}  // namespace vantoril::app
