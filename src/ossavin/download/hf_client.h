#pragma once
// Rules every request to the model hub shares: the session (proxies), the
// offline switch, the access token and where it may go (all from a
// DownloadContext), HTML error-page sniffing, Retry-After and Link pagination.

#include "base/fs/environment.h"
#include "ossavin/download/download_context.h"
#include "platform/http/http_client.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ossavin {

struct RemoteFile {
    std::string path;        // repository-relative, "/"-separated, as listed
    std::int64_t size = -1;  // bytes, -1 when the listing gave no integer size
    bool operator==(const RemoteFile&) const = default;
};

class HFClient {
public:
    // The session of the standard context: proxies from
    // ModelRegistry::configureProxySettings, read when it is first used.
    static const platform::HttpSessionConfig& session() { return DownloadContext::standard().session; }

    // The offline switch of the standard context (false unless the context says otherwise).
    static bool offlineMode() { return DownloadContext::standard().offline; }

    // HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN;
    // the first that is set wins, even when empty.
    static std::optional<std::string> huggingFaceToken(
        const base::fs::Environment& env = base::fs::Environment::process());

    // Adds "Authorization: Bearer <token>" when a token is present, bound to
    // the origin of the hub's base address: a request (or redirect, or next
    // page) to any other origin goes without it.
    static void authorize(const DownloadContext& context, platform::HttpRequest& request);
    static void authorize(platform::HttpRequest& request) { authorize(DownloadContext::standard(), request); }

    // The target of the first Link whose rel list holds "next".
    static std::optional<std::string> nextPageURL(const platform::HttpResponseHead& response);
    // True when the first 512 bytes, trimmed and lower-cased, begin with
    // "<!doctype html", "<html" or "<?xml".
    static bool looksLikeHTML(std::span<const std::uint8_t> data);
    // Throws DownloadError::htmlErrorResponse for an HTML or "<"-led body.
    static void validateJSONResponse(std::span<const std::uint8_t> data, const std::string& path);
    // Retry-After as seconds (never negative): a decimal number or an HTTP date.
    static std::optional<double> retryAfter(
        const platform::HttpResponseHead& response,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

// Bytes of a string, for the sniffing helpers.
inline std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ossavin
