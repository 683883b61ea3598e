#include "support/pulse/pulse_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "support/common/child_stop.h"

extern char** environ;

// ThreadSanitizer, when a test that talks to the daemon is built with it,
// cannot see the lock-free hand-offs inside libpulse (its shared-memory ring
// to the server, its packet free lists, lazily made static mutexes), so it
// reports the library racing with itself. These entries name only libpulse's
// own copy and lock routines: a race in our handlers, which libpulse calls,
// is still reported, since none of these functions is on such a stack.
extern "C" const char* __tsan_default_suppressions() {
    return "race:pa_srbchannel_read\n"
           "race:pa_packet_new_data\n"
           "race:pa_iochannel_read_with_ancil_data\n"
           "race:pa_mutex_lock\n";
}

namespace test_support {

namespace {

std::string readAll(FILE* f) {
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    return out;
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void restoreEnv(const char* name, bool had, const std::string& value) {
    if (had)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace

PulseDaemon::PulseDaemon(std::chrono::milliseconds feedStallLimit) : feedStallLimit_(feedStallLimit) {
    // A feeder writing into the FIFO of an unloaded source must see EPIPE,
    // not end the test process.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/vantoril-pulse-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the runtime folder");
    runtimeDir_ = pattern;
    chmod(pattern, 0700);

    if (const char* v = getenv("PULSE_SERVER")) hadServer_ = true, previousServer_ = v;
    if (const char* v = getenv("XDG_RUNTIME_DIR")) hadRuntimeDir_ = true, previousRuntimeDir_ = v;

    const std::string dir = runtimeDir_.string();
    const std::string socket = dir + "/pulse/native";
    std::vector<std::string> args = {
        "pulseaudio",
        "--daemonize=no",
        // A test that is killed (a timeout, a crash) cannot stop its daemon;
        // idle that long without clients, the daemon ends by itself.
        "--exit-idle-time=30",
        "--disallow-exit",
        "--disallow-module-loading=no",
        "-n",
        "--use-pid-file=no",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
        "--load=module-null-sink sink_name=spk",
        "--log-target=file:" + dir + "/pa.log",
    };
    std::vector<std::string> env = {
        "HOME=" + dir,
        "XDG_RUNTIME_DIR=" + dir,
        "XDG_CONFIG_HOME=" + dir + "/config",
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
    };
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir + "/stdout.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        std::filesystem::remove_all(runtimeDir_);
        throw std::runtime_error("cannot start pulseaudio");
    }

    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("pulseaudio exited at start; see " + dir + "/pa.log");
        }
        if (std::filesystem::exists(socket)) {
            try {
                pactl("info");
                break;
            } catch (const std::exception&) {}
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PulseDaemon::~PulseDaemon() {
    stop();
    restoreEnv("PULSE_SERVER", hadServer_, previousServer_);
    restoreEnv("XDG_RUNTIME_DIR", hadRuntimeDir_, previousRuntimeDir_);
    std::error_code ec;
    std::filesystem::remove_all(runtimeDir_, ec);
}

void PulseDaemon::stop() {
    resume();
    closing_ = true;
    stopFeeds();
    stopChildProcess(pid_, std::chrono::seconds(3));
    pid_ = -1;
}

std::string PulseDaemon::pactl(const std::string& arguments) {
    const std::string command = "pactl " + arguments + " 2>&1";
    FILE* f = popen(command.c_str(), "r");
    if (!f) throw std::runtime_error("cannot run pactl");
    std::string out = readAll(f);
    int status = pclose(f);
    if (status != 0) throw std::runtime_error("pactl " + arguments + " failed: " + out);
    return out;
}

std::filesystem::path PulseDaemon::fifoPath(const std::string& sourceName) const {
    return runtimeDir_ / (sourceName + ".fifo");
}

unsigned PulseDaemon::loadPipeSource(const std::string& name, unsigned rate, unsigned channels,
                                     const std::string& description) {
    std::string args = "load-module module-pipe-source source_name=" + name +
                       " file=" + shellQuote(fifoPath(name).string()) + " format=s16le rate=" + std::to_string(rate) +
                       " channels=" + std::to_string(channels);
    if (!description.empty())
        args += " " + shellQuote("source_properties='device.description=\"" + description + "\"'");
    return static_cast<unsigned>(std::stoul(pactl(args)));
}

void PulseDaemon::unloadModule(unsigned module) { pactl("unload-module " + std::to_string(module)); }

void PulseDaemon::setDefaultSource(const std::string& name) { pactl("set-default-source " + name); }

unsigned PulseDaemon::loadNullSink(const std::string& name, unsigned rate, unsigned channels) {
    return static_cast<unsigned>(std::stoul(pactl("load-module module-null-sink sink_name=" + name + " rate=" +
                                                  std::to_string(rate) + " channels=" + std::to_string(channels))));
}

void PulseDaemon::setDefaultSink(const std::string& name) { pactl("set-default-sink " + name); }

unsigned PulseDaemon::speakerModule() {
    const std::string list = pactl("list short modules");
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t end = list.find('\n', at);
        const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=spk") != std::string::npos)
            return static_cast<unsigned>(std::stoul(line));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    throw std::runtime_error("no module made the sink spk");
}

void PulseDaemon::play(const std::string& sinkName, const std::vector<std::int16_t>& samples, unsigned rate) {
    const auto path = runtimeDir_ / ("play-" + std::to_string(++playCount_) + ".raw");
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) throw std::runtime_error("cannot write the playback file");
        fwrite(samples.data(), sizeof(std::int16_t), samples.size(), f);
        fclose(f);
    }
    const std::string command = "pacat --playback --raw --device=" + sinkName +
                                " --format=s16le --rate=" + std::to_string(rate) + " --channels=1 --latency-msec=20 " +
                                shellQuote(path.string()) + " >/dev/null 2>&1";
    feeders_.emplace_back([command] { (void)std::system(command.c_str()); });
}

void PulseDaemon::pause() {
    if (pid_ > 0 && !paused_) kill(pid_, SIGSTOP);
    paused_ = true;
}

void PulseDaemon::resume() {
    if (pid_ > 0 && paused_) kill(pid_, SIGCONT);
    paused_ = false;
}

namespace {

// The source's FIFO, opened without waiting: a FIFO whose source is gone has
// no reader, and its open would block for ever. Writes never block either:
// each waits for room in slices, so a feed can give up.
class FifoFeed {
public:
    FifoFeed(const std::string& sourceName, const std::filesystem::path& path, std::chrono::milliseconds stallLimit,
             const std::atomic<bool>& closing)
        : sourceName_(sourceName),
          fd_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
          stallLimit_(stallLimit),
          closing_(closing) {}
    ~FifoFeed() {
        if (fd_ >= 0) ::close(fd_);
    }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    int fd() const { return fd_; }
    bool ended() const { return fd_ < 0 || ended_; }
    // Why the feed gave up while the daemon still ran; empty otherwise.
    const std::string& failure() const { return failure_; }

