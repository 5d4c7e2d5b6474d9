"""Devices that come and go while the proxy runs, on the real ALSA sequencer: aseqdump as the MIDI
output, seqclient.py (a client on libasound) as the MIDI input, each killed and started again
while the proxy runs, with another client started in between. Also the input's order around a
SysEx, from a sequencer client.

Pulled into realmidi_test.py; runs where that suite runs (the alsa-vm VM).
"""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import (WAIT, Peer, Proxy, blob_element, bundle, free_udp_port, midi_element,
                       split_bundle, decode_element, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
PYTHON = "/usr/bin/python3"
GRACE = 0.3  # time for anything unexpected to show (never asserted as a timing)
SOURCE = "rig keys"  # the input device's (seqclient's) name
OUT_GONE = "MIDI OUT 'ALSA: aseqdump' is gone - waiting for it to come back\n"
OUT_BACK = "MIDI OUT 'ALSA: aseqdump' is back.\n"
IN_GONE = "MIDI IN 'ALSA: %s' is gone - waiting for it to come back\n" % SOURCE
IN_BACK = "MIDI IN 'ALSA: %s' is back.\n" % SOURCE


class Client:
    """A sequencer client program whose standard output is gathered as it comes."""

    def __init__(self, args, ready):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()
        address = re.search(r"(\d+):\d+", self.wait_line(ready))
        self.address = address.group(1) if address else None  # None: the ready line names none

    def _drain(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line)

    def text(self):
        with self.lock:
            return "".join(self.lines)

    def wait_line(self, pattern):
        wait_until(lambda: re.search(pattern, self.text()), lambda: "%r from %s, got %r"
                   % (pattern, self.proc.args, self.text()))
        return re.search(pattern + ".*", self.text()).group(0)

    def send(self, hex_bytes):
        self.proc.stdin.write(hex_bytes + "\n")
        self.proc.stdin.flush()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)
        self.thread.join(WAIT)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass


def aseqdump():
    # Line by line: aseqdump writes through stdio, which buffers into a pipe.
    return Client(["stdbuf", "-oL", "aseqdump"], r"Waiting for data at port \d+:\d+")


def source(name=SOURCE):
    return Client([PYTHON, os.path.join(HERE, "seqclient.py"), name], r"ready \d+:\d+")


def sink(name):
    return Client([PYTHON, os.path.join(HERE, "seqclient.py"), "--sink", name], r"ready \d+:\d+")


def notes(dump):
    """The note-ons aseqdump printed, as (channel, note, velocity)."""
    return [tuple(int(v) for v in m.groups())
            for m in re.finditer(r"Note on\s+(\d+), note (\d+), velocity (\d+)", dump.text())]


def short_messages(datagrams):
    out = []
    for d in datagrams:
        out += [decode_element(e) for e in split_bundle(d)]
    return out


