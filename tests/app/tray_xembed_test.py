#!/usr/bin/env python3
"""The tray icon draws in an XEmbed tray.

Desktops without a status-notifier host (trayer, stalonetray, older panels) swallow a window that Qt draws
the icon in. This starts a virtual X display, an XEmbed tray on it and the program itself, then reads the
tray's pixels back: a tray that holds the icon shows more than its own panel colour.

Usage: tray_xembed_test.py <tessellarium program>
Exits 77 (skipped) when Xvfb, trayer, xwd or xwininfo is missing.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter

SKIPPED = 77
PANEL_WIDTH, PANEL_HEIGHT = 120, 24
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1000


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def root_pixels(display, rectangle):
    """The raw pixel values of a rectangle (x, y, width, height) of the root window, row by row, read
    from xwd's dump of the whole root: only the rectangle's are decoded, as the looks come four times a
    second and the screen holds a million pixels."""
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], check=True,
                          capture_output=True, timeout=30).stdout
    header = struct.unpack(">25I", dump[:100])
    header_size, bits_per_pixel, bytes_per_line = header[0], header[11], header[12]
    width, height, colours = header[4], header[5], header[19]
    byte_order = header[7]
    data = dump[header_size + 12 * colours:]
    step = bits_per_pixel // 8
    left, top, columns, lines = rectangle
    first, last = max(left, 0), min(left + columns, width)
    rows = []
    for y in range(max(top, 0), min(top + lines, height)):
        line = data[y * bytes_per_line:y * bytes_per_line + width * step]
        rows.append([int.from_bytes(line[x * step:(x + 1) * step], "little" if byte_order == 0 else "big")
                     for x in range(first, last)])
    return rows


def window_tree(display):
    """Every window under the root as (id, name, x, y, width, height, depth), in absolute coordinates."""
    listing = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], check=True,
                             capture_output=True, text=True, timeout=30).stdout
    windows = []
    for line in listing.splitlines():
        found = re.match(r"^(\s*)(0x[0-9a-f]+) (.*?):.*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$",
                         line)
        if found:
            indent, identifier, name, width, height, x, y = found.groups()
            windows.append((identifier, name, int(x), int(y), int(width), int(height), len(indent)))
    return windows


def tray_icon_rectangle(display):
    """Where the tray shows the icon it swallowed: the panel's child with the program's window in it."""
    tree = window_tree(display)
    for index, window in enumerate(tree):
        if window[1].startswith('"panel"'):
            for child in tree[index + 1:]:
                if child[6] <= window[6]:
                    break
                if '"Tessellarium"' in child[1]:
                    return child[2:6]
    return None


def colours_in(display, rectangle):
    counts = Counter()
    for row in root_pixels(display, rectangle):
        counts.update(row)
    return counts


def program_windows_over(display, rectangle):
    x, y, width, height = rectangle
    return [window for window in window_tree(display)
            if window[6] == 5 and '"Tessellarium"' in window[1] and window[4] > 1 and window[5] > 1 and
            window[2] < x + width and x < window[2] + window[4] and window[3] < y + height and y < window[3] + window[5]]


def wait_for(condition, seconds, what):
    # The X server, the tray and the program are other processes: their progress is only seen by looking.
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.25)
    raise SystemExit("timed out waiting for " + what)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    program = sys.argv[1]
    for tool in ("Xvfb", "trayer", "xwd", "xwininfo"):
        if not shutil.which(tool):
            print(tool + " is not installed: skipped")
            return SKIPPED

    started = []
    scratch = tempfile.mkdtemp(prefix="tess-tray-")
    try:
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                   "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT)],
                                  pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(server)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            display = ":" + announced.readline().strip()

        environment = dict(os.environ, DISPLAY=display)
        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", str(PANEL_WIDTH), "--heighttype", "pixel", "--height",
                                 str(PANEL_HEIGHT), "--transparent", "false"],
                                env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(tray)
        wait_for(lambda: any(window[1].startswith('"panel"') for window in window_tree(display)), 60,
                 "the tray's panel")

        home = os.path.join(scratch, "home")
        os.makedirs(home)
        program_environment = dict(
            environment, HOME=home, TESSELLARIUM_HOME=os.path.join(scratch, "data"),
            XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_STATE_HOME=os.path.join(home, ".local/state"),
            XDG_RUNTIME_DIR=scratch, TESS_DAEMON_HTTP="127.0.0.1:%d" % free_loopback_port(),
            QT_QPA_PLATFORM="xcb", ASAN_OPTIONS="detect_leaks=0:abort_on_error=0")
        program_environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
        app = subprocess.Popen([program], env=program_environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
        started.append(app)

        def drawn():
            if app.poll() is not None:
                raise SystemExit("the program ended with %d before its icon was drawn" % app.returncode)
            rectangle = tray_icon_rectangle(display)
            if not rectangle or rectangle[2] < 8 or rectangle[3] < 8:
                return False
            covering = program_windows_over(display, rectangle)
            if covering:
                raise SystemExit("a window of the program covers the tray: %s" % (covering,))
            # The icon's own pixels: more than one colour where the tray shows it.
            return len(colours_in(display, rectangle)) > 4

        # The program hides its windows while it starts, in steps over its first seconds: the icon must
        # still be there after them.
        wait_for(drawn, 120, "the icon's pixels in the tray")
        for _ in range(16):
            time.sleep(1)
            if not drawn():
                raise SystemExit("the icon was drawn, then vanished from the tray: %s" %
                                 (tray_icon_rectangle(display),))
        print("the tray shows the icon")
        return 0
    finally:
        for process in reversed(started):
            if process.poll() is None:
                try:
                    if process is started[-1] and len(started) == 3:
                        os.killpg(process.pid, signal.SIGTERM)
                    else:
                        process.terminate()
                    process.wait(timeout=30)
                except (subprocess.TimeoutExpired, ProcessLookupError):
                    process.kill()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
