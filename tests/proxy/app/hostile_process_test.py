#!/usr/bin/python3
"""Process tests of hostile and unusual OSC input, run like process_test.py's groups:

    hostile_process_test.py HostileInput     (CTest runs each group as one test)

The proxy on the test double, over loopback UDP, with liblo (oscsend, python3-liblo) and raw
datagrams as the peer.
"""

import math
import os
import re
import signal
import socket
import struct
import sys
import time
import unittest

from process_test import liblo  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import WAIT, ProxyTestCase, osc_string  # noqa: E402

UDP_MAXIMUM = 65507


def message(address, *args):
    """An OSC message; args are (tag, bytes of the value) pairs."""
    return osc_string(address) + osc_string("," + "".join(t for t, _ in args)) + b"".join(v for _, v in args)


def s(text):
    return ("s", text + b"\0" + b"\0" * (-(len(text) + 1) % 4))


def i(value):
    return ("i", struct.pack(">i", value))


def f(value):
    return ("f", struct.pack(">f", value))


def m(word):
    return ("m", bytes.fromhex(word))


def b(data):
    return ("b", struct.pack(">i", len(data)) + data + b"\0" * (-len(data) % 4))


def bundle(*elements):
    return b"#bundle\0" + struct.pack(">II", 0, 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)


def sysex(length):
    return bytes([0xF0]) + bytes(n % 128 for n in range(length - 2)) + bytes([0xF7])


def hexes(data):
    return " ".join("%02X" % byte for byte in data)


