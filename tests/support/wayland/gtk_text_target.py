# A GTK 3 window on Wayland to paste into: one text entry, whose text is
# written to a file (replaced whole) each time it changes.
# Arguments: the application id, the file.
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk

app_id, path = sys.argv[1], sys.argv[2]
GLib.set_prgname(app_id)


def save(entry):
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        out.write(entry.get_text())
    os.replace(partial, path)


window = Gtk.Window(title="Paste target")
entry = Gtk.Entry()
entry.connect("changed", save)
window.add(entry)
window.set_default_size(400, 60)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
Gtk.main()
