#!/usr/bin/python3
# x_click.py X Y [X Y ...]   clicks the left button at each X,Y of the X display in $DISPLAY
# (XTest), two seconds apart, so the demo screenshots can open a message or a dialog first.
import ctypes, sys, time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
points = [int(v) for v in sys.argv[1:]]
for i in range(0, len(points) - 1, 2):
    if i:
        time.sleep(2)
    xtst.XTestFakeMotionEvent(display, -1, points[i], points[i + 1], 0)
    xtst.XTestFakeButtonEvent(display, 1, 1, 50)
    xtst.XTestFakeButtonEvent(display, 1, 0, 50)
    x11.XFlush(display)
x11.XCloseDisplay(display)
