"""--wait on the real ALSA sequencer: devices that are not there when the proxy starts (aseqdump
as the output, seqclient.py as the input), started later, then killed and started again; and no
prompt where standard input is no terminal.

Pulled into realmidi_test.py; runs where that suite runs (the alsa-vm VM).
"""

import os
import re
import subprocess
import sys
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import WAIT, Layout, Peer, Proxy, free_udp_port, wait_until
from live_rig_test import (GRACE, IN_BACK, IN_GONE, OUT_BACK, OUT_GONE, PROXY, SOURCE, Client, aseqdump, notes,
                           short_messages, sink, source)


def aseqdump_named_otherwise():
    """A client with an output port that is not the one awaited."""
    return sink("rig lights")

OUT_WAITING = "MIDI OUT 'aseqdump' is not there - waiting for it\n"
IN_WAITING = "MIDI IN '%s' is not there - waiting for it\n" % SOURCE


class WaitForDevices(unittest.TestCase):
    """A proxy started with --wait before either of its devices is there."""

    def setUp(self):
        self.clients = []
        self.peer = Peer()
        self.port = free_udp_port()
        self.proxy = Proxy(PROXY, ["127.0.0.1", self.peer.port, self.port, "--wait", "--in", SOURCE,
                                   "--out", "aseqdump"])
        self.target = liblo.Address("127.0.0.1", self.port)

    def tearDown(self):
        self.proxy.kill()
        for client in self.clients:
            client.kill()
        self.peer.close()

    def started(self, client):
        self.clients.append(client)
        return client

    def first_note_after(self, dump):
        """Sends notes until aseqdump has one; the time that took from now, in seconds."""
        start = time.monotonic()
        number = 0
        while not notes(dump):
            liblo.send(self.target, "/1/note", number % 128, 100)
            number += 1
            time.sleep(0.002)
            self.assertLess(time.monotonic() - start, WAIT, "no note reached aseqdump")
        return time.monotonic() - start

    def check_input_forwards(self, client, message):
        mark = len(self.peer.received())
        client.send(message.hex(" "))
        self.peer.wait_datagrams(mark + 1)
        time.sleep(GRACE)
        self.assertEqual([("m", message + b"\0")], short_messages(self.peer.received()[mark:]))

    def test_both_absent_at_start_then_appear_vanish_and_return(self):
        out = self.proxy.wait_for("Proxy is running!\n")
        self.assertTrue(out.endswith(IN_WAITING + OUT_WAITING + "Proxy is running!\n"), out)
        # Nothing is played or sent while both are awaited, and the proxy stays up.
        liblo.send(self.target, "/1/note", 60, 100)
        lost = "[MIDI_OUT] 90 3C 64: MIDI OUT 'aseqdump' is not there, not played.\n"
        self.proxy.wait_for("[/1/note] 1: 100 (int32)\n" + lost)
        self.assertEqual(1, self.proxy.text().count("[MIDI_OUT]"))

        # Timed from the port's appearance (aseqdump ready), as for a device that returns.
        dump = self.started(aseqdump())
        output_figure = self.first_note_after(dump)
        self.proxy.wait_for(OUT_BACK)
        keys = self.started(source())
        self.proxy.wait_for(IN_BACK)
        self.check_input_forwards(keys, bytes.fromhex("90 3C 64"))

        # Found, each is followed by its name like any device: gone, and back again.
        dump.kill()
        keys.kill()
        self.proxy.wait_for(OUT_GONE)
        self.proxy.wait_for(IN_GONE)
        dump = self.started(aseqdump())
        again_figure = self.first_note_after(dump)
        keys = self.started(source())
        self.proxy.wait_for(OUT_BACK, count=2)
        self.proxy.wait_for(IN_BACK, count=2)
        self.check_input_forwards(keys, bytes.fromhex("90 3E 64"))
        self.assertEqual(1, self.proxy.text().count(OUT_WAITING))
        sys.stderr.write(" [awaited output appeared, to its first note: %.0f ms; back again: %.0f ms] "
                         % (output_figure * 1000, again_figure * 1000))
        status = self.proxy.stop(2)  # SIGINT
        self.assertEqual(0, status)

    def test_a_device_there_at_start_opens_as_ever(self):
        self.proxy.kill()
        self.started(aseqdump())
        self.started(source())
        proxy = Proxy(PROXY, ["127.0.0.1", self.peer.port, self.port, "--wait", "--in", SOURCE, "--out", "aseqdump"])
        try:
            out = proxy.wait_for("Proxy is running!\n")
            self.assertIn("MIDI IN 'ALSA: %s' opened.\nMIDI OUT 'ALSA: aseqdump' opened.\n" % SOURCE, out)
            self.assertNotIn("waiting", out)
            self.assertEqual(0, proxy.stop(15))
        finally:
            proxy.kill()


