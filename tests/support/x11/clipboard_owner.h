#pragma once
// Another application's clipboard for tests: a small Xlib client on a thread
// of its own that owns the CLIPBOARD selection and serves the values it was
// given, in one piece or in INCR chunks, or never answers at all.
// Include after <gtest/gtest.h>: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantoril::testing {

class ClipboardOwner {
public:
    // What the owner serves, built as serving({...}).inChunksOf(...)...
    struct Options {
        // Target name to value; TARGETS lists them all.
        std::map<std::string, std::string> values;
        // Targets listed in TARGETS but refused when asked for.
        std::vector<std::string> refused;
        // Values longer than this go out in INCR chunks of this size; 0: never.
        std::size_t incrementalChunk = 0;
        // The size an INCR transfer announces; absent: the value's size.
        std::optional<long> announcedSize;
        // False: the owner takes requests and never answers them.
        bool answers = true;
        // False: the owner refuses TARGETS, as old clients do.
        bool listsTargets = true;

        Options& refusing(std::vector<std::string> targets) {
            refused = std::move(targets);
            return *this;
        }
        Options& inChunksOf(std::size_t chunk, std::optional<long> announced = std::nullopt) {
            incrementalChunk = chunk;
            announcedSize = announced;
            return *this;
        }
        Options& neverAnswering() {
            answers = false;
            return *this;
        }
        Options& withoutTargets() {
            listsTargets = false;
            return *this;
        }
    };
    static Options serving(std::map<std::string, std::string> values) {
        Options options;
        options.values = std::move(values);
        return options;
    }

    ClipboardOwner(const std::string& display, Options options)
        : options_(std::move(options)), display_(XOpenDisplay(display.c_str())) {
        if (!display_) return;
        // A requestor that gave up closes its window while a chunk may be on
        // the way; Xlib's default handler would end the test process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // A test may end the server under it: the owner then stops serving.
        XSetIOErrorHandler([](Display*) { return 0; });
        XSetIOErrorExitHandler(
            display_, [](Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }, &lost_);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        owns_ = XGetSelectionOwner(display_, clipboard_) == window_;
        XSync(display_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClipboardOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // True once the owner holds the selection and serves it.
    bool owns() const { return owns_; }
    // The requests it has seen, answered or not.
    int requests() const { return requests_; }

private:
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string value;
        std::size_t sent = 0;
        bool done = false;
    };

    void serve() {
        while (!stop_ && !lost_) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) nextChunk(event.xproperty);
            }
            pollfd connection{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&connection, 1, 20);
        }
        // On the thread that used it: after a lost connection, Xlib would
        // wait forever for a lock held by this thread.
        XCloseDisplay(display_);
    }

    void answer(const XSelectionRequestEvent& request) {
        ++requests_;
        if (!options_.answers) return;
        Atom property = request.property != None ? request.property : request.target;
        bool served = false;
        if (request.target == targets_ && options_.listsTargets) {
            std::vector<long> atoms{static_cast<long>(targets_)};
            for (const auto& [name, value] : options_.values) {
                atoms.push_back(static_cast<long>(XInternAtom(display_, name.c_str(), False)));
            }
            for (const std::string& name : options_.refused) {
                atoms.push_back(static_cast<long>(XInternAtom(display_, name.c_str(), False)));
            }
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            served = true;
        } else if (request.target != targets_) {
            char* name = XGetAtomName(display_, request.target);
            auto found = options_.values.find(name ? name : "");
            if (name) XFree(name);
            if (found != options_.values.end()) {
                serveValue(request.requestor, property, request.target, found->second);
                served = true;
            }
        }
        XEvent notify{};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = request.requestor;
        notify.xselection.selection = request.selection;
        notify.xselection.target = request.target;
        notify.xselection.property = served ? property : None;
        notify.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, NoEventMask, &notify);
        XFlush(display_);
    }

    void serveValue(Window requestor, Atom property, Atom type, const std::string& value) {
        if (options_.incrementalChunk == 0 || value.size() <= options_.incrementalChunk) {
            XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
            return;
        }
        // The requestor deletes the announcement to ask for the first chunk.
        XSelectInput(display_, requestor, PropertyChangeMask);
        long size = options_.announcedSize.value_or(static_cast<long>(value.size()));
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers_.push_back({requestor, property, type, value});
    }

    void nextChunk(const XPropertyEvent& deleted) {
        for (Transfer& transfer : transfers_) {
            if (transfer.done || transfer.requestor != deleted.window || transfer.property != deleted.atom) continue;
            std::size_t length = std::min(options_.incrementalChunk, transfer.value.size() - transfer.sent);
            XChangeProperty(display_, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(transfer.value.data() + transfer.sent),
                            static_cast<int>(length));
            transfer.sent += length;
            // The empty chunk after the last one ends the transfer.
            transfer.done = length == 0;
            XFlush(display_);
        }
    }

    Options options_;
    Display* display_;
    Window window_ = 0;
    Atom clipboard_ = None, targets_ = None, incr_ = None;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::atomic<int> requests_{0};
    std::vector<Transfer> transfers_;
    std::thread thread_;
};

}  // namespace vantoril::testing
