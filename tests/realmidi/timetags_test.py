"""Timed bundles (--timetags) on the real stack: python3-liblo sends bundles due 0.3 s ahead, the
proxy (Debian's PortMidi, ALSA sequencer) plays them on a virmidi port, and a reader on the port's
rawmidi side notes when each message arrives. The error of each arrival (arrival - timetag, on
the one real-time clock of this machine) is reported; what is asserted is that every message
arrives, in order, and none before its time.

Pulled into realmidi_test.py; works out the virmidi layout on its own.
"""

import os
import struct
import sys
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import (Layout, MidiParser, Peer, Proxy, RawMidiReader, RawMidiWriter, free_udp_port,
                       wait_until)

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
NTP_TO_UNIX = 2208988800
AHEAD = 0.3
EARLY_TOLERANCE = 0.001  # the float timetag's rounding and the 1 ms of PortMidi's write path


class StampedReader(RawMidiReader):
    """Reads a rawmidi device and keeps each MIDI message with the real-time clock's reading when
    the chunk holding its last byte was read."""

    def __init__(self, path):
        self.parser = MidiParser()
        self.arrivals = []  # (time, message bytes)
        super().__init__(path)

    def _took(self, chunk):
        now = time.time()
        super()._took(chunk)
        before = len(self.parser.messages)
        self.parser.feed(chunk)
        self.arrivals += [(now, m) for m in self.parser.messages[before:]]

    def taken(self):
        with self.lock:
            return list(self.arrivals)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class TimedBundles(unittest.TestCase):
    """--timetags on the real sequencer: bundles 0.3 s ahead, the error of each arrival."""

    @classmethod
    def setUpClass(cls):
        layout = Layout(PROXY)
        if not layout.virmidi:
            raise unittest.SkipTest("no VirMIDI ports")
        card, device, name = layout.virmidi[0]
        cls.reader = StampedReader(Layout.rawmidi(card, device))  # first: the kernel drops otherwise
        cls.writer = RawMidiWriter(Layout.rawmidi(card, device))  # into the proxy's input
        cls.peer = Peer()
        cls.port = free_udp_port()
        cls.proxy = Proxy(PROXY, ["127.0.0.1", cls.peer.port, cls.port, "--in", layout.pm_input(name),
                                  "--out", layout.pm_output(name), "--timetags", "-q"])
        cls.proxy.wait_for("Proxy is running!")
        cls.target = liblo.Address("127.0.0.1", cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.kill()
        cls.reader.close()
        cls.writer.close()
        cls.peer.close()

    def send_timed(self, count, spacing, per_bundle):
        """count bundles, one every spacing seconds, each due AHEAD after it is sent and holding
        per_bundle distinct notes. Returns [(due, message)] in the order they are due."""
        expected = []
        start = liblo.time() + 0.05
        for i in range(count):
            send_at = start + i * spacing
            while liblo.time() < send_at:
                time.sleep(min(0.001, max(0.0, send_at - liblo.time())))
            due = send_at + AHEAD
            notes = [(i * per_bundle + j) for j in range(per_bundle)]
            messages = [bytes([0x90 | (n // 128) % 16, n % 128, 1 + j]) for j, n in enumerate(notes)]
            liblo.send(self.target, liblo.Bundle(due, *[liblo.Message("/midi", ("m", (m[0], m[1], m[2], 0)))
                                                        for m in messages]))
            expected += [(due - NTP_TO_UNIX, m) for m in messages]
        return expected

    def measure(self, count, spacing, per_bundle, label):
        mark = len(self.reader.taken())
        expected = self.send_timed(count, spacing, per_bundle)
        wait_until(lambda: len(self.reader.taken()) >= mark + len(expected),
                   lambda: "%d messages, got %d" % (len(expected), len(self.reader.taken()) - mark),
                   timeout=AHEAD + 30)
        arrived = self.reader.taken()[mark:]
        self.assertEqual([m for _, m in arrived], [m for _, m in expected])
        errors = [(at - due) * 1000 for (at, _), (due, _) in zip(arrived, expected)]
        print("\n  timetags on the real sequencer, %s: %d messages, arrival - timetag: min %+.3f  "
              "p50 %+.3f  p99 %+.3f  max %+.3f ms"
              % (label, len(errors), min(errors), percentile(errors, 50), percentile(errors, 99),
                 max(errors)), file=sys.stderr)
        self.assertGreaterEqual(min(errors), -EARLY_TOLERANCE * 1000, "a message came before its time")
        return errors

    def test_bundles_due_ahead_arrive_at_their_timetags(self):
        self.measure(count=200, spacing=0.01, per_bundle=1, label="one note every 10 ms")

    def test_bundles_of_chords_arrive_at_their_timetags_in_order(self):
        self.measure(count=100, spacing=0.02, per_bundle=4, label="4-note chords every 20 ms")

    def test_for_comparison_messages_without_timetags_from_send_to_arrival(self):
        # The same path without the schedule: how long the stack itself takes here.
        mark = len(self.reader.taken())
        sent = []
        for i in range(200):
            message = bytes([0xB0, i % 128, 1 + i // 128])
            sent.append((time.time(), message))
            liblo.send(self.target, "/midi", ("m", (message[0], message[1], message[2], 0)))
            time.sleep(0.01)
        wait_until(lambda: len(self.reader.taken()) >= mark + len(sent), "200 controllers", timeout=30)
        arrived = self.reader.taken()[mark:]
        self.assertEqual([m for _, m in arrived], [m for _, m in sent])
        delays = [(at - then) * 1000 for (at, _), (then, _) in zip(arrived, sent)]
        print("\n  without timetags on the real sequencer, send to arrival: %d messages, min %+.3f  "
              "p50 %+.3f  p99 %+.3f  max %+.3f ms"
              % (len(delays), min(delays), percentile(delays, 50), percentile(delays, 99), max(delays)),
              file=sys.stderr)

    def test_midi_input_is_sent_in_bundles_stamped_with_the_time_it_was_read(self):
        differences = []
        for i in range(20):
            mark = len(self.peer.received())
            written_at = time.time()
            self.writer.write(bytes([0x90, 0x30 + i, 0x40]))
            datagram = self.peer.wait_datagrams(mark + 1)[mark]
            self.assertEqual(datagram[:8], b"#bundle\0")
            seconds, fraction = struct.unpack(">II", datagram[8:16])
            differences.append((seconds - NTP_TO_UNIX + fraction / 2**32 - written_at) * 1000)
            time.sleep(0.02)
        print("\n  MIDI input on the real sequencer, bundle's timetag - time written: min %+.3f  p50 %+.3f  "
              "max %+.3f ms" % (min(differences), percentile(differences, 50), max(differences)),
              file=sys.stderr)
        # PortMidi stamps an event with its sequencer queue's time when it arrived, in whole
        # milliseconds, turned into PortTime's clock. In the emulated VM the two clocks stray apart
        # by a few milliseconds (stamps up to 5.2 ms early were seen, in about one run in four with
        # the 1 ms poll as with the wake-up). A stamp of 0/0, another clock or another epoch would
        # be far outside this.
        for difference in differences:
            self.assertGreater(difference, -10)
            self.assertLess(difference, 100)

    def test_bundles_arriving_out_of_order_are_played_in_timetag_order(self):
        mark = len(self.reader.taken())
        due = liblo.time() + AHEAD
        for k, offset in enumerate((0.2, 0.1, 0.0)):
            liblo.send(self.target, liblo.Bundle(due + offset, liblo.Message("/1/note", 60 + k, 100)))
        wait_until(lambda: len(self.reader.taken()) >= mark + 3, "three notes", timeout=10)
        arrived = self.reader.taken()[mark:]
        self.assertEqual([m for _, m in arrived], [bytes([0x90, 62, 100]), bytes([0x90, 61, 100]),
                                                   bytes([0x90, 60, 100])])
        for (at, _), offset in zip(arrived, (0.0, 0.1, 0.2)):
            self.assertGreaterEqual(at, due + offset - NTP_TO_UNIX - EARLY_TOLERANCE)
