#!/usr/bin/python3
# Holds a desktop-portal screen cast open for the bare side of
# bench/portal_recording_cpu.sh: CreateSession, SelectSources (monitor, cursor
# embedded, as the back end asks on a portal that offers only monitors),
# Start, OpenPipeWireRemote; prints "node N WIDTHxHEIGHT" and keeps the
# session (and the remote's descriptor) until its standard input closes, then
# closes the session. Needs python3-dbus and python3-gi; the session bus is
# $DBUS_SESSION_BUS_ADDRESS.
import os
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREENCAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"
MONITOR, CURSOR_EMBEDDED = 1, 2


def fail(message):
    print("portal_session: " + message, file=sys.stderr)
    sys.exit(1)


class Cast:
    def __init__(self):
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SessionBus()
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.portal = dbus.Interface(self.bus.get_object(PORTAL, PATH), SCREENCAST)
        self.loop = GLib.MainLoop()
        self.count = 0
        self.answer = None

    # Calls a request-returning method and waits for its Response.
    def request(self, method, *args):
        self.count += 1
        token = "bench%d_%d" % (os.getpid(), self.count)
        path = "%s/request/%s/%s" % (PATH, self.sender, token)
        self.answer = None

        def on_response(code, results):
            self.answer = (int(code), results)
            self.loop.quit()

        match = self.bus.add_signal_receiver(
            on_response, "Response", REQUEST, PORTAL, path)
        options = dict(args[-1])
        options["handle_token"] = token
        getattr(self.portal, method)(*args[:-1], options)
        GLib.timeout_add_seconds(30, self.loop.quit)
        self.loop.run()
        match.remove()
        if self.answer is None:
            fail(method + ": no answer from the portal")
        if self.answer[0] != 0:
            fail("%s: refused (response %d)" % (method, self.answer[0]))
        return self.answer[1]

    def open(self):
        results = self.request("CreateSession", {
            "session_handle_token": "bench%d" % os.getpid()})
        session = dbus.ObjectPath(results["session_handle"])
        self.request("SelectSources", session, {
            "types": dbus.UInt32(MONITOR),
            "cursor_mode": dbus.UInt32(CURSOR_EMBEDDED),
            "multiple": False})
        results = self.request("Start", session, "", {})
        streams = results.get("streams", [])
        if not streams:
            fail("Start gave no stream")
        node, props = streams[0]
        size = props.get("size", (0, 0))
        remote = self.portal.OpenPipeWireRemote(session, {})
        return session, int(node), size, remote.take()


def main():
    cast = Cast()
    session, node, size, remote_fd = cast.open()
    print("node %d %dx%d" % (node, size[0], size[1]), flush=True)
    sys.stdin.read()  # until the script closes it
    os.close(remote_fd)
    cast.bus.get_object(PORTAL, session).Close(
        dbus_interface="org.freedesktop.portal.Session")


if __name__ == "__main__":
    main()
