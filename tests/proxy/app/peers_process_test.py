#!/usr/bin/python3
"""Process tests of several OSC peers at once (--peer, --reply-to-sender's last sender, broadcast
and multicast), run like process_test.py's groups:

    peers_process_test.py SeveralPeers     (CTest runs each group as one test)

Everything stays on loopback. Multicast needs loopback to take it: the Multicast group runs
MulticastInside in a network namespace of its own (unshare, as root), where it may switch
loopback's multicast on; it is skipped, with the reason, where that cannot be done.
"""

import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import WAIT, ProxyTestCase, free_udp_port, osc_message  # noqa: E402

INSIDE = "MIDI_OSC_PROXY_MULTICAST_NETNS"  # set in the namespace the Multicast group made
GROUP = "239.255.31.7"


def elements(datagram):
    """A bundle's elements as (address, type tags, argument bytes)."""
    assert datagram.startswith(b"#bundle\0"), datagram
    found, at = [], 16
    while at < len(datagram):
        size = struct.unpack(">i", datagram[at:at + 4])[0]
        element = datagram[at + 4:at + 4 + size]
        address_end = element.index(b"\0")
        tags_at = (address_end + 4) & ~3
        tags_end = element.index(b"\0", tags_at)
        found.append((element[:address_end].decode(), element[tags_at:tags_end].decode(),
                      element[(tags_end + 4) & ~3:]))
        at += 4 + size
    return found


def midi_of(datagrams):
    """The MIDI messages the bundles carry, in order: short ones as 3 bytes, SysEx blobs whole."""
    messages = []
    for datagram in datagrams:
        for address, tags, data in elements(datagram):
            assert address == "/midi1", address
            if tags == ",m":
                messages.append(data[:3])
            else:
                size = struct.unpack(">i", data[:4])[0]
                blob = data[4:4 + size]
                # A SysEx longer than a blob goes on in the next datagrams' blobs.
                if messages and blob[:1] != b"\xf0" and messages[-1][:1] == b"\xf0" and messages[-1][-1:] != b"\xf7":
                    messages[-1] += blob
                else:
                    messages.append(blob)
    return messages


class Listener:
    """A UDP socket that receives what the proxy sends to it, optionally sharing its port."""

    def __init__(self, test, address="127.0.0.1", port=0, reuse=False, bind_to=None):
        self.socket = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
        test.addCleanup(self.socket.close)
        if reuse:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.socket.bind((bind_to if bind_to is not None else address, port))
        self.address = address
        self.port = self.socket.getsockname()[1]

    def receive_all(self, count, timeout=WAIT):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            self.socket.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got.append(self.socket.recv(65536))
            except socket.timeout:
                break
        return got

    def receive(self, timeout=WAIT):
        got = self.receive_all(1, timeout)
        return got[0] if got else None

    def send(self, data, port, to="127.0.0.1"):
        self.socket.sendto(data, (to, port))


