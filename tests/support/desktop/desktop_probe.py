# Reads the desktop the way a user's tools see it, for desktop tests. Prints
# one JSON document:
#   texts APP   {"windows": {title: entry text}, "labels": [names]} of the
#               application named APP on the accessibility bus: the text of
#               each window's first editable text field, and the accessible
#               names of everything else (labels, buttons) up to a bound
#   clipboard   {"text": the CLIPBOARD selection's text or null}
#   watch APP TITLE SECONDS
#               prints "ready" once it has read the text field of APP's
#               window TITLE, then "changed" as soon as that text differs,
#               or "timeout" after SECONDS. The field is read again when the
#               application reports a text change on the accessibility bus
#               (and every 50 ms in case a report is lost), so the watch
#               takes no processor time from the programs it times while
#               nothing changes.
import json
import sys

import gi

MAX_DEPTH = 24
MAX_NODES = 4000


def texts(app_name, fields=None):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    windows, labels = {}, []
    desktop = Atspi.get_desktop(0)
    seen = 0

    def walk(node, depth, window):
        nonlocal seen
        seen += 1
        if node is None or depth > MAX_DEPTH or seen > MAX_NODES:
            return
        role = node.get_role()
        name = node.get_name() or ""
        if role == Atspi.Role.FRAME:
            window = name
        if role == Atspi.Role.TEXT and node.get_state_set().contains(Atspi.StateType.EDITABLE):
            if window not in windows:
                windows[window] = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                if fields is not None:
                    fields[window] = node
        elif name:
            labels.append(name)
        for index in range(min(node.get_child_count(), MAX_NODES)):
            walk(node.get_child_at_index(index), depth + 1, window)

    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_name() == app_name:
            walk(app, 0, None)
    return {"windows": windows, "labels": labels}


def clipboard():
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk

    return {"text": Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()}


def watch(app_name, title, seconds):
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib

    fields = {}
    texts(app_name, fields)
    field = fields.get(title)
    if field is None:
        sys.exit("no such field")

    def read():
        return Atspi.Text.get_text(field, 0, Atspi.Text.get_character_count(field))

    before = read()
    outcome = []

    def finish(word):
        if not outcome:
            outcome.append(word)
            print(word, flush=True)
            Atspi.event_quit()
        return False

    def check(*_):
        if not outcome and read() != before:
            finish("changed")
        return not outcome

    listener = Atspi.EventListener.new(check)
    listener.register("object:text-changed")
    GLib.timeout_add(50, check)
    GLib.timeout_add(int(seconds * 1000), finish, "timeout")
    print("ready", flush=True)
    # A change between the first read and the listener's registration.
    check()
    if not outcome:
        Atspi.event_main()


if len(sys.argv) == 5 and sys.argv[1] == "watch":
    watch(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    sys.exit(0)
elif len(sys.argv) == 3 and sys.argv[1] == "texts":
    result = texts(sys.argv[2])
elif len(sys.argv) == 2 and sys.argv[1] == "clipboard":
    result = clipboard()
else:
    sys.exit("usage: desktop_probe.py texts APP | clipboard")
print(json.dumps(result), flush=True)
