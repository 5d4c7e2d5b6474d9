#!/usr/bin/python3
"""Process tests of the proxy found on the network: replies to the sender, IPv6 peers, and the
Zeroconf announcement, run like process_test.py's groups:

    network_process_test.py ReplyToSender     (CTest runs each group as one test)

The announcement needs an Avahi daemon on a D-Bus of its own: the Announce group starts both, as
root, in a network namespace that has only loopback (unshare), and runs AnnounceInside there; it
is skipped, with the reason, where that cannot be done.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import WAIT, ProxyTestCase, free_udp_port, osc_message  # noqa: E402

NOT_A_PORT = "ERROR: {} '{}' is not a port number - give a whole number from 1 to 65535\n"
INSIDE = "MIDI_OSC_PROXY_NETNS"  # set in the namespace the Announce group made
SECOND_INTERFACE = "osc0"
SECOND_ADDRESS = "10.77.0.1"


def midi_bundle(status, data1, data2):
    """The datagram the proxy sends for one short message read from input 1."""
    element = b"/midi1\0\0" + b",m\0\0" + bytes([status, data1, data2, 0])
    return b"#bundle\0" + bytes(8) + struct.pack(">i", len(element)) + element


class Peer:
    """A UDP socket on one address: it sends to the proxy and receives what the proxy sends it."""

    def __init__(self, test, address, port=0, family=socket.AF_INET):
        self.socket = socket.socket(family, socket.SOCK_DGRAM)
        test.addCleanup(self.socket.close)
        self.socket.bind((address, port))
        self.address = address
        self.port = self.socket.getsockname()[1]

    def send(self, data, proxy_address, proxy_port):
        self.socket.sendto(data, (proxy_address, proxy_port))

    def receive(self, timeout=WAIT):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(65536)
        except socket.timeout:
            return None


class NetworkTestCase(ProxyTestCase):
    def note(self, peer, note, proxy_address="127.0.0.1"):
        peer.send(osc_message("/1/note", "ii", note, 100), proxy_address, self.local_port)

    def forwarded_to(self, proxy, peer, data2):
        """Feeds one note-on to the proxy's input and returns what `peer` got."""
        proxy.feed("MIDI 90 3C %02X" % data2)
        proxy.wait_for("[MIDI_IN] 90 3C %02X\n" % data2)
        return peer.receive()


