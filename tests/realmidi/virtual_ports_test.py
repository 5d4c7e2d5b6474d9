"""The proxy's own sequencer ports (--virtual) on the real ALSA sequencer, driven as other programs
drive them: aconnect wires VirMIDI ports (their rawmidi sides written and read as amidi does),
aseqdump and the suite's libasound client (seqclient.py) to them; liblo is the OSC peer. Checked:
MIDI to OSC with running status undone, a 64 KiB SysEx whole both ways, several subscribers, one
leaving mid-SysEx, connections traced, playing to nobody said once, --timetags both ways, two
proxies side by side (one a device of the other), the proxy's own ports kept out of its lists,
its clients' names (distinct with the longest --virtual-name), no polling while idle, and no line of libasound's own.

Pulled into realmidi_test.py; the same environment (PROXY, REALMIDI_WAIT).
"""

import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from midistack import liblo  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from midistack import (WAIT, Layout, Peer, Proxy, RawMidiReader, RawMidiWriter,  # noqa: E402
                       decode_element, free_udp_port, split_bundle, wait_until)
from timetags_test import NTP_TO_UNIX, StampedReader  # noqa: E402
from wakeup_test import MOSTLY_ASLEEP, QUIET_SPELL, context_switches  # noqa: E402
from midistack import SEQUENCER_DESCRIPTORS_LOOKED_AT, SequencerDescriptors  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
SEQCLIENT = os.path.join(HERE, "seqclient.py")
GRACE = 0.3  # time for anything unexpected to show (never asserted as a timing)
PORTS_LINE = re.compile(r"^Virtual ports: (\d+):0 '(.*) MIDI to OSC' \(other programs play into it\), "
                        r"\1:1 '\2 OSC to MIDI' \(they listen to it\)$", re.M)


def aconnect(*args):
    subprocess.run(["aconnect"] + list(args), check=True, timeout=WAIT, capture_output=True)


def elements(datagrams):
    """Every element of the proxy's bundles, decoded: ('m', 4 bytes) or ('b', blob)."""
    return [decode_element(e) for d in datagrams for e in split_bundle(d)]


def sysex(length):
    return b"\xF0" + bytes(i % 0x7F for i in range(length - 2)) + b"\xF7"


class VirtualPorts(unittest.TestCase):
    """One proxy with --virtual alone, its peer, and VirMIDI 0-0 and 0-1 at hand."""

    extra = []

    def setUp(self):
        layout = Layout(PROXY)
        if len(layout.virmidi) < 2:
            self.skipTest("needs two VirMIDI ports")
        self.virmidi = [("Virtual Raw MIDI %d-%d:0" % (c, d), Layout.rawmidi(c, d)) for c, d, _ in layout.virmidi[:2]]
        self.peer = Peer()
        self.port = free_udp_port()
        self.proxy = self.start_proxy(["--virtual"] + self.extra)
        self.client = int(PORTS_LINE.search(self.startup).group(1))
        self.target = liblo.Address("127.0.0.1", self.port)
        self.helpers = []

    def start_proxy(self, args, peer=None, port=None, pass_fds=()):
        proxy = Proxy(PROXY, ["127.0.0.1", (peer or self.peer).port, port or self.port] + args, pass_fds=pass_fds)
        self.addCleanup(self.check_quiet_libasound, proxy)
        self.addCleanup(proxy.kill)
        self.startup = proxy.wait_for("Proxy is running!")
        return proxy

    def inherited_sequencer_descriptors(self):
        """Descriptors open on the sequencer for a proxy to inherit, as many as it looks at to find
        PortMidi's own: it then wakes its reader with the wake-up client."""
        inherited = SequencerDescriptors(SEQUENCER_DESCRIPTORS_LOOKED_AT)
        self.addCleanup(inherited.close)
        return inherited.fds

    def check_quiet_libasound(self, proxy):
        self.assertNotIn("ALSA lib", proxy.stderr())

    def tearDown(self):
        for helper in self.helpers:
            if helper.poll() is None:
                helper.kill()
            helper.wait()
            for stream in (helper.stdin, helper.stdout):
                if stream is not None:
                    stream.close()
        self.peer.close()

    def helper(self, args, **kwargs):
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
        self.helpers.append(process)
        return process

    def seqclient(self, *args):
        """seqclient.py (a source, or --sink): the process and its "client:port"."""
        process = self.helper([sys.executable, SEQCLIENT] + list(args), stdin=subprocess.PIPE)
        ready = process.stdout.readline()
        self.assertTrue(ready.startswith("ready "), ready)
        return process, ready.split()[1]

    def own(self, port):
        return "%d:%d" % (self.client, port)

    def connection_line(self, port, peer_name, peer_address, what):
        name = "midi-osc-proxy %s" % ("MIDI to OSC" if port == 0 else "OSC to MIDI")
        return "Virtual port '%s' (%s): '%s' (%s) %s\n" % (name, self.own(port), peer_name, peer_address, what)

    def wait_elements(self, count):
        wait_until(lambda: len(elements(self.peer.received())) >= count,
                   lambda: "%d elements at the peer, got %r" % (count, elements(self.peer.received())))
        return elements(self.peer.received())

    def send_blobs(self, data, address="/midi"):
        for at in range(0, len(data), 512):
            liblo.send(self.target, address, ("b", data[at:at + 512]))


