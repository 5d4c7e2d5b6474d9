"""Large and hostile OSC on the real stack: datagrams past 1024 bytes received whole (a bundle of a
hundred messages, a 60 KB SysEx in one blob, as librarians send patch dumps), undefined real-time
statuses and /mcmpp elements that are no number leaving no byte on the wire, received text traced
escaped. The exact bytes out of the virmidi port are compared, from a reader opened for the test.

Part of the real-MIDI suite: realmidi_test.py imports it and provides the bridge and devices.
"""

import re
import socket
import struct
import sys
import time
import unittest

from midistack import RawMidiReader, set_up_suite, suite, wait_until


setUpModule = set_up_suite


def osc_string(data):
    data += b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, tags, *values):
    return osc_string(address) + osc_string(b"," + tags) + b"".join(values)


class LargeAndHostileToMidi(unittest.TestCase):
    """What UDP carries arrives whole; what is no MIDI leaves nothing on the wire."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = suite().Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.close()

    def setUp(self):
        self.trace_mark = len(self.bridge.proxy.text())
        self.wire = RawMidiReader(suite().OUT_RAW)
        self.addCleanup(self.wire.close)

    def trace(self):
        return self.bridge.proxy.text()[self.trace_mark:]

    def send_raw(self, datagram):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(datagram, ("127.0.0.1", self.bridge.port))

    def expect_wire(self, expected):
        self.wire.wait_bytes(len(expected))
        time.sleep(suite().GRACE)
        self.assertEqual(expected.hex(" "), self.wire.bytes().hex(" "))

    def test_sysex_of_60_kb_in_one_blob_reaches_the_wire_whole(self):
        for length in (4002, 60002):
            with self.subTest(length):
                message = suite().sysex(length, seed=3)
                mark = len(self.wire.bytes())
                sent = time.monotonic()
                self.bridge.send("/midi", ("b", message))
                self.wire.wait_bytes(mark + length)
                took = time.monotonic() - sent
                time.sleep(suite().GRACE)
                self.assertEqual(message.hex(" "), self.wire.bytes()[mark:].hex(" "))
                wait_until(lambda: "[MIDI_OUT] SysEx stream with %d bytes.\n" % length in self.trace(),
                           lambda: self.trace()[-500:])
                self.assertIn("### Received %d bytes\n" % (16 + length + (-length % 4)), self.trace())
                # A figure for the notes, not a check: sent to the last byte read from the wire.
                print("\n  SysEx of %d bytes in one blob: on the wire whole %.1f ms after it was sent"
                      % (length, took * 1000), file=sys.stderr)

    def test_the_largest_datagram_holds_a_sysex_that_reaches_the_wire_whole(self):
        message = suite().sysex(65507 - 16, seed=4)
        datagram = osc_message(b"/midi", b"b", struct.pack(">i", len(message)), message)[:65507]
        self.assertEqual(65507, len(datagram))
        self.send_raw(datagram)
        self.expect_wire(message)
        wait_until(lambda: "[MIDI_OUT] SysEx stream with 65491 bytes.\n" in self.trace(),
                   lambda: self.trace()[-500:])
        self.assertIn("### Received 65507 bytes\n", self.trace())

    def test_a_bundle_of_a_hundred_messages_plays_whole(self):
        elements = [osc_message(b"/midi", b"m", bytes([0x90, note, 0x64, 0])) for note in range(100)]
        datagram = b"#bundle\0" + struct.pack(">II", 0, 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)
        self.assertEqual(2016, len(datagram))
        self.send_raw(datagram)
        self.wire.wait_messages(100)
        time.sleep(suite().GRACE)
        self.assertEqual([bytes([0x90, note, 0x64]) for note in range(100)], self.wire.messages())
        self.assertIn("### Received 2016 bytes\n", self.trace())
        self.assertNotIn("Invalid OSC packet", self.trace())

    def test_undefined_real_time_statuses_and_mcmpp_words_leave_nothing_on_the_wire(self):
        for datagram in [osc_message(b"/midi2", b"m", bytes.fromhex("FDD9E400")),
                         osc_message(b"/midi", b"m", bytes.fromhex("F9000000")),
                         osc_message(b"/mcmpp/key/x/1", b"i", struct.pack(">i", 100)),
                         osc_message(b"/mcmpp/key/5x/1", b"i", struct.pack(">i", 100)),
                         osc_message(b"/1/note", b"if", struct.pack(">i", 60), struct.pack(">f", float("nan"))),
                         osc_message(b"/1/note", b"if", struct.pack(">i", 62), struct.pack(">f", 1e20))]:
            self.send_raw(datagram)
        self.expect_wire(bytes.fromhex("90 3E 7F"))
        wait_until(lambda: "[MIDI_OUT] 90 3E 7F\n" in self.trace(), lambda: self.trace()[-800:])
        for line in ["[MIDI_OUT] FD D9 E4 is no MIDI message, not played.\n",
                     "[MIDI_OUT] F9 00 00 is no MIDI message, not played.\n",
                     "[MIDI_OUT] Note number 'x' is no decimal number, not played.\n",
                     "[MIDI_OUT] Note number '5x' is no decimal number, not played.\n",
                     "[MIDI_OUT] Argument 1 is NaN, not played.\n"]:
            self.assertEqual(1, self.trace().count(line), line)

    def test_received_text_is_traced_escaped(self):
        self.send_raw(osc_message(b"/mcmpp/cc/7/1\r", b"s", osc_string(b"\x1bc\n[MIDI_OUT] 90 3C 64")))
        self.send_raw(osc_message(b"/1/note", b"i", struct.pack(">i", 61)))
        self.expect_wire(bytes.fromhex("90 3D 7F"))
        wait_until(lambda: "[MIDI_OUT] 90 3D 7F\n" in self.trace(), lambda: self.trace()[-800:])
        self.assertIn("[/mcmpp/cc/*] 0: '\\x1bc\\x0a[MIDI_OUT] 90 3C 64'\n"
                      "Original Path: /mcmpp/cc/7/1\\x0d\n>>>7/1\\x0d\n"
                      "[MIDI_OUT] Channel '1\\x0d' is no decimal number, not played.\n", self.trace())
        self.assertIsNone(re.search("[^\x20-\x7e\n]", self.trace()))


if __name__ == "__main__":
    unittest.main()
