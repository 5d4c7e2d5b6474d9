#!/usr/bin/python3
"""Process tests of the proxy's own sequencer ports (--virtual) on the double, whose stand-in for
them (tests/support/virtual_double.h) has the real names and no sequencer behind it; the real
ports are checked on ALSA by tests/realmidi/virtual_ports_test.py. Run like process_test.py's groups:

    virtual_ports_process_test.py VirtualPorts     (CTest runs each group as one test)
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import PROXY_DOUBLE, SYNTAX, ProxyTestCase, free_udp_port  # noqa: E402

PORTS = ("Virtual ports: 128:0 '{0} MIDI to OSC' (other programs play into it), "
         "128:1 '{0} OSC to MIDI' (they listen to it)\n")


class VirtualPorts(ProxyTestCase):
    def start_virtual(self, extra, **kwargs):
        self.peer_port, self.local_port = free_udp_port(), free_udp_port()
        return self.start(["127.0.0.1", str(self.peer_port), str(self.local_port)] + extra, **kwargs)

    def test_the_ports_take_the_slot_after_the_devices_given_and_alone_nothing_is_asked(self):
        cases = {
            "alone: slot 1, no prompt": (["--virtual"], "",
                                         "MIDI IN 'virtual: midi-osc-proxy MIDI to OSC' opened.\n"
                                         "MIDI OUT 'virtual: midi-osc-proxy OSC to MIDI' opened.\n"),
            "after one device each way": (["--virtual", "--in", "0", "--out", "1"], "",
                                          "MIDI IN 1 'Double: Keys In' opened.\n"
                                          "MIDI IN 2 'virtual: midi-osc-proxy MIDI to OSC' opened.\n"
                                          "MIDI OUT 1 'Double: Synth Out' opened.\n"
                                          "MIDI OUT 2 'virtual: midi-osc-proxy OSC to MIDI' opened.\n"),
            "an output only: the input is the virtual one alone": (
                ["--out", "3", "--virtual-name", "rig"], "",
                "MIDI IN 'virtual: rig MIDI to OSC' opened.\n"
                "MIDI OUT 1 'Double: Lights Out' opened.\n"
                "MIDI OUT 2 'virtual: rig OSC to MIDI' opened.\n"),
        }
        for name, (extra, stdin_text, lines) in cases.items():
            with self.subTest(name):
                proxy = self.start_virtual(extra, stdin_text=stdin_text)
                out = proxy.wait_for("Proxy is running!\n")
                client = "rig" if "rig" in extra else "midi-osc-proxy"
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n"
                                 % (self.peer_port, self.local_port)
                                 + PORTS.format(client) + lines + "Proxy is running!\n")
                self.assertNotIn("Type ", out)
                self.assertNotIn("HINT", out)

    def test_a_device_asked_for_comes_before_the_ports_and_the_hint_line_makes_them_again(self):
        cases = {
            "default name": (["--virtual"], " --virtual\n"),
            "its own name": (["--virtual-name", "my rig"], " --virtual-name 'my rig'\n"),
        }
        for name, (extra, hint_end) in cases.items():
            with self.subTest(name):
                proxy = self.start_virtual(extra + ["--in", "-1"], stdin_text="2\n")
                out = proxy.wait_for("Proxy is running!\n")
                self.assertIn("Type input number: HINT: next time you could select the MIDI In/Out port from command "
                              "line with: %s 127.0.0.1 %d %d --in 2%s" % (PROXY_DOUBLE, self.peer_port,
                                                                         self.local_port, hint_end), out)
                self.assertIn("MIDI IN 1 'Double: Pads In' opened.\nMIDI IN 2 'virtual: ", out)
                self.assertNotIn("Type output number", out)

    def test_a_fifth_port_a_name_alsa_cannot_take_is_refused_before_anything_starts(self):
        four = ["--in", "0", "--in", "2", "--in", "4", "--in", "6"]
        cases = {
            "empty name": (["--virtual-name", ""],
                           "ERROR: --virtual-name is empty - give the name other programs list the proxy's "
                           "ports under\n"),
            "64 bytes": (["--virtual-name", "x" * 64],
                         "ERROR: --virtual-name '%s' is 64 bytes long - ALSA takes at most 63\n" % ("x" * 64)),
            "four inputs and the virtual one": (["--virtual"] + four,
                                                "ERROR: --in may be given at most 3 times with --virtual, whose "
                                                "ports take one of the 4\n"),
        }
        for name, (extra, error) in cases.items():
            with self.subTest(name):
                proxy = self.start_virtual(extra)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, error + SYNTAX.format(PROXY_DOUBLE) + "\n")
                self.assertEqual(proxy.log(), [])  # PortMidi untouched

    def test_a_name_of_63_bytes_is_taken_and_its_ports_names_still_differ(self):
        # A port's name has 63 bytes too: it keeps what tells the two ports apart.
        proxy = self.start_virtual(["--virtual-name", "n" * 63])
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn(PORTS.format("n" * 51), out)


if __name__ == "__main__":
    unittest.main()