class MidiIntoTheVirtualPort(VirtualPorts):
    def test_a_rawmidi_writer_and_a_sequencer_client_reach_the_peer_with_running_status_undone(self):
        name, raw = self.virmidi[0]
        aconnect(name, self.own(0))
        self.proxy.wait_for(self.connection_line(0, "Virtual Raw MIDI 0-0: VirMIDI 0-0", self.address_of(name),
                                                 "connected"))
        writer = RawMidiWriter(raw)
        self.addCleanup(writer.close)
        writer.write(bytes.fromhex("90 3C 64 3D 65 B0 07 10 F8 E0 00 40"))
        source, address = self.seqclient("keys")
        aconnect(address, self.own(0))
        source.stdin.write("C0 05\nD0 20\n")
        source.stdin.flush()
        got = self.wait_elements(7)
        self.assertEqual(got, [("m", bytes.fromhex(m)) for m in
                               ("90 3C 64 00", "90 3D 65 00", "B0 07 10 00", "F8 00 00 00", "E0 00 40 00",
                                "C0 05 00 00", "D0 20 00 00")])
        out = self.proxy.text()
        self.assertIn("[MIDI_IN] 90 3D 65\n", out)
        self.assertIn("'keys: keys' (%s) connected\n" % address, out)

    def address_of(self, client_port):
        listing = subprocess.run(["aconnect", "-l"], capture_output=True, text=True, timeout=WAIT).stdout
        client = client_port.rsplit(":", 1)[0]
        number = re.search(r"^client (\d+): '%s'" % re.escape(client), listing, re.M).group(1)
        return number + ":0"

    def test_a_sysex_of_64_kib_reaches_the_peer_whole_in_512_byte_blobs(self):
        name, raw = self.virmidi[0]
        aconnect(name, self.own(0))
        self.proxy.wait_for("connected\n")
        writer = RawMidiWriter(raw)
        self.addCleanup(writer.close)
        data = sysex(65536)
        # 4 KiB every 5 ms, 250 times MIDI's speed: written at once, it can overflow the kernel's
        # queue for the proxy's client while the emulated VM stalls (as for a device's input,
        # tests/realmidi/NOTES.md); the proxy then drops it whole, never with a hole. Each piece
        # is drained before the next is written: see RawMidiWriter.write_drained.
        for at in range(0, len(data), 4096):
            writer.write_drained(data[at:at + 4096])
            time.sleep(0.005)
        writer.write(bytes.fromhex("90 3C 64"))
        note = ("m", bytes.fromhex("90 3C 64 00"))
        wait_until(lambda: note in elements(self.peer.received()), lambda: "the note at the peer")
        got = elements(self.peer.received())
        self.assertEqual(got[-1], note)
        came = b"".join(value for kind, value in got if kind == "b")
        if came:
            self.assertTrue(came == data, "the SysEx reached the peer with a hole in it")
            self.assertEqual(len(got), 129)
            self.assertIn("[MIDI_IN] SysEx stream with 65536 bytes.\n", self.proxy.text())
        else:
            self.assertIn("Buffer overflow", self.proxy.text())

    def test_a_source_disconnected_mid_stream_loses_nothing_it_sent_before(self):
        source, address = self.seqclient("pads")
        aconnect(address, self.own(0))
        self.proxy.wait_for("'pads: pads' (%s) connected\n" % address)
        source.stdin.write("".join("90 %02X 40\n" % n for n in range(0x30, 0x40)))
        source.stdin.flush()
        self.wait_elements(16)
        aconnect("-d", address, self.own(0))
        self.proxy.wait_for("'pads: pads' (%s) disconnected\n" % address)
        source.stdin.write("90 7F 7F\n")  # to nobody now
        source.stdin.flush()
        time.sleep(GRACE)
        self.assertEqual([v for _, v in elements(self.peer.received())],
                         [bytes([0x90, n, 0x40, 0]) for n in range(0x30, 0x40)])

    def test_midi_to_osc_waits_for_input_and_does_not_poll(self):
        pid = self.proxy.proc.pid
        before = context_switches(pid)
        time.sleep(QUIET_SPELL)
        idle = context_switches(pid) - before
        self.assertLess(idle, MOSTLY_ASLEEP, "the proxy woke %d times in %.1f s of quiet" % (idle, QUIET_SPELL))


