#!/usr/bin/python3
"""The layer check of scripts/layers.py on small made-up trees: each fault it must
find in the includes and in the CMake targets' links, found where it is, and a tree
that keeps its layers passed.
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

    def test_each_fault_of_the_targets_is_found(self):
        cmake = {
            "platform/CMakeLists.txt": "add_library(canwire_platform STATIC socket.cpp)\n",
            "net/CMakeLists.txt": "# links only what is below\nadd_library(canwire_net STATIC tcp.cpp)\n"
                                  "target_link_libraries(canwire_net PRIVATE canwire_warnings\n  PUBLIC canwire_platform)\n",
            "device/CMakeLists.txt": "add_library(canwire_device STATIC device.cpp)\n"
                                     "target_link_libraries(canwire_device PRIVATE canwire_net Threads::Threads)\n",
            "tools/common/CMakeLists.txt": "add_library(tool_common STATIC a.cpp)\n",
            "tools/hub/CMakeLists.txt": "add_library(hub STATIC hub.cpp)\ntarget_link_libraries(hub PUBLIC tool_common)\n",
            "tools/cli/CMakeLists.txt": "add_library(cli STATIC cli.cpp)\nadd_executable(cli-program main.cpp)\n"
                                        "target_link_libraries(cli-program PRIVATE cli hub)\n",
        }
        with tree(cmake) as root:
            self.assertEqual(layers.analyse_targets(root), [])
        cases = [
            ("a link up a layer", {"platform/CMakeLists.txt": "add_library(canwire_platform STATIC s.cpp)\n"
                                                              "target_link_libraries(canwire_platform canwire_net)\n"},
             "platform/CMakeLists.txt: platform (platform) target canwire_platform links canwire_net (net), "
             "a layer up (transport)"),
            ("folders that link each other", {"tools/hub/CMakeLists.txt": "add_library(hub STATIC hub.cpp)\n"
                                                                          "target_link_libraries(hub PUBLIC cli)\n"},
             "cycle between the folders of linked targets: tools/cli <-> tools/hub"),
            ("targets that link each other", {"tools/common/CMakeLists.txt": "add_library(tool_common STATIC a.cpp)\n"
                                                                             "target_link_libraries(tool_common hub)\n"},
             "cycle between targets: hub <-> tool_common"),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                files = dict(cmake)
                files.update(change)
                with tree(files) as root:
                    self.assertIn(expected, layers.analyse_targets(root))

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
