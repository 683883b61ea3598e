/*
 * Turns repository, revision and file names into hub addresses, and proxy variables into an HTTP
 * session configuration. Model addresses pass through the repository overrides of the given
 * context, are joined as text, and are then parsed once as a check. Revision overrides are not
 * applied while building: a caller gets the revision from mapRevision() and passes the result to
 * resolveModel(). For proxies, configureProxySettings() collects the parsed values into a
 * dictionary, which sessionConfig() later reads back by the same keys.
 */
#include "ossavin/download/model_registry.h"

#include "ossavin/shared/app_logger.h"
#include "platform/http/url.h"

#include <algorithm>
#include <vector>

namespace ossavin {

namespace {

// Created on first use, so it does not depend on the initialisation order of other static objects.
const AppLogger& logger() {
    static const AppLogger log("ModelRegistry");
    return log;
}

// Keys longest first; equal lengths cannot both match one path.
std::vector<std::pair<std::string, std::string>> byLengthDescending(const ModelRegistry::Overrides& table) {
    std::vector<std::pair<std::string, std::string>> entries(table.begin(), table.end());
    // Makes the most specific key win: with "org" and "org/model" in the table, "org/model/x" must
    // meet the second first. The sort works on a copy, leaving the table as it was.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return entries;
}

// Passes the text through unchanged; parsing serves only to reject what is no URL.
std::string checked(std::string address) {
    if (!platform::parseUrl(address)) throw ModelRegistryError::invalidURL(std::move(address));
    return address;
}

}  // namespace

// The base class is initialised before address_, so the message copies the text before it is moved
// away.
ModelRegistryError::ModelRegistryError(std::string address)
    : base::Error("Ossavin.ModelRegistry.Error", "invalidURL", 0, "Invalid URL construction: " + address),
      address_(std::move(address)) {}

ModelRegistryError ModelRegistryError::invalidURL(std::string address) {
    return ModelRegistryError(std::move(address));
}

// The value is returned without parsing; a malformed one only shows up in the builders that call
// checked().
std::string ModelRegistry::baseURL(const base::fs::Environment& env) {
    if (auto v = env.value("REGISTRY_URL")) return *v;
    if (auto v = env.value("MODEL_REGISTRY_URL")) return *v;
    return kDefaultBaseURL;
}

std::string ModelRegistry::mapRepoPath(const DownloadContext& context, const std::string& path) {
    const Overrides& table = context.repoOverrides;
    // Skips the copy and sort in the usual case of no overrides.
    if (table.empty()) return path;
    for (const auto& [key, value] : byLengthDescending(table)) {
        if (path == key) return value;
        // The slash test stops a key from matching half a name: "org/model" covers "org/model/sub"
        // but not "org/model-v2". The size test must come first to keep the index in range. The
        // rest of the path is kept, so value "m/x" gives "m/x/sub".
        if (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/')
            return value + path.substr(key.size());
    }
    return path;
}

std::string ModelRegistry::mapRevision(const DownloadContext& context, const std::string& path,
                                       const std::string& defaultRevision) {
    const Overrides& table = context.revisionOverrides;
    for (const auto& [key, value] : byLengthDescending(table)) {
        // Matches like mapRepoPath(), but the value is a whole revision, so nothing from the path
        // is appended.
        if (path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/')) return value;
    }
    return defaultRevision;
}

std::string ModelRegistry::resolveModel(const DownloadContext& context, const std::string& repoPath,
                                        const std::string& filePath, const std::string& revision) {
    // Repository "org/m", revision "main" and file "a.json" give the base address plus
    // "/org/m/resolve/main/a.json".
    return checked(context.baseURL + "/" + mapRepoPath(context, repoPath) + "/resolve/" + revision + "/" + filePath);
}

std::string ModelRegistry::apiModels(const DownloadContext& context, const std::string& repoPath,
                                     const std::string& suffix) {
    return checked(context.baseURL + "/api/models/" + mapRepoPath(context, repoPath) + "/" + suffix);
}

// Dataset paths are used as given; the repository overrides apply to models only.
std::string ModelRegistry::apiDatasets(const DownloadContext& context, const std::string& datasetPath,
                                       const std::string& suffix) {
    return checked(context.baseURL + "/api/datasets/" + datasetPath + "/" + suffix);
}

std::string ModelRegistry::resolveDataset(const DownloadContext& context, const std::string& datasetPath,
                                          const std::string& filePath) {
    return checked(context.baseURL + "/datasets/" + datasetPath + "/resolve/main/" + filePath);
}

std::string ModelRegistry::resolveDatasetBase(const DownloadContext& context, const std::string& datasetPath) {
    // Ends without a slash, so the caller adds one before a file path.
    return context.baseURL + "/datasets/" + datasetPath + "/resolve/main";
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::configureProxySettings(const base::fs::Environment& env) {
    ProxySettings settings;
    if (auto https = env.value("https_proxy"))
        if (auto parsed = parseProxyURL(*https, "HTTPS")) settings.insert(parsed->begin(), parsed->end());
    if (auto http = env.value("http_proxy"))
        if (auto parsed = parseProxyURL(*http, "HTTP")) settings.insert(parsed->begin(), parsed->end());
    // No usable proxy is reported as no value, not as an empty dictionary.
    if (settings.empty()) return std::nullopt;
    return settings;
}

std::optional<ModelRegistry::ProxySettings> ModelRegistry::parseProxyURL(const std::string& address,
                                                                         const std::string& type) {
    auto url = platform::parseUrl(address);
    // Host and port must both be known, because the settings store them as separate entries.
    if (!url || url->host.empty() || url->port < 0) {
        logger().warning("Invalid " + type + " proxy URL: " + address);
        return std::nullopt;
    }
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info("Configured " + type + " proxy: " + url->host + ":" + std::to_string(url->port));
    // For type "HTTP", host "proxy" and port 8080 this gives HTTPEnable true, HTTPProxy "proxy"
    // and HTTPPort 8080. sessionConfig() relies on exactly these key endings and value types.
    return ProxySettings{{type + "Enable", true}, {type + "Proxy", url->host}, {type + "Port", url->port}};
}

platform::HttpSessionConfig ModelRegistry::sessionConfig(const std::optional<ProxySettings>& settings) {
    platform::HttpSessionConfig config;
    // Without settings the default configuration is returned as it is.
    if (!settings) return config;
    auto proxyFor = [&](const std::string& type) -> std::optional<platform::HttpProxy> {
        auto enable = settings->find(type + "Enable");
        auto host = settings->find(type + "Proxy");
        auto port = settings->find(type + "Port");
        // A proxy counts only when all three of its keys are present; a partial entry is ignored.
        if (enable == settings->end() || host == settings->end() || port == settings->end()) return std::nullopt;
        if (!std::get<bool>(enable->second)) return std::nullopt;
        // std::get throws when an entry holds another type, so hand-made settings must use a
        // string host and an int port.
        return platform::HttpProxy{std::get<std::string>(host->second), std::get<int>(port->second)};
    };
    config.httpsProxy = proxyFor("HTTPS");
    config.httpProxy = proxyFor("HTTP");
    return config;
}

}  // namespace ossavin
