#include "ossavin/download/hf_tree_lister.h"

#include "base/json/parse.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/shared/app_logger.h"
#include "platform/http/url.h"

#include <set>

namespace ossavin {

namespace {

const AppLogger& logger() {
    static const AppLogger log("HFTreeLister");
    return log;
}

}  // namespace

bool isSafeRepoPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

HFTreeLister::Fetch HFTreeLister::fetch(const platform::HttpSessionConfig& session) {
    return [session](const std::string& url) -> FetchResult {
        if (HFClient::offlineMode()) {
            auto parsed = platform::parseUrl(url);
            throw DownloadError::networkDisabled("listTree(" + platform::percentDecode(parsed ? parsed->path : url) +
                                                 ")");
        }
        platform::HttpRequest request;
        request.url = url;
        request.timeout = 1800;
        HFClient::authorize(request);
        auto response = platform::fetchHttp(request, session);
        return FetchResult{std::move(response.body), std::move(response.head)};
    };
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& revision,
                                               const std::string& startingAt, const Include& include,
                                               const Fetch& fetch) {
    const std::string suffix = startingAt.empty() ? "tree/" + revision : "tree/" + revision + "/" + startingAt;
    std::string page = ModelRegistry::apiModels(repoRemotePath, suffix);

    std::vector<RemoteFile> result;
    std::set<std::string> fetched;
    while (true) {
        if (!fetched.insert(page).second) {
            logger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + page + "; stopping after " + std::to_string(fetched.size()) + " page(s).");
            return result;
        }
        FetchResult response = fetch(page);
        const int status = response.response.status;
        if (status == 429 || status == 503) {
            throw DownloadError::rateLimited(
                status, "Rate limited while " +
                            (startingAt.empty() ? std::string("listing files") : "listing files in " + startingAt) +
                            " (HTTP " + std::to_string(status) + ")");
        }
        HFClient::validateJSONResponse(response.body, startingAt);
        const base::json::Value json = base::json::parse(std::span<const std::uint8_t>(response.body));
        if (!json.isArray()) throw DownloadError::invalidResponse();
        for (const auto& entry : json.asArray())
            if (!entry.isObject()) throw DownloadError::invalidResponse();

        for (const auto& entry : json.asArray()) {
            const base::json::Value* type = entry.find("type");
            const base::json::Value* path = entry.find("path");
            if (!type || !path || !type->isString() || !path->isString()) continue;
            const std::string entryPath = path->asString();
            const std::string entryType = type->asString();
            if (entryType != "directory" && entryType != "file") continue;
            if (!isSafeRepoPath(entryPath)) {
                logger().warning("Skipping listed path that is unsafe to store: " + entryPath);
                continue;
            }
            if (entryType == "directory") {
                // A directory must lie below the folder being listed, or a
                // listing that names its own folder would recurse for ever.
                if (!startingAt.empty() && !entryPath.starts_with(startingAt + "/")) continue;
                if (include(entryPath, true)) {
                    auto inner = listTree(repoRemotePath, revision, entryPath, include, fetch);
                    result.insert(result.end(), inner.begin(), inner.end());
                }
            } else if (include(entryPath, false)) {
                std::int64_t size = -1;
                if (const base::json::Value* s = entry.find("size"); s && s->isInteger())
                    size = s->kind() == base::json::Value::Kind::integer ? s->asInt64()
                                                                         : static_cast<std::int64_t>(s->asUInt64());
                result.push_back(RemoteFile{entryPath, size});
            }
        }
        auto next = HFClient::nextPageURL(response.response);
        if (!next) return result;
        page = *next;
    }
}

}  // namespace ossavin
