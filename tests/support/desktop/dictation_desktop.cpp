/*
 * Runs external programs with explicit environments and talks to them over pipes, so a test can
 * drive a whole desktop session from outside the application. The fork helpers carry this:
 * programOutput runs a program to its end, while the target windows and the field watcher stay
 * alive and answer in lines that readLine collects under a deadline. Window state comes from the X
 * server over a fresh xcb connection per query; field texts, labels and the clipboard come as JSON
 * from a probe script. DictationDesktop brings up the desktop, then sound, then the keyboard, and
 * takes them down in reverse.
 */
#include "support/desktop/dictation_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "support/common/child_stop.h"
#include "support/common/sanitizer_options.h"
#include "support/desktop/private_desktop.h"
#include "support/pulse/pulse_daemon.h"
#include "support/x11/key_injector.h"
#include "platform/pulse/pulse_connection.h"

// The JSON the probe prints is read with the project's strict reader.
#include "base/json/json.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

// In bytes, 1048576. Output that would pass this is not cut short: programOutput kills the program
// and returns nothing.
constexpr std::size_t kMaximumProgramOutput = 1 << 20;

// argv and envp built before fork, so the child only calls async-signal-safe
// functions (the test process has threads: the sound feeders).
struct ExecArguments {
    // args and envp point into the strings held by this same object, so the lists are copied first
    // and must not change afterwards. A copy of the object would still point into the original.
    // Both arrays end with a null pointer, as exec requires.
    ExecArguments(const std::vector<std::string>& argv, const std::vector<std::string>& env)
        : strings(argv), environment(env) {
        for (auto& s : strings) args.push_back(s.data());
        args.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<std::string> environment;
    std::vector<char*> args;
    std::vector<char*> envp;
};

// Starts argv with exactly env; stdinFd and stdoutFd (when not -1) become its
// standard input and output. Every other descriptor of ours is closed on exec.
pid_t startProgram(const ExecArguments& exec, int stdinFd, int stdoutFd) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child never returns into the test's code. When exec fails it leaves with status 127,
    // which the parent sees as an ordinary exit, and _exit skips the exit handlers and buffered
    // output inherited from the test. The program is looked up in this process's PATH, not in the
    // PATH of the environment it is given.
    if (pid == 0) {
        // dup2 leaves the new descriptor without the close-on-exec flag, so 0 and 1 survive the
        // exec while the original pipe ends close. Standard error is inherited as it is.
        if (stdinFd >= 0) ::dup2(stdinFd, 0);
        if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
        ::execvpe(exec.args[0], exec.args.data(), exec.envp.data());
        ::_exit(127);
    }
    return pid;
}

// fds[0] is the read end and fds[1] the write end. Close-on-exec matters here: a program started
// later that inherited a write end would keep the reader from ever seeing the end of input.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// One line from fd within `limit`; nothing at the end of input or time.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        // Computed again for every byte, so a program that trickles its output cannot stretch the
        // limit. The cast rounds down, which makes a remainder under 1 ms count as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call,
        // as no buffer is kept between calls.
        char c = 0;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        // Checked before the append, so the longest line that can be returned has 4097 bytes; one
        // more byte gives nothing.
        if (line.size() > 4096) return std::nullopt;
        line += c;
    }
}

