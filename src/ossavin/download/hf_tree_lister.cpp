#include "ossavin/download/hf_tree_lister.h"

#include "ossavin/download/download_types.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/retry_policy.h"
#include "ossavin/download/stall_watchdog.h"
#include "platform/http/url.h"

#include <deque>
#include <set>

namespace ossavin {

namespace {

std::string folderText(const std::string& folder) { return folder.empty() ? std::string("repo root") : folder; }

// The longest "/"-separated component of a path.
std::size_t longestComponent(std::string_view path) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        longest = std::max(longest, slash - start);
        start = slash + 1;
    }
    return longest;
}

// Why an entry cannot be stored, or nothing when it can.
std::optional<std::string> refusal(const HFTreeLister::Entry& entry, const HFTreeLister::PathRule& storable,
                                   const DownloadLimits& limits) {
    if (!storable(entry.path)) return "unsafe to store";
    if (entry.path.size() > limits.maxPathBytes || longestComponent(entry.path) > limits.maxNameBytes)
        return "name too long";
    if (!entry.isDirectory && entry.size > limits.maxFileBytes)
        return "size " + std::to_string(entry.size) + " beyond " + std::to_string(limits.maxFileBytes) + " bytes";
    return std::nullopt;
}

// One folder being listed: its next page and the entries of its current page
// that have not been looked at yet.
struct Frame {
    std::string folder;
    int depth = 0;
    std::optional<std::string> nextPage;
    std::deque<HFTreeLister::Entry> pending;
    std::set<std::string> fetchedPages;
};

}  // namespace

ListingLimitError::ListingLimitError(const std::string& folder, const std::string& reason)
    : base::Error("Ossavin.HFTreeLister", "limit", 0, "Listing of " + folderText(folder) + " refused: " + reason) {}

HFTreeLister::Fetch HFTreeLister::fetch(const DownloadContext& context) { return fetch(context, context.session); }

HFTreeLister::Fetch HFTreeLister::fetch(const DownloadContext& context, const platform::HttpSessionConfig& session) {
    return [context, session](const std::string& url) -> FetchResult {
        auto parsed = platform::parseUrl(url);
        const std::string path = platform::percentDecode(parsed ? parsed->path : url);
        if (context.offline) throw DownloadError::networkDisabled("listTree(" + path + ")");
        platform::HttpRequest request;
        request.url = url;
        request.timeout = 1800;
        HFClient::authorize(context, request);

        const DownloadLimits& limits = context.limits;
        StallWatchdog watchdog(*context.clock, limits.listingMinStallBytes, limits.listingStallWindow);
        bool stalled = false;
        platform::HttpFetchOptions options;
        options.maxBodyBytes = limits.maxListingPageBytes;
        if (watchdog.enabled()) {
            options.tickInterval = watchdog.tickInterval();
            options.onTick = [&](std::size_t received) {
                if (watchdog.check(static_cast<std::int64_t>(received))) return true;
                stalled = true;
                context.downloadLogger().warning("Listing " + path + " stalled (<" +
                                                 std::to_string(limits.listingMinStallBytes) + " bytes in " +
                                                 wholeSecondsText(limits.listingStallWindow) + "s); cancelling.");
                return false;
            };
        }
        platform::HttpDataResponse response;
        try {
            response = platform::fetchHttp(request, session, options);
        } catch (const platform::HttpError&) {
            if (stalled) throw DownloadError::stalled(path, limits.listingStallWindow);
            throw;
        }
        return FetchResult{std::move(response.body), std::move(response.head)};
    };
}