    // Writes the samples; false once the feed has ended: the source is gone
    // (the FIFO's reader left), the daemon closes, or the FIFO took nothing
    // for the stall limit, which failure() then describes.
    bool write(const std::int16_t* samples, std::size_t count) {
        if (ended()) return false;
        const char* p = reinterpret_cast<const char*>(samples);
        std::size_t left = count * sizeof(std::int16_t);
        auto lastTaken = std::chrono::steady_clock::now();
        while (left > 0) {
            if (closing_) return end();
            const ssize_t n = ::write(fd_, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<std::size_t>(n);
                taken_ += static_cast<std::size_t>(n) / sizeof(std::int16_t);
                lastTaken = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) return end();
            if (std::chrono::steady_clock::now() - lastTaken > stallLimit_) {
                failure_ = "the source \"" + sourceName_ + "\" took " + std::to_string(taken_) +
                           " samples of its feed, then nothing for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stallLimit_).count()) +
                           " s: nothing records from it (a pipe source reads its FIFO only while something "
                           "records)";
                return end();
            }
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, 100);
        }
        return true;
    }

private:
    bool end() {
        ended_ = true;
        return false;
    }

    std::string sourceName_;
    int fd_;
    std::chrono::milliseconds stallLimit_;
    const std::atomic<bool>& closing_;
    bool ended_ = false;
    std::size_t taken_ = 0;
    std::string failure_;
};

// Writes the samples into the FIFO in 10 ms blocks at a device's pace; a
// machine that falls behind catches up at once, as a device's buffer would.
// With `stopLooping`, the samples start again after the last block until it
// is set, and a set flag ends the feed at the next block.
void writeInRealTime(FifoFeed& feed, const std::vector<std::int16_t>& samples, unsigned rate, unsigned channels,
                     const std::atomic<bool>* stopLooping) {
    const std::size_t block = rate / 100 * channels;
    const auto start = std::chrono::steady_clock::now();
    const auto stopped = [&] { return stopLooping && stopLooping->load(); };
    std::size_t k = 0;
    do {
        for (std::size_t at = 0; at < samples.size() && !stopped(); at += block, ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * k));
            if (!feed.write(samples.data() + at, std::min(block, samples.size() - at))) return;
        }
    } while (stopLooping && !samples.empty() && !stopped());
}

}  // namespace

