#!/usr/bin/env python3
"""scripts/check-layers on scratch copies of the tree, each with one fault put in (or none): what
the check must catch and what it must let through.
    CHECK_LAYERS=path ROOT=tree python3 check_layers_test.py [-v]   (both default to this tree's)"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("ROOT", os.path.normpath(os.path.join(HERE, "..", "..")))
CHECK_LAYERS = os.environ.get("CHECK_LAYERS", os.path.join(ROOT, "scripts", "check-layers"))
FOLDERS = ("common", "proxy", "tests", "bench", "fuzz")

# name: (the includes put at the top of files, {path: [lines]}, the files added, {path: text},
#        what the check must say; None: nothing, exit status 0).
CASES = {
    "TheTreeAsItIs": ({}, {}, None),
    "AnUpwardRelativeIncludeInBase": (
        {"proxy/base/trace.h": ['#include "../app/session.h"']}, {},
        "proxy/base/trace.h includes proxy/app/session.h"),
    "AnUpwardIncludeByNameInDevices": (
        {"proxy/devices/midi_port.h": ['#include "receive_loop.h"']}, {},
        "proxy/devices/midi_port.h includes proxy/osc_in/receive_loop.h"),
    "AnUpwardIncludeInAngleBrackets": (
        {"proxy/midi_in/osc_sender.cpp": ["#include <session.h>"]}, {},
        "proxy/midi_in/osc_sender.cpp includes proxy/app/session.h"),
    "AnIncludeOfASiblingLayer": (
        {"proxy/midi_in/input_reading.cpp": ['#include "../midi_out/scheduler.h"']}, {},
        "proxy/midi_in/input_reading.cpp includes proxy/midi_out/scheduler.h"),
    "TheCodecIncludingTheProxy": (
        {"common/kavrel_osc.cpp": ['#include "trace.h"']}, {},
        "common/kavrel_osc.cpp includes proxy/base/trace.h"),
    "ATestIncludingALayerAboveItsOwn": (
        {"tests/proxy/base/peer_test.cpp": ['#include "receive_loop.h"']}, {},
        "tests/proxy/base/peer_test.cpp includes proxy/osc_in/receive_loop.h"),
    "ATestIncludingItsLayerTheOnesBelowAndTheSupportByRelativePaths": (
        {"tests/proxy/devices/alsa_errors_test.cpp": ['#include "../../../proxy/devices/midi_port.h"',
                                                       '#include "../../../proxy/base/trace.h"',
                                                       '#include "../../support/udp_peer.h"']}, {},
        None),
    "TheCodecsTestIncludingTheProxy": (
        {"tests/common/parse_test.cpp": ['#include "settings.h"']}, {},
        "tests/common/parse_test.cpp includes proxy/base/settings.h"),
    "BenchmarksCommonPartIncludingAFamily": (
        {"bench/common/udp.h": ['#include "e2e_shared.h"']}, {},
        "bench/common/udp.h includes bench/e2e/e2e_shared.h"),
    "OneBenchmarkFamilyIncludingAnother": (
        {"bench/vm/vm_bench.cpp": ['#include "../codec/corpus.h"']}, {},
        "bench/vm/vm_bench.cpp includes bench/codec/corpus.h"),
    "ABenchmarkUsingTheProxyAndTheCommonPart": (
        {"bench/vm/vm_bench.cpp": ['#include "session.h"', '#include "../common/udp.h"']}, {},
        None),
    "AnIncludeOfNoFile": (
        {"proxy/base/trace.h": ['#include "../base/no_such_header.h"']}, {},
        'proxy/base/trace.h includes "../base/no_such_header.h", which is no file of the tree'),
    "ACycleOfIncludesInOneLayer": (
        {"proxy/base/peer.h": ['#include "timetag_clock.h"'],
         "proxy/base/timetag_clock.h": ['#include "peer.h"']}, {},
        "a cycle of includes: proxy/base/peer -> proxy/base/timetag_clock -> proxy/base/peer"),
    "ATestingHeaderInTheProxyOutsideItsModule": (
        {"proxy/app/session.cpp": ['#include "scheduler_testing.h"']}, {},
        "proxy/app/session.cpp includes proxy/midi_out/scheduler_testing.h, which only its module's source and the tests may"),
    "ABenchmarkInNoFamily": (
        {}, {"bench/stray_bench.cpp": "int main() { return 0; }\n"},
        "bench/stray_bench.cpp is in no layer"),
    "ATestFolderOfNoLayer": (
        {}, {"tests/proxy/gui/window_test.cpp": '#include "trace.h"\n'},
        "tests/proxy/gui/window_test.cpp is in no layer"),
}


def scratch_copy(into):
    ignore = shutil.ignore_patterns("node_modules", ".*")
    for folder in FOLDERS:
        shutil.copytree(os.path.join(ROOT, folder), os.path.join(into, folder), ignore=ignore)


class CheckLayers(unittest.TestCase):
    def run_case(self, includes, added, expected):
        with tempfile.TemporaryDirectory() as scratch:
            scratch_copy(scratch)
            for path, lines in includes.items():
                full = os.path.join(scratch, path)
                self.assertTrue(os.path.isfile(full), path)
                with open(full, encoding="utf-8") as f:
                    text = f.read()
                with open(full, "w", encoding="utf-8") as f:
                    f.write("\n".join(lines) + "\n" + text)
            for path, text in added.items():
                full = os.path.join(scratch, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, CHECK_LAYERS, scratch], capture_output=True, text=True,
                                  timeout=60)
        self.assertEqual(done.stdout, "")
        if expected is None:
            self.assertEqual((done.returncode, done.stderr), (0, ""))
        else:
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("check-layers: " + expected, done.stderr)
            # Nothing but the fault put in (and the cycles an upward include closes through it).
            changed = {path.rsplit(".", 1)[0] for path in list(includes) + list(added)}
            for line in done.stderr.splitlines():
                self.assertTrue(any(module in line for module in changed), line)


def make_test(case):
    return lambda self: self.run_case(*case)


for name, case in CASES.items():
    setattr(CheckLayers, "test_" + name, make_test(case))

if __name__ == "__main__":
    unittest.main()
