#pragma once
// Wires diagnostics once at launch: the daily log, the system-log sink, the
// upload service (only with an events URL and an ingest key), a crash
// reporter with its breadcrumb sink (only with a crash-reporting endpoint
// and a factory), the local crash capture, and the one recorder of the
// process. It then follows the user's sharing choice and support-id reset.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/diagnostics/crash_capture.h"
#include "app/diagnostics/diagnostic_export_service.h"
#include "app/diagnostics/diagnostic_upload_service.h"
#include "app/diagnostics/diagnostics_configuration.h"
#include "base/log/logger.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "core/diagnostics/diagnostic_recorder.h"

namespace vantoril::app {

// A crash-reporting client behind the application: started and stopped with
// the sharing choice, labelled with the support id, given one breadcrumb
// per health event.
class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    virtual void start(const std::string& supportID) = 0;
    virtual void stop() = 0;
    virtual void updateSupportID(const std::string& supportID) = 0;
    virtual void addBreadcrumb(const vantoril::core::DiagnosticEnvelope& envelope) = 0;
};

// Copies every event into the system log: "<kind> <compact envelope>", at
// error level for error events.
class DiagnosticOSLogSink : public vantoril::core::DiagnosticSink {
public:
    explicit DiagnosticOSLogSink(base::Logger logger) : logger_(std::move(logger)) {}
    void record(const vantoril::core::DiagnosticEnvelope& envelope) override;
    void flush() override {}

private:
    base::Logger logger_;
};

class CrashReportingBreadcrumbSink : public vantoril::core::DiagnosticSink {
public:
    explicit CrashReportingBreadcrumbSink(std::shared_ptr<CrashReporter> reporter) : reporter_(std::move(reporter)) {}
    void record(const vantoril::core::DiagnosticEnvelope& envelope) override { reporter_->addBreadcrumb(envelope); }
    void flush() override {}

private:
    std::shared_ptr<CrashReporter> reporter_;
};

// Keeps the latest events as the "recent events" of a local crash report.
class CrashCaptureBreadcrumbSink : public vantoril::core::DiagnosticSink {
public:
    static constexpr std::size_t kKept = 100;
    explicit CrashCaptureBreadcrumbSink(CrashCapture& capture) : capture_(capture) {}
    void record(const vantoril::core::DiagnosticEnvelope& envelope) override;
    void flush() override {}

private:
    CrashCapture& capture_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

namespace DiagnosticsConsentCopy {
const std::string& settingsDetail();
}

class DiagnosticsRuntime {
public:
    struct Paths {
        std::filesystem::path logDirectory;
        std::filesystem::path outboxDirectory;
        std::filesystem::path reportsDirectory;
    };
    using CrashReporterFactory = std::function<std::shared_ptr<CrashReporter>(
        const std::string& endpoint, const vantoril::core::DiagnosticAppInfo&, vantoril::core::DiagnosticChannel)>;
    struct Options {
        base::Logger logger{"app.vantoril.Vantoril", "diagnostics"};
        HttpDiagnosticTransport::Timeouts timeouts;
        bool installCrashCapture = true;
        // Sampled from the system when absent.
        std::optional<vantoril::core::DiagnosticEnvironment> environment;
    };

    // $XDG_DATA_HOME/Vantoril/Diagnostics. Creates nothing.
    static std::filesystem::path defaultOutboxDirectory(
        const base::fs::Environment& env = base::fs::Environment::process());
    static Paths defaultPaths(const base::fs::Environment& env = base::fs::Environment::process());

    static std::unique_ptr<DiagnosticsRuntime> make(bool shareDiagnostics, const std::string& supportID,
                                                    DiagnosticsConfiguration configuration, Paths paths,
                                                    CrashReporterFactory makeCrashReporter, Options options);
    ~DiagnosticsRuntime();

    const DiagnosticsConfiguration& configuration() const noexcept { return configuration_; }
    // Whether sharing reaches anyone: an events address or a crash reporter.
    bool canSend() const noexcept { return uploader_ || crashReporter_; }
    vantoril::core::DiagnosticRecorder& recorder() noexcept { return *recorder_; }
    const std::shared_ptr<vantoril::core::DiagnosticFileLog>& fileLog() const noexcept { return fileLog_; }
    const std::shared_ptr<DiagnosticUploadService>& uploader() const noexcept { return uploader_; }
    const std::shared_ptr<CrashReporter>& crashReporting() const noexcept { return crashReporter_; }
    CrashCapture* crashCapture() const noexcept { return crashCapture_.get(); }
    const Paths& paths() const noexcept { return paths_; }

    void setSharingEnabled(bool enabled, const std::string& supportID);
    // Drops queued events of the old id and asks the ingest service, in the
    // background, to delete them, whether or not sharing is on.
    void supportIDDidReset(const std::string& previous, const std::string& current);

    DiagnosticExportRuntime exportView() const;
    // Everything the support bundle reads besides the store's state: the
    // recorder's environment and session, this runtime, and the reports of
    // `processName` and "Vantoril".
    DiagnosticExportSources exportSources(const std::string& processName) const;

private:
    DiagnosticsRuntime() = default;
    void inBackground(std::function<void()> work);

    DiagnosticsConfiguration configuration_;
    Paths paths_;
    std::shared_ptr<vantoril::core::DiagnosticFileLog> fileLog_;
    std::shared_ptr<DiagnosticUploadService> uploader_;
    std::shared_ptr<CrashReporter> crashReporter_;
    std::unique_ptr<CrashCapture> crashCapture_;
    std::unique_ptr<vantoril::core::DiagnosticRecorder> recorder_;
    std::mutex backgroundMutex_;
    std::vector<std::thread> background_;
};

}  // namespace vantoril::app
