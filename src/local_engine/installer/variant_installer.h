#pragma once
// Copies a pinned selection of one model-hub repository into a local folder:
// lists the repository, skips files already present and intact, downloads
// the rest one at a time (resumed, retried, watched for stalls by the
// download layer), verifies size and large-file digest, moves each file into
// place and writes the install receipt last.
//
// Everything it reads besides its arguments comes from the DownloadContext
// it is built with: the hub, the token (sent to the hub's origin only), the
// offline switch, the clock and the sleeper of the retries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/download/download_context.h"

namespace vantoril::local {

// One file of a repository listing.
struct RepositoryManifestEntry {
    std::string path;
    std::int64_t size = 0;
    std::optional<std::string> sha256;  // the large-file-storage object id
    bool operator==(const RepositoryManifestEntry&) const = default;
};

// (fraction 0...1, message); called from the installing thread.
using InstallProgress = std::function<void(double fraction, const std::string& message)>;

class HuggingFaceVariantInstaller {
public:
    static constexpr int kMaximumAttempts = 4;
    static constexpr double kStallWindowSeconds = 45;

    explicit HuggingFaceVariantInstaller(ossavin::DownloadContext context);

    // Installs the listed paths (files or whole folders) into `into`, with
    // the receipt into/.vantoril-receipts/<receiptName>.json. Returns `into`.
    std::filesystem::path install(const std::string& repository, const std::string& revision,
                                  const std::vector<std::string>& paths, const std::string& receiptName,
                                  const std::filesystem::path& into, const InstallProgress& progress = {}) const;

    // Installs everything below one repository subdirectory; the receipt is
    // into/<subdirectory>/.vantoril-model.json. Returns into/<subdirectory>.
    std::filesystem::path installSubdirectory(const std::string& repository, const std::string& revision,
                                              const std::string& subdirectory, const std::filesystem::path& into,
                                              const InstallProgress& progress = {}) const;

    // Every file of the repository at the revision (below `subdirectory`
    // when not empty), sorted by path; compiled models only. A listing whose
    // paging names a page again is incomplete: repeatedPaginationURL; so is
    // one with an entry that cannot be stored (an absolute path, an empty,
    // "." or ".." segment, a NUL byte, a name too long, an absurd size):
    // unsafePath. Any other character is part of a name.
    std::vector<RepositoryManifestEntry> listFiles(const std::string& repository, const std::string& revision,
                                                   const std::string& subdirectory) const;

    // Makes sure one file is at `destination` with its size and digest.
    void downloadFile(const std::string& repository, const std::string& revision, const RepositoryManifestEntry& entry,
                      const std::filesystem::path& destination,
                      const std::function<void(std::int64_t bytes)>& onBytes) const;

    const ossavin::DownloadContext& context() const { return context_; }

private:
    void installFiles(const std::vector<RepositoryManifestEntry>& files, const std::string& repository,
                      const std::string& revision, const std::string& selection, const std::filesystem::path& into,
                      const std::filesystem::path& receiptFile, const InstallProgress& progress) const;

    ossavin::DownloadContext context_;
};

// Size of a file in bytes, -1 when it is missing or unreadable.
std::int64_t fileSizeOrMinusOne(const std::filesystem::path& file);

// The partial file of a download: the destination plus ".partial".
std::filesystem::path partialFileFor(const std::filesystem::path& destination);

}  // namespace vantoril::local
