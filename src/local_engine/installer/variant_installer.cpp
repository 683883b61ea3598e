/*
 * Turns a selection of repository files into a local install. Both public install methods validate
 * their arguments, obtain a sorted manifest from listFiles and hand it to installFiles, which
 * fetches the entries one by one through downloadFile and writes the receipt after the last one.
 * Files already in place are skipped and partial files stay beside their destinations, so calling
 * again after a cancelled or failed run continues the work. The selection string stored in the
 * receipt has to be the one later given to hasValidReceipt.
 */
#include "local_engine/installer/variant_installer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/concurrency/cancellation.h"
#include "local_engine/installer/install_error.h"
#include "local_engine/installer/install_receipt.h"
#include "ossavin/download/file_downloader.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/hf_tree_lister.h"
#include "platform/crypto/sha256.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

constexpr const char* kUserAgent = "Vantoril/0.1 Linux model installer";

// Passes on at most one report per whole percent per message.
class ProgressEmitter {
public:
    explicit ProgressEmitter(InstallProgress callback) : callback_(std::move(callback)) {}

    // NaN counts as 0 and the rest is clamped to 0...1 before rounding down, so 0.875 is percent
    // 87 and a following 0.879 with the same message is dropped. A new message passes even at an
    // unchanged percent.
    void emit(double fraction, const std::string& message) {
        fraction = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
        const int percent = static_cast<int>(std::floor(fraction * 100));
        {
            std::lock_guard lock(mutex_);
            if (percent == lastPercent_ && message == lastMessage_) return;
            lastPercent_ = percent;
            lastMessage_ = message;
        }
        // Called after the lock is released, so a slow callback does not hold up other reporters
        // and one that calls emit again does not deadlock.
        if (callback_) callback_(fraction, message);
    }

private:
    InstallProgress callback_;
    std::mutex mutex_;
    // -1 is no possible percent, so the first report gets through.
    int lastPercent_ = -1;
    std::string lastMessage_;
};

// The name becomes one file name below the receipts folder. Refusing "/" and "." keeps it a single
// path component that cannot climb out of that folder.
bool validReceiptName(const std::string& name) {
    if (name.empty()) return false;
    // Letters and digits of any script pass: bytes of multi-byte UTF-8
    // sequences are accepted, ASCII punctuation other than - and _ is not.
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_';
    });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A request names a file or a whole folder. "a/b" matches "a/b" and "a/b/c", but not "a/bc", whose
// character at index 3 is not a slash.
bool matchesRequested(const std::string& path, const std::string& requested) {
    return path == requested ||
           (path.size() > requested.size() && path.starts_with(requested) && path[requested.size()] == '/');
}

// The large-file digests of one listing page, by path.
void collectDigests(const std::vector<std::uint8_t>& body, std::map<std::string, std::string>& digests) {
    // With exceptions off, malformed JSON yields a discarded value that is not an array, so such a
    // page adds no digests. Its files would then carry no sha256 and be checked by size alone.
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!json.is_array()) return;
    for (const auto& entry : json) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        const auto lfs = entry.find("lfs");
        if (lfs == entry.end() || !lfs->is_object()) continue;
        const auto oid = lfs->find("oid");
        if (oid != lfs->end() && oid->is_string()) digests[entry["path"].get<std::string>()] = oid->get<std::string>();
    }
}

}  // namespace