class ReplyToSender(NetworkTestCase):
    def test_the_input_goes_to_the_last_accepted_sender_too_and_each_move_is_said_once(self):
        proxy = self.running(extra=["--reply-to-sender", "--any-sender"])
        first = Peer(self, "127.0.0.1", self.peer_port)
        # Until a datagram comes: the remote host and port of the command line.
        self.assertEqual(self.forwarded_to(proxy, first, 0x10), midi_bundle(0x90, 0x3C, 0x10))
        two = Peer(self, "127.0.0.2")
        self.note(two, 60)
        proxy.wait_for("### Received 20 bytes\nSending to 127.0.0.2:%d from now on\n" % two.port)
        self.assertEqual(self.forwarded_to(proxy, two, 0x20), midi_bundle(0x90, 0x3C, 0x20))
        three = Peer(self, "127.0.0.3")
        self.note(three, 61)
        self.note(three, 62)
        proxy.wait_for("[MIDI_OUT] 90 3E 64\n")
        self.assertEqual(self.forwarded_to(proxy, three, 0x30), midi_bundle(0x90, 0x3C, 0x30))
        # The last sender is a peer besides the remote host, which gets everything still; the
        # sender before it gets nothing more.
        self.assertEqual([first.receive(), first.receive()], [midi_bundle(0x90, 0x3C, 0x20), midi_bundle(0x90, 0x3C, 0x30)])
        self.assertIsNone(two.receive(0.2))
        self.assertIsNone(first.receive(0.2))
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertEqual(out.count("Sending to "), 2, out)
        self.assertEqual(out.count("Sending to 127.0.0.3:%d from now on\n" % three.port), 1, out)
        self.assertIn("forwarded 3 MIDI messages", out)

    def test_a_reply_port_keeps_the_senders_address_and_implies_replying(self):
        reply_port = free_udp_port()
        proxy = self.running(extra=["--reply-port", str(reply_port), "--any-sender"])
        two = Peer(self, "127.0.0.2", reply_port)
        sender = Peer(self, "127.0.0.2")  # an ephemeral port, as tablets send from
        self.note(sender, 60)
        proxy.wait_for("Sending to 127.0.0.2:%d from now on\n" % reply_port)
        self.assertEqual(self.forwarded_to(proxy, two, 0x21), midi_bundle(0x90, 0x3C, 0x21))
        # Another port of the same address: the same destination, no line.
        other = Peer(self, "127.0.0.2")
        self.note(other, 61)
        proxy.wait_for("[MIDI_OUT] 90 3D 64\n")
        three = Peer(self, "127.0.0.3", reply_port)
        self.note(Peer(self, "127.0.0.3"), 62)
        proxy.wait_for("Sending to 127.0.0.3:%d from now on\n" % reply_port)
        self.assertEqual(self.forwarded_to(proxy, three, 0x31), midi_bundle(0x90, 0x3C, 0x31))
        self.assertIsNone(sender.receive(0.2))
        self.assertIsNone(two.receive(0.2))
        status, out = proxy.stop()
        self.assertEqual(out.count("Sending to "), 2, out)

    def test_with_the_sender_check_only_the_remote_host_moves_it(self):
        proxy = self.running(extra=["--reply-to-sender"])
        fixed = Peer(self, "127.0.0.1", self.peer_port)
        stranger = Peer(self, "127.0.0.2")
        self.note(stranger, 60)
        proxy.wait_for("### Ignored 20 bytes from 127.0.0.2:%d\n" % stranger.port)
        self.assertEqual(self.forwarded_to(proxy, fixed, 0x11), midi_bundle(0x90, 0x3C, 0x11))
        peer = Peer(self, "127.0.0.1")
        self.note(peer, 61)
        out = proxy.wait_for("Sending to 127.0.0.1:%d from now on\n" % peer.port)
        self.assertEqual(self.forwarded_to(proxy, peer, 0x12), midi_bundle(0x90, 0x3C, 0x12))
        self.assertIsNone(stranger.receive(0.2))
        self.assertNotIn("Sending to 127.0.0.2", out)

    def test_without_the_option_the_remote_host_keeps_the_input(self):
        proxy = self.running()
        fixed = Peer(self, "127.0.0.1", self.peer_port)
        sender = Peer(self, "127.0.0.1")
        self.note(sender, 60)
        out = proxy.wait_for("[MIDI_OUT] 90 3C 64\n")
        self.assertEqual(self.forwarded_to(proxy, fixed, 0x13), midi_bundle(0x90, 0x3C, 0x13))
        self.assertIsNone(sender.receive(0.2))
        self.assertNotIn("Sending to", out)

    def test_a_reply_port_that_is_none_ends_at_once_with_status_1(self):
        for text in ("0", "70000", "port", ""):
            with self.subTest(text):
                proxy = self.start(["127.0.0.1", str(free_udp_port()), "--reply-port", text,
                                    "--in", "0", "--out", "1"])
                self.assertEqual(proxy.finish(), (1, NOT_A_PORT.format("--reply-port", text)))
                self.assertEqual(proxy.log(), [])


def ipv6_loopback_missing():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
    except OSError as error:
        return "no IPv6 loopback here (%s)" % error
    return None


