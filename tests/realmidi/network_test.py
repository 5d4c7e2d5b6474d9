"""The proxy found on the network, on the real stack: the MIDI input's bundles go to the last sender
too under --reply-to-sender (senders on 127.0.0.2, then 127.0.0.3), a fixed reply port, an IPv6
peer on ::1, several peers (--peer, one of them refused), with the exact datagrams; and what
following the sender costs, measured against the fixed peer (printed, not asserted).

Part of the real-MIDI suite: realmidi_test.py imports it and provides the bridge and devices.
"""

import socket
import statistics
import sys
import time
import unittest

from midistack import WAIT, bundle, free_udp_port, midi_element, set_up_suite, suite


setUpModule = set_up_suite


def note_on(note):
    return bytes([0x90, 0x3C, note & 0x7F])


def osc_note(note):
    return b"/1/note\0,ii\0" + note.to_bytes(4, "big") + (100).to_bytes(4, "big")


class Sender:
    """An OSC app on one loopback address: sends to the proxy, receives what it sends back."""

    def __init__(self, test, address, port=0, family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind((address, port))
        self.port = self.sock.getsockname()[1]

    def receive(self, timeout=WAIT):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None


class RepliesOnTheRealStack(unittest.TestCase):
    def bridge(self, *extra, host="127.0.0.1", cleanup=True):
        s = suite()
        self.peer_port = free_udp_port()
        args = [host, self.peer_port, free_udp_port(), "--in", s.IN_DEV, "--out", s.OUT_DEV] + list(extra)
        bridge = s.Bridge(args)
        if cleanup:
            self.addCleanup(bridge.close)
        bridge.port = int(args[2])
        return bridge

    def send(self, bridge, sender, note, to="127.0.0.1"):
        sender.sock.sendto(osc_note(note), (to, bridge.port))

    def midi_in(self, bridge, receiver, note):
        bridge.writer.write(note_on(note))
        return receiver.receive()

    def test_the_input_goes_to_the_last_sender_too_and_the_wire_both_ways(self):
        bridge = self.bridge("--reply-to-sender", "--any-sender")
        fixed = Sender(self, "127.0.0.1", self.peer_port)
        self.assertEqual(bundle(midi_element(note_on(1))), self.midi_in(bridge, fixed, 1))
        for count, (address, note) in enumerate((("127.0.0.2", 62), ("127.0.0.3", 64)), 1):
            sender = Sender(self, address)
            self.send(bridge, sender, note)
            bridge.proxy.wait_for("Sending to %s:%d from now on\n" % (address, sender.port))
            self.assertEqual(bytes([0x90, note, 100]), bridge.reader.wait_messages(count)[-1])
            self.assertEqual(bundle(midi_element(note_on(note))), self.midi_in(bridge, sender, note))
            # The remote host keeps getting the input besides the last sender.
            self.assertEqual(bundle(midi_element(note_on(note))), fixed.receive())
        self.assertIsNone(fixed.receive(0.3))
        self.assertEqual(2, bridge.proxy.text().count("Sending to "))

    def test_a_reply_port_keeps_the_senders_address(self):
        reply_port = free_udp_port()
        bridge = self.bridge("--reply-port", reply_port, "--any-sender")
        app = Sender(self, "127.0.0.2", reply_port)
        self.send(bridge, Sender(self, "127.0.0.2"), 60)
        bridge.proxy.wait_for("Sending to 127.0.0.2:%d from now on\n" % reply_port)
        self.assertEqual(bundle(midi_element(note_on(5))), self.midi_in(bridge, app, 5))

    def test_an_ipv6_peer_on_loopback_both_ways(self):
        try:
            peer = Sender(self, "::1", 0, socket.AF_INET6)
        except OSError as error:
            self.skipTest("no IPv6 loopback here (%s)" % error)
        peer.sock.close()
        bridge = self.bridge(host="::1")
        peer = Sender(self, "::1", self.peer_port, socket.AF_INET6)
        self.send(bridge, peer, 67, to="::1")
        self.assertEqual([bytes([0x90, 67, 100])], bridge.reader.wait_messages(1))
        self.assertEqual(bundle(midi_element(note_on(7))), self.midi_in(bridge, peer, 7))

    def test_several_peers_get_the_same_datagrams_and_a_refused_one_costs_them_nothing(self):
        second = Sender(self, "127.0.0.2")
        refused = Sender(self, "127.0.0.3")
        refused_port = refused.port
        refused.sock.close()
        bridge = self.bridge("--peer", "127.0.0.3:%d" % refused_port, "--peer", "127.0.0.2:%d" % second.port)
        fixed = Sender(self, "127.0.0.1", self.peer_port)
        for note in range(40):
            bridge.writer.write(note_on(note))
            expected = bundle(midi_element(note_on(note)))
            self.assertEqual(expected, fixed.receive())
            self.assertEqual(expected, second.receive())
        out = bridge.proxy.wait_for("send to 127.0.0.3:%d failed: Connection refused\n" % refused_port)
        self.assertEqual(1, out.count("send to 127.0.0.3"))
        # From the second peer's address, any port: played.
        self.send(bridge, Sender(self, "127.0.0.2"), 70)
        self.assertEqual(bytes([0x90, 70, 100]), bridge.reader.wait_messages(1)[-1])

    def test_what_following_the_sender_costs(self):
        # MIDI written at the rawmidi side until its datagram arrives, 300 notes each way: to the
        # fixed peer, and to a learned sender (the destination read through its sequence lock).
        figures = {}
        for name, extra in (("fixed peer", []), ("learned sender", ["--reply-to-sender", "--any-sender"])):
            bridge = self.bridge(*extra, cleanup=False)
            try:
                receiver = Sender(self, "127.0.0.1", self.peer_port)
                if extra:
                    receiver = Sender(self, "127.0.0.2")
                    self.send(bridge, receiver, 60)
                    bridge.proxy.wait_for("Sending to 127.0.0.2")
                delays = []
                for i in range(300):
                    start = time.monotonic()
                    self.assertEqual(bundle(midi_element(note_on(i))), self.midi_in(bridge, receiver, i))
                    delays.append((time.monotonic() - start) * 1000)
                    time.sleep(0.002)
            finally:
                bridge.close()
            delays.sort()
            figures[name] = (statistics.median(delays), delays[int(len(delays) * 0.99)])
        for name, (median, p99) in figures.items():
            print("realmidi: MIDI in -> OSC to the %s: median %.3f ms, p99 %.3f ms" % (name, median, p99),
                  file=sys.stderr)
        self.assertEqual(2, len(figures))


if __name__ == "__main__":
    unittest.main()