// Because a missing file gives -1 and not an exception, downloadFile can compare the result with
// an expected size without first testing for existence.
std::int64_t fileSizeOrMinusOne(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

fs::path partialFileFor(const fs::path& destination) {
    fs::path partial = destination;
    partial += ".partial";
    return partial;
}

HuggingFaceVariantInstaller::HuggingFaceVariantInstaller(ossavin::DownloadContext context)
    : context_(std::move(context)) {
    // Every request of the installer, listing pages and files, says who asks.
    context_.userAgent = kUserAgent;
}

std::vector<RepositoryManifestEntry> HuggingFaceVariantInstaller::listFiles(const std::string& repository,
                                                                            const std::string& revision,
                                                                            const std::string& subdirectory) const {
    // The download layer's lister does the paging, the limits, the stall
    // watch and the retries of a failing page; the pages pass through here
    // once more for their digests.
    auto digests = std::make_shared<std::map<std::string, std::string>>();
    const ossavin::HFTreeLister::Fetch transport = ossavin::HFTreeLister::fetch(context_);
    // Wraps the normal transport so that page bodies can be read for digests on their way to the
    // lister, without a second request. Error responses are passed on unread. A page fetched twice
    // merely overwrites the same map keys.
    const ossavin::HFTreeLister::Fetch fetch = [transport, digests](const std::string& url) {
        auto result = transport(url);
        if (result.response.status >= 200 && result.response.status <= 299) collectDigests(result.body, *digests);
        return result;
    };
    ossavin::HFTreeLister::Listing listing;
    try {
        listing = ossavin::HFTreeLister::listing(
            context_, repository, revision, subdirectory,
            [](const std::string& path, bool) { return path.find(".mlpackage") == std::string::npos; }, fetch,
            isPlainRelativePath);
    } catch (...) {
        // The empty file name marks a failure of the listing, not of a file. The call does not
        // return, so listing is always set after the try block.
        rethrowAsInstallError(std::current_exception(), context_.baseURL + "/api/models/" + repository, "");
    }
    // A folder whose paging came back to an earlier page, or an entry that
    // cannot be stored, leaves the listing short: installing what it gave
    // would write a receipt for a model that lacks files.
    if (listing.repeatedPage) throw HuggingFaceInstallError::repeatedPaginationURL(*listing.repeatedPage);
    if (!listing.refused.empty()) throw HuggingFaceInstallError::unsafePath(listing.refused.front().path);
    // The trailing slash keeps a sibling folder out: for "small" the prefix is "small/", which
    // "small-v2/x" does not start with.
    const std::string prefix = subdirectory.empty() ? std::string() : subdirectory + "/";
    std::vector<RepositoryManifestEntry> entries;
    for (const auto& file : listing.files) {
        if (!prefix.empty() && !file.path.starts_with(prefix)) continue;
        // Called for its check only: it throws unsafePath for a path that breaks the relative-path
        // rule, before that path reaches the manifest.
        normalizedRelativePath(file.path);
        if (file.path.find(".mlpackage/") != std::string::npos) continue;
        RepositoryManifestEntry entry{file.path, file.size, std::nullopt};
        if (auto found = digests->find(file.path); found != digests->end()) entry.sha256 = found->second;
        entries.push_back(std::move(entry));
    }
    // Sorting fixes the download order, the "1 of n" numbering and the order of files in the
    // receipt, whatever order the pages came in.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return entries;
}

fs::path HuggingFaceVariantInstaller::install(const std::string& repository, const std::string& revision,
                                              const std::vector<std::string>& paths, const std::string& receiptName,
                                              const fs::path& into, const InstallProgress& progress) const {
    base::checkCancellation();
    // All arguments are checked before the first request, so a bad path or receipt name fails
    // without network traffic or changes on disk.
    const std::string validRevision = normalizedRelativePath(revision);
    std::vector<std::string> requested;
    for (const auto& path : paths) requested.push_back(normalizedRelativePath(path));
    if (requested.empty()) throw HuggingFaceInstallError::emptyManifest(repository, "requested paths");
    if (!validReceiptName(receiptName)) throw HuggingFaceInstallError::unsafePath(receiptName);

    if (progress) progress(0, "Checking model files");
    // The whole repository is listed because the requested paths may lie in different folders.
    const auto listing = listFiles(repository, validRevision, "");
    std::vector<RepositoryManifestEntry> selected;
    for (const auto& entry : listing)
        if (std::any_of(requested.begin(), requested.end(),
                        [&](const std::string& r) { return matchesRequested(entry.path, r); }))
            selected.push_back(entry);
    // Each request must match at least one listed file; otherwise the receipt would vouch for a
    // selection that is partly absent. As requested is not empty, this also guarantees a non-empty
    // file list, which hasValidReceipt demands.
    for (const auto& r : requested)
        if (std::none_of(selected.begin(), selected.end(),
                         [&](const RepositoryManifestEntry& e) { return matchesRequested(e.path, r); }))
            throw HuggingFaceInstallError::missingRequestedPath(repository, r);

    // Sorted so that the order of the request does not matter: {"b", "a"} and {"a", "b"} both give
    // "a,b". Duplicates are kept, so {"a", "a"} gives "a,a".
    std::vector<std::string> sorted = requested;
    std::sort(sorted.begin(), sorted.end());
    std::string selection;
    for (const auto& r : sorted) selection += (selection.empty() ? "" : ",") + r;
    installFiles(selected, repository, validRevision, selection, into,
                 into / ".vantoril-receipts" / (receiptName + ".json"), progress);
    return into;
}

fs::path HuggingFaceVariantInstaller::installSubdirectory(const std::string& repository, const std::string& revision,
                                                          const std::string& subdirectory, const fs::path& into,
                                                          const InstallProgress& progress) const {
    base::checkCancellation();
    const std::string validRevision = normalizedRelativePath(revision);
    const std::string validSubdirectory = normalizedRelativePath(subdirectory);
    if (progress) progress(0, "Checking model files");
    const auto listing = listFiles(repository, validRevision, validSubdirectory);
    // A receipt without files would be refused by hasValidReceipt, so an empty listing is an error
    // here and not an empty install.
    if (listing.empty()) throw HuggingFaceInstallError::emptyManifest(repository, validSubdirectory);
    const fs::path folder = into / validSubdirectory;
    installFiles(listing, repository, validRevision, validSubdirectory, into, folder / ".vantoril-model.json",
                 progress);
    return folder;
}

void HuggingFaceVariantInstaller::installFiles(const std::vector<RepositoryManifestEntry>& files,
                                               const std::string& repository, const std::string& revision,
                                               const std::string& selection, const fs::path& into,
                                               const fs::path& receiptFile, const InstallProgress& progress) const {
    // Progress is weighted by bytes. With files of 300 and 100 bytes, 50 bytes into the second
    // gives (300 + 50) / 400 = 0.875. When all sizes are zero the share of files done is used
    // instead, which avoids dividing by zero.
    ProgressEmitter emitter(progress);
    std::int64_t total = 0;
    for (const auto& file : files) total += std::max<std::int64_t>(file.size, 0);
    std::int64_t completed = 0;
    const auto n = files.size();
    fs::create_directories(into);
    for (std::size_t i = 0; i < n; ++i) {
        // Cancelling between files leaves finished files in place; the next run finds them by size
        // and digest and skips them.
        base::checkCancellation();
        const auto& entry = files[i];
        const fs::path destination = installDestination(entry.path, into);
        const std::string message = "Downloading " + std::to_string(i + 1) + " of " + std::to_string(n) + " files";
        const std::int64_t size = std::max<std::int64_t>(entry.size, 0);
        // The byte count is capped at the file's size, so one file cannot push the fraction into
        // the share of the next. The lambda refers to locals of this loop and must not outlive the
        // call.
        downloadFile(repository, revision, entry, destination, [&](std::int64_t bytes) {
            const double fraction =
                total >= 1 ? double(completed + std::min(bytes, size)) / double(total) : double(i) / double(n);
            emitter.emit(fraction, message);
        });
        completed += size;
        emitter.emit(total >= 1 ? double(completed) / double(total) : double(i + 1) / double(n), message);
    }
    // Last chance to cancel before the receipt declares the install complete.
    base::checkCancellation();
    RepositoryInstallReceipt receipt;
    receipt.repository = repository;
    receipt.revision = revision;
    receipt.subdirectory = selection;
    for (const auto& file : files) receipt.files.push_back({file.path, file.size, file.sha256});
    // Written after the last file is in place: the receipt is the only
    // evidence of a finished install.
    const fs::path receiptDestination = installDestination(fs::relative(receiptFile, into).generic_string(), into);
    // The destination went through installDestination like any model file, so a link in the
    // receipt's folder cannot place the receipt outside the install folder.
    writeReceipt(receipt, receiptDestination);
    emitter.emit(1, "Model files verified");
}

void HuggingFaceVariantInstaller::downloadFile(const std::string& repository, const std::string& revision,
                                               const RepositoryManifestEntry& entry, const fs::path& destination,
                                               const std::function<void(std::int64_t)>& onBytes) const {
    fs::create_directories(destination.parent_path());
    // A SHA-256 digest in hex has 64 characters. An entry without a digest, or with one of another
    // length, is verified by size alone.
    const bool checkDigest = entry.sha256 && entry.sha256->size() == 64;
    const std::string expectedDigest = checkDigest ? lower(*entry.sha256) : std::string();
    // The size is compared first, so hashing is spent only on a file that could match. A skipped
    // file still reports its full size to keep the progress moving.
    if (fileSizeOrMinusOne(destination) == entry.size &&
        (!checkDigest || platform::fileSha256Hex(destination) == expectedDigest)) {
        if (onBytes) onBytes(entry.size);
        return;
    }
    const fs::path partial = partialFileFor(destination);
    // A partial file longer than the expected size cannot be the start of this file, so it is
    // dropped instead of resumed.
    if (fileSizeOrMinusOne(partial) > entry.size) fs::remove(partial);

    const std::string name = destination.filename().string();
    if (entry.size == 0) {
        // Nothing to transfer: an empty file is the whole content.
        std::error_code ec;
        // What is here has the wrong size or digest, or does not exist; a failed removal of a
        // missing file is harmless.
        fs::remove(destination, ec);
        ossavin::createEmptyFile(destination);
        if (onBytes) onBytes(0);
        return;
    }

    platform::HttpRequest request;
    request.url = ossavin::FileDownloader::resolveAddress(context_, repository, revision, entry.path);
    request.timeout = 60;
    ossavin::HFClient::authorize(context_, request);
    ossavin::DownloadConfig config;
    config.stallWindow = kStallWindowSeconds;
    // Any byte within the window counts as progress.
    config.minStallBytes = 1;
    // The download layer resumes the partial file (Range with If-Range),
    // retries transient failures honouring Retry-After, and cancels a
    // transfer that stalls; a transfer that ends short is continued.
    fs::path complete;
    try {
        complete = ossavin::FileDownloader::download(
            context_, request, entry.path, entry.size, partial,
            [&](std::int64_t written, std::int64_t) {
                if (onBytes) onBytes(written);
            },
            kMaximumAttempts, 1.0, config, std::nullopt);
    } catch (...) {
        rethrowAsInstallError(std::current_exception(), request.url, name);
    }
    // Checked before the move, so a file with the wrong size or digest does not take the
    // destination's name. It is deleted so that a later run does not resume from bad bytes.
    if (fileSizeOrMinusOne(complete) != entry.size ||
        (checkDigest && platform::fileSha256Hex(complete) != expectedDigest)) {
        std::error_code ec;
        fs::remove(complete, ec);
        throw HuggingFaceInstallError::checksumMismatch(name);
    }
    std::error_code ec;
    // An error from the removal is ignored because the rename that follows throws if the file
    // cannot be put in place.
    fs::remove(destination, ec);
    fs::rename(complete, destination);
}

}  // namespace vantoril::local
