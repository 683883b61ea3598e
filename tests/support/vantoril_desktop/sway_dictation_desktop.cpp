/*
 * Runs the application under a headless sway with a private PulseAudio daemon and acts as the user
 * in front of it. Keys, clicks and sound go in through seat devices and a pipe source; window
 * state comes back from the toplevel list and from sway's JSON tree. The shortcut is a sway
 * binding that executes a command of the application, so launch has to put the executable at the
 * bound path before the shortcut can reach it. Scripts, target texts and the log of binding events
 * live in the scratch folder, which sway's user shares with the test.
 */
#include "support/vantoril_desktop/sway_dictation_desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <stdexcept>

#include "app/models/application_identity.h"
#include "app/models/global_shortcut.h"
#include "app/session/shortcut_route_status.h"
#include "base/json/json.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/wayland/toplevel_list.h"
#include "support/common/poll.h"
#include "support/pulse/pulse_daemon.h"
#include "support/vantoril_desktop/vantoril_on_desktop.h"
#include "support/wayland/seat_input_method.h"
#include "support/wayland/seat_keyboard.h"
#include "support/wayland/seat_pointer.h"
#include "support/wayland/wayland_relay.h"

namespace vantoril::e2e {

namespace {

namespace fs = std::filesystem;
using app::GlobalShortcut;
using app::ShortcutModifiers;

// Control+F9, as VantorilOnDesktop sets the shortcut.
constexpr std::uint32_t kControl = 0xffe3, kF9 = 0xffc6, kEscape = 0xff1b, kOtherKey = 'a';

// The bindings name this path, launch copies the executable to it and dictationCommandsRunning
// searches for it, so all of them have to take it from here.
fs::path commandPath(const fs::path& scratch) { return scratch / "bin" / "vantoril"; }

// Looks in three fixed folders and not in PATH, so a tool installed elsewhere counts as missing.
bool onPath(const std::string& program) {
    for (const char* folder : {"/usr/local/bin/", "/usr/bin/", "/bin/"})
        if (::access((folder + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A word for /bin/sh as it stands.
std::string quoted(const std::string& word) {
    std::string text = "'";
    // A quote inside the word closes the quoted text, adds an escaped quote and opens it again:
    // it's becomes 'it'\''s'.
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// Hands the folder and everything in it to the user.
void giveTree(const fs::path& root, uid_t uid, gid_t gid) {
    auto give = [&](const fs::path& path) {
        // lchown changes a symbolic link itself and not what it points at, so a link in the tree
        // hands over nothing outside it.
        if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over " + path.string());
    };
    // The iterator below leaves out the root, so the root is given on its own.
    give(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) give(entry.path());
}

}  // namespace

// A sound-server client held for the desktop's life, as DictationDesktop
// holds one: the daemon ends itself after a while without clients.
struct SwayDictationDesktop::SoundClient {
    std::unique_ptr<platform::PulseConnection> connection = platform::PulseConnection::connect("Sway desktop");
};

// A missing tool or an unavailable sway sets unavailable_ and returns without throwing. The
// members made further down are then null, so a caller has to look at the reason before it uses
// the other methods.
SwayDictationDesktop::SwayDictationDesktop(const fs::path& scratch) : scratch_(scratch) {
    for (const char* tool : {"sway", "swaymsg", "stdbuf", "foot", "wl-copy", "wl-paste", "pulseaudio", "pactl",
                             "espeak-ng", "sox", "setpriv"}) {
        if (!onPath(tool)) {
            unavailable_ = std::string("the Wayland dictation test needs ") + tool + ", which is not installed";
            return;
        }
    }
    // The same shortcut is spelled out again in dictationCommand and bindingLine, and as key
    // symbols for pressShortcut. They have to change together, or the keys pressed no longer match
    // the binding.
    const GlobalShortcut shortcut{101, "F9", {ShortcutModifiers::control}};
    // These lines are part of the configuration sway starts with, so they name the executable's
    // path before launch has copied anything there.
    const std::optional<std::string> lines = app::swayBindingLines(shortcut, commandPath(scratch));
    if (!lines) throw std::runtime_error("no sway binding for the shortcut");
    // The session's variables, which the binding's command inherits: those
    // of this run's QA root.
    sway_ = std::make_unique<vantoril::testing::HeadlessSway>(*lines, VantorilOnDesktop::qaEnvironment(scratch));
    if (sway_->unavailableReason()) {
        unavailable_ = *sway_->unavailableReason();
        return;
    }
    // From here on the process's PULSE_SERVER points at this daemon, which is how the client made
    // next finds it; the order of the two matters.
    pulse_ = std::make_unique<test_support::PulseDaemon>();
    soundClient_ = std::make_unique<SoundClient>();
    // The rate and the single channel equal the defaults of feedInRealTime, which speak relies on
    // by naming neither.
    pulse_->loadPipeSource("mic", 48000, 1, "Desk Microphone");
    pulse_->setDefaultSource("mic");
    // The application, as sway's user, reaches the socket through these.
    for (const fs::path& folder : {pulse_->runtimeDir(), pulse_->runtimeDir() / "pulse"}) ::chmod(folder.c_str(), 0711);
    // The seat's keyboard, before any window maps.
    keyboard_ = std::make_unique<vantoril::testing::SeatKeyboard>(sway_->socket());
    toplevels_ = std::make_unique<platform::wayland::ToplevelList>(
        sway_->socket(), platform::wayland::WaylandLimits{.answerLimit = test_support::kMachineBound});
}

// What is connected to sway goes before sway, and the sound client before its daemon. Resetting a
// null pointer does nothing, so the same order also serves a desktop whose constructor returned
// early.
SwayDictationDesktop::~SwayDictationDesktop() {
    inputMethod_.reset();
    toplevels_.reset();
    pointer_.reset();
    keyboard_.reset();
    relay_.reset();
    sway_.reset();
    soundClient_.reset();
    pulse_.reset();
}

// Control goes down first, so that it is already held when F9 arrives and the two make the bound
// combination.
void SwayDictationDesktop::pressShortcut() {
    keyboard_->press(kControl);
    keyboard_->press(kF9);
}

void SwayDictationDesktop::releaseShortcut() {
    // F9 comes up while Control is still down, the mirror image of pressShortcut.
    keyboard_->release(kF9);
    keyboard_->release(kControl);
}

// The key stays down until releaseOtherKey, unlike Escape in pressEscape, which goes down and up
// in one call.
void SwayDictationDesktop::pressOtherKey() { keyboard_->press(kOtherKey); }

void SwayDictationDesktop::releaseOtherKey() { keyboard_->release(kOtherKey); }

// Blocks for as long as the speech lasts: 48000 samples take about one second. Something has to be
// recording from the source meanwhile, since otherwise its FIFO is not read and waitForFeeds can
// throw once the feed stalls.
void SwayDictationDesktop::speak(std::vector<std::int16_t> samples) {
    pulse_->feedInRealTime("mic", std::move(samples));
    pulse_->waitForFeeds();
}

fs::path SwayDictationDesktop::openQtTarget(const std::string& appID) {
    return openTarget({VANTORIL_WAYLAND_TEXT_TARGET, appID}, appID, {"QT_QPA_PLATFORM=wayland"});
}

fs::path SwayDictationDesktop::openGtkTarget(const std::string& appID) {
    return openTarget({"/usr/bin/python3", VANTORIL_GTK_TEXT_TARGET, appID}, appID, {"GDK_BACKEND=wayland"});
}

// This one text goes into the scripts of runDictationCommand and stallBinding, into the terminal's
// shell and into the restored binding, so each of them runs the command the same way.
std::string SwayDictationDesktop::dictationCommand(const std::string& action) const {
    const GlobalShortcut shortcut{101, "F9", {ShortcutModifiers::control}};
    return app::dictationCommand(commandPath(scratch_), action, app::swayKeyCombination(shortcut));
}

void SwayDictationDesktop::runDictationCommand(const std::string& action) {
    // A script of sway's user, so the command needs no quoting for swaymsg.
    const fs::path script = scratch_ / ("dictation-" + action + ".sh");
    {
        // The inner block closes the stream, so the whole script is on disk before it is handed
        // over and run.
        std::ofstream out(script);
        out << dictationCommand(action) << "\n";
    }
    if (!sway_->giveToCompositorUser(script)) throw std::runtime_error("cannot hand over " + script.string());
    try {
        // sway's exec returns once the shell is started, not when the command has ended;
        // dictationCommandsRunning tells whether one is still at work.
        sway_->run("exec sh " + script.string());
    } catch (const platform::sway::SwayIpcError& error) {
        throw std::runtime_error(std::string("sway did not run the dictation command: ") + error.what() + "\n" +
                                 sway_->log());
    }
}

// The arguments in a cmdline file are separated by null bytes, so the path and the flag are
// searched for one by one and not as one text. A shell that carries the command in its own
// arguments counts as well.
bool SwayDictationDesktop::dictationCommandsRunning() const {
    const std::string executable = commandPath(scratch_).string();
    // With the error code, a /proc that cannot be opened gives an empty loop and false. A process
    // that ends before its file is read leaves an empty line, which matches nothing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::ifstream in(entry.path() / "cmdline");
        const std::string line(std::istreambuf_iterator<char>(in), {});
        if (line.find(executable) != std::string::npos && line.find("--dictation") != std::string::npos) return true;
    }
    return false;
}

// Runs the command in the foreground and returns true only when it exits with zero. env -i drops
// the test's own environment, whose XDG_RUNTIME_DIR and PULSE_SERVER point at the private sound
// daemon.
bool SwayDictationDesktop::runDictationCommandInATerminal(const std::string& action) {
    // The session's variables, as sway's own commands get them.
    std::vector<std::string> argv = {"env", "-i", "XDG_RUNTIME_DIR=" + sway_->folder().string(),
                                     "HOME=" + sway_->folder().string(), "PATH=/usr/bin:/bin"};
    for (const std::string& variable : VantorilOnDesktop::qaEnvironment(scratch_)) argv.push_back(variable);
    argv.insert(argv.end(), {"/bin/sh", "-c", dictationCommand(action)});
    std::string line;
    // Each word is quoted by itself, so the shell that system starts passes the list on unchanged
    // and the inner sh -c gets the dictation command as a single argument.
    for (const std::string& word : asCompositorUser(argv)) line += quoted(word) + " ";
    return std::system((line + ">/dev/null 2>&1").c_str()) == 0;
}

namespace {

// sway's binding line for the shortcut's action, run over IPC: it takes the
// place of the one of the configuration.
std::string bindingLine(const std::string& action, const std::string& command) {
    const GlobalShortcut shortcut{101, "F9", {ShortcutModifiers::control}};
    // Only the action "press" gives a binding for the key going down, with --no-repeat so that
    // holding the key runs the command once; any other action gives a --release binding.
    return std::string(action == "press" ? "bindsym --no-repeat --no-warn " : "bindsym --release --no-warn ") +
           *app::swayKeyCombination(shortcut) + " exec " + command;
}

}  // namespace

// Swaps the action's binding for a script that waits until a gate file exists, and returns that
// file's path for openGate. The key event then starts the script at once, while the dictation
// command waits. restoreBinding brings the plain command back.
fs::path SwayDictationDesktop::stallBinding(const std::string& action, bool startedLate) {
    // The binding's shell, as sway's user, deletes the gate and tells its
    // command's process there.
    const fs::path gates = scratch_ / "gates";
    fs::create_directories(gates);
    if (!sway_->giveToCompositorUser(gates)) throw std::runtime_error("cannot hand over " + gates.string());
    // Both actions share the counter, so stalling press and then release gives press-1 and
    // release-2. No stall can be let through by the gate of an earlier one.
    const fs::path gate = gates / (action + "-" + std::to_string(++gates_));
    const fs::path script = scratch_ / ("stalled-" + action + "-" + std::to_string(gates_) + ".sh");
    {
        std::ofstream out(script);
        out << "while [ ! -e " << quoted(gate.string()) << " ]; do sleep 0.02; done\n";
        out << "rm -f " << quoted(gate.string()) << "\n";
        // Late means that the command is a new process, started only after the gate opened, and
        // its number is the one reported. Otherwise exec keeps the shell's process ID, so the
        // command runs in the process that already existed when the key event came.
        if (startedLate)
            out << dictationCommand(action) << " &\necho $! > " << quoted(gate.string() + ".pid") << "\nwait $!\n";
        else
            out << "echo $$ > " << quoted(gate.string() + ".pid") << "\nexec " << dictationCommand(action) << "\n";
    }
    if (!sway_->giveToCompositorUser(script)) throw std::runtime_error("cannot hand over " + script.string());
    sway_->run(bindingLine(action, "sh " + script.string()));
    return gate;
}

// Creates the gate file, waits for the script to report its command's process ID and then for that
// process to end. The ID comes only if the stalled binding was triggered. Each wait has its own
// bound, so a false can take up to twice kMachineBound.
bool SwayDictationDesktop::openGate(const fs::path& gate) {
    const fs::path told = gate.string() + ".pid";
    std::ofstream(gate).put('\n');
    std::string process;
    if (!test_support::pollUntil(
            [&] {
                process = vantoril::testing::fileText(told);
                // The newline is the last thing echo writes, so the number is complete once it is
                // there; an absent or empty file is polled again.
                return !process.empty() && process.back() == '\n';
            },
            test_support::kMachineBound, std::chrono::milliseconds(20)))
        return false;
    process.pop_back();
    // The folder in /proc stays until the ended process has been reaped, which the script's wait
    // does for a command started late.
    const fs::path running = fs::path("/proc") / process;
    return test_support::pollUntil([&] { return !fs::exists(running); }, test_support::kMachineBound,
                                   std::chrono::milliseconds(20));
}

void SwayDictationDesktop::restoreBinding(const std::string& action) {
    // Scripts already waiting at a gate are not touched by this; they go on waiting until their
    // gate is opened.
    sway_->run(bindingLine(action, dictationCommand(action)));
}

void SwayDictationDesktop::holdTheInputMethod() {
    // A second call while the input method is held changes nothing; after letTheInputMethodGo the
    // next call makes a new one.
    if (!inputMethod_) inputMethod_ = std::make_unique<vantoril::testing::SeatInputMethod>(sway_->socket());
}

void SwayDictationDesktop::letTheInputMethodGo() { inputMethod_.reset(); }

// wtype is not among the tools the constructor insists on, so false means it is not installed and
// nothing was typed.
bool SwayDictationDesktop::typeOnAShortLivedKeyboard() {
    if (!onPath("wtype")) return false;
    // Returns once wtype's keyboard typed and left.
    sway_->output("wtype -k a");
    return true;
}

// A reload reads the configuration again, so a binding that stallBinding set at run time gives way
// to the configured one.
void SwayDictationDesktop::reloadSway() {
    try {
        sway_->run("reload");
    } catch (const platform::sway::SwayIpcError& error) {
        throw std::runtime_error(std::string("sway did not reload: ") + error.what() + "\n" + sway_->log());
    }
    // The reload put the configuration's keymap on the seat's keyboard too.
    keyboard_->sendKeymap();
}

void SwayDictationDesktop::setKeyRepeatDelay(std::chrono::milliseconds delay) {
    try {
        // sway takes the delay in milliseconds, and type:keyboard applies it to every keyboard,
        // not just to the seat's own one here.
        sway_->run("input type:keyboard repeat_delay " + std::to_string(delay.count()));
    } catch (const platform::sway::SwayIpcError& error) {
        throw std::runtime_error(std::string("sway did not take the repeat delay: ") + error.what());
    }
    // sway configured the seat's keyboard anew, with its configuration's keymap.
    keyboard_->sendKeymap();
}

// Takes the compositor away while the sound daemon and its client stay up. sway_ and toplevels_
// are null afterwards, so the methods that ask or command sway must not be called any more.
void SwayDictationDesktop::endSway() {
    inputMethod_.reset();
    toplevels_.reset();
    pointer_.reset();
    relay_.reset();
    sway_.reset();
}

// The trailing -c tells openTarget to append a shell script, because a terminal has no text file
// of its own to write.
fs::path SwayDictationDesktop::openFootTarget() { return openTarget({"foot", "sh", "-c"}, "foot", {}); }

// The app ID names the text file and is also what frontmost must report, so it has to be the ID
// the window really sets. Two targets with the same ID would write to the same file. The path is
// returned only once the window is activated, so keys sent after that go to it.
fs::path SwayDictationDesktop::openTarget(const std::vector<std::string>& argv, const std::string& appID,
                                          const std::vector<std::string>& environment) {
    const fs::path text = scratch_ / (appID + ".txt");
    std::vector<std::string> command = argv;
    // In raw mode the terminal passes on each byte as it is typed, without waiting for a line's
    // end, and cat writes it to the file. The other targets get the file's path as their last
    // argument.
    if (command.back() == "-c")
        command.push_back("stty raw -echo; exec cat > '" + text.string() + "'");
    else
        command.push_back(text.string());
    sway_->launch(command, environment);
    if (!test_support::pollUntil([&] { return frontmost() == appID; }, test_support::kMachineBound,
                                 std::chrono::milliseconds(20)))
        throw std::runtime_error("the window " + appID + " did not come to the front: " + sway_->log());
    return text;
}

// Goes by the activated window in the toplevel list, while keyboardFocus asks sway's tree for the
// focused node. Empty when no window is activated.
std::string SwayDictationDesktop::frontmost() {
    const auto front = toplevels_->activated();
    return front ? front->appID : std::string();
}

namespace {

// A string member of a node of sway's tree; "" when it has none.
std::string stringMember(const base::json::Value& node, const char* name) {
    const base::json::Value* member = node.find(name);
    return member && member->isString() ? member->asString() : std::string();
}

int intMember(const base::json::Value& node, const char* name) {
    // A member that is absent or no number reads as 0, and a fraction is cut off.
    const base::json::Value* member = node.find(name);
    return member && member->isNumber() ? static_cast<int>(member->asDouble()) : 0;
}

// The first node of sway's tree, depth first, that `wanted` picks.
const base::json::Value* findNode(const base::json::Value& node,
                                  const std::function<bool(const base::json::Value&)>& wanted) {
    // The result points into the given tree, so it is valid only as long as that tree lives.
    if (!node.isObject()) return nullptr;
    if (wanted(node)) return &node;
    // sway lists tiled and floating children separately, and a floating window would not be found
    // through nodes alone.
    for (const char* children : {"nodes", "floating_nodes"}) {
        const base::json::Value* list = node.find(children);
        if (!list || !list->isArray()) continue;
        for (const auto& child : list->asArray())
            if (const base::json::Value* found = findNode(child, wanted)) return found;
    }
    return nullptr;
}

}  // namespace

// An empty answer stands for no focused node, for one without an app ID such as an empty
// workspace, and for a failed query alike, so the method can be polled without handling errors.
std::string SwayDictationDesktop::keyboardFocus() {
    try {
        const base::json::Value tree = base::json::parse(sway_->answer("swaymsg -r -t get_tree"));
        const base::json::Value* focused = findNode(tree, [](const base::json::Value& node) {
            const base::json::Value* member = node.find("focused");
            return member && member->isBool() && member->asBool();
        });
        return focused ? stringMember(*focused, "app_id") : std::string();
    } catch (const std::exception&) {
        return "";
    }
}

void SwayDictationDesktop::pressEscape() {
    keyboard_->press(kEscape);
    keyboard_->release(kEscape);
}

std::optional<SwayDictationDesktop::Area> SwayDictationDesktop::mainWindowContent() { return windowContent(false); }

std::optional<SwayDictationDesktop::Area> SwayDictationDesktop::capsuleContent() { return windowContent(true); }

// Fetches sway's tree afresh, picks the capsule or the main window and returns what read makes of
// it. No such window, or an exception on the way, gives the default of read's return type: an
// empty optional or false. The tree dies with the call, so read must return values and no pointers
// into it.
template <typename Read>
auto SwayDictationDesktop::readWindow(bool capsule, Read read) {
    using Answer = decltype(read(std::declval<const base::json::Value&>()));
    try {
        const base::json::Value tree = base::json::parse(sway_->answer("swaymsg -r -t get_tree"));
        // The capsule is the application's window with the capsule's title.
        const base::json::Value* window = findNode(tree, [capsule](const base::json::Value& node) {
            // Both windows have the same app ID and only the title tells them apart. With capsule
            // false, the first window of the application with another title is taken.
            return stringMember(node, "app_id") == kAppID &&
                   (stringMember(node, "name") == app::kCapsuleWindowTitle) == capsule;
        });
        if (!window) return Answer{};
        return read(*window);
    } catch (const std::exception&) {
        return Answer{};
    }
}

std::optional<SwayDictationDesktop::Area> SwayDictationDesktop::windowContent(bool capsule) {
    return readWindow(capsule, [](const base::json::Value& window) -> std::optional<Area> {
        // sway gives window_rect relative to rect, so the corners add up: a frame at x 100 with
        // its content at x 2 puts the content at 102. Width and height are the content's own.
        const base::json::Value& frame = window.asObject().at("rect");
        const base::json::Value& content = window.asObject().at("window_rect");
        return Area{intMember(frame, "x") + intMember(content, "x"), intMember(frame, "y") + intMember(content, "y"),
                    intMember(content, "width"), intMember(content, "height")};
    });
}

// sway marks a floating window that stays in view on each workspace as sticky. Without a capsule
// the answer is false.
bool SwayDictationDesktop::capsuleOnEveryWorkspace() {
    return readWindow(true, [](const base::json::Value& window) {
        const base::json::Value* sticky = window.find("sticky");
        return sticky && sticky->isBool() && sticky->asBool();
    });
}

// The pointer is made on first use and kept after that. The size it gets is that of the headless
// output, in which clickAt and movePointerTo name their points.
void SwayDictationDesktop::addPointer() {
    if (!pointer_)
        pointer_ = std::make_unique<vantoril::testing::SeatPointer>(
            sway_->socket(), vantoril::testing::HeadlessSway::kWidth, vantoril::testing::HeadlessSway::kHeight);
}

void SwayDictationDesktop::clickAt(int x, int y) {
    addPointer();
    // The cast to unsigned would turn a negative number into a huge one, -1 into 4294967295, so it
    // is refused here.
    if (x < 0 || y < 0) throw std::runtime_error("the point is outside the layout");
    pointer_->clickAt(static_cast<unsigned>(x), static_cast<unsigned>(y));
}

void SwayDictationDesktop::movePointerTo(int x, int y) {
    addPointer();
    if (x < 0 || y < 0) throw std::runtime_error("the point is outside the layout");
    pointer_->moveTo(static_cast<unsigned>(x), static_cast<unsigned>(y));
}

// The button stays as set until the next call, so moves between down and up make a drag.
void SwayDictationDesktop::setPointerButton(bool down) {
    addPointer();
    pointer_->setButton(down);
}

bool SwayDictationDesktop::clickMainWindowMenuCommand(const std::vector<std::string>& titles,
                                                      const std::string& command,
                                                      const std::function<bool()>& tookEffect) {
    // Qt lays out another window's menu bar as it does the application's,
    // on this compositor with the same fonts.
    std::string layout = std::string("QT_QPA_PLATFORM=wayland ") + VANTORIL_MENU_BAR_LAYOUT;
    // Titles and command are quoted, so one with spaces stays a single argument of the layout
    // program.
    for (const std::string& word : titles) layout += " " + quoted(word);
    layout += " " + quoted(command);
    int titleX = 0, titleY = 0, commandX = 0, commandY = 0;
    std::istringstream points(sway_->output(layout));
    if (!(points >> titleX >> titleY >> commandX >> commandY))
        throw std::runtime_error("Qt laid out no menu bar with " + command);
    const std::optional<Area> content = mainWindowContent();
    if (!content) throw std::runtime_error("the main window shows no content");
    // The layout program's points are relative to the window's content, so the content's corner is
    // added: content at 100, 50 and a title at 30, 10 give a click at 130, 60.
    clickAt(content->x + titleX, content->y + titleY);
    // The menu opens once the application took the click, later on a busy
    // machine, and a click before lands on the window below: the command
    // is clicked until it took effect. A click after that, the menu gone,
    // lands on the window below too.
    return test_support::pollUntil(
        [&] {
            // Each round clicks once and then gives tookEffect three seconds, asking every 20 ms.
            // The condition has to stay true once it holds, or a further click follows.
            clickAt(content->x + commandX, content->y + commandY);
            return test_support::pollUntil(tookEffect, std::chrono::seconds(3), std::chrono::milliseconds(20));
        },
        test_support::kMachineBound, std::chrono::milliseconds(20));
}

void SwayDictationDesktop::focus(const std::string& appID) {
    try {
        // sway reads the value as a regular expression, so a dot in the ID matches any character.
        sway_->run("[app_id=\"" + appID + "\"] focus");
    } catch (const platform::sway::SwayIpcError& error) {
        throw std::runtime_error(std::string("sway did not focus ") + appID + ": " + error.what());
    }
}

// The application learns of the relay only through environment, so this has to come before it is
// started. A second call does nothing.
void SwayDictationDesktop::relayTheApplication() {
    if (relay_) return;
    relay_ = std::make_unique<vantoril::testing::WaylandRelay>(sway_->socket(), "zwp_virtual_keyboard_manager_v1");
    // The application runs as sway's user.
    const fs::path socket = relay_->socket();
    if (!sway_->giveToCompositorUser(socket.parent_path()) || !sway_->giveToCompositorUser(socket))
        throw std::runtime_error("cannot hand the relay's socket to sway's user");
}

void SwayDictationDesktop::delayVirtualKeyboardAnswers(std::chrono::milliseconds lag) {
    if (!relay_) throw std::runtime_error("the application is not relayed");
    relay_->delayEvents(lag);
}

void SwayDictationDesktop::logBindings() {
    // Each try opens the log for appending, so the events already written survive when swaymsg has
    // to subscribe again.
    const fs::path log = scratch_ / "bindings.log";
    // Line-buffered, so each event is in the file as it comes; with the
    // tick events, whose first one answers the subscription. swaymsg gives
    // up when a busy sway takes over 3 s to answer: it subscribes again.
    sway_->launch({"sh", "-c",
                   "until stdbuf -oL swaymsg -r -m -t subscribe '[\"binding\",\"tick\"]' >> '" + log.string() +
                       "'; do sleep 0.1; done"});
    // The tick event that answers the subscription has a member "first". Once it is in the log,
    // the bindings triggered from then on are recorded.
    if (!test_support::pollUntil([&] { return vantoril::testing::fileText(log).find("first") != std::string::npos; },
                                 test_support::kMachineBound, std::chrono::milliseconds(20)))
        throw std::runtime_error("swaymsg did not subscribe to sway's binding events");
}

// Returns the commands of the whole log in the order of their events, including those from before
// the step a test is looking at.
std::vector<std::string> SwayDictationDesktop::boundCommands() {
    std::vector<std::string> commands;
    std::istringstream lines(vantoril::testing::fileText(scratch_ / "bindings.log"));
    for (std::string line; std::getline(lines, line);) {
        try {
            const base::json::Value event = base::json::parse(line);
            const auto& object = event.asObject();
            // Tick events share the log and have no binding member, so they are passed over.
            if (auto binding = object.find("binding"); binding != object.end())
                commands.push_back(binding->second.asObject().at("command").asString());
        } catch (const std::exception&) {
            // a line still being written
        }
    }
    return commands;
}

std::vector<std::string> SwayDictationDesktop::boundCommandsOfPostedKeys() {
    // A posted key returns once sway has handled it, its binding's event
    // sent. A tick sent now comes through the subscription behind that
    // event, so once the tick is in the log, so is the event. A tick sent
    // while swaymsg was subscribing again is lost: it is sent again.
    const std::string mark = "posted-keys-" + std::to_string(++logMarks_);
    const fs::path log = scratch_ / "bindings.log";
    const bool marked = test_support::pollUntil(
        [&] {
            // The number in the mark grows with each call, so a tick left in the log by an earlier
            // call cannot end this wait.
            sway_->output("swaymsg -t send_tick " + mark);
            // The quotes belong to the search: without the closing one, posted-keys-1 would also
            // be found in posted-keys-10.
            return test_support::pollUntil(
                [&] { return vantoril::testing::fileText(log).find('"' + mark + '"') != std::string::npos; },
                std::chrono::seconds(5), std::chrono::milliseconds(20));
        },
        test_support::kMachineBound, std::chrono::milliseconds(20));
    if (!marked) throw std::runtime_error("sway's binding events did not reach the log");
    return boundCommands();
}

std::map<std::string, std::string> SwayDictationDesktop::environment() const {
    std::map<std::string, std::string> values;
    for (const std::string& variable : sway_->clientEnvironment()) {
        // Only the first equals sign separates name and value, so A=b=c gives A the value b=c.
        const auto equals = variable.find('=');
        values[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    // These assignments come after the loop so that they replace what the client environment
    // brought under the same names.
    values["XDG_RUNTIME_DIR"] = sway_->folder().string();
    // With a relay the application connects there, while the keyboard, pointer and toplevel list
    // of this object stay on sway's own socket.
    if (relay_) values["WAYLAND_DISPLAY"] = relay_->socket();
    // The server is named outright, because the runtime folder given above is sway's and the
    // daemon's socket is not in it.
    values["PULSE_SERVER"] = "unix:" + (pulse_->runtimeDir() / "pulse" / "native").string();
    values["QT_QPA_PLATFORM"] = "wayland";
    values["PATH"] = "/usr/bin:/bin";
    // The client environment brought the run's sanitizer options, with
    // their reports kept by the compositor.
    return values;
}

// The scratch folder has to be the one the constructor got, since the bindings were fixed to a
// path under it.
std::vector<std::string> SwayDictationDesktop::launch(const fs::path& executable, const fs::path& scratch) {
    const auto user = sway_->compositorUser();
    if (!user) throw std::runtime_error("sway runs as no known user");
    fs::create_directories(commandPath(scratch).parent_path());
    fs::copy_file(executable, commandPath(scratch), fs::copy_options::overwrite_existing);
    // Done after the copy, so that the executable is handed over too. Files written later need a
    // giveToCompositorUser of their own, as the scripts of stallBinding and runDictationCommand
    // get.
    giveTree(scratch, user->first, user->second);
    return asCompositorUser({commandPath(scratch).string()});
}

std::vector<std::string> SwayDictationDesktop::asCompositorUser(std::vector<std::string> argv) const {
    const auto user = sway_->compositorUser();
    if (!user) throw std::runtime_error("sway runs as no known user");
    // A test that is not root runs sway as itself.
    if (::geteuid() != 0) return argv;
    // setpriv replaces itself with the command, so the process a caller starts is the command
    // itself, and the kernel kills it when its parent dies. Clearing the groups drops root's
    // supplementary ones.
    std::vector<std::string> command = {"setpriv",
                                        "--reuid=" + std::to_string(user->first),
                                        "--regid=" + std::to_string(user->second),
                                        "--clear-groups",
                                        "--pdeathsig=KILL",
                                        "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

// Goes by the app ID alone, without the title that readWindow compares.
bool SwayDictationDesktop::mainWindowShown() {
    const auto windows = toplevels_->toplevels();
    return std::any_of(windows.begin(), windows.end(),
                       [](const platform::wayland::Toplevel& window) { return window.appID == kAppID; });
}

// The capsule is a second toplevel of the application beside its main window.
bool SwayDictationDesktop::capsuleShown() {
    const auto windows = toplevels_->toplevels();
    return std::count_if(windows.begin(), windows.end(),
                         [](const platform::wayland::Toplevel& window) { return window.appID == kAppID; }) >= 2;
}

}  // namespace vantoril::e2e