def closed_port(address):
    """A port on `address` that nothing listens on: a datagram there is refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def sysex(length):
    return bytes([0xF0] + [i % 128 for i in range(length - 2)] + [0xF7])


def hexes(data):
    return " ".join("%02X" % b for b in data)


class PeersTestCase(ProxyTestCase):
    def proxy_with(self, peers, extra=(), remote=None, local_port=None):
        """A proxy on the double whose remote host is `remote` (a Listener) and whose further peers
        are the HOST:PORT texts of `peers`."""
        self.local_port = local_port or free_udp_port()
        args = [remote.address, str(remote.port), str(self.local_port), "--in", "0", "--out", "1"]
        for peer in peers:
            args += ["--peer", peer]
        proxy = self.start(args + list(extra))
        out = proxy.wait_for("Proxy is running!\n")
        return proxy, out

    def played(self, proxy):
        return [line for line in proxy.log() if line.startswith(("WRITE", "SYSEX"))]


class SeveralPeers(PeersTestCase):
    def test_every_peer_gets_the_same_bytes_in_order_and_a_refused_one_costs_the_others_nothing(self):
        first = Listener(self, "127.0.0.1")
        second = Listener(self, "127.0.0.2")
        refused_port = closed_port("127.0.0.3")
        proxy, out = self.proxy_with(["127.0.0.3:%d" % refused_port, "127.0.0.2:%d" % second.port], remote=first)
        self.assertIn("Also sending to 127.0.0.3 on port %d\nAlso sending to 127.0.0.2 on port %d\n"
                      % (refused_port, second.port), out)
        long_sysex = sysex(1100)  # three datagrams: 512, 512 and 76 bytes of blob
        fed = [bytes([0x90, n, 0x40 + n]) for n in range(30)] + [long_sysex] + [bytes([0x80, 7, 0])]
        proxy.feed(*["MIDI " + hexes(m) for m in fed[:30]])
        proxy.wait_for("[MIDI_IN] 90 1D 5D\n")
        proxy.feed("SYSEX " + hexes(long_sysex), "MIDI 80 07 00")
        proxy.wait_for("[MIDI_IN] 80 07 00\n")
        got_first = first.receive_all(100, timeout=1.0)
        got_second = second.receive_all(100, timeout=1.0)
        self.assertEqual(got_first, got_second)
        self.assertEqual(midi_of(got_first), fed)
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        refused = "send to 127.0.0.3:%d failed: Connection refused\n" % refused_port
        self.assertEqual(out.count(refused), 1, out)
        self.assertNotIn("send to 127.0.0.1", out)
        self.assertNotIn("send to 127.0.0.2", out)
        self.assertIn("forwarded 31 MIDI messages, 1 SysEx", out)
        datagrams = len(got_first)
        self.assertIn("Peer 127.0.0.1:%d: forwarded %d datagrams, failed 0 sends\n" % (first.port, datagrams), out)
        self.assertIn("Peer 127.0.0.2:%d: forwarded %d datagrams, failed 0 sends\n" % (second.port, datagrams), out)
        refused_line = [line for line in out.splitlines() if line.startswith("Peer 127.0.0.3:")]
        self.assertEqual(len(refused_line), 1, out)
        failed = int(refused_line[0].split("failed ")[1].split()[0])
        self.assertGreaterEqual(failed, 1, out)
        self.assertNotIn("unexpected len", out)

    def test_a_refused_peer_that_comes_back_is_said_to_work_again_once(self):
        first = Listener(self, "127.0.0.1")
        refused_port = closed_port("127.0.0.3")
        proxy, _ = self.proxy_with(["127.0.0.3:%d" % refused_port], remote=first)
        proxy.feed("MIDI 90 3C 01")
        proxy.wait_for("send to 127.0.0.3:%d failed: Connection refused\n" % refused_port)
        back = Listener(self, "127.0.0.3", port=refused_port)
        # A datagram well after the last error that draws none, then one more: it works again.
        deadline = time.monotonic() + WAIT
        note = 2
        while "works again" not in proxy.text.decode() and time.monotonic() < deadline:
            proxy.feed("MIDI 90 3C %02X" % note)
            note = note % 0x7F + 1
            taken_until = time.monotonic() + 0.25
            while time.monotonic() < taken_until:
                try:
                    proxy._take(max(0.0, taken_until - time.monotonic()))
                except queue.Empty:
                    pass
        out = proxy.wait_for("send to 127.0.0.3:%d works again\n" % refused_port)
        self.assertEqual(out.count("send to 127.0.0.3"), 2, out)
        self.assertIsNotNone(back.receive())

    def test_an_ipv6_peer_beside_an_ipv4_remote_host_gets_the_same(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        try:
            six = Listener(self, "::1")
        except OSError as error:
            self.skipTest("no IPv6 loopback here (%s)" % error)
        four = Listener(self, "127.0.0.1")
        proxy, out = self.proxy_with(["[::1]:%d" % six.port], remote=four)
        self.assertIn("Also sending to ::1 on port %d\n" % six.port, out)
        proxy.feed("MIDI 90 3C 21")
        self.assertEqual(four.receive(), six.receive())

    def test_the_sender_check_takes_every_peers_address_and_refuses_a_stranger(self):
        first = Listener(self, "127.0.0.1")
        second = Listener(self, "127.0.0.2")
        proxy, _ = self.proxy_with(["127.0.0.2:%d" % second.port], remote=first)
        second.send(osc_message("/1/note", "ii", 60, 100), self.local_port)
        proxy.wait_for_log("WRITE 90 3C 64")
        from_other_port = Listener(self, "127.0.0.2")
        from_other_port.send(osc_message("/1/note", "ii", 61, 100), self.local_port)
        proxy.wait_for_log("WRITE 90 3D 64")
        stranger = Listener(self, "127.0.0.4")
        stranger.send(osc_message("/1/note", "ii", 62, 100), self.local_port)
        proxy.wait_for("### Ignored 20 bytes from 127.0.0.4:%d\n" % stranger.port)
        first.send(osc_message("/1/note", "ii", 63, 100), self.local_port)
        proxy.wait_for_log("WRITE 90 3F 64")
        self.assertEqual(self.played(proxy), ["WRITE 90 3C 64", "WRITE 90 3D 64", "WRITE 90 3F 64"])

    def test_the_last_sender_is_added_and_dropped_after_its_timeout(self):
        first = Listener(self, "127.0.0.1")
        second = Listener(self, "127.0.0.2")
        proxy, _ = self.proxy_with(["127.0.0.2:%d" % second.port], remote=first,
                                   extra=["--reply-to-sender", "--any-sender", "--peer-timeout", "2"])
        tablet = Listener(self, "127.0.0.5")
        tablet.send(osc_message("/1/note", "ii", 60, 100), self.local_port)
        proxy.wait_for("Sending to 127.0.0.5:%d from now on\n" % tablet.port)
        # Heard again just before the MIDI comes: the timeout starts afresh, with no line.
        tablet.send(osc_message("/1/note", "ii", 61, 100), self.local_port)
        proxy.wait_for_log("WRITE 90 3D 64")
        proxy.feed("MIDI 90 3C 31")
        got = [first.receive(), second.receive(), tablet.receive()]
        self.assertEqual(midi_of(got), [bytes([0x90, 0x3C, 0x31])] * 3)
        out = proxy.wait_for("No longer sending to 127.0.0.5:%d: silent for 2 s\n" % tablet.port)
        self.assertEqual(out.count("Sending to 127.0.0.5"), 1, out)
        proxy.feed("MIDI 90 3C 32")
        self.assertEqual(midi_of([first.receive(), second.receive()]), [bytes([0x90, 0x3C, 0x32])] * 2)
        self.assertIsNone(tablet.receive(0.3))
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertIn("Peer (last sender, none now): forwarded 1 datagrams, failed 0 sends\n", out)

    def test_sigusr1_shows_each_peers_line_and_the_proxy_goes_on(self):
        first = Listener(self, "127.0.0.1")
        second = Listener(self, "127.0.0.2")
        proxy, _ = self.proxy_with(["127.0.0.2:%d" % second.port], remote=first)
        proxy.feed("MIDI 90 3C 41")
        proxy.wait_for("[MIDI_IN] 90 3C 41\n")
        first.receive()
        second.receive()
        proxy.proc.send_signal(signal.SIGUSR1)
        out = proxy.wait_for("Peer 127.0.0.2:%d: forwarded 1 datagrams, failed 0 sends\n" % second.port)
        totals_at = out.index("Totals: ")
        self.assertLess(totals_at, out.index("Peer 127.0.0.1:%d: forwarded 1 datagrams" % first.port))
        proxy.feed("MIDI 90 3C 42")
        self.assertEqual(midi_of([second.receive()]), [bytes([0x90, 0x3C, 0x42])])

    def test_one_peer_has_no_peer_lines(self):
        first = Listener(self, "127.0.0.1")
        proxy, _ = self.proxy_with([], remote=first)
        proxy.feed("MIDI 90 3C 43")
        first.receive()
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertIn("Totals: ", out)
        self.assertNotIn("Peer ", out)


class PeerConfig(PeersTestCase):
    def test_peer_lines_of_the_file_are_peers_in_their_order(self):
        first = Listener(self, "127.0.0.1")
        second = Listener(self, "127.0.0.2")
        third = Listener(self, "127.0.0.3")
        self.local_port = free_udp_port()
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
            f.write("PEER_HOST=127.0.0.1\nPEER_PORT=%d\nLOCAL_PORT=%d\nIN=0\nOUT=1\n"
                    "PEER=127.0.0.3:%d   # the desk\nPEER='127.0.0.2:%d'\n"
                    % (first.port, self.local_port, third.port, second.port))
        self.addCleanup(os.unlink, f.name)
        proxy = self.start(["--config", f.name])
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("Also sending to 127.0.0.3 on port %d\nAlso sending to 127.0.0.2 on port %d\n"
                      % (third.port, second.port), out)
        proxy.feed("MIDI 90 3C 71")
        sent = first.receive()
        self.assertEqual(midi_of([sent]), [bytes([0x90, 0x3C, 0x71])])
        self.assertEqual([second.receive(), third.receive()], [sent, sent])


class PeerErrors(PeersTestCase):
    def test_a_peer_that_is_wrong_ends_at_once_with_status_1_naming_it(self):
        port = str(free_udp_port())
        nine = []
        for n in range(8):
            nine += ["--peer", "127.0.0.%d:%s" % (n + 2, port)]
        cases = {
            "no port": (["--peer", "127.0.0.2"], "ERROR: --peer '127.0.0.2' has no port"),
            "an empty port": (["--peer", "127.0.0.2:"], "ERROR: --peer '127.0.0.2:' has no port"),
            "a port that is none": (["--peer", "127.0.0.2:90000"], "ERROR: --peer's port '90000' is not a port"),
            "no host": (["--peer", ":9000"], "ERROR: --peer ':9000' has no host"),
            "IPv6 without brackets": (["--peer", "::1:9000"], "ERROR: --peer '::1:9000': an IPv6 address goes in"),
            "a name that does not resolve": (["--peer", "no-such-host.invalid:9000"],
                                             "ERROR: --peer 'no-such-host.invalid:9000': couldn't resolve"),
            "a ninth peer": (nine, "ERROR: --peer '127.0.0.9:%s' is one peer too many - at most 8 in all" % port),
            "a group that is none": (["--join", "127.0.0.1"], "ERROR: --join '127.0.0.1' is not a multicast group"),
            "a TTL out of range": (["--multicast-ttl", "256"], "ERROR: --multicast-ttl '256' is not a number"),
            "an interface not here": (["--multicast-if", "192.0.2.1"], "ERROR: --multicast-if '192.0.2.1' is no "
                                                                       "interface"),
            "a timeout that is none": (["--peer-timeout", "soon"], "ERROR: --peer-timeout 'soon' is not a number"),
        }
        for name, (extra, expected) in cases.items():
            with self.subTest(name):
                proxy = self.start(["127.0.0.1", port, "--in", "0", "--out", "1"] + extra)
                status, out = proxy.finish()
                self.assertEqual(status, 1, out)
                self.assertTrue(out.startswith(expected), out)
                self.assertEqual(proxy.log(), [])


class Broadcast(PeersTestCase):
    def test_a_broadcast_peer_reaches_every_socket_on_its_port(self):
        first = Listener(self, "127.0.0.1")
        one = Listener(self, "127.0.0.1", reuse=True, bind_to="0.0.0.0")
        two = Listener(self, "127.0.0.1", port=one.port, reuse=True, bind_to="0.0.0.0")
        proxy, out = self.proxy_with(["127.255.255.255:%d" % one.port], remote=first)
        self.assertIn("Also sending to 127.255.255.255 on port %d (broadcast: sent with SO_BROADCAST)\n" % one.port,
                      out)
        proxy.feed("MIDI 90 3C 51")
        sent = first.receive()
        self.assertEqual(one.receive(), sent)
        self.assertEqual(two.receive(), sent)
        status, out = proxy.stop()
        self.assertNotIn("failed:", out)

    def test_its_own_broadcast_heard_back_is_counted_and_not_played(self):
        first = Listener(self, "127.0.0.1")
        local_port = free_udp_port()
        proxy, _ = self.proxy_with(["127.255.255.255:%d" % local_port], remote=first, local_port=local_port,
                                   extra=["--any-sender"])
        proxy.feed("MIDI 90 3C 52")
        first.receive()
        out = proxy.wait_for("(the proxy's own)\n")
        self.assertIn("### Ignored 36 bytes from 127.0.0.1:%d (the proxy's own)\n" % local_port, out)
        # Another program on this host, from another port, is heard as ever.
        Listener(self, "127.0.0.1").send(osc_message("/1/note", "ii", 60, 100), local_port)
        proxy.wait_for_log("WRITE 90 3C 64")
        status, out = proxy.stop()
        self.assertEqual(self.played(proxy), ["WRITE 90 3C 64"])
        self.assertIn("; ignored 1 own datagrams\n", out)


def namespace_unavailable():
    """Why the Multicast group cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root, to switch loopback's multicast on in a network namespace of its own"
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/deps installs it)" % tool
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make a network namespace here: " + probe.stderr.strip()
    return None