// A name with a slash is tested as a path; others are tried in each PATH directory.
bool commandExists(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        // The last directory has no colon after it, so the end is capped at the string's size.
        // With "/usr/bin:/bin" (13 characters) the first round covers 0 to 8, the second 9 to 13,
        // and start becomes 14, which ends the loop.
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        const std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string probeScript() { return fs::path(VANTORIL_TEXT_WINDOW).parent_path() / "desktop_probe.py"; }
std::string targetScript() { return fs::path(VANTORIL_TEXT_WINDOW).parent_path() / "target_window.py"; }

// ---- window queries over xcb, whose errors come back per request (a window
// that goes away during a walk is skipped, never fatal) ----

class XcbConnection {
public:
    // xcb_connect returns an object even when the connection fails, so a failure shows only
    // through ok(). Callers must check it before root(), which reads setup data that a failed
    // connection does not have.
    explicit XcbConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
    ~XcbConnection() { xcb_disconnect(connection_); }
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool ok() const { return xcb_connection_has_error(connection_) == 0; }
    xcb_connection_t* get() const { return connection_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    // Creates the atom when the server does not know it yet, so a name that nobody uses still
    // gives a valid atom that simply matches nothing. Each call is a round trip to the server.
    xcb_atom_t atom(const std::string& name) {
        auto reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        if (!reply) return XCB_ATOM_NONE;
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    // The property's bytes (at most 64 KiB); nothing when absent.
    std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        // The length is counted in 4-byte units: 16384 * 4 = 65536 bytes.
        auto reply = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 16384),
                                            nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::string> value;
        // A property that exists with another type than the one asked for comes back with its real
        // type and no data, so it gives an empty string here, not nothing.
        if (reply->type != XCB_ATOM_NONE) {
            const int length = xcb_get_property_value_length(reply);
            value =
                std::string(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length));
        }
        std::free(reply);
        return value;
    }

    // Prefers the UTF-8 title and falls back to the older WM_NAME only when the first is absent. A
    // window that has neither, or is already gone, reads as "".
    std::string title(xcb_window_t window) {
        if (auto name = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"))) return *name;
        return property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
    }

    std::vector<xcb_atom_t> atoms(xcb_window_t window, xcb_atom_t name) {
        std::vector<xcb_atom_t> list;
        if (auto bytes = property(window, name, XCB_ATOM_ATOM)) {
            // xcb delivers these values packed at 4 bytes each, unlike Xlib, which widens them to
            // long. 8 bytes therefore give two atoms.
            list.resize(bytes->size() / sizeof(xcb_atom_t));
            std::memcpy(list.data(), bytes->data(), list.size() * sizeof(xcb_atom_t));
        }
        return list;
    }

    bool viewable(xcb_window_t window) {
        auto reply =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        if (!reply) return false;
        // Viewable means that the window and all its ancestors are mapped, so a mapped client
        // inside an unmapped frame does not count.
        const bool result = reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return result;
    }

    // Every window below `window` down to `depth` levels (openbox puts
    // client windows inside frames), at most `limit` of them.
    void walk(xcb_window_t window, int depth, const std::function<void(xcb_window_t)>& visit, int& limit) {
        // limit is shared by reference across the whole recursion, so it bounds the total and not
        // each branch. The depth test comes first, so windows that lie too deep do not use it up.
        if (depth < 0 || limit-- <= 0) return;
        visit(window);
        auto reply = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        if (!reply) return;
        const xcb_window_t* children = xcb_query_tree_children(reply);
        // The children live inside the reply, so they are copied out before it is freed and before
        // the recursion starts.
        std::vector<xcb_window_t> list(children, children + xcb_query_tree_children_length(reply));
        std::free(reply);
        for (xcb_window_t child : list) walk(child, depth - 1, visit, limit);
    }

private:
    xcb_connection_t* connection_;
};

}  // namespace

