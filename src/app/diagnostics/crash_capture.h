#pragma once
// The least crash capture a user would expect without a crash-reporting
// client: handlers for the fatal signals write a small text report
// ("<process>-<seconds>-<pid>.crash": signal, address, build, support id,
// backtrace and the latest health events) into the reports folder, where
// the support bundle collects it, then let the signal end the process.
//
// Signal dispositions belong to the whole process, so at most one capture
// is installed at a time; install() refuses a second. Everything the
// handler touches is prepared beforehand in fixed buffers, and the handler
// itself calls only async-signal-safe functions (open, write, close,
// clock_gettime, getpid, raise; the backtrace library is loaded up front).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string>
#include <string_view>

#include "core/diagnostics/diagnostic_identifiers.h"

namespace vantoril::app {

class CrashCapture {
public:
    struct Identity {
        std::string processName = "Vantoril";
        vantoril::core::DiagnosticAppInfo app;
        std::string supportID;
    };

    static constexpr std::size_t kHeaderBytes = 1024;
    static constexpr std::size_t kBreadcrumbBytes = 16 * 1024;

    // Creates the folder if needed and installs the handlers; nothing when a
    // capture is already installed or the folder cannot be opened.
    static std::unique_ptr<CrashCapture> install(const std::filesystem::path& reportsDirectory, Identity identity);
    // Restores the handlers that were there before.
    ~CrashCapture();
    CrashCapture(const CrashCapture&) = delete;
    CrashCapture& operator=(const CrashCapture&) = delete;

    void setSupportID(std::string_view supportID);
    // The recent-events section of a report; cut to kBreadcrumbBytes from its end.
    void setBreadcrumbs(std::string_view text);

    // Called by the signal handler.
    void writeReport(int signal, const siginfo_t* info) const noexcept;

private:
    CrashCapture() = default;
    void setHeader();

    int directoryFd_ = -1;
    Identity identity_;
    char fileNamePrefix_[64] = {};
    // Two buffers each: writers fill the idle one and then switch, so the
    // handler always reads a complete text.
    char headers_[2][kHeaderBytes] = {};
    std::size_t headerLengths_[2] = {};
    std::atomic<int> activeHeader_{0};
    char breadcrumbs_[2][kBreadcrumbBytes] = {};
    std::size_t breadcrumbLengths_[2] = {};
    std::atomic<int> activeBreadcrumbs_{0};
    std::mutex writers_;  // never taken by the handler
    struct sigaction previous_[32] = {};
    void* alternateStack_ = nullptr;
};

}  // namespace vantoril::app
