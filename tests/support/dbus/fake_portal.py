"""A desktop portal for tests: owns org.freedesktop.portal.Desktop on the bus
named by DBUS_SESSION_BUS_ADDRESS and serves the GlobalShortcuts and
RemoteDesktop interfaces with their Request and Session objects, as the
interface files of xdg-desktop-portal-dev describe them. At start it checks
its methods and signals against those files (argument types and order), so
it never drifts from the published interfaces.

The test drives it through org.example.FakePortal on the portal's object:
SetBindAnswer(u) answers the next BindShortcuts (0 allow, 1 the user
refused, 2 failed) and SetTrigger(s) names the trigger the desktop reports;
Activate(s) and Deactivate(s) press and release a bound shortcut;
CloseSession() and CloseRemoteSession() end the shortcuts' and the
keyboard's session; Bound() tells what was
asked for (id, description, preferred trigger); SetStartAnswer(u) answers
the next remote-desktop Start and SetStartDevices(u) names the devices it
started (the keyboard, 1, by default); Keysyms() lists the keys sent
(keysym, state). SetUnanswered(s) names a method ("CreateSession",
"BindShortcuts", "SelectDevices", "Start"; empty: none) whose requests are
made but never answered, as a portal whose dialog never returns;
ClosedRequests() counts the requests their caller withdrew.
Arguments: the interface folder."""
import os
import sys
import xml.etree.ElementTree as ET

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.example.FakePortal"


def published(folder, interface):
    """{member: [types]} of the methods' in-arguments and the signals' arguments."""
    root = ET.parse(os.path.join(folder, interface + ".xml")).getroot()
    members = {}
    for node in root.iter("interface"):
        if node.get("name") != interface:
            continue
        for method in node.findall("method"):
            members[method.get("name")] = [a.get("type") for a in method.findall("arg") if a.get("direction") != "out"]
        for signal in node.findall("signal"):
            members[signal.get("name")] = [a.get("type") for a in signal.findall("arg")]
    return members


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path, on_close):
        super().__init__(bus, path)
        self.on_close = on_close

    @dbus.service.method(REQUEST)
    def Close(self):
        self.on_close()
        self.remove_from_connection()

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, kind):
        super().__init__(bus, path)
        self.path, self.kind, self.open = path, kind, True

    @dbus.service.method(SESSION)
    def Close(self):
        self.open = False

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        self.open = False


class RemoteDesktopSessions(dbus.service.Object):
    """RemoteDesktop's CreateSession. dbus-python finds a method by its Python
    name, so a name that two interfaces share lives in a base class: the
    lookup passes over GlobalShortcuts' and finds this one."""

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = self.make_session(sender, options, "remote")
        return self.respond(sender, options, 0, {"session_handle": path}, "CreateSession")