void PulseDaemon::feed(const std::string& sourceName, std::vector<std::int16_t> samples) {
    feeders_.emplace_back([this, sourceName, samples = std::move(samples)] {
        FifoFeed feed(sourceName, fifoPath(sourceName), feedStallLimit_, closing_);
        // A feed smaller than the pipe's buffer is "written" before the
        // daemon has read any of it: wait (a few seconds at most) until it
        // has taken everything, so waitForFeeds means the source has it.
        if (feed.write(samples.data(), samples.size())) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int unread = 0;
            while (!closing_ && ioctl(feed.fd(), FIONREAD, &unread) == 0 && unread > 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        recordFailure(feed.failure());
    });
}

void PulseDaemon::feedInRealTime(const std::string& sourceName, std::vector<std::int16_t> samples, unsigned rate,
                                 unsigned channels) {
    feeders_.emplace_back([this, sourceName, samples = std::move(samples), rate, channels] {
        FifoFeed feed(sourceName, fifoPath(sourceName), feedStallLimit_, closing_);
        writeInRealTime(feed, samples, rate, channels, nullptr);
        recordFailure(feed.failure());
    });
}

void PulseDaemon::loopInRealTime(const std::string& sourceName, std::vector<std::int16_t> samples, unsigned rate,
                                 unsigned channels) {
    feeders_.emplace_back([this, sourceName, samples = std::move(samples), rate, channels] {
        FifoFeed feed(sourceName, fifoPath(sourceName), feedStallLimit_, closing_);
        writeInRealTime(feed, samples, rate, channels, &stopLoops_);
        recordFailure(feed.failure());
    });
}

void PulseDaemon::recordFailure(const std::string& failure) {
    if (failure.empty()) return;
    std::lock_guard lock(failuresMutex_);
    feedFailures_.push_back(failure);
}

std::vector<std::string> PulseDaemon::joinFeeders() {
    for (auto& t : feeders_)
        if (t.joinable()) t.join();
    feeders_.clear();
    std::lock_guard lock(failuresMutex_);
    return std::exchange(feedFailures_, {});
}

void PulseDaemon::waitForFeeds() {
    const auto failures = joinFeeders();
    if (failures.empty()) return;
    std::string message = failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) message += "; " + failures[i];
    throw std::runtime_error(message);
}

void PulseDaemon::stopFeeds() {
    stopLoops_ = true;
    joinFeeders();
    stopLoops_ = false;
}

std::vector<std::int16_t> sineS16(double frequency, double seconds, unsigned rate, double amplitude,
                                  unsigned channels) {
    const auto frames = static_cast<std::size_t>(std::lround(seconds * rate));
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate);
        for (unsigned c = 0; c < channels; ++c)
            out[i * channels + c] = static_cast<std::int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

}  // namespace test_support
