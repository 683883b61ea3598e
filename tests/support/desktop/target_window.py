# A dictation target for desktop tests: one GTK 3 program with `count`
# windows titled "<name> 1" ... "<name> <count>", each holding one empty text
# entry. The first window has the focus. Commands on standard input, one per
# line, each answered with "ok" once applied:
#   focus N    presents window N and focuses its entry
#   destroy N  destroys window N
#   copy TEXT  puts TEXT on the clipboard, as a user's copy in this program
# Prints "ready" once every window is shown.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk

name, count = sys.argv[1], int(sys.argv[2])

GLib.set_prgname(name)
Gdk.set_program_class(name)
windows = {}
entries = {}
for number in range(count, 0, -1):
    window = Gtk.Window(title=f"{name} {number}")
    window.set_default_size(360, 60)
    entry = Gtk.Entry()
    window.add(entry)
    window.show_all()
    windows[number] = window
    entries[number] = entry


def present(number):
    windows[number].present_with_time(Gdk.CURRENT_TIME)
    entries[number].grab_focus()
    entries[number].set_position(-1)


def on_command(channel, condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    words = line.split()
    if words and words[0] == "copy":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(line.rstrip("\n")[len("copy ") :], -1)
    elif len(words) == 2 and words[1].isdigit() and int(words[1]) in windows:
        number = int(words[1])
        if words[0] == "focus":
            present(number)
        elif words[0] == "destroy":
            windows.pop(number).destroy()
            entries.pop(number)
    print("ok", flush=True)
    return True


present(1)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_command)
print("ready", flush=True)
Gtk.main()
