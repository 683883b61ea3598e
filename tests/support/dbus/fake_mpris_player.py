"""A media player for tests: owns org.mpris.MediaPlayer2.<name> on the bus
named by DBUS_SESSION_BUS_ADDRESS and answers the MPRIS player calls.
Arguments: name, initial status, track id (object path), title."""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.example.FakePlayer"


class Player(dbus.service.Object):
    def __init__(self, bus, status, track, title):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status, self.track, self.title, self.plays = status, track, title, 0
        # "" answers Pause; "refuse" fails it and keeps playing; "pauseAndFail"
        # pauses but still answers with an error.
        self.pause_failure = ""

    def metadata(self):
        return dbus.Dictionary({"mpris:trackid": dbus.ObjectPath(self.track),
                                "xesam:title": dbus.String(self.title),
                                "xesam:artist": dbus.Array(["Someone"], signature="s")}, signature="sv")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        if prop == "PlaybackStatus":
            return dbus.String(self.status)
        if prop == "Metadata":
            return self.metadata()
        raise dbus.exceptions.DBusException("no such property")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"PlaybackStatus": dbus.String(self.status), "Metadata": self.metadata()}

    @dbus.service.method(PLAYER)
    def Pause(self):
        if self.pause_failure == "refuse":
            raise dbus.exceptions.DBusException("cannot pause now")
        if self.status == "Playing":
            self.status = "Paused"
        if self.pause_failure == "pauseAndFail":
            raise dbus.exceptions.DBusException("paused, with an error")

    @dbus.service.method(PLAYER)
    def Play(self):
        self.plays += 1
        self.status = "Playing"

    @dbus.service.method(CONTROL, in_signature="sss")
    def Set(self, status, track, title):
        self.status, self.track, self.title = status, track, title

    @dbus.service.method(CONTROL, in_signature="s")
    def FailPause(self, how):
        self.pause_failure = how

    @dbus.service.method(CONTROL, out_signature="i")
    def PlayCount(self):
        return self.plays


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.mpris.MediaPlayer2." + sys.argv[1], bus)
    player = Player(bus, sys.argv[2], sys.argv[3], sys.argv[4])
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
