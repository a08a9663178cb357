#!/usr/bin/python3
"""The layer check of scripts/layers.py on small made-up trees: each fault it must
find, found with its file and line, and a tree that keeps its layers passed.
Threading: one thread."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ beside the script in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import layers  # noqa: E402


def tree(files):
    """A temporary tree (not a git checkout) holding {path: text}."""
    root = tempfile.TemporaryDirectory()
    for path, text in files.items():
        os.makedirs(os.path.join(root.name, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root.name, path), "w", encoding="utf-8") as out:
            out.write(text)
    return root


def include(*names):
    return "".join(f'#include "{name}"\n' for name in names)


# A tree that keeps its layers: every arrow points down, the tools include each other
# without a cycle, a file includes its neighbour by its bare name.
SOUND = {
    "include/canwire/canwire.h": "",
    "platform/socket.h": "",
    "platform/posix/socket.cpp": include("platform/socket.h"),
    "protocol/packet.h": include("canwire/canwire.h"),
    "protocol/packet.cpp": include("packet.h"),
    "buffer/bounded_queue.h": "#include <mutex>\n",
    "net/service.h": include("platform/socket.h", "protocol/packet.h"),
    "device/device.h": include("net/service.h", "buffer/bounded_queue.h"),
    "api/exports.cpp": include("device/device.h", "canwire/canwire.h"),
    "tools/common/syntax.h": include("canwire/canwire.h"),
    "tools/hub/hub.h": include("tools/common/syntax.h", "net/service.h"),
    "tools/cli/main.cpp": include("tools/hub/hub.h"),
    "tests/support/wait.h": "",
    "tests/net/service_test.cpp": include("tests/support/wait.h", "net/service.h"),
}


class LayerCheck(unittest.TestCase):
    def faults(self, changes):
        files = dict(SOUND)
        files.update(changes)
        with tree(files) as root:
            return layers.analyse(root)[0]

    def test_a_sound_tree_passes_and_draws_every_arrow(self):
        with tree(SOUND) as root:
            faults, edges, components = layers.analyse(root)
        self.assertEqual(faults, [])
        self.assertIn(("device", "net"), edges)
        self.assertIn(("tools/cli", "tools/hub"), edges)
        self.assertNotIn(("protocol", "protocol"), edges)
        self.assertIn("tests/net", components)
        self.assertRegex(layers.drawing(edges, components), r"\ndevice +-> buffer, net\n")

    def test_each_fault_is_found_where_it_is(self):
        cases = [
            ("an arrow up a layer", {"net/tcp.cpp": "\n" + include("device/device.h")},
             "net/tcp.cpp:2: net (transport) includes device/device.h, a layer up (device)"),
            ("the public headers reaching into the library", {"include/canwire/x.hpp": include("net/service.h")},
             "include/canwire/x.hpp:1: include (public headers) includes net/service.h, a layer up (transport)"),
            ("sideways in a closed layer", {"buffer/ring.h": include("protocol/packet.h")},
             "buffer/ring.h:1: buffer includes protocol/packet.h, beside it in the closed layer codec and queue"),
            ("the library reaching into the tools", {"device/x.cpp": include("tools/common/syntax.h")},
             "device/x.cpp:1: device (device) includes tools/common/syntax.h, a layer up (tools)"),
            ("a cycle between folders of an open layer", {"tools/hub/hub.cpp": include("tools/cli/main.cpp")},
             "cycle between folders: tools/cli <-> tools/hub"),
            ("a cycle between files", {"net/a.h": include("b.h"), "net/b.h": include("net/a.h")},
             "cycle between files: net/a.h <-> net/b.h"),
            ("a name no file has", {"device/y.cpp": include("device/gone.h")},
             'device/y.cpp:1: "device/gone.h" names no file of the tree'),
            ("a folder in no layer", {"stray/z.cpp": ""}, "stray/z.cpp: its folder stray is in no layer"),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                self.assertIn(expected, self.faults(change))

    def test_the_drawing_must_be_current(self):
        with tree(SOUND) as root:
            doc = os.path.join(root, "layers.md")
            with open(doc, "w", encoding="utf-8") as out:
                out.write("# Layers\n(an old drawing)\n")
            script = os.path.join(os.path.dirname(layers.__file__), "layers.py")
            code = os.system(f"'{sys.executable}' '{script}' --root '{root}' --doc '{doc}' > /dev/null")
            self.assertNotEqual(code, 0)
            self.assertEqual(os.system(f"'{sys.executable}' '{script}' --root '{root}' --write-doc '{doc}' "
                                       f"--doc '{doc}' > /dev/null"), 0)


if __name__ == "__main__":
    unittest.main()
