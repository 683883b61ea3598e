#include "platform/x11/clipboard_reader.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "platform/x11/xlib_io_errors.h"

namespace platform::x11 {
namespace {

using Kind = ClipboardReadError::Kind;
using SteadyClock = std::chrono::steady_clock;

// While the owner takes its time, how often the stop token is looked at.
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// Each kept format and the targets it is read from, in order of preference.
struct KeptFormat {
    const char* mimeType;
    std::array<const char*, 2> targets;  // null: no further target
};
constexpr std::array<KeptFormat, 5> kKeptFormats{{
    {"text/plain", {"UTF8_STRING", "text/plain;charset=utf-8"}},
    {"text/html", {"text/html", nullptr}},
    {"text/uri-list", {"text/uri-list", nullptr}},
    {"x-special/gnome-copied-files", {"x-special/gnome-copied-files", nullptr}},
    {"image/png", {"image/png", nullptr}},
}};

struct XFreeDeleter {
    void operator()(unsigned char* data) const {
        if (data) XFree(data);
    }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// A property of our window as XGetWindowProperty gives it.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;  // what was not read
    XData data;
};

// One read: a connection, a hidden window the owner writes its answers to,
// the deadline and the bytes kept so far.
class Conversation {
public:
    Conversation(const std::string& display, const ClipboardReadLimits& limits, std::stop_token stop)
        : limits_(limits), stop_(std::move(stop)), deadline_(SteadyClock::now() + limits.time) {
        keepProcessOnIOError();
        display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
        if (!display_) {
            throw ClipboardReadError(Kind::connectionFailed, "Cannot connect to the X display " +
                                                                 (display.empty() ? std::string("$DISPLAY") : display));
        }
        recordIOErrorsIn(display_, &lost_);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        // INCR transfers go chunk by chunk through property changes.
        XSelectInput(display_, window_, PropertyChangeMask);
        internAtoms();
    }
    ~Conversation() {
        if (!lost_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    std::vector<ClipboardFormat> read() {
        const Window owner = XGetSelectionOwner(display_, clipboard_);
        if (lost_) lostConnection();
        if (owner == None) return {};
        std::optional<std::vector<Atom>> offered = offeredTargets();
        std::vector<ClipboardFormat> formats;
        for (std::size_t index = 0; index < kKeptFormats.size(); ++index) {
            for (std::size_t choice = 0; choice < kKeptFormats[index].targets.size(); ++choice) {
                if (!kKeptFormats[index].targets[choice]) break;
                Atom target = targetAtoms_[index][choice];
                // An owner without TARGETS is asked for each format in turn.
                if (offered && std::find(offered->begin(), offered->end(), target) == offered->end()) continue;
                std::optional<std::string> data = convert(target, kKeptFormats[index].mimeType);
                if (!data) continue;
                formats.push_back({kKeptFormats[index].mimeType, std::move(*data)});
                break;
            }
        }
        return formats;
    }

private:
    void internAtoms() {
        std::vector<char*> names{const_cast<char*>("CLIPBOARD"), const_cast<char*>("TARGETS"),
                                 const_cast<char*>("INCR"), const_cast<char*>("VANTORIL_CLIPBOARD_READ")};
        for (const KeptFormat& format : kKeptFormats) {
            for (const char* target : format.targets) {
                if (target) names.push_back(const_cast<char*>(target));
            }
        }
        std::vector<Atom> atoms(names.size(), None);
        XInternAtoms(display_, names.data(), static_cast<int>(names.size()), False, atoms.data());
        clipboard_ = atoms[0];
        targets_ = atoms[1];
        incr_ = atoms[2];
        property_ = atoms[3];
        std::size_t next = 4;
        for (std::size_t index = 0; index < kKeptFormats.size(); ++index) {
            for (std::size_t choice = 0; choice < kKeptFormats[index].targets.size(); ++choice) {
                if (kKeptFormats[index].targets[choice]) targetAtoms_[index][choice] = atoms[next++];
            }
        }
    }

    // The targets the owner lists, at most maximumTargets of them; nothing
    // when it does not answer TARGETS.
    std::optional<std::vector<Atom>> offeredTargets() {
        if (!requestConversion(targets_)) return std::nullopt;
        Property head = property(0, false);
        if (head.format != 32 || (head.type != XA_ATOM && head.type != targets_)) {
            throw ClipboardReadError(Kind::malformed,
                                     "The clipboard's owner listed its formats in a form that "
                                     "cannot be read");
        }
        const long count = static_cast<long>(std::min<unsigned long>(
            head.bytesAfter / 4, static_cast<unsigned long>(ClipboardReadLimits::maximumTargets)));
        Property list = property(count, true);
        // Format 32 items come as longs, whatever their size on the wire.
        const auto* atoms = reinterpret_cast<const long*>(list.data.get());
        std::vector<Atom> offered(atoms,
                                  atoms + std::min<unsigned long>(list.items, static_cast<unsigned long>(count)));
        if (list.bytesAfter > 0) XDeleteProperty(display_, window_, property_);
        return offered;
    }

    // The target's value; nothing when the owner refuses it.
    std::optional<std::string> convert(Atom target, const char* mimeType) {
        if (!requestConversion(target)) return std::nullopt;
        Property head = property(0, false);
        if (head.type == incr_) return incremental(mimeType);
        if (head.format != 8) unreadable(mimeType);
        charge(head.bytesAfter);
        return take(head.bytesAfter, mimeType);
    }

    // Asks the owner to write target to our property; false when it refused.
    bool requestConversion(Atom target) {
        XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
        XEvent answer = waitFor([&](const XEvent& event) {
            return event.type == SelectionNotify && event.xselection.requestor == window_ &&
                   event.xselection.selection == clipboard_ && event.xselection.target == target;
        });
        return answer.xselection.property != None;
    }

    // Receives a value sent in chunks: deleting the announcement (which
    // holds a lower bound of the size, no limit) asks for the first chunk,
    // each deletion of a chunk for the next one, and an empty chunk ends it.
    std::string incremental(const char* mimeType) {
        XDeleteProperty(display_, window_, property_);
        XFlush(display_);
        std::string value;
        for (;;) {
            waitFor([&](const XEvent& event) {
                return event.type == PropertyNotify && event.xproperty.window == window_ &&
                       event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue;
            });
            Property head = property(0, false);
            if (head.bytesAfter == 0) {
                // The empty chunk: deleting it ends the transfer.
                XDeleteProperty(display_, window_, property_);
                XFlush(display_);
                return value;
            }
            if (head.format != 8) unreadable(mimeType);
            charge(head.bytesAfter);
            value += take(head.bytesAfter, mimeType);
        }
    }

    // Reads and deletes the whole property, which holds bytes bytes.
    std::string take(unsigned long bytes, const char* mimeType) {
        Property value = property(static_cast<long>((bytes + 3) / 4), true);
        // The owner changed the value between the two reads.
        if (value.format != 8 || value.items != bytes || value.bytesAfter != 0) unreadable(mimeType);
        XFlush(display_);
        return std::string(reinterpret_cast<const char*>(value.data.get()), bytes);
    }

    // Our property, its first length 32-bit units; deleted when asked and
    // read to the end.
    Property property(long length, bool remove) {
        Property result;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(display_, window_, property_, 0, length, remove ? True : False, AnyPropertyType,
                                        &result.type, &result.format, &result.items, &result.bytesAfter, &data);
        result.data.reset(data);
        if (lost_) lostConnection();
        if (status != Success) {
            throw ClipboardReadError(Kind::malformed, "The clipboard's answer could not be read");
        }
        return result;
    }

    // Waits for the first event that match accepts, dropping the others,
    // until the deadline.
    template <class Match>
    XEvent waitFor(Match&& match) {
        XFlush(display_);
        for (;;) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (match(event)) return event;
            }
            if (lost_) lostConnection();
            if (stop_.stop_requested()) throw base::CancellationError();
            auto left = deadline_ - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) {
                throw ClipboardReadError(Kind::timedOut,
                                         "The application that owns the clipboard did not answer "
                                         "within " +
                                             std::to_string(limits_.time.count()) + " ms");
            }
            auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<SteadyClock::duration>(
                left, std::chrono::duration_cast<SteadyClock::duration>(kStopCheckInterval)));
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&connection, 1, static_cast<int>(slice.count()));
        }
    }

    void charge(unsigned long bytes) {
        if (bytes > limits_.bytes - used_) tooLarge();
        used_ += bytes;
    }

    [[noreturn]] void tooLarge() const {
        throw ClipboardReadError(Kind::tooLarge,
                                 "The clipboard holds more than " + std::to_string(limits_.bytes) + " bytes");
    }
    [[noreturn]] static void unreadable(const char* mimeType) {
        throw ClipboardReadError(
            Kind::malformed, std::string("The clipboard's owner sent ") + mimeType + " in a form that cannot be read");
    }
    [[noreturn]] static void lostConnection() {
        throw ClipboardReadError(Kind::connectionLost,
                                 "The connection to the X display broke while reading the "
                                 "clipboard");
    }

    ClipboardReadLimits limits_;
    std::stop_token stop_;
    SteadyClock::time_point deadline_;
    Display* display_ = nullptr;
    std::atomic<bool> lost_{false};
    Window window_ = 0;
    Atom clipboard_ = None;
    Atom targets_ = None;
    Atom incr_ = None;
    Atom property_ = None;
    std::array<std::array<Atom, 2>, kKeptFormats.size()> targetAtoms_{};
    std::size_t used_ = 0;
};

}  // namespace

ClipboardReadError::ClipboardReadError(Kind kind, const std::string& message)
    : base::Error(
          "platform.X11.Clipboard",
          [kind] {
              switch (kind) {
                  case Kind::connectionFailed: return "connectionFailed";
                  case Kind::connectionLost: return "connectionLost";
                  case Kind::timedOut: return "timedOut";
                  case Kind::tooLarge: return "tooLarge";
                  case Kind::malformed: return "malformed";
              }
              return "malformed";
          }(),
          static_cast<int>(kind) + 1, message),
      kind_(kind) {}

std::vector<ClipboardFormat> readClipboard(const std::string& display, const ClipboardReadLimits& limits,
                                           std::stop_token stop) {
    if (stop.stop_requested()) throw base::CancellationError();
    Conversation conversation(display, limits, std::move(stop));
    return conversation.read();
}

}  // namespace platform::x11
