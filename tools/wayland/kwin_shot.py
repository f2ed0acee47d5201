#!/usr/bin/python3
"""kwin_shot.py OUT.png : the whole KWin workspace as a PNG, through
org.kde.KWin.ScreenShot2 (the compositor runs with
KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1). KWin writes raw 32-bit pixels
(BGRA in memory) to the pipe it is given; ImageMagick's convert makes the PNG."""
import os
import subprocess
import sys
import threading

import dbus

shots = dbus.Interface(dbus.SessionBus().get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2"),
                       "org.kde.KWin.ScreenShot2")
read_end, write_end = os.pipe()
pixels = bytearray()


def drain():
    while chunk := os.read(read_end, 1 << 20):
        pixels.extend(chunk)


reader = threading.Thread(target=drain)
reader.start()
meta = shots.CaptureWorkspace({"include-cursor": True, "native-resolution": True},
                              dbus.types.UnixFd(write_end))
os.close(write_end)
reader.join()
width, height, stride = int(meta["width"]), int(meta["height"]), int(meta["stride"])
rows = b"".join(bytes(pixels[y * stride:y * stride + width * 4]) for y in range(height))
subprocess.run(["convert", "-size", f"{width}x{height}", "-depth", "8", "bgra:-", sys.argv[1]],
               input=rows, check=True)
