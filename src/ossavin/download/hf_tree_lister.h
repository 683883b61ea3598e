#pragma once
// Lists every file of a hub repository at a revision, page by page (Link
// rel="next") and depth-first through the directories an include rule admits.

#include "ossavin/download/hf_client.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// True for a repository-relative path that may be joined to a local folder:
// not empty, not absolute, no "." or ".." component, no empty component, no
// backslash and no NUL.
bool isSafeRepoPath(std::string_view path);

class HFTreeLister {
public:
    struct FetchResult {
        std::vector<std::uint8_t> body;
        platform::HttpResponseHead response;
    };
    using Fetch = std::function<FetchResult(const std::string& url)>;
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    // A fetch over the session: offline check, GET with a 1800 s timeout and
    // the hub token. Status codes are left to the listing.
    static Fetch fetch(const platform::HttpSessionConfig& session);

    // Lists the repository from `startingAt` ("" for the root). Entries whose
    // path is unsafe to join to a folder are skipped with a warning.
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include, const Fetch& fetch);
};

}  // namespace ossavin
