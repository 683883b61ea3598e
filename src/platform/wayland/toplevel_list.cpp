/*
 * Keeps a local copy of the compositor's window list, built from events. Callbacks gather a
 * window's changes in a pending record, and its "done" event publishes them together, so a reader
 * does not see half an update. The public calls that list or activate windows first take in
 * waiting events through refresh(), then walk the entries. The constructor makes two round trips,
 * so the list starts out filled.
 */
#include "platform/wayland/toplevel_list.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace platform::wayland {

struct ToplevelList::Impl {
    struct Entry {
        Impl* owner = nullptr;
        zwlr_foreign_toplevel_handle_v1* handle = nullptr;
        Toplevel shown;    // as of the last "done"
        Toplevel pending;  // changes since
    };

    // Declared first, so destroyed last: the destructor's body still needs the connection to
    // destroy the handles, manager and seat.
    WaylandConnection connection;
    ToplevelLimits limits;
    wl_seat* seat = nullptr;
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    // Held by pointer because an entry's address is its listener's data and has to stay the same
    // when the vector grows or shifts.
    std::vector<std::unique_ptr<Entry>> entries;
    std::uint32_t nextID = 1;
    // Set when refresh() or activate() meets a WaylandError and not cleared again; refresh() then
    // returns at once.
    bool broken = false;

    Impl(const std::string& socket, WaylandLimits waylandLimits, ToplevelLimits toplevelLimits)
        : connection(socket, waylandLimits), limits(toplevelLimits) {
        seat = static_cast<wl_seat*>(connection.bind(&wl_seat_interface, 1));
        manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            connection.bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
        // The manager is required, the seat is not: without a seat the list still works, and
        // activate() returns false.
        if (!manager) {
            if (seat) wl_seat_destroy(seat);
            throw WaylandError("The Wayland compositor does not list its windows");
        }
        static const zwlr_foreign_toplevel_manager_v1_listener listener = {
            .toplevel = onToplevel,
            .finished = [](void*, zwlr_foreign_toplevel_manager_v1*) {},
        };
        zwlr_foreign_toplevel_manager_v1_add_listener(manager, &listener, this);
        connection.roundtrip();  // the toplevels
        connection.roundtrip();  // their titles, ids and states
    }

    ~Impl() {
        for (auto& entry : entries) zwlr_foreign_toplevel_handle_v1_destroy(entry->handle);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
    }

    // The limit counts bytes: with 1024, a title of 1030 bytes loses its last 6. Null becomes an
    // empty string.
    std::string bounded(const char* text) const {
        std::string value = text ? text : "";
        if (value.size() > limits.maximumText) value.resize(limits.maximumText);
        return value;
    }

    static void onToplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Impl*>(data);
        // A window past the limit is dropped for good: its handle goes, so it is not picked up
        // later when others close. It uses up no id.
        if (self->entries.size() >= self->limits.maximumToplevels) {
            zwlr_foreign_toplevel_handle_v1_destroy(handle);
            return;
        }
        auto entry = std::make_unique<Entry>();
        entry->owner = self;
        entry->handle = handle;
        // Both copies need the id, since "done" overwrites shown with the whole of pending. Ids
        // start at 1, apart from a Toplevel's default of 0.
        entry->pending.id = entry->shown.id = self->nextID++;
        static const zwlr_foreign_toplevel_handle_v1_listener listener = {
            .title =
                [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
                    auto* entry = static_cast<Entry*>(data);
                    entry->pending.title = entry->owner->bounded(title);
                },
            .app_id =
                [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* appID) {
                    auto* entry = static_cast<Entry*>(data);
                    entry->pending.appID = entry->owner->bounded(appID);
                },
            .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
            .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
            .state =
                [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
                    auto* entry = static_cast<Entry*>(data);
                    const auto* begin = static_cast<const std::uint32_t*>(states->data);
                    // The array's size is in bytes: 8 bytes hold two states. The event carries the
                    // full set, so a missing activated state clears the flag.
                    const auto* end = begin + states->size / sizeof(std::uint32_t);
                    entry->pending.activated =
                        std::find(begin, end, ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) != end;
                },
            .done =
                [](void* data, zwlr_foreign_toplevel_handle_v1*) {
                    // Pending is copied, not emptied: when just the title changes next, the
                    // application id stays as it was.
                    static_cast<Entry*>(data)->shown = static_cast<Entry*>(data)->pending;
                },
            .closed =
                [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                    auto* entry = static_cast<Entry*>(data);
                    zwlr_foreign_toplevel_handle_v1_destroy(handle);
                    // Frees the entry this callback was given, so nothing may use it afterwards.
                    std::erase_if(entry->owner->entries, [entry](const auto& kept) { return kept.get() == entry; });
                },
            .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
        };
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, entry.get());
        self->entries.push_back(std::move(entry));
    }

    // Runs the callbacks above, which may add or erase entries, so call it before iterating over
    // them, not during.
    void refresh() {
        if (broken) return;
        try {
            connection.dispatchPending();
        } catch (const WaylandError&) {
            broken = true;
            for (auto& entry : entries) zwlr_foreign_toplevel_handle_v1_destroy(entry->handle);
            // Emptied so that the destructor does not destroy these handles a second time.
            entries.clear();
        }
    }
};

ToplevelList::ToplevelList(const std::string& socket, WaylandLimits limits, ToplevelLimits toplevelLimits)
    : impl_(std::make_unique<Impl>(socket, limits, toplevelLimits)) {}

ToplevelList::~ToplevelList() = default;

std::vector<Toplevel> ToplevelList::toplevels() {
    impl_->refresh();
    std::vector<Toplevel> list;
    for (const auto& entry : impl_->entries) list.push_back(entry->shown);
    return list;
}

std::optional<Toplevel> ToplevelList::activated() {
    for (Toplevel& toplevel : toplevels())
        if (toplevel.activated) return toplevel;
    return std::nullopt;
}

bool ToplevelList::activate(std::uint32_t id) {
    impl_->refresh();
    if (!impl_->seat) return false;
    for (const auto& entry : impl_->entries) {
        if (entry->shown.id != id) continue;
        // The request names a seat, hence the check above.
        zwlr_foreign_toplevel_handle_v1_activate(entry->handle, impl_->seat);
        try {
            impl_->connection.roundtrip();
            // The round trip may have run the closed callback and erased this entry, so the loop
            // ends here without touching it again. True means the compositor has handled the
            // request, not that the window is now the activated one.
            return true;
        } catch (const WaylandError&) {
            impl_->broken = true;
            return false;
        }
    }
    return false;
}

// Tells what the last refresh() or activate() found; it does not test the connection itself.
bool ToplevelList::connected() const noexcept { return !impl_->broken; }

int ToplevelList::fileDescriptor() const { return impl_->connection.fileDescriptor(); }

}  // namespace platform::wayland
