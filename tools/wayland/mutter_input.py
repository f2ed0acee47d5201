#!/usr/bin/python3
"""Keys, clicks and screenshots on a headless GNOME session, through mutter's
own D-Bus services (org.gnome.Mutter.RemoteDesktop and .ScreenCast), as a
person at the machine would give them.

  mutter_input.py     reads commands from standard input, one per line:
    key NAME...       presses and releases each key (Tab, Return, Escape,
                      Up, Down, Left, Right, space, F10, or Shift+Tab ...)
    click X Y         moves the pointer to (X, Y) of the monitor and clicks
    shot FILE         one frame of the monitor as a PNG
  and answers each with "done" (or "error: ..."). Prints "ready" first. A
  headless seat has a keyboard only while a remote-desktop session lasts: one
  is held for the whole run.
"""
import glob
import os
import subprocess
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
SC = "org.gnome.Mutter.ScreenCast"
RD = "org.gnome.Mutter.RemoteDesktop"
KEYS = {"Tab": 0xFF09, "Return": 0xFF0D, "Escape": 0xFF1B, "space": 0x20, "Left": 0xFF51,
        "Up": 0xFF52, "Right": 0xFF53, "Down": 0xFF54, "Home": 0xFF50, "End": 0xFF57,
        "F4": 0xFFC1, "F9": 0xFFC6, "F10": 0xFFC7, "Shift": 0xFFE1, "Ctrl": 0xFFE3, "Alt": 0xFFE9}


def spin(condition, seconds):
    context = GLib.MainContext.default()
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        context.iteration(False)
        time.sleep(0.01)
    return condition()


def monitor_stream(session_id=None):
    """A screen cast of the monitor: its session object and PipeWire node (a list filled later)."""
    cast = dbus.Interface(bus.get_object(SC, "/org/gnome/Mutter/ScreenCast"), SC)
    path = cast.CreateSession({"remote-desktop-session-id": session_id} if session_id else {})
    session = dbus.Interface(bus.get_object(SC, path), SC + ".Session")
    stream = session.RecordMonitor("", {"cursor-mode": dbus.UInt32(1)})
    node = []
    bus.add_signal_receiver(lambda n: node.append(int(n)), "PipeWireStreamAdded", SC + ".Stream",
                            SC, stream)
    return session, stream, node


def shot(out):
    session, _, node = monitor_stream()
    session.Start()
    if not spin(lambda: node, 10):
        raise RuntimeError("no PipeWire stream for the screenshot")
    pattern = out + ".part%d.png"
    gst = subprocess.Popen(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node[0]}", "num-buffers=3",
                            "always-copy=true", "!", "videoconvert", "!", "pngenc", "!",
                            "multifilesink", f"location={pattern}"])
    try:
        gst.wait(timeout=3)  # a still screen sends few frames
    except subprocess.TimeoutExpired:
        gst.terminate()
        gst.wait()
    session.Stop()
    parts = sorted(glob.glob(out + ".part*.png"))
    if not parts:
        raise RuntimeError("no frame for the screenshot")
    os.replace(parts[-1], out)
    for part in parts[:-1]:
        os.remove(part)


def main():
    remote = dbus.Interface(bus.get_object(RD, "/org/gnome/Mutter/RemoteDesktop"), RD)
    path = remote.CreateSession()
    rs = dbus.Interface(bus.get_object(RD, path), RD + ".Session")
    session_id = dbus.Interface(bus.get_object(RD, path), "org.freedesktop.DBus.Properties").Get(
        RD + ".Session", "SessionId")
    cast, stream, node = monitor_stream(session_id)
    rs.Start()
    spin(lambda: node, 10)
    time.sleep(0.5)  # clients bind the new keyboard
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        try:
            if not words:
                continue
            if words[0] == "key":
                for chord in words[1:]:
                    parts = [KEYS.get(p, ord(p[0]) if len(p) == 1 else 0) for p in chord.split("+")]
                    for k in parts:
                        rs.NotifyKeyboardKeysym(dbus.UInt32(k), True)
                    time.sleep(0.05)
                    for k in reversed(parts):
                        rs.NotifyKeyboardKeysym(dbus.UInt32(k), False)
                    time.sleep(0.25)
            elif words[0] == "click":
                rs.NotifyPointerMotionAbsolute(stream, dbus.Double(float(words[1])),
                                               dbus.Double(float(words[2])))
                time.sleep(0.15)
                rs.NotifyPointerButton(dbus.Int32(0x110), True)
                time.sleep(0.08)
                rs.NotifyPointerButton(dbus.Int32(0x110), False)
            elif words[0] == "shot":
                shot(words[1])
            print("done", flush=True)
        except Exception as e:  # one failed command is told, the session goes on
            print(f"error: {e}", flush=True)
    rs.Stop()


main()
