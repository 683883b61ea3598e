#pragma once
// The install receipt: written last by a finished install, and the only
// evidence that a folder holds a complete installation of a selection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantoril::local {

struct RepositoryInstallReceipt {
    struct File {
        std::string path;
        std::int64_t size = 0;
        std::optional<std::string> sha256;
        bool operator==(const File&) const = default;
    };
    int schemaVersion = 2;
    std::string repository;
    std::optional<std::string> revision;
    std::string subdirectory;  // the selection string
    std::vector<File> files;
    bool operator==(const RepositoryInstallReceipt&) const = default;
};

// The local file of a repository path strictly below root, links on the way
// resolved; throws HuggingFaceInstallError::unsafePath otherwise.
std::filesystem::path installDestination(const std::string& path, const std::filesystem::path& root);

// Pretty-printed JSON with sorted keys, written atomically.
std::string encodeReceipt(const RepositoryInstallReceipt& receipt);
void writeReceipt(const RepositoryInstallReceipt& receipt, const std::filesystem::path& receiptFile);

// True only when the receipt reads, matches repository, revision and
// selection, lists files, and every listed file is below root with its
// recorded size. Never throws.
bool hasValidReceipt(const std::filesystem::path& receiptFile, const std::string& repository,
                     const std::string& revision, const std::string& selection, const std::filesystem::path& root);

}  // namespace vantoril::local