class OscOutOfTheVirtualPort(VirtualPorts):
    def test_every_subscriber_gets_it_and_one_leaving_mid_sysex_leaves_the_others_whole(self):
        name, raw = self.virmidi[1]
        reader = RawMidiReader(raw)
        self.addCleanup(reader.close)
        aconnect(self.own(1), name)
        sink, sink_address = self.seqclient("--sink", "sink")
        aconnect(self.own(1), sink_address)
        dump = self.helper(["aseqdump", "-p", self.own(1)])
        self.proxy.wait_for(" connected\n", 3)
        liblo.send(self.target, "/1/note", 60, 100)
        liblo.send(self.target, "/midi", ("m", (0xB0, 0x07, 0x10, 0)))
        reader.wait_messages(2)
        wait_until(lambda: self.proxy.text().count("[MIDI_OUT]") == 2, "two messages played")
        data = sysex(3000)
        self.send_blobs(data[:1536])
        # One subscriber ends, another is disconnected, while the SysEx is being gathered.
        dump.kill()
        dump.wait()
        aconnect("-d", self.own(1), sink_address)
        self.proxy.wait_for(" disconnected\n", 2)
        self.send_blobs(data[1536:])
        liblo.send(self.target, "/1/note", 61, 100)
        messages = reader.wait_messages(4)
        self.assertEqual(messages, [bytes.fromhex("90 3C 64"), bytes.fromhex("B0 07 10"), data,
                                    bytes.fromhex("90 3D 64")])
        sink.kill()
        got = sink.stdout.read()
        self.assertIn("got 90 3C 64\ngot B0 07 10\n", got)
        self.assertNotIn("F7", got)
        self.assertNotIn("no program is connected", self.proxy.text())

    def test_a_sysex_of_64_kib_reaches_a_subscriber_whole(self):
        name, raw = self.virmidi[1]
        reader = RawMidiReader(raw)
        self.addCleanup(reader.close)
        aconnect(self.own(1), name)
        self.proxy.wait_for(" connected\n")
        data = sysex(65536)
        self.send_blobs(data)
        liblo.send(self.target, "/1/note", 62, 1)
        self.assertEqual(reader.wait_messages(2), [data, bytes.fromhex("90 3E 01")])
        self.assertIn("[MIDI_OUT] SysEx stream with 65536 bytes.\n", self.proxy.text())

    def test_playing_to_nobody_is_no_error_and_said_once_until_someone_connects(self):
        for note in (60, 61, 62):
            liblo.send(self.target, "/1/note", note, 100)
        wait_until(lambda: self.proxy.text().count("[MIDI_OUT]") == 3, "three messages played")
        unheard = ("Virtual port 'midi-osc-proxy OSC to MIDI' (%s): no program is connected - what is played on "
                   "it reaches none until one connects\n" % self.own(1))
        self.assertEqual(self.proxy.text().count(unheard), 1)
        name, raw = self.virmidi[1]
        reader = RawMidiReader(raw)
        self.addCleanup(reader.close)
        aconnect(self.own(1), name)
        self.proxy.wait_for(" connected\n")
        liblo.send(self.target, "/1/note", 63, 100)
        self.assertEqual(reader.wait_messages(1), [bytes.fromhex("90 3F 64")])
        aconnect("-d", self.own(1), name)
        self.proxy.wait_for(" disconnected\n")
        liblo.send(self.target, "/1/note", 64, 100)
        self.proxy.wait_for(unheard, 2)
        self.assertEqual(self.proxy.stop(signal.SIGTERM), 0)
        self.assertIn("played 5 MIDI messages, 0 SysEx; forwarded 0 MIDI messages, 0 SysEx; dropped 0 messages, "
                      "0 SysEx; failed 0 writes", self.proxy.text())


