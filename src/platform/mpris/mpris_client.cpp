/*
 * Lists media players on D-Bus, reads their state and sends them Pause or Play through sd-bus.
 * Each public call opens a private connection with openBus, does its blocking calls in turn and
 * closes the connection through Bus, so calls share just the address and the time limit. State
 * comes from readPlayer, which needs a playback status but accepts missing metadata. Names without
 * the MPRIS prefix are turned away before anything is sent to them.
 */
#include "platform/mpris/mpris_client.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

namespace platform {
namespace {

// The closing dot matters: the bare name "org.mpris.MediaPlayer2" does not match, a name with a
// player part does.
constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr std::size_t kMaximumText = 4096;

// Flushes queued messages before closing, so nothing already handed to sd-bus is dropped with the
// connection.
struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Gives a started connection with the call time limit set, or null on failure. An empty address
// selects the user's bus.
Bus openBus(const std::string& address, std::chrono::microseconds timeout) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&bus) < 0) return nullptr;
    } else {
        if (sd_bus_new(&bus) < 0) return nullptr;
        // A custom address needs the bus client flag: it makes sd-bus say Hello and obtain a
        // unique name, without which a message bus will not route calls.
        if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            // Nothing owns the raw pointer yet, so the failure path has to release it by hand.
            sd_bus_unref(bus);
            return nullptr;
        }
    }
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(timeout.count()));
    return Bus(bus);
}

// Overlong text is dropped, not cut: 4096 bytes are kept, 4097 give nothing. A shortened track id
// would no longer match the player's own.
std::optional<std::string> boundedText(const char* text) {
    if (!text || std::strlen(text) > kMaximumText) return std::nullopt;
    return std::string(text);
}

// Reads the trackid and title out of an a{sv} Metadata message.
void readMetadata(sd_bus_message* m, MprisPlayerState& state) {
    // Properties.Get wraps its result in a variant, so that layer is opened before the array. A
    // return on a malformed message leaves the fields read so far in place.
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a{sv}") < 0) return;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return;
    // A positive result means an entry was entered; zero marks the end of the array.
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return;
        const char* contents = nullptr;
        char type = 0;
        // Peeking yields the signature inside the variant without consuming it, so the branches
        // below can check the type before they read.
        if (sd_bus_message_peek_type(m, &type, &contents) < 0) return;
        const char* value = nullptr;
        // A track id sent as a string ("s") instead of an object path ("o") fails this test and
        // falls through to the skip, so one odd entry does not end the parsing.
        if (std::strcmp(key, "mpris:trackid") == 0 && contents && std::strcmp(contents, "o") == 0 &&
            sd_bus_message_read(m, "v", "o", &value) >= 0) {
            state.trackID = boundedText(value);
        } else if (std::strcmp(key, "xesam:title") == 0 && contents && std::strcmp(contents, "s") == 0 &&
                   sd_bus_message_read(m, "v", "s", &value) >= 0) {
            state.title = boundedText(value);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return;
        }
        // The entry has to be fully consumed and closed before the next one can be entered; that
        // is why unknown keys are skipped above.
        if (sd_bus_message_exit_container(m) < 0) return;
    }
}

// Asks for the status first: a player that fails here counts as absent and costs no second call.
// Each of the two calls has its own time limit.
std::optional<MprisPlayerState> readPlayer(sd_bus* bus, const std::string& busName) {
    char* status = nullptr;
    if (sd_bus_get_property_string(bus, busName.c_str(), kPath, kPlayer, "PlaybackStatus", nullptr, &status) < 0)
        return std::nullopt;
    MprisPlayerState state{busName, status, std::nullopt, std::nullopt};
    // sd-bus allocated the string with malloc; the state above already holds a copy.
    std::free(status);
    sd_bus_message* reply = nullptr;
    // A failure here is tolerated: the state is returned with its status and without track id or
    // title.
    if (sd_bus_call_method(bus, busName.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get", nullptr, &reply, "ss",
                           kPlayer, "Metadata") >= 0) {
        Message owned(reply);
        readMetadata(reply, state);
    }
    return state;
}

bool callPlayer(const std::string& address, std::chrono::microseconds timeout, const std::string& busName,
                const char* method) {
    // Tested before connecting, so Pause and Play cannot be sent to other services on the bus.
    if (busName.rfind(kPrefix, 0) != 0) return false;
    Bus bus = openBus(address, timeout);
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), busName.c_str(), kPath, kPlayer, method, nullptr, &reply, "");
    // On failure the reply stays null, and unique_ptr does not call its deleter for null.
    Message owned(reply);
    // Success means the player replied without an error, not that playback has changed.
    return r >= 0;
}

}  // namespace

MprisClient::MprisClient(std::string busAddress, std::chrono::microseconds callTimeout)
    : busAddress_(std::move(busAddress)), callTimeout_(callTimeout) {}

// An empty list means the bus answered and has no players; nullopt means the list could not be
// obtained.
std::optional<std::vector<MprisPlayerState>> MprisClient::players() const {
    Bus bus = openBus(busAddress_, callTimeout_);
    if (!bus) return std::nullopt;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, &reply, "") < 0)
        return std::nullopt;
    Message owned(reply);
    std::vector<std::string> names;
    if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "s") < 0) return std::nullopt;
    const char* name = nullptr;
    // Each name points into the reply and is copied. The loop reads on to the end of the array,
    // but names past maximumPlayers are ignored.
    while (sd_bus_message_read(reply, "s", &name) > 0)
        if (std::strncmp(name, kPrefix, std::strlen(kPrefix)) == 0 && names.size() < maximumPlayers)
            names.emplace_back(name);
    std::vector<MprisPlayerState> players;
    // Players are asked one after another, so slow ones add up. One that left the bus since the
    // listing is silently left out.
    for (const auto& busName : names)
        if (auto state = readPlayer(bus.get(), busName)) players.push_back(std::move(*state));
    return players;
}

std::optional<MprisPlayerState> MprisClient::player(const std::string& busName) const {
    if (busName.rfind(kPrefix, 0) != 0) return std::nullopt;
    Bus bus = openBus(busAddress_, callTimeout_);
    if (!bus) return std::nullopt;
    return readPlayer(bus.get(), busName);
}

bool MprisClient::pause(const std::string& busName) const {
    return callPlayer(busAddress_, callTimeout_, busName, "Pause");
}
bool MprisClient::play(const std::string& busName) const {
    return callPlayer(busAddress_, callTimeout_, busName, "Play");
}

}  // namespace platform
