/*
 * Arms the process against fatal signals and, when one arrives, writes a text report with calls a
 * signal handler may make. Work is split by moment: install opens the folder, builds the file-name
 * prefix and header, and registers the handlers; the setters refresh text while the program runs;
 * writeReport only copies prepared bytes and formats numbers on the stack. The handler finds its
 * object through installedCapture, and reportWritten lets one report through. Header and
 * breadcrumbs each live in a pair of buffers, where an atomic index names the one to read.
 */
#include "app/diagnostics/crash_capture.h"

#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/fs/links.h"
#include "base/fs/files.h"

namespace vantoril::app {

namespace {

constexpr std::array<int, 6> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// A plain pointer that owns nothing: the caller of install holds the object, and its destructor
// clears this again.
std::atomic<CrashCapture*> installedCapture{nullptr};
std::atomic<bool> reportWritten{false};

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGTRAP: return "SIGTRAP";
        default: return "signal";
    }
}

// Async-signal-safe text building into a fixed buffer.
struct Text {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;

    // Cuts the text to the room left instead of overflowing: with capacity 8 and length 6, adding
    // "abcd" stores "ab" and later additions store nothing. No terminator is written.
    void add(std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), capacity - length);
        std::memcpy(data + length, text.data(), n);
        length += n;
    }
    // Digits come out lowest first and are then copied backwards: 26 in base 16 yields 'a', '1'
    // and is stored as "1a". The do loop runs at least once, so 0 gives "0".
    void add(unsigned long long value, unsigned base = 10) noexcept {
        char digits[32];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && n < sizeof digits);
        while (n > 0 && length < capacity) data[length++] = digits[--n];
    }
};

// A short write moves the pointer on and continues with the rest, and an interrupted one is
// repeated. On another error or a zero result the remaining bytes are dropped, as a dying process
// has nobody to tell.
void writeAll(int fd, const char* data, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void handleFatalSignal(int signal, siginfo_t* info, void*) {
    // The exchange lets only the first fatal signal write. If writeReport itself crashes with
    // another of these signals, the handler runs again, skips the report and goes straight to
    // raise.
    if (CrashCapture* capture = installedCapture.load(); capture && !reportWritten.exchange(true))
        capture->writeReport(signal, info);
    // The handler was reset on entry, so the signal now takes its default
    // course once this handler returns.
    ::raise(signal);
}

}  // namespace

