#!/usr/bin/python3
"""Process tests of several MIDI devices each way, run like process_test.py's groups:

    several_devices_process_test.py SeveralDevices     (CTest runs each group as one test)
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import PROXY_DOUBLE, WAIT, ProxyTestCase, free_udp_port  # noqa: E402

ALL = "0 1 2 3 4 5 6 7"  # the double's fake devices, PortMidi numbers the same


class SeveralDevices(ProxyTestCase):
    def test_two_each_way_are_listed_with_their_ports_and_carry_traffic_both_ways(self):
        proxy = self.running(extra=["--in", "4", "--out", "5"], devices=ALL)
        out = proxy.wait_for("Proxy is running!\n")
        self.assertTrue(out.endswith("MIDI IN 1 'Double: Keys In' opened.\n"
                                     "MIDI IN 2 'Double: Drums In' opened.\n"
                                     "MIDI OUT 1 'Double: Synth Out' opened.\n"
                                     "MIDI OUT 2 'Double: Bass Out' opened.\n"
                                     "Proxy is running!\n"), out)
        peer = self.liblo_server(self.peer_port)
        received = []
        for address in ("/midi1", "/midi2"):
            peer.add_method(address, "m", lambda path, args: received.append((path, args[0])))
        proxy.feed("TO 4 MIDI 91 3C 64", "MIDI 90 3C 64")
        deadline = time.monotonic() + WAIT
        while len(received) < 2 and time.monotonic() < deadline:
            peer.recv(100)
        self.assertCountEqual(received, [("/midi2", (0x91, 0x3C, 0x64, 0)), ("/midi1", (0x90, 0x3C, 0x64, 0))])
        self.oscsend("/midi2", "m", "923E6600")
        self.oscsend("/midi3", "m", "933E6600")  # no third output: output 1
        self.oscsend("/1/note", "i", "60")
        out = proxy.wait_for("[MIDI_OUT 1] 90 3C 7F\n")
        self.assertIn("[MIDI_OUT 2] 92 3E 66\n", out)
        self.assertIn("[MIDI_OUT 1] 93 3E 66\n", out)
        self.assertIn("[MIDI_IN 2] 91 3C 64\n", out)
        self.assertIn("[MIDI_IN 1] 90 3C 64\n", out)

    def test_the_same_device_twice_in_one_direction_ends_with_status_1(self):
        cases = {
            "number and name": (["--in", "0", "--out", "1", "--out", "synth"],
                                "ERROR: the MIDI output device [1] 'Double: Synth Out' is given twice - each port "
                                "needs a device of its own\n"),
            "the same number": (["--in", "2", "--in", "0", "--in", "2", "--out", "1"],
                                "ERROR: the MIDI input device [2] 'Double, Pads In' is given twice - each port "
                                "needs a device of its own\n"),
        }
        for name, (options, error) in cases.items():
            with self.subTest(name):
                proxy = self.start(["127.0.0.1", str(free_udp_port())] + options, devices=ALL)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith(error), out)
                self.assertEqual(proxy.log(), ["INITIALIZE", "TERMINATE"])

    def test_only_a_direction_without_options_is_asked_for_and_the_hint_shows_every_device(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--out", "1", "--out", "bass"], stdin_text="2\n", devices=ALL)
        out = proxy.wait_for("Proxy is running!\n")
        self.assertEqual(out.count("Type input number: "), 1)
        self.assertNotIn("Type output number", out)
        self.assertIn("HINT: next time you could select the MIDI In/Out port from command line with: "
                      "%s 127.0.0.1 %d --in 2 --out 1 --out 5\n"
                      "MIDI IN 'Double: Pads In' opened.\n"
                      "MIDI OUT 1 'Double: Synth Out' opened.\n"
                      "MIDI OUT 2 'Double: Bass Out' opened.\n" % (PROXY_DOUBLE, port), out)

    def test_four_each_way(self):
        proxy = self.start(["127.0.0.1", str(free_udp_port()), "-i", "0", "-i", "2", "-i", "4", "-i", "6",
                            "-o", "1", "-o", "3", "-o", "5", "-o", "7"], devices=ALL, keep_stdin_open=True)
        out = proxy.wait_for("Proxy is running!\n")
        for line in ("MIDI IN 4 'Double: Wind In' opened.\n", "MIDI OUT 4 'Double: Strings Out' opened.\n"):
            self.assertIn(line, out)
        self.assertEqual(proxy.log()[:9], ["INITIALIZE", "PT_START", "OPEN_INPUT 0", "OPEN_INPUT 2", "OPEN_INPUT 4",
                                           "OPEN_INPUT 6", "OPEN_OUTPUT 1", "OPEN_OUTPUT 3", "OPEN_OUTPUT 5"])
        status, _ = proxy.stop()
        self.assertEqual(status, 0)

    def test_a_fifth_in_is_an_error(self):
        proxy = self.start(["127.0.0.1", "9"] + sum((["--in", str(d)] for d in range(5)), []))
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("ERROR: --in may be given at most 4 times, once for each port\n"), out)
        self.assertEqual(proxy.log(), [])


if __name__ == "__main__":
    unittest.main()
