"""Tessellarium's badges and menu items in Nautilus.

Nautilus loads this file from ~/.local/share/nautilus-python/extensions/, where Tessellarium installs it.
It decides nothing itself: it asks Tessellarium's file-manager helper (tessellarium-finder-sync, started
once and kept running, one JSON request per line) for the emblem of each item Nautilus shows and for
the menu items of a selection, and tells it which item was chosen. The helper hands the chosen items to
Tessellarium, which does the work.
"""

import json
import subprocess
import threading

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

# The installer writes the helper's path here.
FINDER_SYNC_PROGRAM = "@TESSELLARIUM_FINDER_SYNC@"

# How often the emblems the program changes (a badge update) are asked for while Nautilus is open.
CHANGE_POLL_SECONDS = 5


class FinderSyncHelper:
    """The helper process and its one-request-at-a-time conversation."""

    def __init__(self, program):
        self.program = program
        self.process = None
        self.lock = threading.Lock()
        self.changed_listener = None

    def _start(self):
        self.process = subprocess.Popen(
            [self.program, "--serve"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            bufsize=1,
        )

    def ask(self, request):
        """The helper's answer to a request, or None when it cannot be reached."""
        with self.lock:
            # A helper that ended (an update of the program, a crash) is started again once.
            for _ in range(2):
                try:
                    if self.process is None or self.process.poll() is not None:
                        self._start()
                    self.process.stdin.write(json.dumps(request) + "\n")
                    self.process.stdin.flush()
                    line = self.process.stdout.readline()
                    if line:
                        answer = json.loads(line)
                        break
                except (OSError, ValueError):
                    pass
                self.stop()
            else:
                return None
        changed = answer.get("changed") or []
        if changed and self.changed_listener is not None:
            self.changed_listener(changed)
        return answer

    def is_running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is not None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=2)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
            self.process = None


def _path_of(file_info):
    if file_info.get_uri_scheme() != "file":
        return None
    location = file_info.get_location()
    return location.get_path() if location is not None else None


def _invalidate(paths):
    """Asks Nautilus to ask again for the emblems of items whose badge the program changed."""

    def invalidate():
        for path in paths:
            uri = GLib.filename_to_uri(path, None)
            info = Nautilus.FileInfo.lookup_for_uri(uri) if hasattr(Nautilus.FileInfo, "lookup_for_uri") else None
            if info is not None:
                info.invalidate_extension_info()
        return False

    GLib.idle_add(invalidate)


class TessellariumExtension(GObject.GObject, Nautilus.InfoProvider, Nautilus.MenuProvider):
    def __init__(self, helper=None):
        super().__init__()
        self.helper = helper or FinderSyncHelper(FINDER_SYNC_PROGRAM)
        self.helper.changed_listener = _invalidate
        self._poll = None

    def _watch_changes(self):
        if self._poll is None:
            self._poll = GLib.timeout_add_seconds(CHANGE_POLL_SECONDS, self._poll_changes)

    def _poll_changes(self):
        if self.helper.is_running():
            self.helper.ask({"request": "directories"})
        return True

    # Nautilus.InfoProvider
    def update_file_info(self, file_info):
        path = _path_of(file_info)
        if path is None:
            return Nautilus.OperationResult.COMPLETE
        answer = self.helper.ask({"request": "badges", "paths": [path]})
        self._watch_changes()
        badge = ((answer or {}).get("badges") or {}).get(path) or {}
        emblem = badge.get("emblem")
        if emblem:
            file_info.add_emblem(emblem)
        return Nautilus.OperationResult.COMPLETE

    # Nautilus.MenuProvider
    def get_file_items(self, files):
        paths = [path for path in (_path_of(f) for f in files) if path is not None]
        return self._menu_items({"request": "menu", "paths": paths, "kind": "contextualMenuForItems"})

    def get_background_items(self, current_folder):
        request = {"request": "menu", "kind": "contextualMenuForContainer"}
        path = _path_of(current_folder)
        if path is not None:
            request["target"] = path
        return self._menu_items(request)

    def _menu_items(self, request):
        menu = self.helper.ask(request)
        if not menu or "items" not in menu:
            return []
        items = []
        for index, entry in enumerate(menu["items"]):
            item = Nautilus.MenuItem(
                name="Tessellarium::%d::%s" % (index, entry.get("action") or "none"),
                label=entry.get("title", ""),
                tip=menu.get("title", ""),
                sensitive=bool(entry.get("enabled")) and bool(entry.get("action")),
            )
            if entry.get("action"):
                item.connect("activate", self._activate, entry["action"], list(entry.get("paths") or []))
            items.append(item)
        return items

    def _activate(self, _item, action, paths):
        self.helper.ask({"request": "invoke", "action": action, "paths": paths})