def portmidi_clients():
    """The sequencer's clients that PortMidi made ("Client-NNN"): a new scan replaces them."""
    with open("/proc/asound/seq/clients") as f:
        return sorted(line for line in f if '"Client-' in line)


class WaitingIsIdle(unittest.TestCase):
    # (name, the devices, the program whose port is there, another program's port that is not
    # the one awaited, the awaited one's program, the lines saying that it is awaited and that it
    # opened, whether it is the input)
    CASES = [
        ("an awaited output", ["--in", SOURCE, "--out", "aseqdump"], source, aseqdump_named_otherwise, aseqdump,
         OUT_WAITING, OUT_BACK, False),
        ("the only input awaited", ["--out", "aseqdump", "--in", SOURCE], aseqdump, lambda: source("rig pads"),
         source, IN_WAITING, IN_BACK, True),
    ]

    def test_waiting_costs_nothing_and_other_programs_ports_reopen_nothing(self):
        # The proxy's own reopening makes its own sequencer clients come and go: were that taken
        # for news, it would reopen the streams again and again while a device is awaited. Nor is
        # the input polled while none of it is open: the wake-up follows it once it opens.
        from wakeup_test import assert_asleep
        for name, devices, present, other, awaited, waiting, back, is_input in self.CASES:
            with self.subTest(name):
                there = present()
                peer = Peer()
                port = free_udp_port()
                proxy = Proxy(PROXY, ["127.0.0.1", peer.port, port, "--wait"] + devices)
                clients = [there]
                try:
                    proxy.wait_for(waiting)
                    proxy.wait_for("Proxy is running!\n")
                    time.sleep(GRACE)
                    assert_asleep(self, proxy)
                    scanned = portmidi_clients()
                    for _ in range(6):
                        others = other()
                        time.sleep(GRACE)
                        others.kill()
                        time.sleep(GRACE)
                    assert_asleep(self, proxy)
                    self.assertEqual(scanned, portmidi_clients())  # the streams there were kept
                    self.assertNotIn("is back", proxy.text())
                    found = awaited()
                    clients.append(found)
                    proxy.wait_for(back)
                    time.sleep(GRACE)
                    assert_asleep(self, proxy)
                    if is_input:
                        # The input, once open, wakes the reader.
                        found.send("90 3C 64")
                        peer.wait_datagrams(1)
                        self.assertEqual([("m", bytes.fromhex("90 3C 64 00"))], short_messages(peer.received()))
                finally:
                    proxy.kill()
                    for client in clients:
                        client.kill()
                    peer.close()


def announcements():
    """aseqdump on the sequencer's announce port: every client and port that comes or goes, and
    every subscription made or ended (a stream that PortMidi opens or closes makes and ends one)."""
    return Client(["stdbuf", "-oL", "aseqdump", "-p", "0:1"], r"Waiting for data")


def subscriptions(text):
    return re.findall(r"Port (?:un)?subscribed.*", text)


