#!/usr/bin/python3
"""Process tests of --timestamps and of the totals (SIGUSR1 and the end), on the PortMidi double
over loopback UDP, with liblo's oscsend and python3-liblo as the peer. Run as process_test.py is.
"""

import queue
import re
import signal
import time
import unittest

from process_test import liblo  # noqa: E402

from process_test import ProxyTestCase, WAIT, free_udp_port, osc_message

STAMP = r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3} "
TOTALS = ("Totals: received {} datagrams (ignored {}, invalid {}); played {} MIDI messages, {} SysEx; "
          "forwarded {} MIDI messages, {} SysEx; dropped {} messages, {} SysEx; failed {} writes, {} sends\n")


def seconds_of_day(stamp):
    hours, minutes, seconds = stamp[:8].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds)


class Timestamps(ProxyTestCase):
    def traffic(self, proxy):
        """A datagram of each kind of line, MIDI in, and a bad packet; waits for all of it."""
        self.oscsend("/1/note", "ii", "60", "100")
        self.oscsend("/mcmpp/key/60/1", "f", "1.0")
        proxy.wait_for_log("WRITE 90 3C 7F")
        proxy.feed("MIDI B0 07 64")
        proxy.wait_for_log("WRITE 90 3C 7F")
        self.send(b"hello")
        return proxy.wait_for("Invalid OSC packet, status -2\n")

    def test_every_trace_line_begins_with_the_local_time(self):
        for option in ("-t", "--timestamps"):
            with self.subTest(option):
                proxy = self.running(extra=[option])
                before = time.time()
                out = self.traffic(proxy)
                proxy.wait_for("[MIDI_IN] B0 07 64\n")
                after = time.time()
                head, _, running = proxy.text.decode().partition("Proxy is running!\n")
                # The start-up lines stay as they are; from the devices' lines on, lines are stamped.
                self.assertRegex(head, r"^Connecting to 127\.0\.0\.1 on port \d+\nReceiving on port \d+\n"
                                 + STAMP + r"MIDI IN 'Double: Keys In' opened\.\n"
                                 + STAMP + r"MIDI OUT 'Double: Synth Out' opened\.\n$")
                lines = running.splitlines()
                for line in lines:
                    self.assertRegex(line, "^" + STAMP + r"\S", lines)
                texts = [line[13:] for line in lines]
                for expected in ("### Received 20 bytes", "[/1/note] timetag 0.1 (2 args), Method Arg: 0x00000090",
                                 "[/1/note] 0: 60 (int32)", "[/1/note] 1: 100 (int32)", "[MIDI_OUT] 90 3C 64",
                                 "Original Path: /mcmpp/key/60/1", ">>>60/1", "[MIDI_OUT] 90 3C 7F",
                                 "[MIDI_IN] B0 07 64", "### Received 5 bytes", "Invalid OSC packet, status -2"):
                    self.assertIn(expected, texts)
                # The stamps are this machine's local time of day, in order.
                lo = seconds_of_day(time.strftime("%H:%M:%S", time.localtime(before)))
                hi = seconds_of_day(time.strftime("%H:%M:%S", time.localtime(after)))
                stamps = [seconds_of_day(line) for line in lines]
                if lo <= hi:  # (a run across midnight checks only the form)
                    for stamp in stamps:
                        self.assertTrue(lo <= stamp <= hi, (lo, stamp, hi))
                    self.assertEqual(stamps, sorted(stamps))
                proxy.stop()

    def test_quiet_leaves_the_stamped_errors_and_totals(self):
        proxy = self.running(extra=["-q", "-t"])
        out = self.traffic(proxy)
        running = out.partition("Proxy is running!\n")[2]
        self.assertRegex(running, "^" + STAMP + r"Invalid OSC packet, status -2\n$")
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertRegex(out.partition("Proxy is running!\n")[2],
                         "^" + STAMP + r"Invalid OSC packet, status -2\n" + STAMP + r"Totals: received 3 ")

    def test_without_the_option_no_line_is_stamped(self):
        proxy = self.running()
        self.traffic(proxy)
        _, out = proxy.stop()
        self.assertIsNone(re.search(STAMP, out), out)
        self.assertIn("\n### Received 20 bytes\n[/1/note] timetag 0.1 (2 args), Method Arg: 0x00000090\n", out)


