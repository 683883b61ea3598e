/*
 * Maps repository paths to local files below an install root, writes a receipt record as JSON, and
 * later decides whether such a receipt still describes what is on disk. The check sends each
 * recorded path through the same destination rule the installer uses, so a receipt naming a path
 * outside the root is refused. It then compares sizes only; digests are recorded but not hashed
 * again.
 */
#include "local_engine/installer/install_receipt.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/fs/files.h"
#include "local_engine/installer/install_error.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

// Receipts are a few kilobytes; anything far larger is not ours.
constexpr std::uintmax_t kMaxReceiptBytes = 4u << 20;

// The separator test tells a child from a sibling that shares the prefix: with root /m, /m/a
// passes, while /mx/a has x at index 2 and fails. The root itself fails on length.
bool isInside(const fs::path& candidate, const fs::path& root) {
    const std::string rootText = root.generic_string();
    const std::string text = candidate.generic_string();
    return text.size() > rootText.size() + 1 && text.compare(0, rootText.size(), rootText) == 0 &&
           text[rootText.size()] == '/';
}

}  // namespace

fs::path installDestination(const std::string& path, const fs::path& root) {
    const std::string relative = normalizedRelativePath(path);
    std::error_code ec;
    // Resolving links keeps a planted link from steering a write elsewhere.
    const fs::path resolvedRoot = fs::weakly_canonical(root, ec);
    if (ec) throw HuggingFaceInstallError::unsafePath(path);
    // weakly_canonical resolves the part of the path that exists and normalizes the rest, so a
    // file that is not downloaded yet can be checked too.
    const fs::path candidate = fs::weakly_canonical(resolvedRoot / relative, ec);
    if (ec || !isInside(candidate, resolvedRoot)) throw HuggingFaceInstallError::unsafePath(path);
    return resolvedRoot / relative;
}

std::string encodeReceipt(const RepositoryInstallReceipt& receipt) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& file : receipt.files) {
        nlohmann::json entry = {{"path", file.path}, {"size", file.size}};
        if (file.sha256) entry["sha256"] = *file.sha256;
        files.push_back(std::move(entry));
    }
    nlohmann::json json = {{"schemaVersion", receipt.schemaVersion},
                           {"repository", receipt.repository},
                           {"subdirectory", receipt.subdirectory},
                           {"files", std::move(files)}};
    // Without a revision the key is left out, and hasValidReceipt then refuses the receipt.
    if (receipt.revision) json["revision"] = *receipt.revision;
    return json.dump(2);  // nlohmann::json keeps object keys sorted
}

void writeReceipt(const RepositoryInstallReceipt& receipt, const fs::path& receiptFile) {
    fs::create_directories(receiptFile.parent_path());
    base::fs::writeAtomically(receiptFile, encodeReceipt(receipt));
}

bool hasValidReceipt(const fs::path& receiptFile, const std::string& repository, const std::string& revision,
                     const std::string& selection, const fs::path& root) {
    try {
        std::error_code ec;
        // symlink_status does not follow links, so a receipt that is itself a link is refused.
        const auto status = fs::symlink_status(receiptFile, ec);
        if (ec || status.type() != fs::file_type::regular) return false;
        if (fs::file_size(receiptFile, ec) > kMaxReceiptBytes || ec) return false;
        std::ifstream in(receiptFile, std::ios::binary);
        if (!in) return false;
        std::stringstream text;
        text << in.rdbuf();
        const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, true, false);
        if (!json.is_object()) return false;
        const int schema = json.at("schemaVersion").get<int>();
        if (schema != 1 && schema != 2) return false;
        if (json.at("repository").get<std::string>() != repository) return false;
        // The contains test has to come first: operator[] on a const json object with a missing
        // key is undefined behaviour.
        if (!json.contains("revision") || !json["revision"].is_string() ||
            json["revision"].get<std::string>() != revision)
            return false;
        if (json.at("subdirectory").get<std::string>() != selection) return false;
        const auto& files = json.at("files");
        if (!files.is_array() || files.empty()) return false;
        for (const auto& file : files) {
            // Throws for a path that leaves the root; the catch below turns that into false, as it
            // does a missing key or a value of the wrong type.
            const fs::path destination = installDestination(file.at("path").get<std::string>(), root);
            const auto size = file.at("size").get<std::int64_t>();
            const auto onDisk = fs::file_size(destination, ec);
            if (ec || static_cast<std::int64_t>(onDisk) != size) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vantoril::local
