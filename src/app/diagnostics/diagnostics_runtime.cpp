/*
 * Assembles the event sinks that the configuration allows, hands them to one recorder and keeps
 * the handles needed later for sharing changes, support ID resets and exports. The recorder is
 * built last in make because it takes the finished sink list. The uploader, crash reporter and
 * crash capture may each be null, and later methods test for that. Upload work that may take long
 * runs on background threads, which the destructor joins before it lets the recorder go.
 */
#include "app/diagnostics/diagnostics_runtime.h"

#include "app/diagnostics/crash_report_scrubber.h"
#include "base/fs/xdg.h"
#include "base/json/json.h"
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::app {

using vantoril::core::DiagnosticEnvelope;
using vantoril::core::DiagnosticEventKind;

void DiagnosticOSLogSink::record(const DiagnosticEnvelope& envelope) {
    const auto level = envelope.kind() == DiagnosticEventKind::error ? base::LogLevel::error : base::LogLevel::notice;
    // Tested before encoding, so a disabled level costs no JSON work.
    if (!logger_.isEnabled(level)) return;
    std::string text;
    // A failed encoding must not reach the recorder or lose the event, so the line is still logged
    // with its kind alone.
    try {
        text = vantoril::core::DiagnosticJSON::encode(envelope);
    } catch (const std::exception&) {
        // Written with the kind and no text.
    }
    logger_.log(level, std::string(vantoril::core::toString(envelope.kind())) + " " + text);
}

// Formats the event as one line of time, severity, kind and scrubbed payload, then republishes the
// whole kept list. Every kind other than error is marked "info".
void CrashCaptureBreadcrumbSink::record(const DiagnosticEnvelope& envelope) {
    std::string line = base::formatISO8601(envelope.ts) + " " +
                       (envelope.kind() == DiagnosticEventKind::error ? "error " : "info ") +
                       std::string(vantoril::core::toString(envelope.kind())) + " " +
                       base::json::encode(base::json::Value(CrashReportScrubber::payloadDictionary(envelope)),
                                          vantoril::core::DiagnosticJSON::encoderOptions(false)) +
                       "\n";
    // Formatting is done before the lock. The lock then covers both the list and the call to
    // setBreadcrumbs, so two threads can't publish an older list over a newer one.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    // One line is added per call, so removing one is enough: the 101st event pushes out the first.
    if (lines_.size() > kKept) lines_.erase(lines_.begin());
    std::string joined;
    for (const auto& kept : lines_) joined += kept;
    capture_.setBreadcrumbs(joined);
}

// The static is built once, on first use, and the returned reference stays valid until the program
// ends. The text tells the user what is and isn't sent, so a change to the payloads has to be
// checked against it.
const std::string& DiagnosticsConsentCopy::settingsDetail() {
    static const std::string text =
        std::string(
            "Sends crash reports, app hangs, and app-health events such as model load times and recording "
            "state changes. ") +
        "Diagnostics never include audio, transcripts, selected text, window titles, or file paths." +
        " A random Support ID links your reports. Reset replaces it and asks the diagnostics server to delete the "
        "events sent under the old ID; crash reports already sent are not deleted.";
    return text;
}

std::filesystem::path DiagnosticsRuntime::defaultOutboxDirectory(const base::fs::Environment& env) {
    return base::fs::dataHome(env) / "Vantoril" / "Diagnostics";
}

DiagnosticsRuntime::Paths DiagnosticsRuntime::defaultPaths(const base::fs::Environment& env) {
    return Paths{vantoril::core::DiagnosticFileLog::defaultDirectory(env), defaultOutboxDirectory(env),
                 DiagnosticExportService::defaultReportsDirectory(env)};
}

// The sharing choice does not decide which sinks exist. It only decides whether the crash reporter
// is started, what the uploader is told and whether the outbox is flushed, so setSharingEnabled
// can switch sharing on later without rebuilding anything.
std::unique_ptr<DiagnosticsRuntime> DiagnosticsRuntime::make(bool shareDiagnostics, const std::string& supportID,
                                                             DiagnosticsConfiguration configuration, Paths paths,
                                                             CrashReporterFactory makeCrashReporter, Options options) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<DiagnosticsRuntime> runtime(new DiagnosticsRuntime());
    runtime->configuration_ = std::move(configuration);
    runtime->paths_ = std::move(paths);
    // The parameters have been moved from by now, so everything below reads the runtime's own
    // copies.
    const auto& config = runtime->configuration_;
    auto environment =
        options.environment ? *options.environment : vantoril::core::DiagnosticEnvironment::current(config.app);

    runtime->fileLog_ = std::make_shared<vantoril::core::DiagnosticFileLog>(runtime->paths_.logDirectory, 7, 5'000'000);
    std::vector<std::shared_ptr<vantoril::core::DiagnosticSink>> sinks{
        runtime->fileLog_, std::make_shared<DiagnosticOSLogSink>(options.logger)};

    // Both optionals are known to hold a value inside this branch. If no transport can be made,
    // uploader_ stays null and the runtime goes on without remote events.
    if (config.remoteEventsConfigured()) {
        std::shared_ptr<DiagnosticTransport> transport =
            HttpDiagnosticTransport::make(*config.eventsURL, *config.ingestKey, options.timeouts);
        if (transport) {
            runtime->uploader_ = std::make_shared<DiagnosticUploadService>(
                transport, runtime->paths_.outboxDirectory / "outbox.jsonl", supportID, shareDiagnostics);
            sinks.push_back(runtime->uploader_);
        }
    }
    if (config.crashReportingDSN && makeCrashReporter) {
        runtime->crashReporter_ = makeCrashReporter(*config.crashReportingDSN, config.app, config.channel);
        // The factory may return null. The breadcrumb sink is attached even while the reporter is
        // not started, because the recorder's sink list is not changed after launch.
        if (runtime->crashReporter_) {
            if (shareDiagnostics) runtime->crashReporter_->start(supportID);
            sinks.push_back(std::make_shared<CrashReportingBreadcrumbSink>(runtime->crashReporter_));
        }
    }
    // The local report never leaves the machine unless the user exports it,
    // so it is kept whatever the sharing choice.
    if (options.installCrashCapture) {
        runtime->crashCapture_ = CrashCapture::install(runtime->paths_.reportsDirectory,
                                                       CrashCapture::Identity{"Vantoril", config.app, supportID});
        // This sink keeps a plain reference to the crash capture, so the recorder that owns the
        // sink must go first. The destructor and the order of the members both see to that.
        if (runtime->crashCapture_)
            sinks.push_back(std::make_shared<CrashCaptureBreadcrumbSink>(*runtime->crashCapture_));
    }
    runtime->recorder_ = std::make_unique<vantoril::core::DiagnosticRecorder>(std::move(environment), std::move(sinks),
                                                                              base::UUID::random());
    // What the last run left in the outbox goes out at launch; with sharing
    // off the outbox was removed and there is nothing to send (a late start
    // of this flush would otherwise send whatever is queued once sharing is
    // switched on, ahead of the 20 s timer).
    if (runtime->uploader_ && shareDiagnostics)
        runtime->inBackground([uploader = runtime->uploader_] { uploader->flushNow(); });
    return runtime;
}

