#pragma once
// Shared set-up of the download tests: a loopback hub, a download context of
// the test's own pointed at it (no token, no proxies, its own models root,
// recorded retry waits, captured log lines), and a temporary folder.

#include "support/hub_server/hub_server.h"

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/file_downloader.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/model_registry.h"
#include "ossavin/download/repo.h"
#include "support/common/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ossavin {

inline void PrintTo(const DownloadProgress& p, std::ostream* os) {
    *os << "{" << p.fractionCompleted << ", ";
    if (std::holds_alternative<DownloadPhase::Listing>(p.phase.value)) *os << "listing";
    if (auto* d = std::get_if<DownloadPhase::Downloading>(&p.phase.value))
        *os << "downloading(" << d->completedFiles << ", " << d->totalFiles << ")";
    if (auto* c = std::get_if<DownloadPhase::Compiling>(&p.phase.value)) *os << "compiling(" << c->modelName << ")";
    *os << "}";
}

}  // namespace ossavin

namespace ossavin::testing {

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

using test_support::pollUntil;

// True once a file exists and holds at least one byte.
inline bool hasBytes(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return !ec && size > 0;
}

class HubTest : public ::testing::Test {
protected:
    test_support::HubServer hub;
    std::filesystem::path root;
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    std::mutex waitsMutex;
    std::vector<double> waits;
    DownloadContext context;

    void SetUp() override {
        root =
            std::filesystem::temp_directory_path() / ("ossavin-download-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        context.baseURL = hub.baseUrl();
        context.sleeper = [this](double seconds) {
            std::lock_guard lock(waitsMutex);
            waits.push_back(seconds);
        };
        context.logSink = log;
        context.modelsRoot = root / "data/Ossavin/Models";
        context.speechCacheRoot = root / "home/.cache/ossavin";
        context.temporaryDirectory = root / "tmp";
    }

    void TearDown() override { std::filesystem::remove_all(root); }

    // Serves every file below folder as the repository's own, at its path
    // relative to the folder.
    void serveFolder(Repo repo, const std::filesystem::path& folder) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(remotePath(repo), revision(repo),
                        std::filesystem::relative(entry.path(), folder).generic_string(),
                        test_support::bytesFile(readAll(entry.path())));
        }
    }

    std::vector<double> recordedWaits() {
        std::lock_guard lock(waitsMutex);
        return waits;
    }
};

// For code that logs through its own loggers or reaches the hub through the
// entry points without a context (the model sets of the recognisers): the
// process environment names the loopback hub, without token or proxies, and
// the process's log sinks are captured. Such tests change the process and do
// not run side by side with others in one process.
class ProcessHubTest : public HubTest {
protected:
    std::unique_ptr<base::ScopedLogSinks> sinks;

    void SetUp() override {
        HubTest::SetUp();
        for (const char* name : {"https_proxy", "http_proxy", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                 "HUGGINGFACEHUB_API_TOKEN", "MODEL_REGISTRY_URL"})
            ::unsetenv(name);
        ::setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
        // Download lines reach the capture through the process's sinks too.
        context.logSink = nullptr;
        sinks = std::make_unique<base::ScopedLogSinks>(base::LogSinks{log});
    }

    void TearDown() override {
        sinks.reset();
        ::unsetenv("REGISTRY_URL");
        HubTest::TearDown();
    }
};

}  // namespace ossavin::testing
