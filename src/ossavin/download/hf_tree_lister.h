#pragma once
// Lists every file of a hub repository at a revision, page by page (Link
// rel="next") and depth-first through the directories an include rule admits.
//
// The hub is outside input, so one listing is bounded: its folder depth, its
// pages and entries, the bytes of each page and the time a page may stall
// (DownloadLimits). Entries whose path the caller's rule refuses, too long
// or of an absurd size are skipped with a warning, and the listing names them
// (Listing::refused); entries outside the folder being listed are skipped
// too, and an entry listed twice is kept once. A folder whose next-page link
// names a page of it that was already fetched ends its listing there with a
// warning; the listing says so (Listing::repeatedPage). A caller that needs
// the whole tree refuses a listing that skipped or stopped; listTree() gives
// the files alone, for callers content with a warning. A page that fails
// for a reason RetryPolicy retries is asked for again (up to
// limits.listingPageAttempts); any other status ends the listing with a
// downloadFailed error that carries the status.

#include "base/error/error.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/hf_listing_page.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// A listing past one of its limits: "Listing of <folder> refused: <reason>".
class ListingLimitError : public base::Error {
public:
    ListingLimitError(const std::string& folder, const std::string& reason);
};

class HFTreeLister {
public:
    struct FetchResult {
        std::vector<std::uint8_t> body;
        platform::HttpResponseHead response;
    };
    using Fetch = std::function<FetchResult(const std::string& url)>;
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    using Entry = ListingEntry;
    // Whether a listed path may be stored below the caller's folder. Callers
    // differ in which characters a name may hold, so each gives its own.
    using PathRule = std::function<bool(std::string_view path)>;

    // An entry the listing could not take, and why ("unsafe to store",
    // "name too long", "size N beyond M bytes").
    struct RefusedEntry {
        std::string path;
        std::string reason;
        bool operator==(const RefusedEntry&) const = default;
    };

    // What one listing found. `repeatedPage` is the first page a folder's
    // listing named again as its next page: that folder's listing stopped
    // there, so `files` may lack entries of later pages. `refused` holds the
    // entries skipped because they cannot be stored, in listing order, so
    // `files` lacks them.
    struct Listing {
        std::vector<RemoteFile> files;
        std::optional<std::string> repeatedPage;
        std::vector<RefusedEntry> refused;
    };

    // A fetch over the context's session: offline check, GET with a 1800 s
    // idle timeout and the hub token, the body capped at
    // limits.maxListingPageBytes, and the listing stall watchdog on the
    // context's clock. Status codes are left to the listing.
    static Fetch fetch(const DownloadContext& context);
    // The same over another session.
    static Fetch fetch(const DownloadContext& context, const platform::HttpSessionConfig& session);
    static Fetch fetch(const platform::HttpSessionConfig& session) {
        return fetch(DownloadContext::standard(), session);
    }

    // The entries of one page (hf_listing_page.h).
    static std::vector<Entry> parsePage(std::span<const std::uint8_t> body, const std::string& folder) {
        return parseListingPage(body, folder);
    }

    // Lists the repository from `startingAt` ("" for the root); entries
    // whose path `storable` refuses are "unsafe to store".
    static Listing listing(const DownloadContext& context, const std::string& repoRemotePath,
                           const std::string& revision, const std::string& startingAt, const Include& include,
                           const Fetch& fetch, const PathRule& storable);
    // The files of listing() under isSafeRepoPath: a folder cut by a repeated
    // page gives what its earlier pages held, and refused entries are left out.
    static std::vector<RemoteFile> listTree(const DownloadContext& context, const std::string& repoRemotePath,
                                            const std::string& revision, const std::string& startingAt,
                                            const Include& include, const Fetch& fetch) {
        return listing(context, repoRemotePath, revision, startingAt, include, fetch, isSafeRepoPath).files;
    }
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const Include& include, const Fetch& fetch) {
        return listTree(DownloadContext::standard(), repoRemotePath, revision, startingAt, include, fetch);
    }
};

}  // namespace ossavin