class DevicesComeAndGo(unittest.TestCase):
    """One proxy between a seqclient input, aseqdump as its output and a peer."""

    def setUp(self):
        self.output = aseqdump()
        self.input = source()
        self.peer = Peer()
        self.port = free_udp_port()
        self.proxy = Proxy(PROXY, ["127.0.0.1", self.peer.port, self.port, "--in", SOURCE, "--out", "aseqdump"])
        self.proxy.wait_for("Proxy is running!")
        self.target = liblo.Address("127.0.0.1", self.port)
        self.extra = []

    def tearDown(self):
        self.proxy.kill()
        for client in [self.output, self.input] + self.extra:
            client.kill()
        self.peer.close()

    def note(self, number):
        liblo.send(self.target, "/1/note", number, 100)

    def check_output_plays(self, dump, number):
        self.note(number)
        wait_until(lambda: (0, number, 100) in notes(dump), "note %d at aseqdump" % number)

    def check_input_forwards(self, client, message):
        mark = len(self.peer.received())
        client.send(message.hex(" "))
        wait_until(lambda: len(self.peer.received()) > mark, "the input's message at the peer")
        time.sleep(GRACE)
        self.assertEqual([("m", message + b"\0")], short_messages(self.peer.received()[mark:]))

    def output_gap(self, cycle):
        """Kills the output, checks both directions while it is gone and after it is back (a new
        aseqdump); returns whether the client started in between got its old number."""
        old = self.output.address
        played = len(notes(self.output))
        self.output.kill()
        self.proxy.wait_for(OUT_GONE, count=cycle)
        occupier = sink("rig occupier %d" % cycle)
        self.extra.append(occupier)
        trace_mark = len(self.proxy.text())
        self.note(61)
        self.note(62)
        self.proxy.wait_for("[/1/note] 0: 62 (int32)\n", count=cycle)
        # The input goes on while the output is gone.
        self.check_input_forwards(self.input, bytes.fromhex("90 3D 64"))
        # What was meant for it is traced as lost, once each, with the device.
        gap = self.proxy.text()[trace_mark:]
        for message in ("90 3D 64", "90 3E 64"):
            self.assertEqual(1, gap.count("[MIDI_OUT] %s: %s is gone, not played.\n" % (message, OUT_GONE.split(" is gone")[0])))
        self.assertEqual(2, gap.count("[MIDI_OUT]"))

        self.output = aseqdump()
        self.proxy.wait_for(OUT_BACK, count=cycle)
        self.check_output_plays(self.output, 63)
        time.sleep(GRACE)
        # Nothing sent during the gap reaches anyone later: not the device back, not the client
        # that may have taken the old number.
        self.assertEqual([(0, 63, 100)], notes(self.output))
        self.assertNotIn("got", occupier.text())
        self.assertGreater(played, 0)
        self.check_input_forwards(self.input, bytes.fromhex("90 3E 64"))
        sys.stderr.write(" [aseqdump was client %s, the client in between got %s, aseqdump back %s] "
                         % (old, occupier.address, self.output.address))
        return occupier.address == old

    def test_output_gone_and_back(self):
        self.check_output_plays(self.output, 60)
        # The first time the proxy's own PortMidi client, opened again at once, takes the lowest
        # free number, which is the lost client's; the second time the client in between gets it.
        took_old_number = [self.output_gap(cycle) for cycle in (1, 2)]
        self.assertIn(True, took_old_number)
        self.assertEqual(2, self.proxy.text().count(OUT_GONE))
        self.assertEqual(2, self.proxy.text().count(OUT_BACK))

    def test_input_gone_and_back(self):
        self.check_input_forwards(self.input, bytes.fromhex("90 3C 64"))
        old = self.input.address
        self.input.kill()
        self.proxy.wait_for(IN_GONE)
        occupier = source("rig other keys")
        self.extra.append(occupier)
        # A client that took the old number sends nothing the proxy forwards.
        sys.stderr.write(" [the input was client %s, the client in between got %s] " % (old, occupier.address))
        mark = len(self.peer.received())
        occupier.send("90 40 64")
        # The output goes on while the input is gone.
        self.check_output_plays(self.output, 64)
        time.sleep(GRACE)
        self.assertEqual([], self.peer.received()[mark:])

        returned = source()
        self.extra.append(returned)
        self.proxy.wait_for(IN_BACK)
        self.check_input_forwards(returned, bytes.fromhex("90 3E 64"))
        self.check_output_plays(self.output, 65)
        self.assertEqual(1, self.proxy.text().count(IN_GONE))

    def forwarded(self, client, line):
        """The messages the peer gets for one line the client sends, in order (however they are
        bundled): up to a marker note sent after it."""
        mark = len(self.peer.received())
        client.send(line)
        client.send("90 7F 01")
        marker = ("m", b"\x90\x7F\x01\x00")
        wait_until(lambda: marker in short_messages(self.peer.received()[mark:]), "the marker at the peer")
        got = short_messages(self.peer.received()[mark:])
        return got[:got.index(marker)]

    def test_an_input_back_forwards_as_it_did_before_it_went(self):
        # Back, the input is read by the proxy's own client, not PortMidi: notes around a SysEx,
        # active sensing and a clock reach the peer as they did through PortMidi.
        line = "90 3C 64 FE F0 7E 7F 06 01 F7 F8 80 3C 00"
        before = self.forwarded(self.input, line)
        self.input.kill()
        self.proxy.wait_for(IN_GONE)
        for cycle in (1, 2):
            returned = source()
            self.extra.append(returned)
            self.proxy.wait_for(IN_BACK, count=cycle)
            self.assertEqual(before, self.forwarded(returned, line), "back, time %d" % cycle)
            returned.kill()
            self.proxy.wait_for(IN_GONE, count=cycle + 1)
        sys.stderr.write(" [through PortMidi: %s] " % before)
        self.assertIn(("m", b"\x90\x3C\x64\x00"), before)
        self.assertIn(("m", b"\x80\x3C\x00\x00"), before)

    def test_time_from_return_to_the_first_message(self):
        """Reported, not asserted: from the port's return to the first message through it."""
        figures = []
        for _ in range(3):
            self.output.kill()
            self.proxy.wait_for(OUT_GONE, count=len(figures) + 1)
            self.output = aseqdump()
            returned_at = time.monotonic()
            number = 0
            while not notes(self.output):
                self.note(number % 128)
                number += 1
                time.sleep(0.002)
            figures.append(time.monotonic() - returned_at)
        self.input.kill()
        self.proxy.wait_for(IN_GONE)
        self.input = source()
        returned_at = time.monotonic()
        mark = len(self.peer.received())
        while len(self.peer.received()) == mark:
            self.input.send("F8")
            time.sleep(0.002)
        input_figure = time.monotonic() - returned_at
        sys.stderr.write(" [return to first message: output %s ms, input %.0f ms] "
                         % ("/".join("%.0f" % (f * 1000) for f in figures), input_figure * 1000))
        self.assertLess(max(figures + [input_figure]), WAIT)


class OrderFromASequencerClient(unittest.TestCase):
    def test_notes_around_a_sysex_keep_their_order(self):
        client = source()
        peer = Peer()
        proxy = Proxy(PROXY, ["127.0.0.1", peer.port, free_udp_port(), "--in", SOURCE, "--out", "0"])
        try:
            proxy.wait_for("Proxy is running!")
            expected = [bundle(midi_element(b"\x90\x3C\x64")),
                        bundle(blob_element(bytes.fromhex("F0 7E 7F 06 01 F7"))),
                        bundle(midi_element(b"\x80\x3C\x00"))]
            for attempt in range(6):
                mark = len(peer.received())
                client.send("90 3C 64 F0 7E 7F 06 01 F7 80 3C 00")
                peer.wait_datagrams(mark + 3)
                time.sleep(GRACE)
                self.assertEqual(expected, peer.received()[mark:], "attempt %d" % attempt)
        finally:
            proxy.kill()
            client.kill()
            peer.close()