class Multicast(unittest.TestCase):
    def test_multicast_in_a_namespace_of_its_own(self):
        reason = namespace_unavailable()
        if reason:
            self.skipTest(reason)
        env = dict(os.environ)
        env[INSIDE] = "1"
        inner = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), "-v",
                                "MulticastInside"], env=env, capture_output=True, text=True, timeout=240)
        report = inner.stdout + inner.stderr
        self.assertEqual(inner.returncode, 0, report)
        self.assertRegex(report, r"Ran [1-9]\d* tests?")
        self.assertNotIn("skipped", report)


@unittest.skipUnless(os.environ.get(INSIDE), "runs inside the namespace the Multicast group makes")
class MulticastInside(PeersTestCase):
    """Loopback only, with multicast on."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up", "multicast", "on"], check=True)

    def member(self, port):
        listener = Listener(self, "127.0.0.1", port=port, reuse=True, bind_to="0.0.0.0")
        request = socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1")
        listener.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
        return listener

    def test_a_group_joined_on_loopback_reaches_every_listener(self):
        first = Listener(self, "127.0.0.1")
        one = self.member(0)
        two = self.member(one.port)
        proxy, out = self.proxy_with(["%s:%d" % (GROUP, one.port)], remote=first,
                                     extra=["--multicast-if", "127.0.0.1", "--multicast-ttl", "0"])
        self.assertIn("Also sending to %s on port %d (multicast: TTL 0, interface lo)\n" % (GROUP, one.port), out)
        proxy.feed("MIDI 90 3C 61")
        sent = first.receive()
        self.assertEqual(one.receive(), sent)
        self.assertEqual(two.receive(), sent)

    def test_join_receives_the_group_on_the_local_port(self):
        first = Listener(self, "127.0.0.1")
        proxy, out = self.proxy_with([], remote=first, extra=["--join", GROUP, "--multicast-if", "127.0.0.1",
                                                              "--any-sender"])
        self.assertIn("Receiving the multicast group %s on port %d\n" % (GROUP, self.local_port), out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
            sender.sendto(osc_message("/1/note", "ii", 60, 100), (GROUP, self.local_port))
        proxy.wait_for_log("WRITE 90 3C 64")

    def test_its_own_multicast_heard_back_is_counted_and_not_played(self):
        first = Listener(self, "127.0.0.1")
        local_port = free_udp_port()
        proxy, _ = self.proxy_with(["%s:%d" % (GROUP, local_port)], remote=first, local_port=local_port,
                                   extra=["--join", GROUP, "--multicast-if", "127.0.0.1", "--any-sender"])
        proxy.feed("MIDI 90 3C 62")
        first.receive()
        proxy.wait_for("### Ignored 36 bytes from 127.0.0.1:%d (the proxy's own)\n" % local_port)
        status, out = proxy.stop()
        self.assertEqual(self.played(proxy), [])
        self.assertIn("; ignored 1 own datagrams\n", out)


if __name__ == "__main__":
    unittest.main()