class WaitingByNumber(unittest.TestCase):
    def test_other_programs_ports_reopen_nothing_and_the_port_at_the_number_opens(self):
        # aseqdump is there and played; the input is awaited by a number past PortMidi's list.
        # Another program's input port comes and goes six times at the first number past the
        # list: not the one awaited, it reopens no stream and costs the output no note. Then a
        # sink takes that number and an input the next one, the awaited one: it opens beside
        # the output, which is kept.
        dump = aseqdump()
        news = announcements()  # its port is one of the devices listed, before the proxy starts
        clients = [dump, news]
        peer = Peer()
        port = free_udp_port()
        target = liblo.Address("127.0.0.1", port)
        listed = Layout(PROXY)
        first_past = max(list(listed.inputs) + list(listed.outputs)) + 1
        awaited = first_past + 1
        # Both aseqdumps are named so: the one played is the first, the lower number.
        played_out = min(n for n, name in listed.outputs.items() if name == "aseqdump")
        proxy = Proxy(PROXY, ["127.0.0.1", peer.port, port, "--wait", "--out", str(played_out), "--in", str(awaited)])
        try:
            proxy.wait_for("MIDI IN [%d] is not there - waiting for it\n" % awaited)
            proxy.wait_for("Proxy is running!\n")
            time.sleep(GRACE)
            mark = len(news.text())
            scanned = portmidi_clients()
            played = 0
            for round in range(6):
                other = source("rig pads")
                time.sleep(GRACE)
                liblo.send(target, "/1/note", 40 + round, 100)
                played += 1
                wait_until(lambda: len(notes(dump)) == played, "the note of round %d at aseqdump" % round)
                other.kill()
                time.sleep(GRACE)
            self.assertEqual(scanned, portmidi_clients())
            self.assertEqual([], subscriptions(news.text()[mark:]), news.text()[mark:])  # the output's stream was kept
            self.assertEqual(6, len(re.findall(r"Port start", news.text()[mark:])), news.text()[mark:])
            self.assertNotIn("is back", proxy.text())
            self.assertNotIn("is gone", proxy.text())
            clients.append(sink("rig lights"))
            time.sleep(GRACE)
            self.assertNotIn("is back", proxy.text())
            keys = source()
            clients.append(keys)
            proxy.wait_for(IN_BACK)
            self.assertEqual(1, proxy.text().count("is back"))
            self.assertEqual(scanned, portmidi_clients())
            # The input's subscriptions, by the proxy's own clients (the one that reads it and the
            # wake-up's); the output's is untouched.
            wait_until(lambda: subscriptions(news.text()[mark:]), "the input's subscription")
            time.sleep(GRACE)
            made = subscriptions(news.text()[mark:])
            self.assertEqual([keys.address] * len(made), [line.split()[2].split(":")[0] for line in made], made)
            self.assertNotIn("unsubscribed", "".join(made))
            keys.send("90 3C 64")
            peer.wait_datagrams(1)
            time.sleep(GRACE)
            self.assertEqual([("m", bytes.fromhex("90 3C 64 00"))], short_messages(peer.received()))
            liblo.send(target, "/1/note", 70, 100)
            wait_until(lambda: len(notes(dump)) == played + 1, "the note after the input opened at aseqdump")
            self.assertEqual(0, proxy.stop(2))
        finally:
            proxy.kill()
            for client in clients:
                client.kill()
            peer.close()


class NoTerminal(unittest.TestCase):
    def test_from_dev_null_the_default_devices_are_taken_and_nothing_is_asked(self):
        peer = Peer()
        with open(os.devnull) as null:
            proc = subprocess.Popen([PROXY, "127.0.0.1", str(peer.port), str(free_udp_port())], stdin=null,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + WAIT
            out = ""
            while "Proxy is running!\n" not in out and time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                out += line
            self.assertIn("Proxy is running!\n", out)
            self.assertRegex(out, r"MIDI IN: no terminal to ask at - using \[ *\d+\] ALSA, .* \(default input\)\n")
            self.assertRegex(out, r"MIDI OUT: no terminal to ask at - using \[ *\d+\] ALSA: .* \(default output\)\n")
            self.assertNotIn("Type ", out)
            proc.terminate()
            self.assertEqual(0, proc.wait(WAIT))
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            peer.close()


if __name__ == "__main__":
    unittest.main()
