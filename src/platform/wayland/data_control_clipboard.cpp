/*
 * Owns and reads the Wayland clipboard through the wlr data-control protocol, without a window or
 * focus. After construction one thread does all the work on the connection: its loop dispatches
 * events, runs queued tasks, then polls the connection, an eventfd and the pipe of each transfer.
 * The public methods post a task and wait for its answer through a future. Content moves through
 * non-blocking pipes in small steps, so a slow reader or owner holds up neither the loop nor the
 * other transfers, and each transfer has a deadline.
 */
#include "platform/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a descriptor. Move assignment swaps, so the old descriptor closes when the moved-from
// object dies: assigning a temporary Fd() closes the pipe at the end of that statement.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
};

// Held at 0 or above, because poll() would wait without end on a negative timeout.
int leftMs(Clock::time_point deadline) {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// One format going to a reader of ours.
struct Outgoing {
    Fd pipe;
    // Shared with the Source, so a transfer under way keeps its bytes when set() replaces the
    // clipboard in the meantime.
    std::shared_ptr<const ClipboardContents> contents;
    // An index into `contents`; `written` counts the bytes of that format already in the pipe.
    std::size_t format = 0;
    std::size_t written = 0;
    Clock::time_point deadline;

    const std::string& bytes() const { return (*contents)[format].second; }
    // Writes what the pipe takes now; false once the transfer is over
    // (all written, or the reader went away).
    bool writeSome() {
        const std::string& data = bytes();
        while (written < data.size()) {
            ssize_t n = ::write(pipe.fd, data.data() + written, data.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Only a full pipe keeps the transfer alive, to go on when poll() reports room; any
            // other error ends it.
            return n < 0 && errno == EAGAIN;
        }
        // Empty data lands here at once. The caller drops the transfer, which closes the pipe, and
        // that close tells the reader that the data is complete.
        return false;
    }
};

// A read of another client's selection: every format asked for at once,
// the answers gathered until each pipe ends or the deadline passes.
struct Incoming {
    struct Part {
        std::string type;
        Fd pipe;
        std::string bytes;
        bool ended = false;
    };
    std::vector<Part> parts;
    // Bytes still allowed, shared by all parts: with 100 left, a part that brings 60 leaves 40 for
    // the others, and 41 more break the whole read.
    std::size_t budget = 0;
    Clock::time_point deadline;
    // Must be set exactly once before the read is dropped: a second set_value throws, and a
    // promise that dies unset throws in the waiting caller.
    std::promise<std::optional<ClipboardContents>> result;

    // Reads what the part's pipe holds now; false when the owner broke the
    // transfer or sent more than the budget.
    bool readSome(Part& part) {
        char buffer[65536];
        while (true) {
            ssize_t n = ::read(part.pipe.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN;
            // End of file is the owner's only sign that a format is complete. The pipe closes
            // here, and `ended` keeps it out of later polls.
            if (n == 0) {
                part.ended = true;
                part.pipe = Fd();
                return true;
            }
            // Checked before the subtraction, since the unsigned budget would wrap around to a
            // huge number.
            if (static_cast<std::size_t>(n) > budget) return false;
            budget -= static_cast<std::size_t>(n);
            part.bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // True for no parts as well, so a selection without formats is finished as soon as it is asked
    // for.
    bool complete() const {
        return std::ranges::all_of(parts, [](const Part& part) { return part.ended; });
    }
    // Moves the bytes out of the parts and answers the caller, so the read must be dropped right
    // after.
    void finish() {
        ClipboardContents contents;
        for (Part& part : parts) contents.emplace_back(std::move(part.type), std::move(part.bytes));
        result.set_value(std::move(contents));
    }
};

}  // namespace

struct DataControlClipboard::Impl {
    // libwayland keeps a raw pointer to this as listener data, so it lives on the heap: its
    // address stays the same while the unique_ptr moves from `offers` to `selection`.
    struct Offer {
        Impl* owner = nullptr;
        zwlr_data_control_offer_v1* offer = nullptr;
        std::vector<std::string> types;
    };
    // One clipboard content of ours, from set() until the next set(). `reads` therefore starts at
    // 0 for each content, and `cancelled` turns true when another client takes the selection.
    struct Source {
        Impl* owner = nullptr;
        zwlr_data_control_source_v1* source = nullptr;
        std::shared_ptr<const ClipboardContents> contents;
        int reads = 0;
        bool cancelled = false;
    };

    WaylandConnection connection;
    DataControlLimits limits;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::vector<std::unique_ptr<Offer>> offers;  // announced, not yet the selection or replaced
    std::unique_ptr<Offer> selection;
    std::unique_ptr<Source> current;
    // Transfers under way, touched only by the clipboard's thread.
    std::list<Outgoing> outgoing;
    std::list<Incoming> incoming;

    int wake = -1;
    // Tasks are the one queue other threads write to; the Wayland state is left to the clipboard's
    // thread, so it needs no lock.
    std::mutex mutex;  // guards tasks
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> stopping{false};
    std::thread thread;

    Impl(const std::string& socket, WaylandLimits waylandLimits, DataControlLimits dataLimits)
        : connection(socket, waylandLimits), limits(dataLimits) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager =
            static_cast<zwlr_data_control_manager_v1*>(connection.bind(&zwlr_data_control_manager_v1_interface, 1));
        // The destructor does not run when a constructor throws, so whichever of the two was bound
        // is released here.
        if (!seat || !manager) {
            if (manager) zwlr_data_control_manager_v1_destroy(manager);
            if (seat) wl_seat_destroy(seat);
            throw WaylandError("The Wayland compositor offers no clipboard control");
        }
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        static const zwlr_data_control_device_v1_listener listener = {
            .data_offer = onDataOffer,
            .selection = onSelection,
            .finished = [](void*, zwlr_data_control_device_v1*) {},
            .primary_selection = onPrimarySelection,
        };
        zwlr_data_control_device_v1_add_listener(device, &listener, this);
        // Dispatched on the constructing thread, which is possible because the clipboard's thread
        // does not exist yet.
        connection.roundtrip();  // the current selection
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Last, since run() uses the connection, the device and the eventfd from its first turn.
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        // Set before the poke, so that the woken loop sees it and ends. Only after the join may
        // the proxies go, as the thread could still be using them; the connection, a member,
        // outlives them all.
        stopping = true;
        poke();
        thread.join();
        if (current) zwlr_data_control_source_v1_destroy(current->source);
        for (auto& offer : offers) zwlr_data_control_offer_v1_destroy(offer->offer);
        if (selection) zwlr_data_control_offer_v1_destroy(selection->offer);
        zwlr_data_control_device_v1_destroy(device);
        zwlr_data_control_manager_v1_destroy(manager);
        wl_seat_destroy(seat);
        ::close(wake);
    }

    void poke() {
        // An eventfd adds up what is written, so several pokes before the loop looks make one
        // wake-up, and runTasks() then empties the whole queue.
        std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        poke();
    }

    // Runs `work` on the clipboard's thread and waits for its result without a time limit; an
    // exception from it reaches the caller through the future. Calling this on the clipboard's
    // thread itself would deadlock, as the task could not start until the call returned.
    template <class Result>
    Result onThread(std::function<Result()> work) {
        // Shared because std::function needs a copyable callable and a packaged_task can only be
        // moved.
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    void run() {
        // A reader that goes away mid-transfer ends only its transfer: the
        // write fails instead of raising SIGPIPE, which would end the process.
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
        std::vector<pollfd> fds;
        while (!stopping) {
            try {
                connection.dispatchPending();
            } catch (const WaylandError&) {
                // A broken connection serves nothing; calls still get answers.
            }
            // Events and tasks come before the poll list is built, as both can start transfers:
            // one added later would have no entry in it.
            runTasks();
            endOverdueTransfers();
            // Rebuilt each turn. Index 0 is the connection, 1 the eventfd, and from 2 on come the
            // outgoing pipes, then the open parts of each incoming read. Nothing may add or remove
            // a transfer between here and serveTransfers(), which counts through the same order.
            fds.assign({{connection.fileDescriptor(), POLLIN, 0}, {wake, POLLIN, 0}});
            for (const Outgoing& transfer : outgoing) fds.push_back({transfer.pipe.fd, POLLOUT, 0});
            for (const Incoming& read : incoming)
                for (const Incoming::Part& part : read.parts)
                    if (!part.ended) fds.push_back({part.pipe.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), nextWakeMs()) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                // Reading sets the eventfd back to zero; otherwise each poll would return at once.
                std::uint64_t count;
                (void)::read(wake, &count, sizeof count);
            }
            serveTransfers(fds);
        }
        // Tasks posted before the stop still run, so no caller of onThread() is left waiting.
        // Reads that these tasks start are answered with nothing just below.
        runTasks();
        for (Incoming& read : incoming) read.result.set_value(std::nullopt);
        incoming.clear();
        outgoing.clear();
    }

    void runTasks() {
        while (true) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Run without the lock, so that other threads can post while a long task is at work.
            task();
        }
    }

    // The poll's wait: up to the next transfer's deadline, a second at most.
    int nextWakeMs() const {
        // A transfer due in 300 ms shortens the wait to about 300 ms; with none under way the loop
        // turns about once a second.
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        for (const Outgoing& transfer : outgoing) next = std::min(next, transfer.deadline);
        for (const Incoming& read : incoming) next = std::min(next, read.deadline);
        return leftMs(next);
    }

    void endOverdueTransfers() {
        const Clock::time_point now = Clock::now();
        // Dropping the transfer closes its pipe, so the reader sees the data end there.
        outgoing.remove_if([now](const Outgoing& transfer) { return transfer.deadline <= now; });
        // All or nothing: formats that did arrive whole are dropped with the rest, and the caller
        // gets no contents.
        std::erase_if(incoming, [now](Incoming& read) {
            if (read.deadline > now) return false;
            read.result.set_value(std::nullopt);
            return true;
        });
    }

    // Moves every transfer whose pipe is ready; the descriptors follow the
    // order `run` listed them in.
    void serveTransfers(const std::vector<pollfd>& fds) {
        std::size_t next = 2;
        for (auto transfer = outgoing.begin(); transfer != outgoing.end();) {
            const short events = fds[next++].revents;
            // Any event counts, not only POLLOUT: a reader that closed its end shows as an error,
            // and the failing write then ends the transfer.
            if (events && !transfer->writeSome())
                transfer = outgoing.erase(transfer);
            else
                ++transfer;
        }
        for (auto read = incoming.begin(); read != incoming.end();) {
            bool broken = false;
            for (Incoming::Part& part : read->parts) {
                // Skipped without taking an entry, since run() listed none for an ended part.
                if (part.ended) continue;
                const short events = fds[next++].revents;
                // A broken read still steps over the entries of its other parts, so that the next
                // read finds its own.
                if (events && !broken && !read->readSome(part)) broken = true;
            }
            if (broken) {
                read->result.set_value(std::nullopt);
                read = incoming.erase(read);
            } else if (read->complete()) {
                read->finish();
                read = incoming.erase(read);
            } else {
                ++read;
            }
        }
    }

    // The compositor first announces an offer, then its formats one by one, then which offer is
    // the selection. Until that last event the offer waits in `offers`.
    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
        auto* self = static_cast<Impl*>(data);
        auto offer = std::make_unique<Offer>();
        offer->owner = self;
        offer->offer = id;
        static const zwlr_data_control_offer_v1_listener listener = {
            .offer =
                [](void* data, zwlr_data_control_offer_v1*, const char* type) {
                    auto* offer = static_cast<Offer*>(data);
                    // Formats beyond the limit are ignored, which also bounds the pipes that
                    // startRead() opens at once.
                    if (type && offer->types.size() < offer->owner->limits.maximumFormats)
                        offer->types.emplace_back(type);
                },
        };
        zwlr_data_control_offer_v1_add_listener(id, &listener, offer.get());
        self->offers.push_back(std::move(offer));
    }

    // A null id means that the clipboard is empty: no offer matches it, and `selection` stays
    // unset.
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
        auto* self = static_cast<Impl*>(data);
        if (self->selection) zwlr_data_control_offer_v1_destroy(self->selection->offer);
        self->selection.reset();
        for (auto it = self->offers.begin(); it != self->offers.end(); ++it) {
            if ((*it)->offer != id) continue;
            self->selection = std::move(*it);
            self->offers.erase(it);
            break;
        }
    }

    // Only the clipboard matters here: the primary selection's offer goes.
    static void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
        auto* self = static_cast<Impl*>(data);
        std::erase_if(self->offers, [id](const std::unique_ptr<Offer>& offer) {
            if (offer->offer != id) return false;
            zwlr_data_control_offer_v1_destroy(offer->offer);
            return true;
        });
    }

    // A reader asked for a format of ours: the bytes go out from the loop.
    static void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int fd) {
        auto* source = static_cast<Source*>(data);
        Impl& self = *source->owner;
        // Owns the descriptor from the start, so each early return closes it and the reader gets
        // an end of file instead of waiting.
        Fd pipe(fd);
        // Counts requests, including those that are then turned away for an unknown format or too
        // many readers.
        ++source->reads;
        if (!type || self.outgoing.size() >= self.limits.maximumReaders) return;
        const ClipboardContents& contents = *source->contents;
        for (std::size_t format = 0; format < contents.size(); ++format) {
            if (contents[format].first != type) continue;
            ::fcntl(pipe.fd, F_SETFL, ::fcntl(pipe.fd, F_GETFL) | O_NONBLOCK);
            Outgoing transfer{std::move(pipe), source->contents, format, 0, Clock::now() + self.limits.serveLimit};
            // Tries at once: content that fits the pipe is done here and never enters the list.
            // Only what is left waits for the loop.
            if (transfer.writeSome()) self.outgoing.push_back(std::move(transfer));
            return;
        }
    }

    // Replaces what we offer; empty contents clear the clipboard. Must run on the clipboard's
    // thread. Readers still being served keep the old bytes through their shared pointer, though
    // the old source is gone.
    void set(ClipboardContents contents) {
        if (current) zwlr_data_control_source_v1_destroy(current->source);
        current.reset();
        if (contents.empty()) {
            zwlr_data_control_device_v1_set_selection(device, nullptr);
        } else {
            current = std::make_unique<Source>();
            current->owner = this;
            current->contents = std::make_shared<const ClipboardContents>(std::move(contents));
            current->source = zwlr_data_control_manager_v1_create_data_source(manager);
            static const zwlr_data_control_source_v1_listener listener = {
                .send = onSend,
                .cancelled = [](void* data,
                                zwlr_data_control_source_v1*) { static_cast<Source*>(data)->cancelled = true; },
            };
            zwlr_data_control_source_v1_add_listener(current->source, &listener, current.get());
            // All formats are named before the source becomes the selection; the protocol allows
            // none to be added after that.
            for (const auto& [format, bytes] : *current->contents)
                zwlr_data_control_source_v1_offer(current->source, format.c_str());
            zwlr_data_control_device_v1_set_selection(device, current->source);
        }
        try {
            connection.roundtrip();
        } catch (const WaylandError&) {}
    }

    bool ownsSelection() {
        try {
            // Brings in a cancellation that is already on its way, so that the flag below is up to
            // date.
            connection.roundtrip();
        } catch (const WaylandError&) {}
        return current && !current->cancelled;
    }

    // Starts reading the selection; the answer comes through `result`.
    void startRead(std::promise<std::optional<ClipboardContents>> result, Clock::time_point deadline) {
        // Our own content is answered from memory, without a pipe or the compositor.
        if (current && !current->cancelled) return result.set_value(*current->contents);
        // An empty clipboard gives empty contents, while a read that failed gives nullopt.
        if (!selection) return result.set_value(ClipboardContents{});
        // The task may have waited in the queue past its deadline.
        if (Clock::now() >= deadline) return result.set_value(std::nullopt);
        Incoming read;
        read.budget = limits.maximumBytes;
        read.deadline = deadline;
        for (const std::string& type : selection->types) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return result.set_value(std::nullopt);
            // Closes our write end on each turn of the loop; libwayland has made its own copy for
            // the message by then. Left open here, it would keep the pipe from ever reaching end
            // of file.
            Fd writeEnd(fds[1]);
            read.parts.push_back({type, Fd(fds[0]), {}, false});
            zwlr_data_control_offer_v1_receive(selection->offer, type.c_str(), writeEnd.fd);
        }
        // The owner holds its copies of the write ends once they are sent.
        if (wl_display_flush(connection.display()) < 0 && errno != EAGAIN) return result.set_value(std::nullopt);
        // Moved in only now, because the early returns above still answer through `result`.
        read.result = std::move(result);
        if (read.complete()) return read.finish();
        incoming.push_back(std::move(read));
    }
};