class VirtualPortsWithTimetags(VirtualPorts):
    extra = ["--timetags"]

    def test_bundles_ahead_are_played_at_their_time_and_input_is_stamped_when_read(self):
        name, raw = self.virmidi[1]
        reader = StampedReader(raw)
        self.addCleanup(reader.close)
        aconnect(self.own(1), name)
        due = time.time() + 0.3
        liblo.send(self.target, liblo.Bundle(liblo.time() + 0.3, liblo.Message("/1/note", 60, 100)))
        wait_until(lambda: reader.taken(), "the timed note")
        arrived, message = reader.taken()[0]
        self.assertEqual(message, bytes.fromhex("90 3C 64"))
        self.assertGreater(arrived, due - 0.005)
        aconnect(self.virmidi[0][0], self.own(0))
        self.proxy.wait_for("(%s): 'Virtual Raw MIDI 0-0" % self.own(0))
        writer = RawMidiWriter(self.virmidi[0][1])
        self.addCleanup(writer.close)
        written_at = time.time()
        writer.write(bytes.fromhex("90 40 10"))
        datagram = self.peer.wait_datagrams(1)[0]
        seconds, fraction = struct.unpack(">II", datagram[8:16])
        stamp = seconds - NTP_TO_UNIX + fraction / 2**32
        self.assertGreater(stamp, written_at - 0.010)
        self.assertLess(stamp, written_at + 0.100)