HFTreeLister::Listing HFTreeLister::listing(const DownloadContext& context, const std::string& repoRemotePath,
                                            const std::string& revision, const std::string& startingAt,
                                            const Include& include, const Fetch& fetch, const PathRule& storable) {
    const DownloadLimits& limits = context.limits;
    const DownloadLogger logger = context.logger("HFTreeLister");
    // A folder's name goes into its page's address percent-encoded, as a
    // file's does into its download address: a space or "%" in a listed name
    // must reach the hub as that character.
    auto pageOf = [&](const std::string& folder) {
        return ModelRegistry::apiModels(
            context, repoRemotePath,
            folder.empty() ? "tree/" + revision : "tree/" + revision + "/" + platform::percentEncodePath(folder));
    };

    Listing listed;
    std::set<std::string> seen;  // paths already taken, files and folders
    int pages = 0;
    std::size_t entries = 0;
    // Folders are listed depth-first with an explicit stack: a directory's
    // files come where the directory is listed, before the rest of its parent.
    std::vector<Frame> stack;
    stack.push_back(Frame{startingAt, 0, pageOf(startingAt), {}, {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.pending.empty()) {
            if (!frame.nextPage) {
                stack.pop_back();
                continue;
            }
            const std::string page = *frame.nextPage;
            frame.nextPage.reset();
            if (!frame.fetchedPages.insert(page).second) {
                logger.warning("Pagination cursor for " + folderText(frame.folder) + " repeats " + page +
                               "; stopping after " + std::to_string(frame.fetchedPages.size()) + " page(s).");
                if (!listed.repeatedPage) listed.repeatedPage = page;
                continue;
            }
            if (++pages > limits.maxListingPages)
                throw ListingLimitError(startingAt, "more than " + std::to_string(limits.maxListingPages) + " pages");
            // A page that fails for a passing reason (a lost connection, a
            // stall, a rate limit, 408 or 5xx) is asked for again; any other
            // status ends the listing with that status.
            const std::string subject = "the file list of " + folderText(frame.folder);
            const std::string activity =
                frame.folder.empty() ? std::string("listing files") : "listing files in " + frame.folder;
            FetchResult response =
                RetryPolicy::withRetry(context, subject, std::max(limits.listingPageAttempts, 1), 1.0, [&](int) {
                    FetchResult result = fetch(page);
                    if (auto failure = RetryPolicy::statusFailure(result.response, subject, activity))
                        std::rethrow_exception(failure);
                    return result;
                });
            auto parsed = parsePage(response.body, frame.folder);
            entries += parsed.size();
            if (entries > limits.maxListingEntries)
                throw ListingLimitError(startingAt,
                                        "more than " + std::to_string(limits.maxListingEntries) + " entries");
            frame.pending.assign(std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
            frame.nextPage = HFClient::nextPageURL(response.response);
            continue;
        }

        Entry entry = std::move(frame.pending.front());
        frame.pending.pop_front();
        if (auto why = refusal(entry, storable, limits)) {
            logger.warning("Skipping listed path (" + *why + "): " + entry.path);
            listed.refused.push_back(RefusedEntry{std::move(entry.path), std::move(*why)});
            continue;
        }
        // Every entry must lie below the folder being listed: a listing that
        // names its own folder would list it again, and a file from elsewhere
        // would be stored outside the folder that was asked for.
        if (!frame.folder.empty() && !entry.path.starts_with(frame.folder + "/")) {
            if (entry.path != frame.folder)
                logger.warning("Skipping listed path outside " + frame.folder + ": " + entry.path);
            continue;
        }
        if (entry.isDirectory) {
            if (!include(entry.path, true) || !seen.insert(entry.path + "/").second) continue;
            if (frame.depth + 1 > limits.maxListingDepth)
                throw ListingLimitError(startingAt,
                                        "folders nested deeper than " + std::to_string(limits.maxListingDepth));
            const int depth = frame.depth + 1;
            stack.push_back(Frame{entry.path, depth, pageOf(entry.path), {}, {}});  // `frame` is invalid from here
        } else if (include(entry.path, false)) {
            if (!seen.insert(entry.path).second) {
                logger.warning("Skipping path listed twice: " + entry.path);
                continue;
            }
            listed.files.push_back(RemoteFile{entry.path, entry.size});
        }
    }
    return listed;
}

}  // namespace ossavin