DataControlClipboard::DataControlClipboard(const std::string& socket, WaylandLimits limits,
                                           DataControlLimits dataLimits)
    : impl_(std::make_unique<Impl>(socket, limits, dataLimits)) {}

DataControlClipboard::~DataControlClipboard() = default;

ClipboardContents DataControlClipboard::textContents(const std::string& text) {
    ClipboardContents contents;
    // Readers ask for a format by its exact name, so the same text is offered under the MIME types
    // and the older X11 names.
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
        contents.emplace_back(type, text);
    return contents;
}

void DataControlClipboard::set(ClipboardContents contents) {
    // Capturing the parameter by reference works because onThread() does not return before the
    // task is done.
    impl_->onThread<void>([this, &contents] { impl_->set(std::move(contents)); });
}

int DataControlClipboard::readCount() const {
    return impl_->onThread<int>([this] { return impl_->current ? impl_->current->reads : 0; });
}

bool DataControlClipboard::ownsSelection() const {
    return impl_->onThread<bool>([this] { return impl_->ownsSelection(); });
}

std::optional<ClipboardContents> DataControlClipboard::read() {
    // One deadline from the call: however many formats the owner offers,
    // and whatever the clipboard's thread was doing when asked.
    const Clock::time_point deadline = Clock::now() + impl_->limits.readLimit;
    // Shared with the task, which may run after this call has given up: the promise must then
    // still exist to take an answer that nobody reads.
    auto result = std::make_shared<std::promise<std::optional<ClipboardContents>>>();
    std::future<std::optional<ClipboardContents>> answer = result->get_future();
    impl_->post([this, result, deadline] { impl_->startRead(std::move(*result), deadline); });
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace platform::wayland
