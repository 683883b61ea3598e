/*
 * Turns environment variables into the settings object the download layer works with, and keeps
 * one such object for each distinct set of values. standard() reads the process environment, uses
 * the values as a key into a map guarded by a mutex, and calls fromEnvironment() only when that
 * key has no context yet. Entries are not replaced or erased, which is what lets it hand out plain
 * references.
 */
#include "ossavin/download/download_context.h"

#include "base/concurrency/sleep.h"
#include "base/fs/xdg.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_registry.h"

#include <map>
#include <mutex>
#include <vector>

namespace ossavin {

void DownloadContext::sleep(double seconds) const {
    if (sleeper)
        sleeper(seconds);
    else
        base::sleepFor(base::secondsToDuration(seconds));
}

// Fields not assigned here keep their defaults from the struct: online, no overrides, the standard
// limits and an empty sleeper.
DownloadContext DownloadContext::fromEnvironment(const base::fs::Environment& env) {
    DownloadContext context;
    context.baseURL = ModelRegistry::baseURL(env);
    context.session = ModelRegistry::sessionConfig(ModelRegistry::configureProxySettings(env));
    context.token = HFClient::huggingFaceToken(env);
    context.modelsRoot = base::fs::dataHome(env) / "Ossavin" / "Models";
    context.speechCacheRoot = base::fs::homeDirectory(env) / ".cache" / "ossavin";
    const auto tmp = env.value("TMPDIR");
    // An empty TMPDIR counts as unset, since an empty path would make temporary files relative to
    // the working directory.
    context.temporaryDirectory = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
    return context;
}

const DownloadContext& DownloadContext::standard() {
    static constexpr const char* kVariables[] = {"REGISTRY_URL",
                                                 "MODEL_REGISTRY_URL",
                                                 "HF_TOKEN",
                                                 "HUGGING_FACE_HUB_TOKEN",
                                                 "HUGGINGFACEHUB_API_TOKEN",
                                                 "https_proxy",
                                                 "http_proxy",
                                                 "XDG_DATA_HOME",
                                                 "HOME",
                                                 "TMPDIR"};
    using Key = std::vector<std::optional<std::string>>;
    static std::mutex mutex;
    // One context per setting of the variables, kept for the process so the
    // references handed out stay valid.
    static std::map<Key, std::unique_ptr<const DownloadContext>> built;

    const base::fs::Environment env = base::fs::Environment::process();
    Key key;
    for (const char* name : kVariables) key.push_back(env.value(name));
    {
        std::lock_guard lock(mutex);
        if (auto it = built.find(key); it != built.end()) return *it->second;
    }
    auto context = std::make_unique<const DownloadContext>(fromEnvironment(env));  // logs: outside the lock
    std::lock_guard lock(mutex);
    // Another thread may have stored the same key between the two locks. The first context stored
    // wins and this one is dropped, so references already returned stay valid.
    auto& slot = built[key];
    if (!slot) slot = std::move(context);
    return *slot;
}

}  // namespace ossavin