std::unique_ptr<CrashCapture> CrashCapture::install(const std::filesystem::path& reportsDirectory, Identity identity) {
    // The reports' folder and the application's folder above it are ours: a
    // link planted at either is never written through.
    if (!base::fs::makeOwnFolder(reportsDirectory, 2, 0700)) return nullptr;
    const int fd = ::open(reportsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<CrashCapture> capture(new CrashCapture());
    // From here the destructor closes the descriptor, so the later early return needs no cleanup
    // of its own.
    capture->directoryFd_ = fd;
    capture->identity_ = std::move(identity);
    Text prefix{capture->fileNamePrefix_, sizeof capture->fileNamePrefix_ - 1};
    // At most 40 characters plus "-" fit well within the 63 usable bytes; the zeroed last byte
    // stays as the terminator writeReport relies on.
    prefix.add(std::string_view(capture->identity_.processName).substr(0, 40));
    prefix.add("-");
    capture->setHeader();

    CrashCapture* expected = nullptr;
    // The loser's destructor sees a different installed pointer and therefore leaves the winner's
    // handlers alone.
    if (!installedCapture.compare_exchange_strong(expected, capture.get())) return nullptr;  // closes fd

    // Load the unwinder now: its first use may allocate, which a handler must not.
    void* frames[4];
    ::backtrace(frames, 4);
    // A stack overflow leaves no stack for the handler; give it its own.
    capture->alternateStack_ = std::malloc(kAlternateStackBytes);
    if (capture->alternateStack_) {
        stack_t stack{};
        stack.ss_sp = capture->alternateStack_;
        stack.ss_size = kAlternateStackBytes;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = &handleFatalSignal;
    // SA_RESETHAND restores the default action on entry, while the signal itself stays blocked
    // until the handler returns, so the raise inside it takes effect only afterwards.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // The old action is stored under the signal's own number, where the destructor looks it up. A
    // signal added to kFatalSignals must have a number below the 32 entries of previous_.
    for (int signal : kFatalSignals) ::sigaction(signal, &action, &capture->previous_[signal]);
    reportWritten = false;
    return capture;
}

CrashCapture::~CrashCapture() {
    // Handlers go back first, then the pointer is cleared, and the alternate stack is disabled
    // before its memory is freed, so the kernel no longer refers to it.
    if (installedCapture.load() == this) {
        for (int signal : kFatalSignals) ::sigaction(signal, &previous_[signal], nullptr);
        installedCapture = nullptr;
        if (alternateStack_) {
            stack_t disable{};
            disable.ss_flags = SS_DISABLE;
            ::sigaltstack(&disable, nullptr);
        }
    }
    std::free(alternateStack_);
    if (directoryFd_ >= 0) ::close(directoryFd_);
}

void CrashCapture::setHeader() {
    // Fills the slot the index does not name (0 becomes 1, 1 becomes 0) and stores its length
    // before switching. Callers hold writers_, except install, which runs before the object is
    // published.
    const int next = 1 - activeHeader_.load();
    Text header{headers_[next], kHeaderBytes};
    header.add("Version: ");
    header.add(identity_.app.version);
    header.add(" (");
    header.add(static_cast<unsigned long long>(identity_.app.build));
    header.add(") ");
    header.add(vantoril::core::toString(identity_.app.channel));
    header.add("\nSupport ID: ");
    header.add(std::string_view(identity_.supportID).substr(0, 64));
    header.add("\n");
    headerLengths_[next] = header.length;
    activeHeader_ = next;
}

void CrashCapture::setSupportID(std::string_view supportID) {
    std::lock_guard lock(writers_);
    identity_.supportID = std::string(supportID);
    setHeader();
}

void CrashCapture::setBreadcrumbs(std::string_view text) {
    std::lock_guard lock(writers_);
    // Keeps the newest text: of 20000 bytes the first 3616 go and the last 16384 stay.
    if (text.size() > kBreadcrumbBytes) text.remove_prefix(text.size() - kBreadcrumbBytes);
    const int next = 1 - activeBreadcrumbs_.load();
    std::memcpy(breadcrumbs_[next], text.data(), text.size());
    breadcrumbLengths_[next] = text.size();
    activeBreadcrumbs_ = next;
}

void CrashCapture::writeReport(int signal, const siginfo_t* info) const noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[128];
    // One byte is held back for the terminator. The longest name is 41 prefix bytes, two numbers
    // of up to 20 digits, a dash and ".crash", 88 in all.
    Text fileName{name, sizeof name - 1};
    fileName.add(fileNamePrefix_);
    fileName.add(static_cast<unsigned long long>(now.tv_sec));
    fileName.add("-");
    fileName.add(static_cast<unsigned long long>(::getpid()));
    fileName.add(".crash");
    name[fileName.length] = '\0';
    // A new file only: nothing existing is overwritten and no link followed.
    const int fd = ::openat(directoryFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;

    char buffer[512];
    Text head{buffer, sizeof buffer};
    head.add("Crash report\nSignal: ");
    head.add(signalName(signal));
    head.add(" (");
    head.add(static_cast<unsigned long long>(signal));
    head.add(")\nCode: ");
    // Going through unsigned keeps a negative code to 32 bits: -6 is printed as 4294967290.
    if (info) head.add(static_cast<unsigned long long>(static_cast<unsigned>(info->si_code)));
    head.add("\nAddress: 0x");
    head.add(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0ULL, 16);
    head.add("\nProcess: ");
    head.add(static_cast<unsigned long long>(::getpid()));
    head.add("\nTime: ");
    head.add(static_cast<unsigned long long>(now.tv_sec));
    head.add("\n");
    writeAll(fd, buffer, head.length);
    // The index is loaded once, so text and length come from the same slot.
    const int header = activeHeader_.load();
    writeAll(fd, headers_[header], headerLengths_[header]);

    // The byte count is written by hand, here and for the events heading below; change it together
    // with the text.
    writeAll(fd, "\nBacktrace:\n", 12);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);

    writeAll(fd, "\nRecent events:\n", 16);
    const int crumbs = activeBreadcrumbs_.load();
    writeAll(fd, breadcrumbs_[crumbs], breadcrumbLengths_[crumbs]);
    ::close(fd);
}

}  // namespace vantoril::app
