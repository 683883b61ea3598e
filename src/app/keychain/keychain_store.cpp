/*
 * Reads, replaces or removes one secret through a connection that is opened on demand and then
 * reused. The public methods forward to a shared State, directly for the blocking calls and inside
 * a Task for the others, so both kinds use the same connection.
 */
#include "app/keychain/keychain_store.h"

#include <mutex>
#include <optional>

#include "base/text/character_set.h"
#include "platform/keychain/secret_store.h"

namespace vantoril::app {

namespace {
constexpr const char* kOpenAILabel = "Vantoril OpenAI API key";
}

struct KeychainStore::State {
    std::string applicationID;
    std::mutex mutex;  // guards secrets only; never held while connecting
    std::shared_ptr<const platform::SecretStore> secrets;

    // The connection, made on first use. Connecting waits on D-Bus, so it
    // happens outside the lock; when two threads connect at once the first
    // connection made is kept.
    std::shared_ptr<const platform::SecretStore> connection() {
        {
            std::lock_guard lock(mutex);
            if (secrets) return secrets;
        }
        // If this throws, secrets stays null and the next call connects again.
        auto made = std::make_shared<const platform::SecretStore>(applicationID);
        std::lock_guard lock(mutex);
        if (!secrets) secrets = std::move(made);
        return secrets;
    }

    std::string read() {
        std::optional<std::string> key = connection()->read(applicationID, kOpenAIAccount);
        // A missing item and an empty one look alike to the caller; write() removes the item
        // rather than storing empty text.
        return key.value_or(std::string());
    }

    void write(std::string_view key) {
        const std::string trimmed = base::text::trimmed(key);
        // The local pointer keeps the connection alive while it is used without the mutex, which
        // covers the pointer and not the store calls.
        const auto secrets = connection();
        if (trimmed.empty()) {
            secrets->remove(applicationID, kOpenAIAccount);
            return;
        }
        secrets->store(applicationID, kOpenAIAccount, kOpenAILabel, trimmed);
    }
};

KeychainStore::KeychainStore(std::string applicationID) : state_(std::make_shared<State>()) {
    state_->applicationID = std::move(applicationID);
}

std::string KeychainStore::openAIKey() const { return state_->read(); }

void KeychainStore::setOpenAIKey(std::string_view key) const { state_->write(key); }

base::Task<std::string> KeychainStore::readOpenAIKey() const {
    // Captures the state and not this, which lets the task outlive the store.
    return base::Task<std::string>([state = state_] { return state->read(); });
}

base::Task<void> KeychainStore::saveOpenAIKey(std::string key) const {
    // The key is moved into the task, so the view given to write() points at text the task owns.
    return base::Task<void>([state = state_, key = std::move(key)] { state->write(key); });
}

}  // namespace vantoril::app
