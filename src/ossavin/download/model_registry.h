#pragma once
// Which model hub the speech package talks to and how its addresses are
// spelled: the base address (REGISTRY_URL, then MODEL_REGISTRY_URL, then the
// public hub), repository and revision overrides matched longest-prefix
// first, the address builders, and the proxies from https_proxy / http_proxy.
//
// The base address and the override tables belong to a DownloadContext; the
// operations without a context use DownloadContext::standard().

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "ossavin/download/download_context.h"
#include "platform/http/http_client.h"

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace ossavin {

class ModelRegistryError : public base::Error {
public:
    enum class Kind { invalidURL };
    // invalidURL: "Invalid URL construction: " + the address text.
    static ModelRegistryError invalidURL(std::string address);

    Kind kind() const noexcept { return Kind::invalidURL; }
    const std::string& address() const noexcept { return address_; }

private:
    explicit ModelRegistryError(std::string address);
    std::string address_;
};

class ModelRegistry {
public:
    using Overrides = HubOverrides;
    using ProxyValue = std::variant<bool, std::string, int>;
    // Keys "HTTPSEnable", "HTTPSProxy", "HTTPSPort", "HTTPEnable", "HTTPProxy", "HTTPPort".
    using ProxySettings = std::map<std::string, ProxyValue>;

    static constexpr const char* kDefaultBaseURL = DownloadContext::kDefaultBaseURL;

    // The base address the environment names.
    static std::string baseURL(const base::fs::Environment& env);
    static std::string baseURL() { return DownloadContext::standard().baseURL; }

    static std::string mapRepoPath(const DownloadContext& context, const std::string& path);
    static std::string mapRepoPath(const std::string& path) { return mapRepoPath(DownloadContext::standard(), path); }
    static std::string mapRevision(const DownloadContext& context, const std::string& path,
                                   const std::string& defaultRevision);
    static std::string mapRevision(const std::string& path, const std::string& defaultRevision) {
        return mapRevision(DownloadContext::standard(), path, defaultRevision);
    }

    // Address builders; each throws ModelRegistryError::invalidURL when the
    // text is no URL. Parts are inserted as given (callers encode paths).
    static std::string resolveModel(const DownloadContext& context, const std::string& repoPath,
                                    const std::string& filePath, const std::string& revision);
    static std::string apiModels(const DownloadContext& context, const std::string& repoPath,
                                 const std::string& suffix);
    static std::string apiDatasets(const DownloadContext& context, const std::string& datasetPath,
                                   const std::string& suffix);
    static std::string resolveDataset(const DownloadContext& context, const std::string& datasetPath,
                                      const std::string& filePath);
    static std::string resolveDatasetBase(const DownloadContext& context, const std::string& datasetPath);

    static std::string resolveModel(const std::string& repoPath, const std::string& filePath,
                                    const std::string& revision) {
        return resolveModel(DownloadContext::standard(), repoPath, filePath, revision);
    }
    static std::string apiModels(const std::string& repoPath, const std::string& suffix) {
        return apiModels(DownloadContext::standard(), repoPath, suffix);
    }
    static std::string apiDatasets(const std::string& datasetPath, const std::string& suffix) {
        return apiDatasets(DownloadContext::standard(), datasetPath, suffix);
    }
    static std::string resolveDataset(const std::string& datasetPath, const std::string& filePath) {
        return resolveDataset(DownloadContext::standard(), datasetPath, filePath);
    }
    static std::string resolveDatasetBase(const std::string& datasetPath) {
        return resolveDatasetBase(DownloadContext::standard(), datasetPath);
    }

    static std::optional<ProxySettings> configureProxySettings(
        const base::fs::Environment& env = base::fs::Environment::process());
    // type is "HTTPS" or "HTTP"; anything else gives nothing.
    static std::optional<ProxySettings> parseProxyURL(const std::string& address, const std::string& type);
    // The proxies of a settings dictionary as a session configuration.
    static platform::HttpSessionConfig sessionConfig(const std::optional<ProxySettings>& settings);
};

}  // namespace ossavin
