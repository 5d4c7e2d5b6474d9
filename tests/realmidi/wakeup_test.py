"""The MIDI input waiting for input on the real ALSA sequencer, against --poll: the same datagrams,
no wake-ups while idle, and idle again after a flood; woken by PortMidi's own client's descriptor
(no client of the proxy's own receives the input a second time), and where that descriptor cannot
be found by the wake-up client, subscribed to the input's source and kept out of the device lists.

Pulled into realmidi_test.py; the same environment (PROXY, REALMIDI_WAIT).
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from live_rig_test import IN_BACK, IN_GONE, SOURCE as RIG_SOURCE, source  # noqa: E402
from midistack import (SEQUENCER_DESCRIPTORS_LOOKED_AT, WAIT, Layout, Peer, Proxy, RawMidiReader,  # noqa: E402
                       RawMidiWriter, SequencerDescriptors, free_udp_port, split_bundle, wait_until)

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
QUIET_SPELL = 2.0  # seconds of no MIDI over which the proxy's wake-ups are counted
# Fewer than this many context switches in a quiet spell: the proxy did not poll (a 1 ms poll
# makes about 2000 in 2 s, even in the emulated VM several hundred a second).
MOSTLY_ASLEEP = 40
MOSTLY_IDLE_CPU = 0.02 * QUIET_SPELL  # seconds
CLIENT_NAME = "midi-osc-proxy wake-up"
# A SysEx of 1142 bytes (3 blobs), then 30 short messages and a note: 34 elements. (The SysEx goes
# first: one read pass sends a SysEx before the short messages read ahead of it.)
SOURCE = b"\xF0" + bytes(range(0x20, 0x7F)) * 12 + b"\xF7" \
    + bytes.fromhex("90 3C 64  80 3C 00  B0 07 64  E0 00 40  C0 05  D0 7F") * 5 + bytes.fromhex("90 40 10")


def context_switches(pid):
    """Voluntary and involuntary context switches of all threads of a process so far."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, task)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split(":")[1])
    return total


def wake_up_sources():
    """The addresses ("client:port") the proxy's own client is subscribed to, or None without that
    client. From the kernel's list: aconnect -l leaves out ports that take no subscriptions."""
    with open("/proc/asound/seq/clients") as f:
        listing = f.read()
    client = re.search(r'^Client +\d+ : "%s".*\n((?:  .*\n)*)' % re.escape(CLIENT_NAME), listing, re.M)
    if client is None:
        return None
    connected = re.search(r"Connected From: (.*)", client.group(1))
    return re.findall(r"(\d+:\d+)", connected.group(1)) if connected else []


def input_pools(listing, source):
    """The input pool size of each client with a port subscribed to `source` ("client:port"), from
    the kernel's list, by client number."""
    pools = {}
    for client in re.finditer(r'^Client +(\d+) : .*\n((?:  .*\n)*)', listing, re.M):
        body = client.group(2)
        connected = re.findall(r"Connected From: (.*)", body)
        if not any(source in re.findall(r"(\d+:\d+)", line) for line in connected):
            continue
        pool = re.search(r"Input pool :\n\s+Pool size\s+: (\d+)", body)
        pools[int(client.group(1))] = int(pool.group(1)) if pool else None
    return pools


def device_lines(listing):
    return re.findall(r"\[ *\d+\] .*", listing)


def portmidi_2(pid):
    """Whether the process runs with PortMidi 2.x (libportmidi.so.2), not 217 (libportmidi.so.0)."""
    with open("/proc/%d/maps" % pid) as f:
        return "/libportmidi.so.2" in f.read()


def listed_beside(listing, streams):
    """The device lines another PortMidi program lists while a proxy runs whose PortMidi 2.x streams
    are `streams`, (PortMidi number, port name, "input" or "output": the direction the port is
    listed as), given what it lists without that proxy (`listing`): 2.x's stream ports are seen by
    other programs, each a port numbered as the device its stream opened, listed after the
    devices in their port order, each among the lines of its direction."""
    lines = device_lines(listing)
    by_direction = {"input": [l for l in lines if l.endswith("input)")],
                    "output": [l for l in lines if l.endswith("output)")]}
    for number, (_, name, direction) in enumerate(sorted(streams), len(lines)):
        by_direction[direction].append("[%2d] ALSA%s %s (%s)" % (number, "," if direction == "input" else ":",
                                                                 name, direction))
    return by_direction["input"] + by_direction["output"]


def cpu_seconds(pid):
    """utime + stime of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quiet_spell(proxy):
    """The proxy's context switches and CPU seconds over a spell without MIDI."""
    switches, cpu = context_switches(proxy.proc.pid), cpu_seconds(proxy.proc.pid)
    time.sleep(QUIET_SPELL)
    return context_switches(proxy.proc.pid) - switches, cpu_seconds(proxy.proc.pid) - cpu