class TwoProxies(VirtualPorts):
    def test_two_names_side_by_side_one_proxy_a_device_of_the_other_and_a_taken_name_refused(self):
        # The second proxy reads the first one's output port as its input device.
        peer2 = Peer()
        self.addCleanup(peer2.close)
        # Started so that PortMidi's descriptor cannot be found: the wake-up client is made too.
        second = self.start_proxy(["--virtual-name", "second", "--in", "midi-osc-proxy OSC", "--out",
                                   "midi-osc-proxy MIDI"], peer=peer2, port=free_udp_port(),
                                  pass_fds=self.inherited_sequencer_descriptors())
        self.assertIn("MIDI IN 1 'ALSA: midi-osc-proxy OSC to MIDI' opened.\n"
                      "MIDI IN 2 'virtual: second MIDI to OSC' opened.\n", self.startup)
        liblo.send(self.target, "/1/note", 60, 100)
        datagram = peer2.wait_datagrams(1)[0]
        self.assertEqual([decode_element(e) for e in split_bundle(datagram)], [("m", bytes.fromhex("90 3C 64 00"))])
        with open("/proc/asound/seq/clients") as f:
            clients = f.read()
        for client in ("midi-osc-proxy", "second", "second watch", "second wake-up"):
            self.assertIn('"%s"' % client, clients)
        taken = Proxy(PROXY, ["127.0.0.1", free_udp_port(), free_udp_port(), "--virtual-name", "second"])
        self.assertEqual(taken.finish(), 1)
        self.assertRegex(taken.text(), r"ERROR: --virtual: the sequencer has a client named 'second' already "
                                       r"\(client \d+\) - give the proxy another name with --virtual-name\n$")
        self.assertNotIn("ALSA lib", taken.stderr())
        second.kill()

    def test_proxies_started_at_the_same_instant_with_one_name_leave_one_running(self):
        # Each proxy is given its name 300 ms late (tests/support/slow_naming.c, preloaded), so that
        # all of them look for a client of that name before any has it, as proxies started at one
        # instant may.
        shim = os.path.join(tempfile.mkdtemp(prefix="slow-naming-"), "slow_naming.so")
        source = os.path.join(HERE, "..", "support", "slow_naming.c")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, source, "-ldl"], check=True, timeout=120)
        env = dict(os.environ, LD_PRELOAD=shim)
        starts = 4
        proxies = [Proxy(PROXY, ["127.0.0.1", free_udp_port(), free_udp_port(), "--virtual-name", "twin"], env=env)
                   for _ in range(starts)]
        deadline = time.monotonic() + WAIT
        while sum(p.proc.poll() is not None for p in proxies) < starts - 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)  # one more that gave up late would show by now
        running = [p for p in proxies if p.proc.poll() is None]
        self.assertEqual(len(running), 1, [p.text() for p in proxies])
        running[0].wait_for("Proxy is running!\n")
        for proxy in proxies:
            if proxy is not running[0]:
                self.assertEqual(proxy.finish(), 1)
                self.assertRegex(proxy.text(), r"ERROR: --virtual: the sequencer has a client named 'twin' already "
                                               r"\(client \d+\) - give the proxy another name with --virtual-name\n$")
        running[0].kill()
        with open("/proc/asound/seq/clients") as f:
            self.assertNotIn('"twin"', f.read())

    def test_with_the_longest_name_each_client_keeps_its_own(self):
        # ALSA keeps 63 bytes of a client's name: the watch, the wake-up (made where PortMidi's
        # descriptor cannot be found, as here) and the served inputs' client lose the end of the
        # proxy's name, never their own word.
        name = "long" * 15 + "est"
        self.assertEqual(len(name), 63)
        peer2 = Peer()
        self.addCleanup(peer2.close)
        second = self.start_proxy(["--virtual-name", name, "--in", "midi-osc-proxy OSC", "--out",
                                   "midi-osc-proxy MIDI"], peer=peer2, port=free_udp_port(),
                                  pass_fds=self.inherited_sequencer_descriptors())
        with open("/proc/asound/seq/clients") as f:
            clients = re.findall(r'^Client +\d+ : "(.*)"', f.read(), re.M)
        expected = [name, name[:57] + " watch", name[:55] + " wake-up", name[:56] + " inputs"]
        for client in expected:
            self.assertEqual(clients.count(client), 1, (client, clients))
        second.kill()

    def test_the_proxy_never_offers_or_matches_its_own_ports(self):
        third = Proxy(PROXY, ["127.0.0.1", free_udp_port(), free_udp_port(), "--virtual-name", "third",
                              "--in", "third"])
        self.assertEqual(third.finish(), 1)
        self.assertIn("ERROR: no MIDI input device matches 'third'", third.text())
        # At a prompt: the first proxy's ports are listed (another program's), its own are not.
        fourth = Proxy(PROXY, ["127.0.0.1", free_udp_port(), free_udp_port(), "--virtual-name", "fourth",
                               "--in", "-1"], stdin_text="")
        self.assertEqual(fourth.finish(), 1)
        listing = fourth.text()
        self.assertIn("ALSA, midi-osc-proxy OSC to MIDI (input)", listing)
        self.assertIn("ALSA, VirMIDI 0-0 (input)", listing)
        self.assertNotIn("fourth", listing.split("Type input number")[0].split("they listen to it)\n")[1])
        # Nor by number: PortMidi numbers the ports in the order of their clients, so the next
        # client's port others write to is the output after every device listed now.
        listed = subprocess.run([PROXY, "--list"], capture_output=True, text=True, timeout=WAIT).stdout
        own_output = max(int(n) for n in re.findall(r"^\[ *(\d+)\]", listed, re.M)) + 1
        fifth = Proxy(PROXY, ["127.0.0.1", free_udp_port(), free_udp_port(), "--virtual-name", "fifth",
                              "--out", own_output])
        self.assertEqual(fifth.finish(), 1)
        self.assertIn("ERROR: the MIDI output device [%d] 'fifth MIDI to OSC' is one of the proxy's own ports "
                      "(--virtual) - other programs connect to it; it is no device of the proxy's\n" % own_output,
                      fifth.text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
