#!/usr/bin/python3
"""Process tests of the trace's reader on the PortMidi double over loopback UDP: a reader that is
slow, one that stops, one that goes away, and a datagram's lines kept together while the input's
thread traces too. Run as process_test.py is.
"""

import os
import re
import signal
import struct
import subprocess
import threading
import time
import unittest

from process_test import Proxy, ProxyTestCase, WAIT, free_udp_port, osc_message

NOTES_PER_BUNDLE = 40
# A datagram's trace: "### Received", then for each message its header, two argument lines and
# its [MIDI_OUT] line, about 6 KB; 300 of them are more than the pipe and the proxy's queue hold.
DATAGRAMS = 300
DROP_NOTICE = re.compile(r"### Trace: (\d+) lines dropped - standard output was not read in time\n")
TRACE_LINE = re.compile(r"(### Received \d+ bytes|\[/1/note\] timetag 0\.1 \(2 args\), Method Arg: 0x00000090"
                        r"|\[/1/note\] [01]: \d+ \(int32\)|\[MIDI_OUT\] 90 [0-9A-F]{2} 6[45]|\[MIDI_IN\] 80 [0-9A-F]{2} 00"
                        r"|### Trace: \d+ lines dropped - standard output was not read in time|Totals: .*)")
NOT_WRITTEN = re.compile(r"midi-osc-proxy: (\d+) trace lines not written - standard output was not read in time\n")
TOTALS_DROPPED = re.compile(r"; dropped (\d+) trace lines\n")

# How the reader reads when SIGTERM comes: (name, bytes a second while the proxy runs, or None for
# a reader stopped until the proxy has ended, or 0 for one that takes everything at once).
EXIT_READERS = [
    ("stopped", None),
    ("slow", 10000),  # about what an ssh link over a slow line takes
    ("keeping_up", 0),
]


def note_bundle(first_note, velocity=100, notes=NOTES_PER_BUNDLE):
    elements = b""
    for note in range(first_note, first_note + notes):
        message = osc_message("/1/note", "ii", note % 128, velocity)
        elements += struct.pack(">i", len(message)) + message
    return b"#bundle\0" + struct.pack(">II", 0, 1) + elements


class QuietProxy(Proxy):
    """A proxy whose standard output nobody reads until told: the pipe fills, as a paused pager's."""

    def __init__(self, args, **kwargs):
        self.held = threading.Event()
        self.pace = None  # bytes a second while read slowly
        super().__init__(args, **kwargs)

    def _read(self):
        self.held.wait()
        while True:
            chunk = self.proc.stdout.read1(1024 if self.pace else 65536)
            if not chunk:
                self.lines.put(None)
                return
            self.lines.put(chunk)
            if self.pace:
                time.sleep(len(chunk) / self.pace)

    def read_from_now(self, pace=None):
        self.pace = pace
        self.held.set()


