#include "ossavin/download/download_context.h"

#include "base/concurrency/sleep.h"
#include "base/fs/xdg.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_registry.h"

namespace ossavin {

void DownloadContext::sleep(double seconds) const {
    if (sleeper)
        sleeper(seconds);
    else
        base::sleepFor(base::secondsToDuration(seconds));
}

DownloadContext DownloadContext::fromEnvironment(const base::fs::Environment& env) {
    DownloadContext context;
    context.baseURL = ModelRegistry::baseURL(env);
    context.session = ModelRegistry::sessionConfig(ModelRegistry::configureProxySettings(env));
    context.token = HFClient::huggingFaceToken(env);
    context.modelsRoot = base::fs::dataHome(env) / "Ossavin" / "Models";
    context.speechCacheRoot = base::fs::homeDirectory(env) / ".cache" / "ossavin";
    const auto tmp = env.value("TMPDIR");
    context.temporaryDirectory = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
    return context;
}

const DownloadContext& DownloadContext::standard() {
    static const DownloadContext context = fromEnvironment(base::fs::Environment::process());
    return context;
}

}  // namespace ossavin
