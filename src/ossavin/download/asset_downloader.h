#pragma once
// One small asset (a lexicon, a G2P table) from an address to a local file,
// unless it is already there. One request: no listing, resumption, retry or
// offline check.

#include "base/error/error.h"
#include "ossavin/download/download_context.h"
#include "ossavin/shared/app_logger.h"
#include "platform/http/http_client.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace ossavin {

class AssetDownloaderError : public base::Error {
public:
    enum class Kind { invalidResponse };
    // "Unexpected response (status N) while downloading <description>"
    static AssetDownloaderError invalidResponse(std::string description, int statusCode);

    Kind kind() const noexcept { return Kind::invalidResponse; }
    const std::string& description() const noexcept { return description_; }
    int statusCode() const noexcept { return statusCode_; }

private:
    AssetDownloaderError(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
};

class AssetDownloader {
public:
    // Data mode: the body in memory goes to the writer.
    using DataWriter =
        std::function<void(const std::vector<std::uint8_t>& data, const std::filesystem::path& destination)>;
    // File mode: the body is received into a temporary file that the mover puts in place.
    using FileMover =
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    struct TransferMode {
        std::variant<DataWriter, FileMover> handler;
        static TransferMode data(DataWriter writer) { return {std::move(writer)}; }
        static TransferMode file(FileMover mover) { return {std::move(mover)}; }
    };

    struct Descriptor {
        std::string description;
        std::string remoteURL;
        std::filesystem::path destinationURL;
        bool skipIfExists = true;
        TransferMode transferMode;
    };

    // Writes the bytes atomically (temporary file, then replace).
    static const DataWriter defaultDataWriter;
    // Removes anything at the destination, then moves the temporary file there.
    static const FileMover defaultFileMover;

    // Requests go through the context's session, bodies in either mode are
    // capped at limits.maxFetchedBytes (DownloadError::invalidArtifact, "larger
    // than N bytes"; DownloadContext::withFetchLimit sets the cap of one kind
    // of file),
    // file-mode bodies are received in its temporary directory, and lines go
    // to the logger's category of the context.
    static std::filesystem::path ensure(const DownloadContext& context, const Descriptor& descriptor,
                                        const AppLogger& logger);
    static std::vector<std::uint8_t> fetchData(const DownloadContext& context, const std::string& url,
                                               const std::string& description, const AppLogger& logger);

    // The same over the given session, in the standard context otherwise.
    static std::filesystem::path ensure(const Descriptor& descriptor, const platform::HttpSessionConfig& session,
                                        const AppLogger& logger);
    static std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                               const platform::HttpSessionConfig& session, const AppLogger& logger);
};

}  // namespace ossavin
