/* Linked into every executable of an AddressSanitizer build: a library is
 * never unloaded, so LeakSanitizer's check at exit still sees its code and
 * its data. Qt unloads its plugins, and with them what they loaded (the
 * Wayland platform plugin brings EGL and Mesa), before that check runs: an
 * allocation made there is then reported with "<unknown module>" frames,
 * which no suppression can name, and what the library's globals still held
 * no longer counts as reachable. */
#include <dlfcn.h>

int dlclose(void* handle) {
    (void)handle;
    return 0;
}