class Totals(ProxyTestCase):
    def wait_for_totals(self, proxy, n):
        """Waits until the output holds n whole lines of totals; returns the output so far."""
        deadline = time.monotonic() + WAIT
        while len(re.findall(rb"Totals: [^\n]* sends\n", proxy.text)) < n:
            try:
                proxy._take(max(0.0, deadline - time.monotonic()))
            except (queue.Empty, EOFError):
                self.fail("fewer than %d lines of totals:\n%s" % (n, proxy.text.decode(errors="replace")))
        return proxy.text.decode()

    def test_sigusr1_prints_the_totals_and_the_proxy_goes_on(self):
        proxy = self.running()
        peer = self.liblo_server(self.peer_port)
        received = []
        peer.add_method("/midi1", None, lambda path, args, types: received.append(types))
        target = liblo.Address("127.0.0.1", self.local_port)
        self.oscsend("/1/note", "ii", "60", "100")
        self.oscsend("/1/cc", "ii", "7", "1")
        liblo.send(target, "/midi", ("b", [0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7]))
        self.send(osc_message("/1/note", "i", 61), source="127.0.0.2")  # ignored
        self.send(osc_message("/nowhere", "i", 1))  # valid, plays nothing
        self.send(b"hello")  # invalid, and the last: its line says all have been handled
        proxy.feed("MIDI 90 3C 64", "MIDI 80 3C 00", "SYSEX F0 01 02 03 F7",
                   "SYSEX F0 01 02 03 04 05", "MIDI 90 3E 64")  # a SysEx cut short by a note
        proxy.wait_for("[MIDI_IN] 90 3E 64\n")
        deadline = time.monotonic() + WAIT
        while len(received) < 3 and time.monotonic() < deadline:
            peer.recv(100)
        proxy.wait_for("Invalid OSC packet, status -2\n")
        proxy.proc.send_signal(signal.SIGUSR1)
        out = self.wait_for_totals(proxy, 1)
        self.assertEqual(out.count("Totals: "), 1)
        self.assertIn("\n" + TOTALS.format(6, 1, 1, 2, 1, 3, 1, 0, 1, 0, 0), out)

        # Still running, counting on; the end prints the totals once more, after the teardown.
        self.oscsend("/2/note", "i", "62")
        proxy.wait_for_log("WRITE 91 3E 7F")
        status, out = proxy.stop(signal.SIGINT)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("\n" + TOTALS.format(7, 1, 1, 3, 1, 3, 1, 0, 1, 0, 0)), out)
        self.assertEqual(proxy.log()[-4:], ["PT_STOP", "CLOSE_OUTPUT", "CLOSE_INPUT", "TERMINATE"])

    def test_sigusr1_at_a_prompt_waits_until_the_proxy_runs(self):
        peer, local = free_udp_port(), free_udp_port()
        proxy = self.start(["127.0.0.1", str(peer), str(local), "--out", "1"], keep_stdin_open=True)
        proxy.wait_for("Type input number: ")
        proxy.proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)  # (had it been fatal, the proxy would have ended by now)
        self.assertIsNone(proxy.proc.poll())
        proxy.type("0\n")
        out = self.wait_for_totals(proxy, 1)
        self.assertIn("Proxy is running!\n" + TOTALS.format(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), out)
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertEqual(out.count("Totals: "), 2)

    def test_totals_are_printed_with_quiet_and_count_what_is_dropped(self):
        # The output device cannot be opened: what is meant for it is dropped.
        proxy = self.running(extra=["--quiet"], out_device=0)
        self.oscsend("/1/note", "ii", "60", "100")
        self.oscsend("/midi", "m", "903C6400")
        self.send(osc_message("/1/note", "i", 61))
        # Nothing is traced: ask until the totals show all three.
        deadline = time.monotonic() + WAIT
        for asked in range(1, 1000):
            proxy.proc.send_signal(signal.SIGUSR1)
            out = self.wait_for_totals(proxy, asked)
            if out.endswith(TOTALS.format(3, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0)):
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.05)
        status, out = proxy.stop(signal.SIGTERM)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(TOTALS.format(3, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0)), out)
        self.assertNotIn("[MIDI_OUT]", out)

    def test_sigusr1_during_a_burst_loses_nothing(self):
        proxy = self.running(extra=["-q"])
        for n in range(200):
            self.send(osc_message("/1/cc", "ii", 7, n % 128))
            if n % 50 == 0:
                proxy.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + WAIT
        while len([l for l in proxy.log() if l.startswith("WRITE")]) < 200:
            self.assertLess(time.monotonic(), deadline, "not every datagram was played")
            time.sleep(0.01)
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        # SIGUSR1s that arrive together are one (the kernel does not queue them).
        self.assertGreaterEqual(out.count("Totals: "), 2)
        self.assertLessEqual(out.count("Totals: "), 5)
        self.assertTrue(out.endswith(TOTALS.format(200, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0)), out)


if __name__ == "__main__":
    unittest.main()