class HostileInput(ProxyTestCase):
    def writes(self, proxy):
        return [line for line in proxy.log() if line.startswith(("WRITE", "SYSEX"))]

    def wait_for_writes(self, proxy, count):
        deadline = time.monotonic() + WAIT
        while len(self.writes(proxy)) < count:
            self.assertLess(time.monotonic(), deadline, self.writes(proxy)[-3:])
            time.sleep(0.01)
        return self.writes(proxy)

    def wait_for_count(self, proxy, fragment, count):
        deadline = time.monotonic() + WAIT
        while proxy.text.count(fragment.encode()) < count:
            proxy._take(max(0.0, deadline - time.monotonic()))

    def assert_safe(self, proxy):
        """Nothing the proxy printed holds a control byte but the lines' newlines, nor a byte above 7E."""
        bad = re.search(rb"[^\x20-\x7e\n]", proxy.text)
        self.assertIsNone(bad, proxy.text[max(0, bad.start() - 80):bad.start() + 20] if bad else "")

    def test_received_text_reaches_the_trace_escaped(self):
        proxy = self.running()
        cases = [
            (message("/midi", s(b"\x1bc")), "[/midi] 0: '\\x1bc'\n"),
            (message("/midi", s(b"x\n[MIDI_OUT] 90 3C 64")), "[/midi] 0: 'x\\x0a[MIDI_OUT] 90 3C 64'\n"),
            (message("/midi", ("S", s(b"\xc2\x9b2J")[1])), "[/midi] 0: '\\xc2\\x9b2J'\n"),
            (message("/midi", ("c", b"\0\0\0\x07")), "[/midi] 0: char \\x07\n"),
            (message("/midi", s("Grüße \\".encode())), "[/midi] 0: 'Gr\\xc3\\xbc\\xc3\\x9fe \\\\'\n"),
            (message("/mcmpp/cc/7/1\r", i(100)),
             "Original Path: /mcmpp/cc/7/1\\x0d\n>>>7/1\\x0d\n"
             "[MIDI_OUT] Channel '1\\x0d' is no decimal number, not played.\n"),
        ]
        for data, lines in cases:
            with self.subTest(lines):
                self.send(data)
                proxy.wait_for(lines)
        # The longest string a datagram can hold, escaped whole on one line.
        text = bytes(1 + n % 255 for n in range(UDP_MAXIMUM - 8 - 4 - 1))  # after "/midi" and ",s", before its NUL
        self.send(message("/midi", s(text))[:UDP_MAXIMUM])
        shown = "".join("\\\\" if c == 0x5C else chr(c) if 0x20 <= c < 0x7F else "\\x%02x" % c for c in text)
        proxy.wait_for("### Received %d bytes\n[/midi] timetag 0.1 (1 args), Method Arg: 0x00000000\n"
                       "[/midi] 0: '%s'\n" % (UDP_MAXIMUM, shown))
        self.assertEqual(self.writes(proxy), [])
        proxy.stop()
        self.assert_safe(proxy)

    def test_undefined_f9_and_fd_are_refused_like_f4_and_f5(self):
        proxy = self.running()
        for word in ["FDD9E400", "F9000000", "F4000000", "F5000000"]:
            self.oscsend("/midi2", "m", word)
        self.oscsend("/midi", "m", "F8000000")
        out = proxy.wait_for("[MIDI_OUT] F8 00 00\n")
        for word in ["FD D9 E4", "F9 00 00", "F4 00 00", "F5 00 00"]:
            self.assertIn("[MIDI_OUT] %s is no MIDI message, not played.\n" % word, out)
        self.assertEqual(self.wait_for_writes(proxy, 1), ["WRITE F8 00 00"])
        status, out = proxy.stop()
        self.assertIn("dropped 4 messages, 0 SysEx", out)

    def test_a_bundle_of_a_hundred_messages_plays_whole(self):
        proxy = self.running()
        data = bundle(*[message("/midi", m("90%02X6400" % note)) for note in range(100)])
        self.assertEqual(len(data), 2016)
        self.send(data)
        self.assertEqual(self.wait_for_writes(proxy, 100), ["WRITE 90 %02X 64" % n for n in range(100)])
        out = proxy.wait_for("[MIDI_OUT] 90 63 64\n")
        self.assertIn("### Received 2016 bytes\n", out)
        self.assertNotIn("Invalid OSC packet", out)

    def test_sysex_in_one_blob_from_python_liblo_is_written_whole(self):
        proxy = self.running()
        target = liblo.Address("127.0.0.1", self.local_port)
        expected = []
        for length in (4002, 60002):
            with self.subTest(length):
                data = sysex(length)
                liblo.send(target, "/midi", ("b", list(data)))
                expected.append("SYSEX " + hexes(data))
                self.assertEqual(self.wait_for_writes(proxy, len(expected)), expected)
                out = proxy.wait_for("[MIDI_OUT] SysEx stream with %d bytes.\n" % length)
                self.assertIn("### Received %d bytes\n" % (16 + length + (-length % 4)), out)

    def test_the_largest_datagram_is_received_whole(self):
        proxy = self.running()
        data = sysex(UDP_MAXIMUM - 16)
        datagram = message("/midi", b(data))[:UDP_MAXIMUM]  # the blob's last pad byte left out
        self.assertEqual(len(datagram), UDP_MAXIMUM)
        self.send(datagram)
        self.assertEqual(self.wait_for_writes(proxy, 1), ["SYSEX " + hexes(data)])
        out = proxy.wait_for("[MIDI_OUT] SysEx stream with %d bytes.\n" % len(data))
        self.assertIn("### Received 65507 bytes\n", out)

    def test_a_sysex_longer_than_the_store_is_dropped_with_one_line_and_counted(self):
        # On output 2, so that the line names it; output 1's SysEx meanwhile stays whole.
        proxy = self.running(extra=["--out", "3"])
        data = sysex(1200000)
        head = sysex(1000)[:-1]
        self.send(message("/midi1", b(head)))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            for n, at in enumerate(range(0, len(data), 1000)):
                peer.sendto(message("/midi2", b(data[at:at + 1000])), ("127.0.0.1", self.local_port))
                if n % 100 == 99:  # the socket's buffer is not endless: let the proxy catch up
                    self.wait_for_count(proxy, "[/midi2] 0: blob with length 1000\n", n + 1)
        self.send(message("/midi1", b(bytes([0x05, 0xF7]))))
        self.send(message("/midi2", b(bytes.fromhex("F07E7F0601F7"))))
        out = proxy.wait_for("[MIDI_OUT 2] SysEx stream with 6 bytes.\n")
        line = "[MIDI_OUT 2] SysEx stream grew to 1049000 bytes, more than the 1048576 it can hold, not played.\n"
        self.assertEqual(out.count("SysEx stream grew"), 1, out[-2000:])
        self.assertIn(line, out)
        self.assertIn("[MIDI_OUT 1] SysEx stream with 1001 bytes.\n", out)
        self.assertEqual(self.wait_for_writes(proxy, 2),
                         ["SYSEX " + hexes(head + bytes([0x05, 0xF7])), "SYSEX F0 7E 7F 06 01 F7"])
        status, out = proxy.stop()
        self.assertIn("played 0 MIDI messages, 2 SysEx;", out)
        self.assertIn("dropped 0 messages, 1 SysEx;", out)

    def test_mcmpp_elements_and_nan_are_not_played_but_traced_and_counted(self):
        proxy = self.running()
        refused = [
            (message("/mcmpp/key/x/1", i(100)), "[MIDI_OUT] Note number 'x' is no decimal number, not played.\n"),
            (message("/mcmpp/key/5x/1", i(100)), "[MIDI_OUT] Note number '5x' is no decimal number, not played.\n"),
            (message("/mcmpp/cc/x/1", i(100)), "[MIDI_OUT] Controller number 'x' is no decimal number, not played.\n"),
            (message("/mcmpp/key/60/1x", i(100)), "[MIDI_OUT] Channel '1x' is no decimal number, not played.\n"),
            (message("/mcmpp/polypressure/ 7/1", i(100)),
             "[MIDI_OUT] Note number ' 7' is no decimal number, not played.\n"),
            (message("/1/note", i(60), f(math.nan)), "[MIDI_OUT] Argument 1 is NaN, not played.\n"),
            (message("/1/pitchbend", f(math.nan)), "[MIDI_OUT] Argument 0 is NaN, not played.\n"),
        ]
        for data, line in refused:
            self.send(data)
            proxy.wait_for(line)
        played = [
            (message("/mcmpp/key/060/1", i(100)), "WRITE 90 3C 64"),
            (message("/1/note", i(60), f(1e20)), "WRITE 90 3C 7F"),
            (message("/1/note", i(60), f(3e9)), "WRITE 90 3C 7F"),
            (message("/1/pitchbend", f(math.inf)), "WRITE E0 7F 7F"),
            (message("/1/pitchbend", f(-1e20)), "WRITE E0 00 00"),
            (message("/mcmpp/pitch/1", f(1e20)), "WRITE E0 7F 7F"),
        ]
        for data, _ in played:
            self.send(data)
        self.assertEqual(self.wait_for_writes(proxy, len(played)), [w for _, w in played])
        status, out = proxy.stop(signal.SIGTERM)
        self.assertIn("dropped %d messages, 0 SysEx;" % len(refused), out)


if __name__ == "__main__":
    unittest.main()