std::string missingDesktopTools() {
    std::string missing;
    for (const char* tool : {"Xvfb", "openbox", "dbus-daemon", "/usr/libexec/at-spi-bus-launcher", "pulseaudio",
                             "pactl", "espeak-ng", "sox", "/usr/bin/python3"}) {
        if (!commandExists(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    // Tried only once every tool was found, since the check itself runs python3. Importing the
    // typelibs is the test: a failed import ends Python with a nonzero status, which programOutput
    // turns into nothing.
    if (missing.empty() &&
        !programOutput({"/usr/bin/python3", "-c",
                        "import gi; gi.require_version('Gtk', '3.0'); gi.require_version('Atspi', '2.0'); "
                        "from gi.repository import Gtk, Atspi"},
                       {"PATH=/usr/bin:/bin"}))
        missing = "python3-gi with GTK 3 and AT-SPI typelibs";
    return missing;
}

std::vector<std::int16_t> spokenSentence(const std::string& sentence, const fs::path& folder,
                                         const std::string& voice) {
    // The file names are fixed, so a second call with the same folder overwrites the first one's
    // files. Calls that run at the same time need separate folders.
    const fs::path wav = folder / "spoken.wav";
    const fs::path raw = folder / "spoken.raw";
    const std::vector<std::string> path = {"PATH=/usr/bin:/bin"};
    if (!programOutput({"espeak-ng", "-v", voice, "-w", wav.string(), sentence}, path)) return {};
    // Resamples to the rate and channel count of the "mic" source and pads both ends; 0.3 s at 48
    // kHz is 14400 samples. The raw output has no header, so the file's bytes are the samples
    // themselves.
    if (!programOutput({"sox", wav.string(), "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                        raw.string(), "pad", "0.3", "0.3"},
                       path))
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Reads until the program closes its output, then collects its exit status. Only a clean end of
// output together with exit status 0 gives a result, so an empty string means success without
// output. Standard error is not captured.
std::optional<std::string> programOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                         std::chrono::milliseconds limit) {
    ExecArguments exec(argv, env);
    int out[2];
    makePipe(out);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent closes its copy of the write end right after this; while it stayed open, the read
    // below would never report the end of the output.
    const pid_t pid = startProgram(exec, devNull, out[1]);
    ::close(devNull);
    ::close(out[1]);
    std::string output;
    bool complete = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            // A read of 0 bytes is the end of output, -1 is an error. Every other way out of the
            // loop leaves complete false, and the program is then killed before the wait, which
            // would otherwise last as long as the program runs.
            complete = n == 0;
            break;
        }
        if (output.size() + static_cast<std::size_t>(n) > kMaximumProgramOutput) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!complete) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

std::vector<std::string> environmentList(const std::map<std::string, std::string>& values) {
    std::vector<std::string> list;
    for (const auto& [name, value] : values) list.push_back(name + "=" + value);
    return list;
}

std::optional<std::string> AccessibleTexts::window(const std::string& title) const {
    // Nothing means there is no such window; an empty string means the window is there and its
    // field is empty.
    auto found = windows.find(title);
    if (found == windows.end()) return std::nullopt;
    return found->second;
}

bool AccessibleTexts::hasLabelStartingWith(const std::string& prefix) const {
    for (const auto& label : labels)
        if (label.rfind(prefix, 0) == 0) return true;
    return false;
}

// ---- TargetApplication ----

TargetApplication::TargetApplication(const std::vector<std::string>& environment, std::string name, int windows)
    : name_(std::move(name)) {
    int in[2], out[2];
    makePipe(in);
    makePipe(out);
    ExecArguments exec({"/usr/bin/python3", targetScript(), name_, std::to_string(windows)}, environment);
    // After the child has its copies, the parent keeps only the write end of the commands and the
    // read end of the answers. Closing the child's ends here is what lets readLine notice a
    // program that died, instead of waiting out the limit.
    pid_ = startProgram(exec, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    // A timeout or an early exit gives an empty optional, which also differs from "ready". The
    // destructor does not run when a constructor throws, hence the explicit stop().
    if (readLine(answers_, std::chrono::seconds(30)) != "ready") {
        stop();
        throw std::runtime_error("the target window did not start");
    }
}

TargetApplication::~TargetApplication() { stop(); }

void TargetApplication::stop() {
    if (commands_ >= 0) ::close(commands_);  // the program quits at the end of its input
    if (answers_ >= 0) ::close(answers_);
    commands_ = answers_ = -1;
    stopChildProcess(pid_);
    pid_ = -1;
}

void TargetApplication::focus(int window) { command("focus " + std::to_string(window)); }
void TargetApplication::destroy(int window) { command("destroy " + std::to_string(window)); }
void TargetApplication::copy(const std::string& text) { command("copy " + text); }

// Sends one line and waits for its "ok", so commands never overlap and each answer belongs to the
// command just sent. The newline ends a command, so arguments must fit on one line.
void TargetApplication::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        readLine(answers_, std::chrono::seconds(20)) != "ok")
        throw std::runtime_error("the target window did not take the command " + line);
}

// ---- FieldWatch ----

FieldWatch::FieldWatch(const std::vector<std::string>& environment, const std::string& application,
                       const std::string& title, std::chrono::seconds limit)
    : limit_(limit) {
    int out[2];
    makePipe(out);
    ExecArguments exec({"/usr/bin/python3", probeScript(), "watch", application, title, std::to_string(limit.count())},
                       environment);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = startProgram(exec, devNull, out[1]);
    ::close(devNull);
    ::close(out[1]);
    answers_ = out[0];
    // "ready" arrives before the constructor returns, so a test can trigger the change right
    // afterwards. On failure the process is killed and reaped here, because the destructor will
    // not run.
    if (readLine(answers_, std::chrono::seconds(30)) != "ready") {
        ::close(answers_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("cannot watch the field of " + title);
    }
}

FieldWatch::~FieldWatch() {
    ::close(answers_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<std::chrono::steady_clock::time_point> FieldWatch::waitForChange() {
    // The probe was given the same limit, so the extra 10 s let its own timeout end the wait
    // first: with a limit of 120 s this waits up to 130 s. Any line but "changed" counts as no
    // change.
    const auto line = readLine(answers_, limit_ + std::chrono::seconds(10));
    if (line != "changed") return std::nullopt;
    return std::chrono::steady_clock::now();
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    ExecArguments exec(argv, environment);
    // With -1 for both, the program shares the test's standard input and output. A program that
    // cannot be executed does not throw here; it shows up as exit status 127.
    pid_ = startProgram(exec, -1, -1);
}

ChildProcess::~ChildProcess() {
    // status_ is set once the process has been reaped. From then on its pid may belong to another
    // process, so it must not be signalled or waited for again.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Also reaps the process: the first call after its end stores the exit status, and later calls
// answer from status_ without touching the pid.
bool ChildProcess::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // Follows the shell's convention, so a program killed by SIGKILL (9) reports 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void ChildProcess::signal(int number) {
    // running() is asked first so that a process that has already ended is reaped and gets no
    // signal.
    if (running()) ::kill(pid_, number);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    // Polling running() is what fills status_. When the limit passes first, the result is empty
    // and the program keeps running.
    test_support::pollUntil([&] { return !running(); }, limit, std::chrono::milliseconds(10));
    return status_;
}

// ---- DictationDesktop ----

struct DictationDesktop::SoundClient {
    std::unique_ptr<platform::PulseConnection> connection = platform::PulseConnection::connect("Dictation desktop");
};

struct DictationDesktop::Keyboard {
    explicit Keyboard(const std::string& display) : injector(display) {}
    vantoril::testing::KeyInjector injector;
};

// The order follows the members' declaration order and matters: the desktop puts its addresses
// into this process's environment, the sound client needs the daemon, and the keyboard needs the
// display. If a later step throws, the parts already built are destroyed.
DictationDesktop::DictationDesktop()
    : desktop_(std::make_unique<PrivateDesktop>()),
      pulse_(std::make_unique<PulseDaemon>()),
      soundClient_(std::make_unique<SoundClient>()),
      keyboard_(std::make_unique<Keyboard>(desktop_->display())) {
    if (!keyboard_->injector.connected()) throw std::runtime_error("no XTEST connection to the desktop");
    // 48 kHz mono is the format that speak() expects; spokenSentence and speakSilence produce the
    // same.
    pulse_->loadPipeSource("mic", 48000, 1, "Desk Microphone");
    pulse_->setDefaultSource("mic");
}

DictationDesktop::~DictationDesktop() {
    // Clients go before the servers they are connected to: the keyboard before the display, the
    // sound client before the daemon.
    keyboard_.reset();
    soundClient_.reset();
    pulse_.reset();
    desktop_.reset();
}

const std::string& DictationDesktop::display() const { return desktop_->display(); }

std::map<std::string, std::string> DictationDesktop::environment() const {
    std::map<std::string, std::string> values;
    // The model runtime's forced CPU level reaches the application, so a run
    // can try a lower instruction set's kernels on a machine that has more.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "XDG_RUNTIME_DIR", "HOME",
                             "VANTORIL_MLRT_CPU_LEVEL"}) {
        // A variable that is not set is left out, not passed on as an empty value.
        if (const char* value = std::getenv(name)) values[name] = value;
    }
    values["DISPLAY"] = display();
    values["PATH"] = "/usr/bin:/bin";
    // A sanitizer build's options (suppressions, halting) reach the programs
    // started on the desktop, the application among them; they write their
    // reports to the test's standard error.
    for (const std::string& option : sanitizerOptions()) {
        const auto equals = option.find('=');
        // Splits at the first '=' only, so an entry like A=b=c becomes A with the value b=c. These
        // come last and replace an entry of the same name.
        values[option.substr(0, equals)] = option.substr(equals + 1);
    }
    return values;
}

void DictationDesktop::press(const std::vector<unsigned long>& keysyms) {
    for (unsigned long keysym : keysyms) keyboard_->injector.key(keysym, true);
}

void DictationDesktop::release(const std::vector<unsigned long>& keysyms) {
    // Reverse order keeps a modifier down until the key it modifies is up: after pressing Control
    // and V, V is released first, then Control.
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) keyboard_->injector.key(*it, false);
}

void DictationDesktop::tap(unsigned long keysym) {
    press({keysym});
    release({keysym});
}

bool DictationDesktop::keyGrabbed(unsigned long keysym, unsigned int modifiers) {
    Display* display = XOpenDisplay(desktop_->display().c_str());
    if (!display) return false;
    const KeyCode code = XKeysymToKeycode(display, keysym);
    XCloseDisplay(display);
    XcbConnection x(desktop_->display());
    // Keycode 0 means no key produces this keysym. It must not reach the grab request, where 0
    // stands for any key.
    if (!x.ok() || code == 0) return false;
    // Our own grab of the same key fails with BadAccess exactly when another
    // client holds it.
    auto cookie = xcb_grab_key_checked(x.get(), 0, x.root(), static_cast<std::uint16_t>(modifiers), code,
                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's verdict; a null error means that our grab succeeded.
    xcb_generic_error_t* error = xcb_request_check(x.get(), cookie);
    const bool held = error && error->error_code == XCB_ACCESS;
    std::free(error);
    // A grab that succeeded was only a test and is given back at once, so that the key keeps
    // reaching its usual client. The request is merely buffered until the flush.
    if (!held) xcb_ungrab_key(x.get(), code, x.root(), static_cast<std::uint16_t>(modifiers));
    xcb_flush(x.get());
    return held;
}

void DictationDesktop::speak(std::vector<std::int16_t> samples) {
    // Returns before the samples are played; the wait below is what makes speak() block. The
    // samples must be in the "mic" source's format, 48 kHz mono.
    pulse_->feedInRealTime("mic", std::move(samples));
    pulse_->waitForFeeds();
}

void DictationDesktop::speakSilence(double seconds) {
    // Half a second gives 24000 zero samples. The product is truncated to whole samples, and
    // seconds must not be negative.
    speak(std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 48000), 0));
}

std::unique_ptr<TargetApplication> DictationDesktop::openTarget(const std::string& name, int windows) {
    auto env = environment();
    env.erase("PULSE_SERVER");
    auto target = std::make_unique<TargetApplication>(environmentList(env), name, windows);
    // Shown is not yet focused: the window manager activates it.
    if (!pollUntil([&] { return activeWindowTitle() == target->title(1); }, std::chrono::seconds(20),
                   std::chrono::milliseconds(20)))
        throw std::runtime_error("the target window did not become active");
    return target;
}

AccessibleTexts DictationDesktop::accessibleTexts(const std::string& application) {
    AccessibleTexts texts;
    const auto output =
        programOutput({"/usr/bin/python3", probeScript(), "texts", application}, environmentList(environment()));
    // A probe that failed or timed out gives the same empty result as an application that shows
    // nothing.
    if (!output) return texts;
    try {
        const auto document = base::json::parse(*output);
        // Entries that are not strings are skipped. If an exception comes after this loop, the
        // windows collected so far stay in the result.
        for (const auto& [title, text] : document.asObject().at("windows").asObject())
            if (text.isString()) texts.windows[title] = text.asString();
        for (const auto& label : document.asObject().at("labels").asArray())
            if (label.isString()) texts.labels.push_back(label.asString());
    } catch (const std::exception&) {
        // An unreadable answer reads as nothing shown; the caller polls again.
    }
    return texts;
}

std::unique_ptr<FieldWatch> DictationDesktop::watchField(const std::string& application, const std::string& title,
                                                         std::chrono::seconds limit) {
    return std::make_unique<FieldWatch>(environmentList(environment()), application, title, limit);
}

std::optional<std::string> DictationDesktop::clipboardText() {
    // Each call starts a new probe process. An empty string is a valid clipboard text, while a
    // failed probe, an unreadable answer or a value that is not a string gives nothing.
    const auto output = programOutput({"/usr/bin/python3", probeScript(), "clipboard"}, environmentList(environment()));
    if (!output) return std::nullopt;
    try {
        const auto document = base::json::parse(*output);
        const auto& text = document.asObject().at("text");
        if (text.isString()) return text.asString();
    } catch (const std::exception&) {}
    return std::nullopt;
}

bool DictationDesktop::windowViewable(const std::string& title, const std::string& windowType) {
    XcbConnection x(desktop_->display());
    if (!x.ok()) return false;
    const xcb_atom_t typeProperty = x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t wanted = windowType.empty() ? xcb_atom_t{XCB_ATOM_NONE} : x.atom(windowType);
    bool found = false;
    int limit = 4096;
    // Depth 4 covers the root and four levels below it. The walk cannot be cut short, so once
    // found is set the visitor returns at once for the remaining windows.
    x.walk(
        x.root(), 4,
        [&](xcb_window_t window) {
            if (found || x.title(window) != title) return;
            const auto types = x.atoms(window, typeProperty);
            const bool typeMatches =
                windowType.empty() ? types.empty() : std::find(types.begin(), types.end(), wanted) != types.end();
            // Several windows can share a title, so the search goes on until one matches in title,
            // type and visibility together.
            found = typeMatches && x.viewable(window);
        },
        limit);
    return found;
}

std::string DictationDesktop::activeWindowTitle() {
    XcbConnection x(desktop_->display());
    if (!x.ok()) return "";
    const auto active = x.property(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // Guards the copy below: a property of another type arrives as zero bytes and reads as no
    // active window.
    if (!active || active->size() < sizeof(xcb_window_t)) return "";
    xcb_window_t window = 0;
    std::memcpy(&window, active->data(), sizeof window);
    // The value 0 is how a window manager says that no window is active. A window that closes
    // between the two requests also reads as "".
    return window == 0 ? "" : x.title(window);
}

}  // namespace test_support