def assert_asleep(test, proxy):
    switches, cpu = quiet_spell(proxy)
    test.assertLess(switches, MOSTLY_ASLEEP)
    test.assertLess(cpu, MOSTLY_IDLE_CPU)  # a thread spinning makes no context switches


class WakeUpBridge:
    """A proxy between two virmidi ports (the input's rawmidi side written here), with extra
    options; with wake_up_client, started so that PortMidi's descriptor cannot be found."""

    def __init__(self, ports, extra=(), wake_up_client=False):
        self.in_dev, self.out_dev, in_raw, out_raw = ports
        self.reader = RawMidiReader(out_raw)
        self.writer = RawMidiWriter(in_raw)
        self.peer = Peer()
        self.inherited = SequencerDescriptors(SEQUENCER_DESCRIPTORS_LOOKED_AT if wake_up_client else 0)
        self.proxy = Proxy(PROXY, ["127.0.0.1", self.peer.port, free_udp_port(), "--in", self.in_dev,
                                   "--out", self.out_dev] + list(extra), pass_fds=self.inherited.fds)
        self.proxy.wait_for("Proxy is running!")
        self.closed = False

    def elements(self, count):
        """Waits until the peer has count bundle elements; returns the datagrams."""
        wait_until(lambda: sum(len(split_bundle(d)) for d in self.peer.received()) >= count,
                   lambda: "%d elements at the peer" % count)
        time.sleep(0.3)
        return self.peer.received()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.proxy.kill()
        self.inherited.close()
        self.reader.close()
        self.writer.close()
        self.peer.close()


class InputWakeUp(unittest.TestCase):
    """Woken by PortMidi's own client's descriptor."""

    WAKE_UP_CLIENT = False

    @classmethod
    def setUpClass(cls):
        layout = Layout(PROXY)
        if not layout.virmidi:
            raise unittest.SkipTest("no VirMIDI ports")
        a = layout.virmidi[0]
        b = layout.virmidi[1] if len(layout.virmidi) > 1 else a
        cls.ports = (layout.pm_input(b[2]), layout.pm_output(a[2]), Layout.rawmidi(b[0], b[1]),
                     Layout.rawmidi(a[0], a[1]))
        cls.source_name = b[2]
        cls.listing = layout.listing

    def bridge(self, extra=()):
        bridge = WakeUpBridge(self.ports, extra, self.WAKE_UP_CLIENT)
        self.addCleanup(bridge.close)
        return bridge

    def test_waiting_and_polling_send_the_same_datagrams(self):
        got = {}
        for mode, extra in (("waiting", []), ("polling", ["--poll"])):
            bridge = self.bridge(extra)
            for at in range(0, len(SOURCE), 97):  # pieces that split messages
                bridge.writer.write(SOURCE[at:at + 97])
            got[mode] = bridge.elements(30 + 3 + 1)
            self.assertNotIn("polling it every millisecond", bridge.proxy.text())
        elements = [e for d in got["waiting"] for e in split_bundle(d)]
        self.assertEqual(len(elements), 34, got["waiting"])
        self.assertTrue(all(len(split_bundle(d)) <= 8 for d in got["waiting"]))
        # Batching may differ with timing; the elements and their order may not.
        self.assertEqual(elements, [e for d in got["polling"] for e in split_bundle(d)])

    def test_no_wake_ups_while_idle_unless_polling(self):
        waiting = self.bridge()
        waiting.writer.write(bytes.fromhex("90 3C 64"))
        waiting.elements(1)
        assert_asleep(self, waiting.proxy)
        waiting.close()
        polling = self.bridge(["--poll"])
        self.assertGreater(quiet_spell(polling.proxy)[0], 10 * MOSTLY_ASLEEP)

    def test_idle_again_after_a_flood(self):
        # The proxy's own client is emptied on every wake-up: a flood that fills its kernel queue
        # leaves no input behind that would keep waking the thread.
        bridge = self.bridge()
        flood = bytes.fromhex("B0 01 00") * 100 + b"\xF0" + bytes(range(0x7F)) * 16 + b"\xF7"
        for _ in range(10):
            bridge.writer.write(flood)
            time.sleep(0.02)
        bridge.writer.write(bytes.fromhex("90 3C 64"))
        wait_until(lambda: any(d.endswith(bytes.fromhex("90 3C 64 00")) for d in bridge.peer.received()),
                   "the note after the flood")
        time.sleep(0.5)
        assert_asleep(self, bridge.proxy)

    def test_every_client_reading_the_input_has_the_kernels_most_room(self):
        # PortMidi's client (and the wake-up client, where there is one): with the kernel's default
        # of 200 events (a SysEx takes one per 28 bytes) a burst fills them, and VirMIDI then stops
        # sending until its next write: the flood's last note waited there for good.
        bridge = self.bridge()
        bridge.writer.write(bytes.fromhex("90 3C 64"))
        bridge.elements(1)
        with open("/proc/asound/seq/clients") as f:
            listing = f.read()
        source = re.search(r'^Client +(\d+) : "[^"]*".*\n  Port +(\d+) : "%s\s*"' % re.escape(self.source_name),
                           listing, re.M)
        self.assertIsNotNone(source, listing)
        readers = input_pools(listing, "%s:%s" % source.groups())
        # PortMidi's, and the wake-up client only where it wakes the reader: each event is
        # delivered once otherwise.
        self.assertEqual(len(readers), 2 if self.WAKE_UP_CLIENT else 1, listing)
        if self.WAKE_UP_CLIENT:
            # PortMidi's client is then not known to the proxy either: it keeps the kernel's 200.
            self.assertIn(2000, readers.values(), listing)
        else:
            self.assertEqual(set(readers.values()), {2000}, listing)

    def test_own_client_follows_the_input_and_is_no_device(self):
        bridge = self.bridge()
        if self.WAKE_UP_CLIENT:
            listing = subprocess.run(["aconnect", "-l"], capture_output=True, text=True, timeout=WAIT).stdout
            source = re.search(r"^client (\d+): .*\n(?:\s+.*\n)*?\s+(\d+) '%s\s*'" % re.escape(self.source_name),
                               listing, re.M)
            self.assertIsNotNone(source, listing)
            self.assertEqual(["%s:%s" % source.groups()], wake_up_sources())
        else:
            self.assertIsNone(wake_up_sources())  # PortMidi's own descriptor wakes the reader
        # Another PortMidi program lists the same devices as before: the client takes no
        # subscriptions of others, so PortMidi skips it. With PortMidi 2.x it lists the ports of
        # the proxy's streams too, by the names the proxy gave them (217's are seen by no one).
        run = subprocess.run([PROXY, "--list"], capture_output=True, text=True, timeout=WAIT)
        self.assertGreater(len(device_lines(self.listing)), 2)
        streams = [(int(self.ports[0]), "midi-osc-proxy in 1", "output"),
                   (int(self.ports[1]), "midi-osc-proxy out 1", "input")] if portmidi_2(bridge.proxy.proc.pid) else []
        self.assertEqual(device_lines(run.stdout), listed_beside(self.listing, streams))
        listing = subprocess.run(["aconnect", "-l"], capture_output=True, text=True, timeout=WAIT).stdout
        self.assertNotIn(CLIENT_NAME, listing)  # nor does aconnect
        bridge.close()
        self.assertIsNone(wake_up_sources())  # gone with the proxy


