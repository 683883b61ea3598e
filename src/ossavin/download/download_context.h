#pragma once
// Everything the download layer reads besides its arguments, in one object
// that every operation takes: which hub (base address, repository and
// revision overrides, token, proxies), whether the network may be used at
// all, where models live, the clock of the stall watchdogs, how to wait
// between attempts, where log lines go, how a compiled model is loaded, and
// the limits that bound what a hub can make us read.
//
// Two configurations (another models root, offline beside online, a test's
// loopback hub) are two contexts; nothing here is settable process-wide. The
// entry points that take no context use standard(): the context of the
// process environment as it is when they are called.

#include "base/fs/environment.h"
#include "base/time/clock.h"
#include "ossavin/download/download_log.h"
#include "platform/http/http_client.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ossavin {

// Repository path (or prefix) to its replacement, matched longest first.
using HubOverrides = std::map<std::string, std::string>;

// Waits the given number of seconds between attempts; throws when cancelled.
using RetrySleeper = std::function<void(double seconds)>;

// Loads the compiled model in a folder. The model runtime stands behind it;
// the download layer only hands the result back to its caller.
using ModelLoader = std::function<std::shared_ptr<void>(const std::filesystem::path& modelFolder)>;

// Bounds on what a hub can make us read or write.
struct DownloadLimits {
    std::size_t maxListingPageBytes = 16u << 20;        // one page of a tree listing
    std::size_t maxFetchedBytes = 64u << 20;            // one file fetched whole (into memory or a file)
    int maxListingDepth = 32;                           // folders below the folder listed
    int maxListingPages = 1000;                         // pages of one listing, all folders together
    std::size_t maxListingEntries = 100000;             // entries of one listing, all pages together
    std::size_t maxPathBytes = 1024;                    // a listed path
    std::size_t maxNameBytes = 255;                     // one component of a listed path
    std::int64_t maxFileBytes = std::int64_t{1} << 40;  // a listed size, or a file of no known size
    // A listing page that moves fewer bytes than this in one window is cancelled.
    std::int64_t listingMinStallBytes = 1048576;
    double listingStallWindow = 120;
    // Attempts at one listing page that fails for a passing reason.
    int listingPageAttempts = 4;
};

struct DownloadContext {
    static constexpr const char* kDefaultBaseURL = "https://huggingface.co";

    platform::HttpSessionConfig session;  // proxies of every hub request
    std::string baseURL = kDefaultBaseURL;
    HubOverrides repoOverrides;
    HubOverrides revisionOverrides;
    std::optional<std::string> token;               // sent as "Bearer <token>" to the hub's origin only
    std::string userAgent;                          // the User-Agent of every hub request; empty: none
    bool offline = false;                           // hub operations fail before any network access
    std::filesystem::path modelsRoot;               // one folder per repository
    std::filesystem::path speechCacheRoot;          // the synthesis caches, cleared with the models
    std::filesystem::path temporaryDirectory;       // bodies received before they are moved into place
    base::Clock* clock = &base::continuousClock();  // the stall watchdogs' clock
    RetrySleeper sleeper;                           // empty: a cancellable sleep
    std::shared_ptr<base::LogSink> logSink;         // receives every line too, when set
    ModelLoader modelLoader;                        // for loadModels; empty: loading fails
    DownloadLimits limits;

    // A logger of this context for a category.
    DownloadLogger logger(std::string category) const { return DownloadLogger(std::move(category), logSink); }
    // "DownloadUtils": the cache, the hub facade and the file downloads.
    DownloadLogger downloadLogger() const { return logger("DownloadUtils"); }
    // Waits between attempts with the sleeper, or sleeps on the continuous clock.
    void sleep(double seconds) const;
    // This context with single-file fetches (fetchWithAuth, AssetDownloader in
    // either mode) capped at maximumBytes: the size its reader accepts.
    DownloadContext withFetchLimit(std::size_t maximumBytes) const {
        DownloadContext capped = *this;
        capped.limits.maxFetchedBytes = maximumBytes;
        return capped;
    }

    // REGISTRY_URL or MODEL_REGISTRY_URL (else the public hub), the hub token,
    // https_proxy and http_proxy, and the models root and caches below the
    // user's data and home folders.
    static DownloadContext fromEnvironment(const base::fs::Environment& env);
    // fromEnvironment of the process environment as it is now. Built once
    // for each setting of the variables it reads and kept for the process,
    // so the reference stays valid.
    static const DownloadContext& standard();
};

}  // namespace ossavin
