"""Two devices each way on the real ALSA sequencer: VirMIDI 0-0 and 0-1 as outputs 1 and 2 and as
inputs 1 and 2 (a virmidi port has no echo, so each carries both directions), both directions
busy at once, checked as exact MIDI bytes per output and exact datagrams per input.

Pulled into realmidi_test.py; runs where that suite runs (the alsa-vm VM).
"""

import os
import struct
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import (Layout, Peer, Proxy, RawMidiReader, RawMidiWriter, bundle, free_udp_port,
                       osc_string, split_bundle)

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
GRACE = 0.3  # time for anything unexpected to show (never asserted as a timing)


def midi_element(port, message):
    return osc_string("/midi%d" % port) + osc_string(",m") + bytes(message) + b"\0" * (4 - len(message))


def blob_element(port, data):
    return (osc_string("/midi%d" % port) + osc_string(",b") + struct.pack(">I", len(data)) + data
            + b"\0" * (-len(data) % 4))


def midi_arg(hex_text):
    message = bytes.fromhex(hex_text) + b"\0\0"
    return ("m", (message[0], message[1], message[2], 0))


class TwoDevicesEachWay(unittest.TestCase):
    def setUp(self):
        layout = Layout(PROXY)
        if len(layout.virmidi) < 2:
            self.skipTest("needs two VirMIDI ports")
        names = [layout.virmidi[0][2], layout.virmidi[1][2]]
        raw = [Layout.rawmidi(c, d) for c, d, _ in layout.virmidi[:2]]
        self.readers = [RawMidiReader(path) for path in raw]
        self.writers = [RawMidiWriter(path) for path in raw]
        self.peer = Peer()
        self.port = free_udp_port()
        args = ["127.0.0.1", self.peer.port, self.port]
        for name in names:
            args += ["--in", layout.pm_input(name)]
        for name in names:
            args += ["--out", layout.pm_output(name)]
        self.proxy = Proxy(PROXY, args)
        self.startup = self.proxy.wait_for("Proxy is running!")
        self.names = names
        self.target = liblo.Address("127.0.0.1", self.port)

    def tearDown(self):
        self.proxy.kill()
        for end in self.readers + self.writers:
            end.close()
        self.peer.close()

    def test_start_up_lines_name_each_port(self):
        a, b = self.names
        self.assertIn("MIDI IN 1 'ALSA: %s' opened.\nMIDI IN 2 'ALSA: %s' opened.\n"
                      "MIDI OUT 1 'ALSA: %s' opened.\nMIDI OUT 2 'ALSA: %s' opened.\nProxy is running!\n"
                      % (a, b, a, b), self.startup)

    def test_both_directions_at_once_exact_bytes_and_datagrams(self):
        sysex_1 = bytes.fromhex("F0 7D 01 02 03 F7")
        sysex_2 = bytes.fromhex("F0 7D 11 12 13 14 F7")
        # MIDI into both inputs while OSC goes to both outputs.
        self.writers[0].write(bytes.fromhex("90 3C 64 B0 07 01") + sysex_1 + bytes.fromhex("80 3C 00"))
        self.writers[1].write(bytes.fromhex("C3 05") + sysex_2 + bytes.fromhex("E1 00 40"))
        liblo.send(self.target, "/midi1", midi_arg("90 3C 64"))
        liblo.send(self.target, "/midi2", midi_arg("91 3D 65"))
        liblo.send(self.target, "/midi", midi_arg("92 3E 66"))
        liblo.send(self.target, "/2/note", 60, 100)             # channel events: output 1
        liblo.send(self.target, "/mcmpp/cc/7/4", 9)            # /mcmpp: output 1
        liblo.send(self.target, "/midi3", midi_arg("B5 01 02"))  # no output 3: output 1
        # SysEx blobs for the two outputs, interleaved: each assembles its own.
        liblo.send(self.target, "/midi2", ("b", list(bytes.fromhex("F0 7D 21"))))
        liblo.send(self.target, "/midi1", ("b", list(bytes.fromhex("F0 7D 31"))))
        liblo.send(self.target, "/midi2", ("b", list(bytes.fromhex("22 F7"))))
        liblo.send(self.target, "/midi1", ("b", list(bytes.fromhex("32 F7"))))
        expected_1 = [bytes.fromhex(m) for m in ("90 3C 64", "92 3E 66", "91 3C 64", "B3 07 09", "B5 01 02",
                                                 "F0 7D 31 32 F7")]
        expected_2 = [bytes.fromhex(m) for m in ("91 3D 65", "F0 7D 21 22 F7")]
        self.readers[0].wait_messages(len(expected_1))
        self.readers[1].wait_messages(len(expected_2))
        self.peer.wait_datagrams(6)
        time.sleep(GRACE)
        self.assertEqual(expected_1, self.readers[0].messages())
        self.assertEqual(expected_2, self.readers[1].messages())
        got = self.peer.received()
        # Each input's messages in its own order; a bundle never holds both inputs (how the short
        # messages of one input share bundles depends on the polls they arrive in).
        elements = {1: [], 2: []}
        for datagram in got:
            parts = split_bundle(datagram)
            ports = {n for n in (1, 2) if all(e.startswith(osc_string("/midi%d" % n)) for e in parts)}
            self.assertEqual(1, len(ports), datagram.hex(" "))
            elements[ports.pop()] += parts
        self.assertEqual([midi_element(1, b"\x90\x3C\x64"), midi_element(1, b"\xB0\x07\x01"),
                          blob_element(1, sysex_1), midi_element(1, b"\x80\x3C\x00")], elements[1])
        self.assertEqual([midi_element(2, b"\xC3\x05"), blob_element(2, sysex_2), midi_element(2, b"\xE1\x00\x40")],
                         elements[2])
        # The SysEx is a datagram of its own, as with one input.
        self.assertIn(bundle(blob_element(1, sysex_1)), got)
        self.assertIn(bundle(blob_element(2, sysex_2)), got)
        trace = self.proxy.text()
        for line in ("[MIDI_OUT 2] 91 3D 65\n", "[MIDI_OUT 1] 90 3C 64\n", "[MIDI_OUT 2] SysEx stream with 5 bytes.\n",
                     "[MIDI_IN 2] C3 05 00\n", "[MIDI_IN 1] SysEx stream with 6 bytes.\n"):
            self.assertIn(line, trace)

    def test_a_refused_sysex_is_dropped_on_its_own_output_only(self):
        # Interleaved with a proper SysEx for output 1: refusing output 2's drops output 2's only.
        liblo.send(self.target, "/midi1", ("b", list(bytes.fromhex("F0 7D 41"))))
        liblo.send(self.target, "/midi2", ("b", list(bytes.fromhex("F0 7D 51 90"))))  # a status byte inside
        liblo.send(self.target, "/midi1", ("b", list(bytes.fromhex("42 F7"))))
        liblo.send(self.target, "/midi2", ("b", list(bytes.fromhex("52 F7"))))  # the rest of the refused one
        liblo.send(self.target, "/midi2", midi_arg("91 3D 65"))
        self.readers[0].wait_messages(1)
        self.readers[1].wait_messages(1)
        time.sleep(GRACE)
        self.assertEqual([bytes.fromhex("F0 7D 41 42 F7")], self.readers[0].messages())
        self.assertEqual([bytes.fromhex("91 3D 65")], self.readers[1].messages())
        self.assertIn("[MIDI_OUT 2] SysEx stream holds status byte 90 after 3 bytes, not played.\n", self.proxy.text())