class InputWakeUpClient(InputWakeUp):
    """The same where PortMidi's descriptor cannot be found: the wake-up client wakes the reader."""

    WAKE_UP_CLIENT = True


class InputWakeUpFollowsDevices(unittest.TestCase):
    """The input lost and back under another client number: the wake-up follows it (the proxy's
    own client, where it wakes the reader, subscribed anew)."""

    WAKE_UP_CLIENT = False

    def wake_up_sources_of(self, client):
        return [client.address + ":0"] if self.WAKE_UP_CLIENT else None

    def test_follows_an_input_that_comes_back_under_a_new_number(self):
        clients = [source()]
        peer = Peer()
        inherited = SequencerDescriptors(SEQUENCER_DESCRIPTORS_LOOKED_AT if self.WAKE_UP_CLIENT else 0)
        proxy = Proxy(PROXY, ["127.0.0.1", peer.port, free_udp_port(), "--in", RIG_SOURCE, "--out", "0"],
                      pass_fds=inherited.fds)
        try:
            proxy.wait_for("Proxy is running!")
            self.assertEqual(self.wake_up_sources_of(clients[0]), wake_up_sources())
            clients[0].kill()
            proxy.wait_for(IN_GONE)
            clients.append(source("rig occupier"))  # may take the old number
            clients.append(source())
            proxy.wait_for(IN_BACK)
            returned = clients[-1]
            wait_until(lambda: wake_up_sources() == self.wake_up_sources_of(returned),
                       lambda: "the wake-up on %s:0, it is on %s" % (returned.address, wake_up_sources()))
            returned.send("90 3E 64")
            wait_until(lambda: peer.received(), "the returned input's note at the peer")
            self.assertEqual([b"/midi1\0\0,m\0\0" + bytes.fromhex("90 3E 64 00")],
                             [e for d in peer.received() for e in split_bundle(d)])
            self.assertNotIn("polling it every millisecond", proxy.text())
            assert_asleep(self, proxy)
        finally:
            proxy.kill()
            inherited.close()
            for client in clients:
                client.kill()
            peer.close()


class InputWakeUpClientFollowsDevices(InputWakeUpFollowsDevices):
    WAKE_UP_CLIENT = True


if __name__ == "__main__":
    unittest.main(verbosity=2)
