#include "platform/wayland/data_control_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace platform::wayland {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

int leftMs(Clock::time_point deadline) {
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// Writes all of data to a reader's pipe within the limit; a reader that
// stops reading or goes away only ends its own transfer.
void writeAll(int fd, const std::string& data, std::chrono::milliseconds limit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + limit;
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, leftMs(deadline)) <= 0) return;
    }
}

// Reads the pipe to its end within the limit and the byte budget; false
// when the owner was too slow or sent too much.
bool readAll(int fd, std::string& out, std::size_t budget, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (true) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, leftMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > budget) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

struct DataControlClipboard::Impl {
    struct Offer {
        Impl* owner = nullptr;
        zwlr_data_control_offer_v1* offer = nullptr;
        std::vector<std::string> types;
    };
    struct Source {
        Impl* owner = nullptr;
        zwlr_data_control_source_v1* source = nullptr;
        ClipboardContents contents;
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

    int wake = -1;
    std::mutex mutex;  // guards tasks
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> stopping{false};
    std::thread thread;

    Impl(const std::string& socket, WaylandLimits waylandLimits, DataControlLimits dataLimits)
        : connection(socket, waylandLimits), limits(dataLimits) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager =
            static_cast<zwlr_data_control_manager_v1*>(connection.bind(&zwlr_data_control_manager_v1_interface, 1));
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
        connection.roundtrip();  // the current selection
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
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
        std::uint64_t one = 1;
        (void)::write(wake, &one, sizeof one);
    }

    template <class Result>
    Result onThread(std::function<Result()> work) {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        {
            std::lock_guard lock(mutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        poke();
        return result.get();
    }

    void run() {
        while (!stopping) {
            try {
                connection.dispatchPending();
            } catch (const WaylandError&) {
                // A broken connection serves nothing; calls still get answers.
            }
            runTasks();
            pollfd fds[2] = {{connection.fileDescriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)::read(wake, &count, sizeof count);
            }
        }
        runTasks();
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
            task();
        }
    }

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
        auto* self = static_cast<Impl*>(data);
        auto offer = std::make_unique<Offer>();
        offer->owner = self;
        offer->offer = id;
        static const zwlr_data_control_offer_v1_listener listener = {
            .offer =
                [](void* data, zwlr_data_control_offer_v1*, const char* type) {
                    auto* offer = static_cast<Offer*>(data);
                    if (type && offer->types.size() < offer->owner->limits.maximumFormats)
                        offer->types.emplace_back(type);
                },
        };
        zwlr_data_control_offer_v1_add_listener(id, &listener, offer.get());
        self->offers.push_back(std::move(offer));
    }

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

    void set(ClipboardContents contents) {
        if (current) zwlr_data_control_source_v1_destroy(current->source);
        current.reset();
        if (contents.empty()) {
            zwlr_data_control_device_v1_set_selection(device, nullptr);
        } else {
            current = std::make_unique<Source>();
            current->owner = this;
            current->contents = std::move(contents);
            current->source = zwlr_data_control_manager_v1_create_data_source(manager);
            static const zwlr_data_control_source_v1_listener listener = {
                .send =
                    [](void* data, zwlr_data_control_source_v1*, const char* type, int fd) {
                        auto* source = static_cast<Source*>(data);
                        Fd pipe(fd);
                        ++source->reads;
                        for (const auto& [format, bytes] : source->contents) {
                            if (type && format == type) {
                                writeAll(pipe.fd, bytes, source->owner->limits.transferLimit);
                                return;
                            }
                        }
                    },
                .cancelled = [](void* data,
                                zwlr_data_control_source_v1*) { static_cast<Source*>(data)->cancelled = true; },
            };
            zwlr_data_control_source_v1_add_listener(current->source, &listener, current.get());
            for (const auto& [format, bytes] : current->contents)
                zwlr_data_control_source_v1_offer(current->source, format.c_str());
            zwlr_data_control_device_v1_set_selection(device, current->source);
        }
        try {
            connection.roundtrip();
        } catch (const WaylandError&) {}
    }

    std::optional<ClipboardContents> read() {
        if (current && !current->cancelled) return current->contents;
        if (!selection) return ClipboardContents{};
        ClipboardContents contents;
        std::size_t budget = limits.maximumBytes;
        for (const std::string& type : selection->types) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
            Fd readEnd(fds[0]);
            {
                Fd writeEnd(fds[1]);
                zwlr_data_control_offer_v1_receive(selection->offer, type.c_str(), writeEnd.fd);
                if (wl_display_flush(connection.display()) < 0 && errno != EAGAIN) return std::nullopt;
            }
            std::string bytes;
            if (!readAll(readEnd.fd, bytes, budget, limits.transferLimit)) return std::nullopt;
            budget -= bytes.size();
            contents.emplace_back(type, std::move(bytes));
        }
        return contents;
    }
};

DataControlClipboard::DataControlClipboard(const std::string& socket, WaylandLimits limits,
                                           DataControlLimits dataLimits)
    : impl_(std::make_unique<Impl>(socket, limits, dataLimits)) {}

DataControlClipboard::~DataControlClipboard() = default;

ClipboardContents DataControlClipboard::textContents(const std::string& text) {
    ClipboardContents contents;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
        contents.emplace_back(type, text);
    return contents;
}

void DataControlClipboard::set(ClipboardContents contents) {
    impl_->onThread<void>([this, &contents] { impl_->set(std::move(contents)); });
}

int DataControlClipboard::readCount() const {
    return impl_->onThread<int>([this] { return impl_->current ? impl_->current->reads : 0; });
}

bool DataControlClipboard::ownsSelection() const {
    return impl_->onThread<bool>([this] { return impl_->current && !impl_->current->cancelled; });
}

std::optional<ClipboardContents> DataControlClipboard::read() {
    return impl_->onThread<std::optional<ClipboardContents>>([this] { return impl_->read(); });
}

}  // namespace platform::wayland
