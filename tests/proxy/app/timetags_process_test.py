#!/usr/bin/python3
"""Process tests of --timetags: python3-liblo sends timestamped bundles to the proxy on the test
double, whose log (with log-times) says when each MIDI message was written; oscdump receives what
the MIDI input sends.

Run:  timetags_process_test.py Timetags     (CTest runs it as proxy_process.Timetags)
"""

import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import liblo  # noqa: E402

from process_test import WAIT, ProxyTestCase  # noqa: E402

NTP_TO_UNIX = 2208988800
EARLY_TOLERANCE = 0.001  # liblo's float timetag and our rounding: far below a fraction of a ms


def note(number, channel=1):
    return liblo.Message("/%d/note" % channel, number, 100)


class Timetags(ProxyTestCase):
    def logged_proxy(self, extra=("--timetags",)):
        """A running proxy on the double whose log carries the time of each line."""
        return self.running(extra=list(extra), log_times=True)

    def send_bundle(self, seconds_ahead, *messages):
        """Sends a bundle due seconds_ahead from now (NTP time); returns its due time (Unix s)."""
        due = liblo.time() + seconds_ahead
        liblo.send(liblo.Address("127.0.0.1", self.local_port), liblo.Bundle(due, *messages))
        return due - NTP_TO_UNIX

    @staticmethod
    def writes(proxy):
        """(time, what) of every MIDI write in the double's log, times in Unix seconds."""
        found = []
        for line in proxy.log():
            stamp, _, what = line.partition(" ")
            if what.startswith(("WRITE", "SYSEX")):
                found.append((int(stamp) / 1e9, what))
        return found

    def wait_for_writes(self, proxy, count):
        deadline = time.monotonic() + WAIT
        while len(self.writes(proxy)) < count:
            if time.monotonic() > deadline:
                self.fail("only %r written" % self.writes(proxy))
            time.sleep(0.005)
        return self.writes(proxy)

    def test_a_bundle_ahead_is_played_at_its_timetag_and_traced_when_played(self):
        proxy = self.logged_proxy()
        due = self.send_bundle(0.3, note(60), note(61))
        out = proxy.wait_for("[/1/note] 0: 61 (int32)\n[/1/note] 1: 100 (int32)\n")
        self.assertNotIn("[MIDI_OUT]", out)  # the datagram's trace came out without them
        self.assertEqual(self.writes(proxy), [])
        written = self.wait_for_writes(proxy, 2)
        self.assertEqual([what for _, what in written], ["WRITE 90 3C 64", "WRITE 90 3D 64"])
        for at, _ in written:
            self.assertGreaterEqual(at, due - EARLY_TOLERANCE)
        out = proxy.wait_for("[MIDI_OUT] 90 3D 64\n")
        self.assertIn("[MIDI_OUT] 90 3C 64\n[MIDI_OUT] 90 3D 64\n", out)
        print("\n  lateness through the double: %s ms"
              % ", ".join("%.3f" % ((at - due) * 1000) for at, _ in written), file=sys.stderr)

    def test_immediately_a_past_time_and_a_lone_message_play_at_once(self):
        proxy = self.logged_proxy()
        self.send_bundle(1.0, note(60))
        target = liblo.Address("127.0.0.1", self.local_port)
        liblo.send(target, liblo.Bundle(note(61)))          # timetag 0/1, "immediately"
        liblo.send(target, liblo.Bundle(liblo.time() - 5, note(62)))  # five seconds ago
        liblo.send(target, note(63))                        # a message on its own
        written = self.wait_for_writes(proxy, 4)
        self.assertEqual([what for _, what in written],
                         ["WRITE 90 3D 64", "WRITE 90 3E 64", "WRITE 90 3F 64", "WRITE 90 3C 64"])

    def test_a_later_bundle_due_earlier_plays_first_and_bundles_due_together_keep_their_order(self):
        proxy = self.logged_proxy()
        due = liblo.time() + 0.4
        target = liblo.Address("127.0.0.1", self.local_port)
        liblo.send(target, liblo.Bundle(due + 0.2, note(60)))
        liblo.send(target, liblo.Bundle(due, note(61), note(62)))
        liblo.send(target, liblo.Bundle(due, note(63)))
        written = self.wait_for_writes(proxy, 4)
        self.assertEqual([what for _, what in written],
                         ["WRITE 90 3D 64", "WRITE 90 3E 64", "WRITE 90 3F 64", "WRITE 90 3C 64"])
        self.assertGreaterEqual(written[3][0], due + 0.2 - NTP_TO_UNIX - EARLY_TOLERANCE)

    def test_a_timetag_more_than_ten_seconds_ahead_is_played_at_once_with_a_trace_line(self):
        proxy = self.logged_proxy()
        self.send_bundle(60, note(60))
        out = proxy.wait_for("[MIDI_OUT] 90 3C 64\n")
        self.assertRegex(out, r"### Timetag \d+\.\d+ is (59\.9\d\d|60\.000) s ahead \(more than 10 s\): "
                              r"played at once\n\[MIDI_OUT\] 90 3C 64\n")
        self.assertEqual([what for _, what in self.writes(proxy)], ["WRITE 90 3C 64"])

    def test_a_sysex_over_two_bundles_is_written_when_the_one_with_its_end_is_due(self):
        proxy = self.logged_proxy()
        self.send_bundle(0.2, liblo.Message("/midi", ("b", [0xF0, 0x7E, 0x7F])))
        due = self.send_bundle(0.4, liblo.Message("/midi", ("b", [0x06, 0x01, 0xF7])))
        written = self.wait_for_writes(proxy, 1)
        self.assertEqual(written[0][1], "SYSEX F0 7E 7F 06 01 F7")
        self.assertGreaterEqual(written[0][0], due - EARLY_TOLERANCE)
        proxy.wait_for("[MIDI_OUT] SysEx stream with 6 bytes.\n")

    def test_the_start_says_how_timed_bundles_are_played(self):
        out = self.logged_proxy().wait_for("Proxy is running!\n")
        self.assertRegex(out, r"MIDI OUT '.*' opened\.\nTimetags: bundles ahead are played at their time, by a "
                              r"thread at (real-time priority|normal priority \(it may be late under load\))\n"
                              r"Proxy is running!\n")

    def test_without_the_option_a_bundle_ahead_is_played_at_once(self):
        proxy = self.logged_proxy(extra=())
        self.assertNotIn("Timetags", proxy.wait_for("Proxy is running!\n"))
        self.send_bundle(1.0, note(60))
        liblo.send(liblo.Address("127.0.0.1", self.local_port), note(61))
        written = self.wait_for_writes(proxy, 2)
        self.assertEqual([what for _, what in written], ["WRITE 90 3C 64", "WRITE 90 3D 64"])

    def test_what_still_waits_at_the_end_is_played_before_the_output_closes(self):
        proxy = self.logged_proxy()
        self.send_bundle(8, note(60, channel=2))
        proxy.wait_for("[/2/note] 1: 100 (int32)\n")
        status, out = proxy.stop(signal.SIGTERM)
        self.assertEqual(status, 0)
        self.assertIn("### Stopping: 1 scheduled messages played at once\n[MIDI_OUT] 91 3C 64\n", out)
        log = [line.partition(" ")[2] for line in proxy.log()]
        self.assertLess(log.index("WRITE 91 3C 64"), log.index("CLOSE_OUTPUT"))

    def test_midi_input_goes_out_in_bundles_stamped_with_the_time_it_was_read(self):
        proxy = self.logged_proxy()
        dump = subprocess.Popen(["oscdump", "-L", str(self.peer_port)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (dump.kill(), dump.wait(), dump.stdout.close()))
        for attempt in range(int(WAIT * 10)):
            before = time.time()
            proxy.feed("MIDI 90 3C 64")
            proxy.wait_for("[MIDI_IN] 90 3C 64\n" * (attempt + 1))
            after = time.time()
            ready, _, _ = select.select([dump.stdout], [], [], 0.1)
            if ready:
                break
        else:
            self.fail("oscdump shows nothing")
        line = dump.stdout.readline().strip()
        match = re.fullmatch(r"([0-9a-f]{8})\.([0-9a-f]{8}) /midi1 m MIDI \[0x90 0x3c 0x64 0x00\]", line)
        self.assertIsNotNone(match, line)
        stamped = int(match.group(1), 16) - NTP_TO_UNIX + int(match.group(2), 16) / 2**32
        # Read by the 1 ms poll between being fed and being traced; PortTime counts whole ms.
        self.assertGreaterEqual(stamped, before - 0.002)
        self.assertLessEqual(stamped, after + 0.002)


if __name__ == "__main__":
    unittest.main()