class Portal(RemoteDesktopSessions):
    def __init__(self, bus):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.sessions = {}
        self.bind_answer, self.trigger, self.start_answer, self.start_devices = 0, "", 0, 1
        self.unanswered, self.closed_requests = "", 0
        self.bound = []
        self.keysyms = []

    def respond(self, sender, options, response, results, method):
        token = str(options.get("handle_token", "t%d" % len(self.sessions)))
        path = "%s/request/%s/%s" % (PORTAL_PATH, sender_element(sender), token)
        request = Request(self.bus, path, self.count_closed)
        if method == self.unanswered:
            return dbus.ObjectPath(path)

        def answer():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        GLib.timeout_add(20, answer)
        return dbus.ObjectPath(path)

    def count_closed(self):
        self.closed_requests += 1

    def make_session(self, sender, options, kind):
        path = "%s/session/%s/%s" % (PORTAL_PATH, sender_element(sender), options["session_handle_token"])
        self.sessions[path] = Session(self.bus, path, kind)
        return path

    def live_session(self, handle, kind):
        session = self.sessions.get(str(handle))
        if not session or not session.open or session.kind != kind:
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.portal.Error.NotFound")
        return session

    # --- properties ---
    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version":
            return dbus.UInt32(1)
        if interface == REMOTE and name == "version":
            return dbus.UInt32(2)
        if interface == REMOTE and name == "AvailableDeviceTypes":
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    # --- GlobalShortcuts ---
    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = self.make_session(sender, options, "shortcuts")
        return self.respond(sender, options, 0, {"session_handle": dbus.ObjectPath(path)}, "CreateSession")

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        self.live_session(session_handle, "shortcuts")
        self.bound = [(str(i), str(o.get("description", "")), str(o.get("preferred_trigger", "")))
                      for i, o in shortcuts]
        results = {}
        if self.bind_answer == 0:
            results["shortcuts"] = dbus.Array(
                [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": self.trigger or t},
                                                 signature="sv")))
                 for i, d, t in self.bound], signature="(sa{sv})")
        return self.respond(sender, options, self.bind_answer, results, "BindShortcuts")

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session_handle, options, sender=None):
        self.live_session(session_handle, "shortcuts")
        return self.respond(sender, options, 0, {}, "ListShortcuts")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # --- RemoteDesktop ---
    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        self.live_session(session_handle, "remote")
        return self.respond(sender, options, 0, {}, "SelectDevices")

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        self.live_session(session_handle, "remote")
        return self.respond(sender, options, self.start_answer,
                            {"devices": dbus.UInt32(self.start_devices)} if self.start_answer == 0 else {}, "Start")

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.live_session(session_handle, "remote")
        self.keysyms.append((int(keysym), int(state)))

    # --- control ---
    @dbus.service.method(CONTROL, in_signature="u")
    def SetBindAnswer(self, answer):
        self.bind_answer = int(answer)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetTrigger(self, trigger):
        self.trigger = str(trigger)

    @dbus.service.method(CONTROL, in_signature="u")
    def SetStartAnswer(self, answer):
        self.start_answer = int(answer)

    @dbus.service.method(CONTROL, in_signature="u")
    def SetStartDevices(self, devices):
        self.start_devices = int(devices)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetUnanswered(self, method):
        self.unanswered = str(method)

    @dbus.service.method(CONTROL, out_signature="u")
    def ClosedRequests(self):
        return dbus.UInt32(self.closed_requests)

    def shortcut_session(self):
        for session in self.sessions.values():
            if session.open and session.kind == "shortcuts":
                return session
        raise dbus.exceptions.DBusException("no open shortcut session")

    @dbus.service.method(CONTROL, in_signature="s")
    def Activate(self, shortcut_id):
        self.Activated(dbus.ObjectPath(self.shortcut_session().path), shortcut_id, dbus.UInt64(1), {})

    @dbus.service.method(CONTROL, in_signature="s")
    def Deactivate(self, shortcut_id):
        self.Deactivated(dbus.ObjectPath(self.shortcut_session().path), shortcut_id, dbus.UInt64(2), {})

    @dbus.service.method(CONTROL, in_signature="s")
    def ChangeTrigger(self, trigger):
        session = self.shortcut_session()
        self.ShortcutsChanged(dbus.ObjectPath(session.path), dbus.Array(
            [dbus.Struct((i, dbus.Dictionary({"description": d, "trigger_description": trigger}, signature="sv")))
             for i, d, _ in self.bound], signature="(sa{sv})"))

    @dbus.service.method(CONTROL)
    def CloseSession(self):
        self.shortcut_session().Closed({})

    @dbus.service.method(CONTROL)
    def CloseRemoteSession(self):
        for session in self.sessions.values():
            if session.open and session.kind == "remote":
                session.Closed({})

    @dbus.service.method(CONTROL, out_signature="a(sss)")
    def Bound(self):
        return dbus.Array(self.bound, signature="(sss)")

    @dbus.service.method(CONTROL, out_signature="u")
    def OpenShortcutSessions(self):
        return dbus.UInt32(sum(1 for s in self.sessions.values() if s.open and s.kind == "shortcuts"))

    @dbus.service.method(CONTROL, out_signature="a(iu)")
    def Keysyms(self):
        return dbus.Array(self.keysyms, signature="(iu)")


def check_against_published(folder):
    table = Portal._dbus_class_table[Portal.__module__ + "." + Portal.__name__]
    for interface in (SHORTCUTS, REMOTE):
        spec = published(folder, interface)
        for name, member in table[interface].items():
            is_method = getattr(member, "_dbus_is_method", False)
            signature = member._dbus_in_signature if is_method else member._dbus_signature
            types = list(dbus.Signature(signature or ""))
            if spec.get(name) != types:
                sys.exit("fake portal: %s.%s takes %s, published %s" % (interface, name, types, spec.get(name)))


def main():
    check_against_published(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/dbus-1/interfaces")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()
