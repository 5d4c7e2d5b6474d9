"""--timestamps and the totals on the real MIDI stack: the production binary between the virmidi
ports, with liblo as the OSC peer. Pulled into realmidi_test.py, whose setUpModule finds the ports.
"""

import re
import signal
import socket
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import bundle, midi_element, set_up_suite, start_wired

STAMP = r"[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3} "
TOTALS = ("Totals: received {} datagrams (ignored {}, invalid {}); played {} MIDI messages, {} SysEx; "
          "forwarded {} MIDI messages, {} SysEx; dropped {} messages, {} SysEx; failed {} writes, {} sends\n")


def seconds_of_day(text):
    hours, minutes, seconds = text[:8].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds)


setUpModule = set_up_suite


class TotalsAndTimestamps(unittest.TestCase):
    def start(self, *options):
        start_wired(self, *options)

    def traffic(self):
        """Two messages and a SysEx out, a note and a SysEx in, a bad packet; waits for all."""
        liblo.send(self.target, "/1/note", 60, 100)
        liblo.send(self.target, "/mcmpp/cc/7/1", 5)
        liblo.send(self.target, "/midi", ("b", [0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7]))
        self.assertEqual(self.reader.wait_messages(3), [bytes.fromhex("90 3C 64"), bytes.fromhex("B0 07 05"),
                                                        bytes.fromhex("F0 7E 7F 06 01 F7")])
        self.writer.write(bytes.fromhex("90 3E 64"))
        self.assertEqual(self.peer.wait_datagrams(1), [bundle(midi_element(bytes.fromhex("90 3E 64")))])
        self.writer.write(bytes([0xF0] + [i & 0x7F for i in range(98)] + [0xF7]))
        self.assertEqual(len(self.peer.wait_datagrams(2)), 2)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"hello", ("127.0.0.1", self.port))
        self.proxy.wait_for("Invalid OSC packet, status -2\n")

    def test_totals_on_sigusr1_and_at_the_end_with_stamped_trace(self):
        self.start("--timestamps")
        before = seconds_of_day(time.strftime("%H:%M:%S"))
        self.traffic()
        self.proxy.proc.send_signal(signal.SIGUSR1)
        out = self.proxy.wait_for(" sends\n")
        after = seconds_of_day(time.strftime("%H:%M:%S"))
        expected = TOTALS.format(4, 0, 1, 2, 1, 1, 1, 0, 0, 0, 0)
        self.assertRegex(out, "\n" + STAMP + re.escape(expected))
        lines = out.partition("Proxy is running!\n")[2].splitlines()
        for line in lines:
            self.assertRegex(line, "^" + STAMP + r"\S")
        self.assertIn("[MIDI_OUT] 90 3C 64", [line[13:] for line in lines])
        self.assertIn("[MIDI_IN] 90 3E 64", [line[13:] for line in lines])
        if before <= after:  # (across midnight only the form is checked)
            for line in lines:
                self.assertTrue(before <= seconds_of_day(line) <= after, (before, line, after))

        self.assertEqual(self.proxy.stop(signal.SIGTERM), 0)
        self.assertTrue(re.search("\n" + STAMP + re.escape(expected) + "$", self.proxy.text()),
                        self.proxy.text()[-500:])
        self.assertEqual(self.proxy.stderr(), "")

    def test_quiet_still_prints_the_totals_unstamped_without_the_option(self):
        self.start("-q")
        self.traffic()
        self.assertEqual(self.proxy.stop(signal.SIGINT), 0)
        self.assertEqual(self.proxy.text().partition("Proxy is running!\n")[2],
                         "Invalid OSC packet, status -2\n" + TOTALS.format(4, 0, 1, 2, 1, 1, 1, 0, 0, 0, 0))