// Waits for all background work, then destroys the recorder while the crash capture and the other
// members still exist.
DiagnosticsRuntime::~DiagnosticsRuntime() {
    std::vector<std::thread> background;
    {
        // The list is taken out under the lock and joined outside it, so the mutex is not held
        // while uploads run to their end.
        std::lock_guard lock(backgroundMutex_);
        background.swap(background_);
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    for (auto& thread : background) thread.join();
    // Delivers what is still queued before the sinks go.
    recorder_.reset();
}

// Each thread stays in the list, finished or not, until the destructor joins it. The work must not
// throw, since an exception that leaves a thread ends the process.
void DiagnosticsRuntime::inBackground(std::function<void()> work) {
    std::lock_guard lock(backgroundMutex_);
    background_.emplace_back(std::move(work));
}

// The support ID is used only to start the crash reporter; the uploader gets a new one through
// supportIDDidReset. The local log and the crash capture are left alone, as they don't depend on
// sharing.
void DiagnosticsRuntime::setSharingEnabled(bool enabled, const std::string& supportID) {
    if (crashReporter_) {
        if (enabled)
            crashReporter_->start(supportID);
        else
            crashReporter_->stop();
    }
    if (uploader_) uploader_->setEnabled(enabled);
}

// The crash reporter and crash capture take the new ID before this returns, while the uploader's
// exchange runs later. The lambda therefore copies both strings and the shared pointer, as the
// caller's references may be gone by then.
void DiagnosticsRuntime::supportIDDidReset(const std::string& previous, const std::string& current) {
    if (crashReporter_) crashReporter_->updateSupportID(current);
    if (crashCapture_) crashCapture_->setSupportID(current);
    if (uploader_)
        inBackground([uploader = uploader_, previous, current] { uploader->replaceSupportID(previous, current); });
}

// The flags tell what is configured, not what is running: remote events count as configured even
// if no transport could be made. The log pointer is not owning, so the view must not outlive this
// runtime.
DiagnosticExportRuntime DiagnosticsRuntime::exportView() const {
    return DiagnosticExportRuntime{configuration_.remoteEventsConfigured(),
                                   configuration_.crashReportingDSN.has_value(), fileLog_.get()};
}

DiagnosticExportSources DiagnosticsRuntime::exportSources(const std::string& processName) const {
    return DiagnosticExportSources{recorder_->environment(), recorder_->sessionID(),    exportView(),
                                   paths_.reportsDirectory,  {processName, "Vantoril"}, ScrubRules::fromEnvironment()};
}

}  // namespace vantoril::app