class TraceReader(ProxyTestCase):
    def quiet_proxy(self, extra=()):
        self.peer_port = free_udp_port()
        self.local_port = free_udp_port()
        args = ["127.0.0.1", str(self.peer_port), str(self.local_port), "--in", "0", "--out", "1"] + list(extra)
        proxy = QuietProxy(args, log_times=True)
        self.addCleanup(self.assert_no_sanitizer_report, proxy)
        self.addCleanup(proxy.close)
        deadline = time.monotonic() + WAIT
        while "OPEN_OUTPUT 1" not in " ".join(proxy.log()):
            self.assertLess(time.monotonic(), deadline, "the proxy did not open its output")
            time.sleep(0.01)
        return proxy

    def writes(self, proxy):
        return [line for line in proxy.log() if re.match(r"(\d+ )?WRITE 90 ", line)]

    def wait_for_writes(self, proxy, count):
        deadline = time.monotonic() + WAIT
        while len(self.writes(proxy)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.writes(proxy)

    def send_bundles(self, count, pace, notes=NOTES_PER_BUNDLE):
        for n in range(count):
            self.send(note_bundle(n, notes=notes))
            time.sleep(1.0 / pace)

    def test_a_stopped_reader_costs_trace_lines_not_midi_and_the_drop_is_said_when_it_reads_again(self):
        proxy = self.quiet_proxy()
        self.send_bundles(DATAGRAMS, pace=200)
        writes = self.wait_for_writes(proxy, DATAGRAMS * NOTES_PER_BUNDLE)
        self.assertEqual(len(writes), DATAGRAMS * NOTES_PER_BUNDLE)
        proxy.read_from_now()
        proxy.wait_for("### Received")  # what the pipe held
        time.sleep(0.5)  # and what the queue held
        self.send(note_bundle(0, velocity=101))
        self.wait_for_writes(proxy, (DATAGRAMS + 1) * NOTES_PER_BUNDLE)
        out = proxy.wait_for("[MIDI_OUT] 90 27 65\n")  # the last bundle's end
        notice = DROP_NOTICE.search(out)
        self.assertIsNotNone(notice, out[-2000:])
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        # A slow machine may drop again while the reader catches up: each drop is said.
        notices = DROP_NOTICE.findall(out)
        dropped = sum(int(count) for count in notices)
        # Whole blocks were dropped: every line left is whole, and each datagram's lines complete.
        lines = out.partition("Proxy is running!\n")[2].splitlines()
        for line in lines:
            self.assertRegex(line, TRACE_LINE)
        received = out.count("### Received")
        self.assertEqual(out.count("[MIDI_OUT]"), received * NOTES_PER_BUNDLE)
        self.assertEqual(len(lines) - len(notices) - 1, received * (1 + 4 * NOTES_PER_BUNDLE))  # less the totals
        self.assertEqual(received * (1 + 4 * NOTES_PER_BUNDLE) + dropped, (DATAGRAMS + 1) * (1 + 4 * NOTES_PER_BUNDLE))
        # The notice comes after what was written before the drop and before the bundle sent last.
        self.assertIn("64\n" + notice.group(0) + "### Received", out)
        self.assertTrue(out.endswith("; dropped %d trace lines\n" % dropped), out[-300:])

    def test_a_stopped_reader_of_pieces_just_over_half_a_page_costs_no_midi_either(self):
        # Each datagram's trace (about 3 KB) is written on its own and takes a page of the pipe
        # to itself: the pipe is full at 16 of them, far below its 64 KiB.
        proxy = self.quiet_proxy()
        notes, datagrams = 24, 60
        self.send_bundles(datagrams, pace=50, notes=notes)
        self.assertEqual(len(self.wait_for_writes(proxy, datagrams * notes)), datagrams * notes)
        proxy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.proc.wait(timeout=WAIT), 0)

    def test_sigterm_ends_the_proxy_while_its_reader_is_stopped(self):
        proxy = self.quiet_proxy()
        self.send_bundles(DATAGRAMS, pace=400)
        self.assertEqual(len(self.wait_for_writes(proxy, DATAGRAMS * NOTES_PER_BUNDLE)),
                         DATAGRAMS * NOTES_PER_BUNDLE)
        proxy.proc.send_signal(signal.SIGTERM)
        # Within the writer's second of patience; the pipe is still full, nobody reads it.
        status = proxy.proc.wait(timeout=WAIT)
        self.assertEqual(status, 0)
        self.assertIn("CLOSE", " ".join(proxy.log()))

    def test_at_exit_what_was_not_written_is_said_and_no_block_is_cut(self):
        datagram_lines = 1 + 4 * NOTES_PER_BUNDLE
        for name, pace in EXIT_READERS:
            with self.subTest(reader=name):
                proxy = self.quiet_proxy()
                if pace is not None:
                    proxy.read_from_now(pace=pace or None)
                self.send_bundles(DATAGRAMS, pace=400)
                self.assertEqual(len(self.wait_for_writes(proxy, DATAGRAMS * NOTES_PER_BUNDLE)),
                                 DATAGRAMS * NOTES_PER_BUNDLE)
                proxy.proc.send_signal(signal.SIGTERM)
                self.assertEqual(proxy.proc.wait(timeout=WAIT), 0)
                # What the pipe still holds is read once the proxy has ended.
                proxy.pace = None
                proxy.read_from_now()
                status, out = proxy.finish()
                self.assertEqual(status, 0)
                err = proxy.err.decode()
                lines = out.partition("Proxy is running!\n")[2].splitlines()
                for line in lines:
                    self.assertRegex(line, TRACE_LINE)
                # Whole blocks: every datagram's lines that reached the reader are all there.
                received = out.count("### Received")
                self.assertEqual(out.count("[MIDI_OUT]"), received * NOTES_PER_BUNDLE)
                written = sum(1 for line in lines if not DROP_NOTICE.match(line + "\n"))
                not_written = NOT_WRITTEN.match(err)
                if pace == 0:
                    self.assertEqual(err, "")
                    self.assertTrue(lines[-1].startswith("Totals: "), lines[-1:])
                    unsaid = 0
                    totals = lines[-1] + "\n"
                else:
                    self.assertIsNotNone(not_written, err)
                    unsaid = int(not_written.group(1))
                    self.assertGreater(unsaid, 0)
                    # The totals, which standard output did not take, follow on standard error.
                    totals = err[not_written.end():]
                    self.assertRegex(totals, r"^Totals: received %d datagrams .*\n$" % DATAGRAMS)
                    self.assertNotIn("Totals: ", out)
                dropped = TOTALS_DROPPED.search(totals)
                # Every line is written, dropped (and counted in the totals) or said not written.
                self.assertEqual(written + (int(dropped.group(1)) if dropped else 0) + unsaid,
                                 DATAGRAMS * datagram_lines + 1)

    def test_a_slow_reader_does_not_hold_the_midi_back(self):
        proxy = self.quiet_proxy()
        proxy.read_from_now(pace=10000)  # about what a 115200-baud console takes
        started = time.monotonic()
        self.send_bundles(DATAGRAMS, pace=200)
        sent = time.monotonic() - started
        writes = self.wait_for_writes(proxy, DATAGRAMS * NOTES_PER_BUNDLE)
        self.assertEqual(len(writes), DATAGRAMS * NOTES_PER_BUNDLE)
        # Played at the pace they came: the trace, 2 MB at 10 kB/s, would have taken minutes.
        times = [int(line.split()[0]) / 1e9 for line in writes]
        self.assertLess(times[-1] - times[0], sent + 5.0)
        proxy.pace = None  # what the pipe still holds is read at once
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        for line in out.partition("Proxy is running!\n")[2].splitlines():
            self.assertRegex(line, TRACE_LINE)

    def test_a_reader_that_goes_away_ends_the_trace_and_the_proxy_goes_on(self):
        proxy = self.quiet_proxy()
        proxy.proc.stdout.close()
        self.send_bundles(20, pace=200)
        self.assertEqual(len(self.wait_for_writes(proxy, 20 * NOTES_PER_BUNDLE)), 20 * NOTES_PER_BUNDLE)
        proxy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(proxy.proc.wait(timeout=WAIT), 0)
        proxy.err_reader.join(WAIT)
        # The totals, which standard output can no longer take, go to standard error.
        self.assertRegex(proxy.err.decode(),
                         r"^midi-osc-proxy: standard output was closed by its reader - the trace ends here, "
                         r"the proxy goes on\nTotals: received 20 datagrams \(ignored 0, invalid 0\); "
                         r"played 800 MIDI messages, .*\n$")

    def test_a_datagrams_lines_stay_together_while_the_input_traces_too(self):
        proxy = self.running()
        feeds = 20
        inputs = threading.Thread(target=lambda: [proxy.feed(*["MIDI 80 %02X 00" % n for n in range(100)])
                                                  for _ in range(feeds)])
        inputs.start()
        self.send_bundles(200, pace=1000)
        inputs.join()
        self.assertEqual(len(self.wait_for_writes(proxy, 200 * NOTES_PER_BUNDLE)), 200 * NOTES_PER_BUNDLE)
        deadline = time.monotonic() + WAIT
        while proxy.text.count(b"[MIDI_IN]") < 100 * feeds and time.monotonic() < deadline:
            proxy.wait_for("[MIDI_IN] 80 63 00\n")
            time.sleep(0.05)
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertEqual(out.count("[MIDI_IN]"), 100 * feeds)
        self.assertEqual(out.count("### Received"), 200)
        # From each "### Received" the datagram's 160 lines follow, no input line among them.
        lines = out.splitlines()
        for at, line in enumerate(lines):
            if line.startswith("### Received"):
                block = lines[at + 1:at + 1 + 4 * NOTES_PER_BUNDLE]
                self.assertFalse([piece for piece in block if piece.startswith("[MIDI_IN]")], block)
                self.assertEqual(sum(piece.startswith("[MIDI_OUT]") for piece in block), NOTES_PER_BUNDLE)


if __name__ == "__main__":
    unittest.main()