class IPv6(NetworkTestCase):
    def setUp(self):
        reason = ipv6_loopback_missing()
        if reason:
            self.skipTest(reason)

    def ipv6_proxy(self, extra=(), host="::1"):
        self.peer_port = free_udp_port()
        self.local_port = free_udp_port()
        proxy = self.start([host, str(self.peer_port), str(self.local_port), "--in", "0", "--out", "1"]
                           + list(extra))
        return proxy, proxy.wait_for("Proxy is running!\n")

    def test_a_peer_on_ipv6_loopback_works_both_ways(self):
        # (Debian's liblo resolves IPv4 only: "Address family for hostname not supported".)
        proxy, out = self.ipv6_proxy()
        self.assertTrue(out.startswith("Connecting to ::1 on port %d\nReceiving on port %d\n"
                                       % (self.peer_port, self.local_port)), out)
        peer = Peer(self, "::1", self.peer_port, socket.AF_INET6)
        sender = Peer(self, "::1", 0, socket.AF_INET6)
        self.note(sender, 60, "::1")
        proxy.wait_for("### Received 20 bytes\n")
        proxy.wait_for_log("WRITE 90 3C 64")
        self.assertEqual(self.forwarded_to(proxy, peer, 0x40), midi_bundle(0x90, 0x3C, 0x40))
        self.note(peer, 61, "::1")
        proxy.wait_for_log("WRITE 90 3D 64")
        self.assertIsNone(sender.receive(0.2))

    def test_an_ipv4_sender_is_compared_as_ipv4_and_traced_without_brackets(self):
        # The IPv6 socket is bound to :: and takes IPv4 senders, as IPv4-mapped addresses.
        proxy, _ = self.ipv6_proxy()
        sender = Peer(self, "127.0.0.1")
        self.note(sender, 60)
        proxy.wait_for("### Ignored 20 bytes from 127.0.0.1:%d\n" % sender.port)
        self.assertEqual(proxy.log(), [line for line in proxy.log() if not line.startswith("WRITE")])

    def test_an_ipv6_sender_that_is_not_the_peer_is_traced_in_brackets(self):
        # An IPv4 peer on a socket bound to :: (IPv4 and IPv6): ::1 is another host.
        self.peer_port = free_udp_port()
        self.local_port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(self.peer_port), str(self.local_port), "--bind", "::",
                            "--in", "0", "--out", "1"])
        self.assertIn("Receiving on :: port %d\n" % self.local_port, proxy.wait_for("Proxy is running!\n"))
        stranger = Peer(self, "::1", 0, socket.AF_INET6)
        self.note(stranger, 60, "::1")
        proxy.wait_for("### Ignored 20 bytes from [::1]:%d\n" % stranger.port)
        # The IPv4 peer, reached through the IPv6 socket both ways.
        fixed = Peer(self, "127.0.0.1", self.peer_port)
        self.note(Peer(self, "127.0.0.1"), 61)
        proxy.wait_for_log("WRITE 90 3D 64")
        self.assertEqual(self.forwarded_to(proxy, fixed, 0x41), midi_bundle(0x90, 0x3C, 0x41))

    def test_replies_to_an_ipv6_sender_name_it_in_brackets(self):
        proxy, _ = self.ipv6_proxy(["--reply-to-sender"])
        sender = Peer(self, "::1", 0, socket.AF_INET6)
        self.note(sender, 60, "::1")
        proxy.wait_for("Sending to [::1]:%d from now on\n" % sender.port)
        self.assertEqual(self.forwarded_to(proxy, sender, 0x42), midi_bundle(0x90, 0x3C, 0x42))

    def test_bind_takes_an_ipv6_address_and_listens_there_only(self):
        proxy, out = self.ipv6_proxy(["--bind", "::1"])
        self.assertIn("Receiving on ::1 port %d\n" % self.local_port, out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", self.local_port))  # IPv4 loopback is still free
        self.note(Peer(self, "::1", 0, socket.AF_INET6), 62, "::1")
        proxy.wait_for_log("WRITE 90 3E 64")

    def test_datagrams_longer_than_ipv4_carries_are_received_whole(self):
        # UDP over IPv6 carries up to 65,527 bytes (its header does not count in the payload's
        # length), 20 more than over IPv4.
        proxy, _ = self.ipv6_proxy()
        sender = Peer(self, "::1", 0, socket.AF_INET6)
        sender.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
        for name, length in [("one byte more than IPv4 carries", 65508), ("the most IPv6 carries", 65527)]:
            with self.subTest(name):
                data = bytes([0xF0]) + bytes(n % 128 for n in range(length - 18)) + bytes([0xF7])
                blob = struct.pack(">i", len(data)) + data + b"\0" * (-len(data) % 4)
                datagram = (b"/midi\0\0\0,b\0\0" + blob)[:length]  # the blob's pad cut to fit
                self.assertEqual(len(datagram), length)
                sender.socket.sendto(datagram, ("::1", self.local_port))
                out = proxy.wait_for("[MIDI_OUT] SysEx stream with %d bytes.\n" % len(data))
                self.assertIn("### Received %d bytes\n[/midi]" % length, out)
                self.assertNotIn("Invalid OSC packet", out)
                proxy.wait_for_log("SYSEX " + " ".join("%02X" % byte for byte in data))

    def test_families_that_cannot_meet_end_at_once_with_status_1(self):
        port = str(free_udp_port())
        cases = {
            "-4 for an IPv6 address": (["::1", port, "-4"], "ERROR: couldn't resolve host '::1'\n"),
            "-6 for an IPv4 address": (["127.0.0.1", port, "--ipv6"],
                                       "ERROR: couldn't resolve host '127.0.0.1'\n"),
            "an IPv4 bind for an IPv6 peer": (["::1", port, "--bind", "127.0.0.1"],
                                             "ERROR: couldn't resolve host '::1'\n"),
            "both": (["127.0.0.1", port, "-4", "-6"], "ERROR: -4 and -6 exclude each other - give one of them\n"),
            "-4 with an IPv6 bind": (["127.0.0.1", port, "-4", "--bind", "::1"],
                                     "ERROR: --bind '::1' is an IPv6 address, the remote host is to be IPv4 (-4)\n"),
        }
        for name, (args, expected) in cases.items():
            with self.subTest(name):
                proxy = self.start(args + ["--in", "0", "--out", "1"])
                self.assertEqual(proxy.finish(), (1, expected))
                self.assertEqual(proxy.log(), [])

    def test_minus_4_takes_the_ipv4_address_of_a_name(self):
        self.peer_port = free_udp_port()
        self.local_port = free_udp_port()
        proxy = self.start(["localhost", str(self.peer_port), str(self.local_port), "-4", "--in", "0", "--out", "1"])
        proxy.wait_for("Proxy is running!\n")
        peer = Peer(self, "127.0.0.1", self.peer_port)
        self.assertEqual(self.forwarded_to(proxy, peer, 0x43), midi_bundle(0x90, 0x3C, 0x43))


class AnnounceErrors(NetworkTestCase):
    def test_without_an_avahi_daemon_one_line_says_so_and_the_bridge_runs(self):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=%s/no-bus" % tempfile.gettempdir()}
        os.environ.update(env)
        self.addCleanup(os.environ.pop, "DBUS_SYSTEM_BUS_ADDRESS")
        proxy = self.running(extra=["--announce-name", "studio"])
        out = proxy.wait_for("Proxy is running!\n")
        self.assertEqual([line for line in out.splitlines() if line.startswith("Zeroconf")],
                         ["Zeroconf: couldn't reach the Avahi daemon (Daemon not running) - 'studio' is not announced"])
        self.oscsend("/1/note", "i", "60")
        proxy.wait_for_log("WRITE 90 3C 7F")
        status, out = proxy.stop()
        self.assertEqual(status, 0)

    def test_a_name_longer_than_a_label_ends_at_once_with_status_1(self):
        name = "x" * 64
        proxy = self.start(["127.0.0.1", str(free_udp_port()), "--announce-name", name, "--in", "0", "--out", "1"])
        self.assertEqual(proxy.finish(),
                         (1, "ERROR: --announce-name '%s' is not a service name - give 1 to 63 bytes\n" % name))
        self.assertEqual(proxy.log(), [])


def namespace_unavailable():
    """Why the Announce group cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root, to start avahi-daemon in a network namespace of its own"
    for tool in ("unshare", "avahi-daemon", "dbus-daemon", "avahi-browse", "avahi-publish", "ip"):
        if shutil.which(tool) is None:
            return "%s is not installed (scripts/deps installs it)" % tool
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot make a network namespace here: " + probe.stderr.strip()
    return None


class Announce(unittest.TestCase):
    def test_the_announcement_on_a_private_avahi_daemon(self):
        reason = namespace_unavailable()
        if reason:
            self.skipTest(reason)
        env = dict(os.environ)
        env[INSIDE] = "1"
        inner = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__), "-v", "AnnounceInside"],
                               env=env, capture_output=True, text=True, timeout=240)
        report = inner.stdout + inner.stderr
        self.assertEqual(inner.returncode, 0, report)
        self.assertRegex(report, r"Ran [1-9]\d* tests?")
        self.assertNotIn("skipped", report)


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=yes
enable-dbus=yes
[publish]
publish-workstation=no
"""


@unittest.skipUnless(os.environ.get(INSIDE), "runs inside the namespace the Announce group makes")
class AnnounceInside(NetworkTestCase):
    """A D-Bus and an Avahi daemon of their own, in a network namespace with only loopback."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="proxy-avahi-")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A second interface with an address of its own, for --bind to name one of two.
        subprocess.run(["ip", "link", "add", SECOND_INTERFACE, "type", "veth", "peer", "name", "osc-peer"], check=True)
        subprocess.run(["ip", "addr", "add", SECOND_ADDRESS + "/24", "dev", SECOND_INTERFACE], check=True)
        for link in (SECOND_INTERFACE, "osc-peer"):
            subprocess.run(["ip", "link", "set", link, "up"], check=True)
        # The daemon keeps its pid file and socket in /run/avahi-daemon: a /run of this namespace's own.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        os.makedirs("/run/avahi-daemon")
        bus = os.path.join(cls.dir, "bus")
        with open(os.path.join(cls.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(path=bus))
        with open(os.path.join(cls.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONFIG)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        cls.daemons = []
        cls.daemons.append(subprocess.Popen(["dbus-daemon", "--config-file", os.path.join(cls.dir, "bus.conf"),
                                             "--nofork", "--nopidfile"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.wait_until(lambda: os.path.exists(bus), "the private D-Bus")
        cls.daemons.append(subprocess.Popen(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                             "-f", os.path.join(cls.dir, "avahi.conf")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        cls.wait_until(lambda: subprocess.run(["avahi-browse", "-tp", "_osc._udp"], capture_output=True).returncode == 0,
                       "avahi-daemon")

    @classmethod
    def tearDownClass(cls):
        for daemon in reversed(cls.daemons):
            daemon.terminate()
            daemon.wait(WAIT)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def wait_until(ready, what):
        deadline = time.monotonic() + WAIT
        while not ready():
            if time.monotonic() > deadline:
                raise AssertionError("%s did not start" % what)
            time.sleep(0.05)

    @staticmethod
    def browse(where=False):
        """avahi-browse's resolved _osc._udp services: (name, port, TXT records), or with `where`
        (name, interface, protocol)."""
        try:
            out = subprocess.run(["avahi-browse", "-rtp", "_osc._udp"], capture_output=True, text=True,
                                 timeout=5).stdout
        except subprocess.TimeoutExpired as waited:
            # A resolver of a service going away as it was found keeps -t waiting; what was resolved
            # by then is the answer, and the caller asks again.
            out = waited.stdout or ""
            out = out.decode(errors="replace") if isinstance(out, bytes) else out
        services = set()
        for line in out.splitlines():
            fields = line.split(";")
            if fields[0] == "=" and len(fields) >= 10:
                name = fields[3].replace("\\032", " ").replace("\\035", "#")
                services.add((name, fields[1], fields[2]) if where else (name, int(fields[8]), fields[9]))
        return services

    def wait_for_service(self, present, name):
        deadline = time.monotonic() + WAIT
        while True:
            services = self.browse()
            if any(service[0] == name for service in services) == present:
                return services
            if time.monotonic() > deadline:
                self.fail("%r %s: %r" % (name, "never announced" if present else "not withdrawn", services))
            time.sleep(0.1)

    def test_the_local_port_is_announced_resolved_and_withdrawn_at_the_end(self):
        proxy = self.running(extra=["--announce"])
        name = "midi-osc-proxy on " + socket.gethostname()
        proxy.wait_for("Zeroconf: announced as '%s' (_osc._udp, port %d)\n" % (name, self.local_port))
        services = self.wait_for_service(True, name)
        self.assertIn((name, self.local_port, '"oscversion=1.0" "txtvers=1"'), services)
        self.oscsend("/1/note", "i", "60")  # the bridge goes on as ever
        proxy.wait_for_log("WRITE 90 3C 7F")
        status, _ = proxy.stop()
        self.assertEqual(status, 0)
        self.wait_for_service(False, name)

    def test_bound_to_one_address_it_is_announced_on_that_interface_and_family_only(self):
        # (name, --bind, where the service is announced: interface and protocol as avahi-browse
        # names them)
        cases = [
            ("an address of the second interface", SECOND_ADDRESS, {(SECOND_INTERFACE, "IPv4")}),
            ("every IPv4 and IPv6 address", "::", {(SECOND_INTERFACE, "IPv4"), (SECOND_INTERFACE, "IPv6")}),
        ]
        for case, bind, where in cases:
            with self.subTest(case):
                name = "bound " + case
                proxy = self.running(extra=["--announce-name", name, "--bind", bind])
                proxy.wait_for("Zeroconf: announced as '%s'" % name)
                deadline = time.monotonic() + 2.0
                found = set()
                # Avahi finds the service on each interface in turn: it is looked for a while.
                while time.monotonic() < deadline and not where <= found:
                    found |= {(interface, protocol) for service, interface, protocol in self.browse(where=True)
                              if service == name}
                found |= {(interface, protocol) for service, interface, protocol in self.browse(where=True)
                          if service == name}
                self.assertEqual({entry for entry in found if entry[0] == SECOND_INTERFACE}, where, found)
                proxy.stop()
                self.wait_for_service(False, name)

    def test_a_name_taken_gets_avahis_alternative_and_says_so(self):
        taken = subprocess.Popen(["avahi-publish", "-s", "stage left", "_osc._udp", "9999"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (taken.terminate(), taken.wait(WAIT), taken.stdout.close()))
        self.assertIn("Established", taken.stdout.readline())
        proxy = self.running(extra=["--announce-name", "stage left"])
        out = proxy.wait_for("Zeroconf: announced as 'stage left #2' (_osc._udp, port %d)\n" % self.local_port)
        self.assertIn("Zeroconf: the name 'stage left' is taken - announcing as 'stage left #2'\n", out)
        services = self.wait_for_service(True, "stage left #2")
        self.assertIn(("stage left", 9999, ""), services)
        proxy.stop()
        self.wait_for_service(False, "stage left #2")


if __name__ == "__main__":
    unittest.main()
