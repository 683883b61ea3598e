/*
 * Keeps text secrets in the desktop keyring through blocking libsecret calls. The constructor sets
 * up one schema and one service proxy, held in Connection, and the other methods share them. Each
 * call builds a short-lived attribute table that selects the items to work on. A store writes the
 * new value first and then clears differing duplicates through removeOtherValues. Failures from
 * libsecret go through raise, which turns a GError into a KeychainError.
 */
#include "platform/keychain/secret_store.h"

#include <libsecret/secret.h>

namespace platform {

namespace {

// Throws the GError as a KeychainError and frees it.
[[noreturn]] void raise(GError* error, int fallback = KeychainError::kUnavailable) {
    // Code and message are copied out before g_error_free, because the message belongs to the
    // error. A null error gives the fallback code and an empty message.
    const int code = error ? error->code : fallback;
    const std::string message = error && error->message ? error->message : "";
    if (error) g_error_free(error);
    throw KeychainError(code, message);
}

// Lookup table for one call. It stores bare pointers into the caller's strings and has no free
// functions, so both strings must outlive it and stay unchanged.
struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    Attributes(const std::string& service, const std::string& account) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    // A copy would share the table and release the same reference twice.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

struct SecretStore::Connection {
    SecretService* service = nullptr;
    SecretSchema* schema = nullptr;
    // Either pointer may still be null: when the SecretStore constructor throws for lack of a
    // service, this destructor still runs and releases the schema.
    ~Connection() {
        if (service) g_object_unref(service);
        if (schema) secret_schema_unref(schema);
    }
};

SecretStore::SecretStore(std::string applicationID)
    : applicationID_(std::move(applicationID)), connection_(std::make_unique<Connection>()) {
    // The null at the end closes the variable argument list of name and type pairs. The two names
    // must match the keys that Attributes inserts.
    connection_->schema =
        secret_schema_new(applicationID_.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                          "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GError* error = nullptr;
    connection_->service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!connection_->service) raise(error);
}

// Defined here because unique_ptr can destroy a Connection only where its type is complete.
SecretStore::~SecretStore() = default;

std::optional<std::string> SecretStore::read(const std::string& service, const std::string& account) const {
    const Attributes attributes(service, account);
    GError* error = nullptr;
    SecretValue* value =
        secret_service_lookup_sync(connection_->service, connection_->schema, attributes.table, nullptr, &error);
    // A null value means "no such item" only when no error was set, so the error is looked at
    // first.
    if (error) raise(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> text;
    // The limit is inclusive: 65536 bytes pass, 65537 do not. With an explicit length,
    // g_utf8_validate also rejects text that holds a zero byte.
    if (length <= kMaximumSecretBytes && bytes && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        text.emplace(bytes, length);
    }
    const bool tooLarge = length > kMaximumSecretBytes;
    // The bytes belong to the value, so the text has been copied by now. Releasing before the
    // throws below keeps the value from leaking.
    secret_value_unref(value);
    // Size is reported before validity, since an oversized value also leaves text empty and would
    // otherwise count as invalid data.
    if (tooLarge) throw KeychainError(KeychainError::kTooLarge, "The stored secret is larger than 64 KB");
    if (!text) throw KeychainError(KeychainError::kInvalidData);
    return text;
}

void SecretStore::store(const std::string& service, const std::string& account, const std::string& label,
                        const std::string& secret) const {
    // Checked before the service is contacted, so an oversized secret leaves the keyring
    // unchanged.
    if (secret.size() > kMaximumSecretBytes) {
        throw KeychainError(KeychainError::kTooLarge, "The secret is larger than 64 KB");
    }
    const Attributes attributes(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // Replaces the item with these attributes inside the service, so the old
    // value is never gone before the new one is stored.
    const gboolean stored = secret_service_store_sync(connection_->service, connection_->schema, attributes.table,
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
    // Released before raise, which does not return.
    secret_value_unref(value);
    if (!stored) raise(error);
    // If this clean-up throws, the caller sees a KeychainError although the new value is already
    // stored.
    removeOtherValues(service, account, secret);
}

void SecretStore::removeOtherValues(const std::string& service, const std::string& account,
                                    const std::string& secret) const {
    // Items with the same attributes in other collections (a session
    // collection, an older keyring) would shadow the new value on lookup.
    // They go only after the new value is stored.
    const Attributes attributes(service, account);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search would return a single item; unlocking and loading let
    // the loop below compare the actual values.
    GList* items = secret_service_search_sync(
        connection_->service, connection_->schema, attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (error) raise(error);
    std::size_t seen = 0;
    GError* deleteError = nullptr;
    // Items past the limit are neither compared nor deleted, but the list release below still
    // covers them.
    for (GList* entry = items; entry && seen < kMaximumMatchingItems; entry = entry->next, ++seen) {
        auto* item = static_cast<SecretItem*>(entry->data);
        SecretValue* stored = secret_item_get_secret(item);
        gsize length = 0;
        const gchar* bytes = stored ? secret_value_get(stored, &length) : nullptr;
        // An item whose value could not be read is left alone.
        const bool other = bytes && std::string(bytes, length) != secret;
        if (stored) secret_value_unref(stored);
        // After the first failed deletion no further one is tried, as deleteError may hold just
        // one error. Items equal to the new secret stay, which protects the one just stored.
        if (other && !deleteError) secret_item_delete_sync(item, nullptr, &deleteError);
    }
    g_list_free_full(items, g_object_unref);
    if (deleteError) raise(deleteError);
}

void SecretStore::remove(const std::string& service, const std::string& account) const {
    const Attributes attributes(service, account);
    GError* error = nullptr;
    // The return value is false both for a failure and when nothing matched, so the error alone
    // decides.
    secret_service_clear_sync(connection_->service, connection_->schema, attributes.table, nullptr, &error);
    if (error) raise(error);
}

}  // namespace platform
