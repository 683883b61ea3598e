// A clipboard owner that takes its time: it offers `formats` formats
// (text/x-format-0, ...), and answers each request, one after another, only
// after `delay` milliseconds, with "format N". Each request is noted in the
// log file as it arrives; "ready" comes first, once the clipboard is ours.
// It serves until another client takes the clipboard.
// Arguments: formats, delay in milliseconds, the log file. Environment:
// WAYLAND_DISPLAY.
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

struct Owner {
    std::chrono::milliseconds delay{0};
    std::ofstream log;
    bool cancelled = false;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* owner = static_cast<Owner*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0)
        owner->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        owner->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
}

void onSend(void* data, zwlr_data_control_source_v1*, const char* type, int fd) {
    auto* owner = static_cast<Owner*>(data);
    owner->log << "request " << type << std::endl;
    std::this_thread::sleep_for(owner->delay);
    const std::string name(type);
    const std::string answer = "format " + name.substr(name.rfind('-') + 1);
    (void)::write(fd, answer.data(), answer.size());
    ::close(fd);
}

void onCancelled(void* data, zwlr_data_control_source_v1*) { static_cast<Owner*>(data)->cancelled = true; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a reader that gave up closed its pipe
    Owner owner;
    const int formats = std::atoi(argv[1]);
    owner.delay = std::chrono::milliseconds(std::atoi(argv[2]));
    owner.log.open(argv[3], std::ios::app);
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    static const wl_registry_listener registryListener = {.global = onGlobal, .global_remove = nullptr};
    wl_registry_add_listener(wl_display_get_registry(display), &registryListener, &owner);
    wl_display_roundtrip(display);
    if (!owner.seat || !owner.manager) return 1;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(owner.manager, owner.seat);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(owner.manager);
    static const zwlr_data_control_source_v1_listener sourceListener = {.send = onSend, .cancelled = onCancelled};
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, &owner);
    for (int format = 0; format < formats; ++format)
        zwlr_data_control_source_v1_offer(source, ("text/x-format-" + std::to_string(format)).c_str());
    zwlr_data_control_device_v1_set_selection(device, source);
    wl_display_roundtrip(display);
    owner.log << "ready" << std::endl;
    while (!owner.cancelled && wl_display_dispatch(display) >= 0) {}
    return 0;
}
