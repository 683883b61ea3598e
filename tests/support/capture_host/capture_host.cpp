// Serves capture-bridge requests the way the application does, for tests
// that run the command-line tool against a real bridge: the capture service
// on the PulseAudio server the environment names, and the bridge on the
// folder XDG_DATA_HOME gives. Like the application it holds the one-instance
// lock in XDG_RUNTIME_DIR, by which the tool knows that it runs, and a second
// start hands over and ends. It appends its process id as one line to the
// file VANTORIL_CAPTURE_HOST_PIDS names (so a test can count launches and end
// them) and runs until SIGTERM or SIGINT. VANTORIL_CAPTURE_HOST_AUDIO_WAIT_MS,
// when set, is how long a recording waits for its source's audio (the
// application's own wait otherwise), for a test whose silent source must not
// end the recording before the test acts.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/concurrency/manual_executor.h"
#include "capture/bridge/app_capture_bridge.h"
#include "capture/service/audio_capture_service.h"
#include "platform/desktop/single_instance.h"

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

void notePid() {
    const char* file = std::getenv("VANTORIL_CAPTURE_HOST_PIDS");
    if (!file || !*file) return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string line = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// The wait for a source's audio the environment asks for, else the
// application's.
std::chrono::milliseconds audioWait() {
    const char* text = std::getenv("VANTORIL_CAPTURE_HOST_AUDIO_WAIT_MS");
    if (!text || !*text) return vantoril::capture::AppCaptureBridge::kAudioWait;
    long long milliseconds = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), milliseconds);
    if (error != std::errc() || *end != '\0' || milliseconds <= 0)
        return vantoril::capture::AppCaptureBridge::kAudioWait;
    return std::chrono::milliseconds(milliseconds);
}

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    using namespace vantoril::capture;
    using platform::desktop::SingleInstance;
    const std::string name = AppCaptureBridgeFiles::kApplicationInstanceName;
    notePid();  // every launch, also one that hands over
    std::unique_ptr<platform::desktop::PrimaryInstance> primary;
    try {
        auto claim = SingleInstance::claim(SingleInstance::runtimeFolder(name), name, "activate");
        if (!claim.primary) return 0;
        primary = std::move(claim.primary);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture host: %s\n", error.what());
        return 1;
    }
    base::ManualExecutor executor;
    primary->listen(executor,
                    [](const std::string&) -> platform::desktop::PrimaryInstance::Answer { return std::nullopt; });
    auto service = AudioCaptureService::create(executor);
    auto bridge = AppCaptureBridge::create(executor, service, AppCaptureBridgeFiles::directory(),
                                           base::continuousClock(), audioWait());
    bridge->start();
    while (!stopRequested) executor.runUntil([] { return stopRequested.load(); }, std::chrono::milliseconds(200));
    bridge->stop();
    primary.reset();  // no hand-over reaches the executor after this
    executor.runUntilIdle();
    return bridge->isWatching() ? 1 : 0;
}
