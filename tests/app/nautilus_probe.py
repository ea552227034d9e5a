"""Loads Tessellarium's Nautilus extension as Nautilus does (Python with the Nautilus 4.0 typelib) and
acts as Nautilus on the items the test names: asks their emblems and the menu items of selections, and
chooses one item. Prints what Nautilus would show, as JSON.

usage: nautilus_probe.py <extension.py> <request JSON>
  request: {"emblems": [path, ...], "menus": {name: [path, ...]}, "choose": {"menu": name, "label": text}}
Exits 77 (skipped) when the typelib is missing, saying so.
"""

import importlib.util
import json
import sys

try:
    import gi

    gi.require_version("Nautilus", "4.0")
    from gi.repository import Gio, GObject, Nautilus
except (ImportError, ValueError) as error:
    print("The Nautilus 4.0 typelib cannot be loaded (%s): install python3-nautilus and "
          "gir1.2-nautilus-4.0." % error, file=sys.stderr)
    sys.exit(77)


class FileInfo(GObject.GObject, Nautilus.FileInfo):
    """One item as Nautilus hands it to extensions."""

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.emblems = []

    def do_get_uri(self):
        return Gio.File.new_for_path(self.path).get_uri()

    def do_get_uri_scheme(self):
        return "file"

    def do_get_location(self):
        return Gio.File.new_for_path(self.path)

    def do_add_emblem(self, emblem):
        self.emblems.append(emblem)


def main():
    spec = importlib.util.spec_from_file_location("tessellarium_nautilus", sys.argv[1])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    request = json.loads(sys.argv[2])
    extension = module.TessellariumExtension()
    answer = {"emblems": {}, "menus": {}, "chosen": False}
    for path in request.get("emblems", []):
        info = FileInfo(path)
        extension.update_file_info(info)
        answer["emblems"][path] = info.emblems
    items_by_menu = {}
    for name, paths in request.get("menus", {}).items():
        items = extension.get_file_items([FileInfo(path) for path in paths])
        items_by_menu[name] = items
        answer["menus"][name] = [{"label": item.props.label, "sensitive": item.props.sensitive} for item in items]
    choose = request.get("choose")
    if choose:
        for item in items_by_menu.get(choose["menu"], []):
            if item.props.label == choose["label"]:
                item.activate()
                answer["chosen"] = True
    extension.helper.stop()
    print(json.dumps(answer))


main()
