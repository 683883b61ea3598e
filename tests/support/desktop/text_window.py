# A small GTK 3 window for desktop tests: a text entry and a password entry.
# Arguments: the program class (the window's desktop id), the entry's text,
# which entry takes the focus ("text", "password", "select": the text
# entry with its second word selected, or "none": no widget can take the
# focus, so a paste goes nowhere) and, optionally, text
# this window puts on the clipboard. Prints "ready" once the window is shown.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk

name, text, focus = sys.argv[1], sys.argv[2], sys.argv[3]
clipboard_text = sys.argv[4] if len(sys.argv) > 4 else None

GLib.set_prgname(name)
Gdk.set_program_class(name)
window = Gtk.Window(title=name)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
entry = Gtk.Entry()
entry.set_text(text)
password = Gtk.Entry()
password.set_visibility(False)
password.set_text("hunter2 secret")
box.pack_start(entry, False, False, 0)
box.pack_start(password, False, False, 0)
window.add(box)
if focus == "none":
    entry.set_can_focus(False)
    password.set_can_focus(False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
target = password if focus == "password" else entry
if focus != "none":
    target.grab_focus()
if focus == "select":
    start = text.find(" ") + 1
    entry.select_region(start, text.find(" ", start))
elif focus != "none":
    target.set_position(-1)
if clipboard_text is not None:
    Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(clipboard_text, -1)
print("ready", flush=True)
Gtk.main()
