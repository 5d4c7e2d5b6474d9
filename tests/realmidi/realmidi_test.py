#!/usr/bin/python3
"""midi-osc-proxy on a real MIDI stack: the production binary with Debian's PortMidi, real ALSA
sequencer and snd-virmidi ports, and liblo as the OSC peer.

    proxy output  -> virmidi A (PortMidi output)  -> read at /dev/snd/midiC<a>D<b> (rawmidi)
    proxy input   <- virmidi B (PortMidi input)   <- written at its rawmidi device, or amidi -S
    OSC peer      =  python3-liblo / oscsend sending, a UDP socket on 127.0.0.1 keeping datagrams

Run by scripts/realmidi-test (in the qemu VM of tests/alsa-vm, or directly on a machine with
virmidi ports). Environment: PROXY (the executable; default build/release/proxy/midi-osc-proxy),
REALMIDI_VM=1 when the machine is that VM (its device list is then checked word for word),
REALMIDI_WAIT (seconds to wait for anything, default 30).

Needs /usr/bin/python3 with python3-liblo, alsa-utils (amidi), liblo-tools (oscsend, oscdump).
"""

import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from midistack import liblo  # noqa: E402

from midistack import (WAIT, Layout, Peer, Proxy, RawMidiReader, RawMidiWriter,  # noqa: E402
                       blob_element, bundle, decode_element, free_udp_port, midi_element,
                       osc_string, parse_midi, split_bundle, wait_until)
from live_rig_test import DevicesComeAndGo, OrderFromASequencerClient  # noqa: E402,F401
from several_devices_test import TwoDevicesEachWay  # noqa: E402,F401
from wait_test import NoTerminal, WaitForDevices, WaitingByNumber, WaitingIsIdle  # noqa: E402,F401

from timetags_test import TimedBundles  # noqa: E402,F401  (--timetags on the real sequencer)
from wakeup_test import (InputWakeUp, InputWakeUpClient, InputWakeUpClientFollowsDevices,  # noqa: E402,F401
                         InputWakeUpFollowsDevices)
from refused_test import RefusedToMidi  # noqa: E402,F401
from hostile_test import LargeAndHostileToMidi  # noqa: E402,F401
from virtual_ports_test import (MidiIntoTheVirtualPort, OscOutOfTheVirtualPort,  # noqa: E402,F401
                                TwoProxies, VirtualPortsWithTimetags)
from churn_test import OneDeviceChurns  # noqa: E402,F401  (a device that keeps coming and going)
from map_test import MapBothWays  # noqa: E402,F401  (--map both ways, SIGHUP while MIDI flows)

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
VM = os.environ.get("REALMIDI_VM") == "1"
GRACE = 0.3  # after the expected bytes, time for unexpected ones to show (not an assertion)

# PortMidi's text for an invalid device: 217 quotes its words, 2.x does not.
INVALID_DEVICE = re.compile(r"PortMidi: `?Invalid device ID'?\n\Z")

layout = None
OUT_DEV = IN_DEV = None  # PortMidi device numbers the proxy uses
OUT_RAW = IN_RAW = None  # the rawmidi devices at the other ends


def setUpModule():
    global layout, OUT_DEV, IN_DEV, OUT_RAW, IN_RAW
    if not os.access(PROXY, os.X_OK):
        raise RuntimeError("no proxy executable at %s (set PROXY)" % PROXY)
    if not os.path.exists("/dev/snd/seq"):
        raise RuntimeError("no ALSA sequencer here (/dev/snd/seq)")
    layout = Layout(PROXY)
    if not layout.virmidi:
        raise RuntimeError("no VirMIDI ports (aconnect -l); load snd-virmidi")
    a = layout.virmidi[0]
    b = layout.virmidi[1] if len(layout.virmidi) > 1 else a  # one port carries both ways too
    OUT_DEV, OUT_RAW = layout.pm_output(a[2]), Layout.rawmidi(a[0], a[1])
    IN_DEV, IN_RAW = layout.pm_input(b[2]), Layout.rawmidi(b[0], b[1])
    print("realmidi: proxy --out %d (%s, read at %s) --in %d (%s, written at %s)"
          % (OUT_DEV, a[2], OUT_RAW, IN_DEV, b[2], IN_RAW), file=sys.stderr)


def pattern(n, seed=0):
    """n SysEx data bytes (7-bit) that differ from one position to the next."""
    return bytes(((i * 7 + seed * 13 + 3) & 0x7F) for i in range(n))


def sysex(n, seed=0):
    return b"\xF0" + pattern(n - 2, seed) + b"\xF7"


def midi_arg(message):
    """The proxy's MIDI argument: status, data1, data2, 0 (liblo sends the four bytes as given)."""
    message = bytes(message) + b"\0" * (3 - len(message))
    return ("m", (message[0], message[1], message[2], 0))


class Bridge:
    """A running proxy between the two virmidi ports and a peer; the reader is opened first."""

    def __init__(self, args=None):
        self.reader = RawMidiReader(OUT_RAW)
        self.writer = RawMidiWriter(IN_RAW)
        self.peer = Peer()
        self.port = free_udp_port()
        self.proxy = Proxy(PROXY, args or ["127.0.0.1", self.peer.port, self.port,
                                           "--in", IN_DEV, "--out", OUT_DEV])
        self.proxy.wait_for("Proxy is running!")
        self.target = liblo.Address("127.0.0.1", self.port)

    def send(self, path, *args):
        liblo.send(self.target, path, *args)

    def close(self):
        self.proxy.kill()
        self.reader.close()
        self.writer.close()
        self.peer.close()


def peer_elements(datagrams):
    """All elements of the bundles, decoded, in arrival order; checks each bundle's framing."""
    out = []
    for d in datagrams:
        out += [decode_element(e) for e in split_bundle(d)]
    return out


# ---- OSC to MIDI --------------------------------------------------------------------------------

class BridgeCase(unittest.TestCase):
    """One proxy between the virmidi ports and a peer, shared by the tests of a class."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.close()


class OscToMidi(BridgeCase):
    """OSC from liblo in, the exact MIDI bytes out of the virmidi port."""

    def setUp(self):
        self.mark = len(self.bridge.reader.messages())
        self.trace_mark = len(self.bridge.proxy.text())

    def new_messages(self, count):
        self.bridge.reader.wait_messages(self.mark + count)
        time.sleep(GRACE)
        return self.bridge.reader.messages()[self.mark:]

    def trace(self):
        return self.bridge.proxy.text()[self.trace_mark:]

    def check(self, sends, expected):
        for path, *args in sends:
            self.bridge.send(path, *args)
        self.assertEqual([bytes.fromhex(e) for e in expected], self.new_messages(len(expected)))

    def test_raw_midi_addresses(self):
        self.check([("/midi", midi_arg(b"\x90\x3C\x64")),
                    ("/midi1", midi_arg(b"\x80\x3C\x00")),
                    ("/midi2", midi_arg(b"\xB0\x07\x64")),
                    ("/midi3", midi_arg(b"\xE0\x00\x40")),
                    ("/midi4", midi_arg(b"\xA1\x3C\x20")),
                    ("/midi", midi_arg(b"\xC5\x05\x00")),
                    ("/midi", midi_arg(b"\xDF\x7F\x00"))],
                   ["90 3C 64", "80 3C 00", "B0 07 64", "E0 00 40", "A1 3C 20", "C5 05", "DF 7F"])
        self.assertIn("[MIDI_OUT] C5 05 00\n", self.trace())

    def test_channel_addresses(self):
        self.check([("/1/note", 60, 100),
                    ("/1/note", 60),
                    ("/1/note", ("f", 0.5)),
                    ("/2/note", "text"),
                    ("/16/cc", 7, 300),
                    ("/16/cc", -5, 64),
                    ("/5/polypressure", 60, 33),
                    ("/3/programchange", 5),
                    ("/3/aftertouch", 90),
                    ("/3/aftertouch", ("f", 0.5)),
                    ("/10/note", 36, 0)],
                   ["90 3C 64", "90 3C 7F", "90 3F 7F", "91 3C 7F", "BF 07 7F", "BF 00 40",
                    "A4 3C 21", "C2 05", "D2 5A", "D2 3F", "99 24 00"])

    def test_pitch_bend(self):
        self.check([("/1/pitchbend", 0),
                    ("/1/pitchbend", 8191),
                    ("/1/pitchbend", -8192),
                    ("/1/pitchbend", ("f", -1.0)),
                    ("/1/pitchbend", ("f", 1.0)),
                    ("/16/pitchbend", 100),
                    ("/1/pitchbend", 100000)],
                   ["E0 00 40", "E0 7F 7F", "E0 00 00", "E0 01 00", "E0 7F 7F", "EF 64 40",
                    "E0 7F 7F"])

    def test_mcmpp_addresses(self):
        self.check([("/mcmpp/key/60/1", ("f", 1.0)),
                    ("/mcmpp/polypressure/61/2", 10),
                    ("/mcmpp/cc/7/16", 100),
                    ("/mcmpp/programchange/1", 5),
                    ("/mcmpp/aftertouch/4", 9),
                    ("/mcmpp/pitch/2", 0),
                    ("/mcmpp/pitch/2", ("f", -1.0)),
                    ("/mcmpp/key/64/10", 0)],
                   ["90 3C 7F", "A1 3D 0A", "BF 07 64", "C0 05", "D3 09", "E1 00 40", "E1 01 00",
                    "99 40 00"])
        self.assertIn("Original Path: /mcmpp/key/60/1\n>>>60/1\n", self.trace())

    def test_nothing_for_rejected_messages(self):
        # Each of these plays nothing; the note after them shows that they have all been handled.
        self.check([("/mcmpp/cc/7/17", 1),
                    ("/mcmpp/cc/7/0", 1),
                    ("/mcmpp/key/60", 1),
                    ("/0/note", 60, 100),
                    ("/17/note", 60, 100),
                    ("/1/note",),
                    ("/midi",),
                    ("/midi", 5),
                    ("/unknown", 1),
                    ("/4/note", 61, 1)],
                   ["93 3D 01"])

    def test_wildcard_plays_all_channels(self):
        self.check([("/*/note", 60, 100)], ["%02X 3C 64" % (0x90 + ch) for ch in range(16)])

    def test_bundle_in_order(self):
        liblo.send(self.bridge.target, liblo.Bundle(
            liblo.Message("/1/note", 60, 100), liblo.Message("/2/cc", 1, 2),
            liblo.Message("/mcmpp/pitch/3", 0), liblo.Message("/midi", midi_arg(b"\x80\x3C\x00"))))
        self.assertEqual([bytes.fromhex(e) for e in ["90 3C 64", "B1 01 02", "E2 00 40", "80 3C 00"]],
                         self.new_messages(4))

    def test_oscsend_tool(self):
        for args in (["/midi", "m", "903C6400"], ["/1/note", "ii", "60", "100"],
                     ["/16/cc", "ii", "7", "100"], ["/1/pitchbend", "f", "-1.0"]):
            subprocess.run(["oscsend", "127.0.0.1", str(self.bridge.port)] + args, check=True,
                           timeout=WAIT)
        self.assertEqual([bytes.fromhex(e) for e in ["90 3C 64", "90 3C 64", "BF 07 64", "E0 01 00"]],
                         self.new_messages(4))

    def test_running_status_on_the_wire(self):
        # A reader opened now starts with a fresh running status: the second note-on of the same
        # status leaves its status byte out, and a new status byte follows a different one.
        fresh = RawMidiReader(OUT_RAW)
        try:
            for path, *args in [("/1/note", 60, 100), ("/1/note", 62, 100), ("/1/note", 64, 0),
                                ("/1/cc", 7, 1), ("/1/note", 60, 0)]:
                self.bridge.send(path, *args)
            fresh.wait_bytes(13)
            time.sleep(GRACE)
            self.assertEqual(bytes.fromhex("90 3C 64 3E 64 40 00 B0 07 01 90 3C 00"), fresh.bytes())
        finally:
            fresh.close()
        self.new_messages(5)

    def test_sysex_short(self):
        self.check([("/midi", ("b", bytes.fromhex("F0 7E 7F 06 01 F7")))], ["F0 7E 7F 06 01 F7"])
        self.assertIn("[MIDI_OUT] SysEx stream with 6 bytes.\n", self.trace())

    def test_sysex_end_byte_ends_the_blob(self):
        self.check([("/midi", ("b", bytes.fromhex("F0 01 F7 02 03"))), ("/1/note", 1, 2)],
                   ["F0 01 F7", "90 01 02"])

    def test_sysex_1000_bytes_in_two_blobs(self):
        message = sysex(1000)
        self.bridge.send("/midi", ("b", message[:512]))
        self.bridge.proxy.wait_for("[/midi] 0: blob with length 512\n")
        self.assertNotIn("SysEx stream", self.trace())
        self.bridge.send("/midi", ("b", message[512:]))
        self.assertEqual([message], self.new_messages(1))
        self.assertEqual(1, self.trace().count("[MIDI_OUT] SysEx stream with 1000 bytes.\n"))

    def test_sysex_64k_in_many_blobs(self):
        message = sysex(65536, seed=1)
        for at in range(0, len(message), 512):
            self.bridge.send("/midi2", ("b", message[at:at + 512]))
        got = self.new_messages(1)
        self.assertEqual(1, len(got))
        self.assertEqual(len(message), len(got[0]))
        self.assertEqual(message, got[0])
        self.assertIn("[MIDI_OUT] SysEx stream with 65536 bytes.\n", self.trace())


# ---- MIDI to OSC --------------------------------------------------------------------------------

class MidiToOsc(BridgeCase):
    """MIDI bytes into the virmidi port, the exact datagrams at the peer."""

    def setUp(self):
        self.mark = len(self.bridge.peer.received())
        self.trace_mark = len(self.bridge.proxy.text())

    def datagrams(self, count):
        self.bridge.peer.wait_datagrams(self.mark + count)
        time.sleep(GRACE)
        return self.bridge.peer.received()[self.mark:]

    def elements(self, count):
        """Waits for count elements in all; returns them and the datagrams they came in."""
        peer = self.bridge.peer
        wait_until(lambda: len(peer_elements(peer.received()[self.mark:])) >= count,
                   lambda: "%d elements at the peer, got %d" % (
                       count, len(peer_elements(peer.received()[self.mark:]))))
        time.sleep(GRACE)
        got = peer.received()[self.mark:]
        return peer_elements(got), got

    def trace(self):
        return self.bridge.proxy.text()[self.trace_mark:]

    def test_one_note_is_one_36_byte_bundle(self):
        self.bridge.writer.write(bytes.fromhex("90 3C 64"))
        got = self.datagrams(1)
        self.assertEqual([b"#bundle\0" + b"\0" * 8 + struct.pack(">I", 16) + b"/midi1\0\0,m\0\0"
                          + bytes.fromhex("90 3C 64 00")], got)
        self.assertEqual(36, len(got[0]))
        self.bridge.proxy.wait_for("[MIDI_IN] 90 3C 64\n")

    def test_every_kind_of_short_message(self):
        sent = ["80 3C 00", "A0 3C 10", "B0 07 64", "C0 05", "D0 20", "E0 00 40", "9F 7F 7F",
                "F8", "F2 10 20", "F3 05"]
        for m in sent:  # one at a time, each its own bundle
            mark = len(self.bridge.peer.received())
            self.bridge.writer.write(bytes.fromhex(m))
            self.bridge.peer.wait_datagrams(mark + 1)
        got = self.datagrams(len(sent))
        self.assertEqual([bundle(midi_element(bytes.fromhex(m))) for m in sent], got)

    def test_running_status_is_expanded(self):
        self.bridge.writer.write(bytes.fromhex("90 3C 64 3E 64 40 64 B0 07 01 02 03"))
        elements, got = self.elements(5)
        self.assertEqual([("m", bytes.fromhex(m)) for m in
                          ["90 3C 64 00", "90 3E 64 00", "90 40 64 00", "B0 07 01 00", "B0 02 03 00"]],
                         elements)

    def test_burst_keeps_order_at_most_8_per_bundle(self):
        sent = []
        for i in range(120):  # well under the 200 cells of the sequencer's input pool
            kind = (0x90, 0xB0, 0xE0, 0xA0)[i % 4] | (i % 16)
            sent.append(bytes([kind, i & 0x7F, (i * 5 + 1) & 0x7F]))
        self.bridge.writer.write(b"".join(sent))
        elements, got = self.elements(len(sent))
        self.assertEqual([("m", m + b"\0") for m in sent], elements)
        at = 0
        for d in got:  # each datagram exactly the bundle of its slice, 1 to 8 elements
            n = len(split_bundle(d))
            self.assertTrue(1 <= n <= 8, n)
            self.assertEqual(bundle(*[midi_element(m) for m in sent[at:at + n]]), d)
            at += n
        self.assertGreaterEqual(len(got), 15)
        self.assertEqual(len(sent), self.trace().count("[MIDI_IN] "))

    def test_sysex_short_with_amidi(self):
        subprocess.run(["amidi", "-p", "hw:%s" % IN_RAW[len("/dev/snd/midiC"):].replace("D", ","),
                        "-S", "F0 7E 7F 06 01 F7"], check=True, timeout=WAIT)
        got = self.datagrams(1)
        self.assertEqual([bundle(blob_element(bytes.fromhex("F0 7E 7F 06 01 F7")))], got)
        self.assertEqual(44, len(got[0]))
        self.assertIn("[MIDI_IN] SysEx stream with 6 bytes.\n", self.trace())

    def test_sysex_1100_bytes_in_512_byte_blobs(self):
        message = sysex(1100, seed=2)
        self.bridge.writer.write(message)
        got = self.datagrams(3)
        self.assertEqual([bundle(blob_element(message[0:512])), bundle(blob_element(message[512:1024])),
                          bundle(blob_element(message[1024:]))], got)
        self.assertEqual([548, 548, 112], [len(d) for d in got])
        self.assertIn("[MIDI_IN] SysEx stream with 1100 bytes.\n", self.trace())

    def test_sysex_then_notes(self):
        message = sysex(20, seed=3)
        self.bridge.writer.write(message + bytes.fromhex("90 3C 64 80 3C 00"))
        elements, got = self.elements(3)
        self.assertEqual([("b", message), ("m", bytes.fromhex("90 3C 64 00")),
                          ("m", bytes.fromhex("80 3C 00 00"))], elements)

    def test_clock_inside_sysex(self):
        # The sequencer pulls a real-time byte out of a SysEx and hands it to PortMidi first; the
        # SysEx arrives whole. Both are forwarded intact, each in its own bundle, in the order
        # PortMidi read them: the clock waiting in the poll's batch goes out before the SysEx.
        self.bridge.writer.write(bytes.fromhex("F0 01 02 F8 03 04 F7"))
        got = self.datagrams(2)
        self.assertEqual([bundle(midi_element(b"\xF8")),
                          bundle(blob_element(bytes.fromhex("F0 01 02 03 04 F7")))], got)


class LargeSysexIn(unittest.TestCase):
    """64 KiB of SysEx arriving at memory speed, faster than the 1 ms poll drains it: forwarded
    whole, and what comes after it is forwarded too and not swallowed by its remains."""

    def test_overflow_then_recovery(self):
        bridge = Bridge()
        try:
            message = sysex(65536, seed=4)
            bridge.writer.write(message)
            time.sleep(2.0)  # the tail of the message, if any, has been read by now
            # A note first: it must not be swallowed by the remains of the big SysEx.
            after = bytes.fromhex("90 3C 64 F0 7D 01 F7")
            mark = len(bridge.peer.received())
            bridge.writer.write(after)
            wait_until(lambda: ("b", after[3:])
                       in peer_elements(bridge.peer.received()[mark:]), "the SysEx after the note")
            time.sleep(GRACE)
            elements = peer_elements(bridge.peer.received())
            blobs = [data for kind, data in elements if kind == "b"]
            shorts = [data for kind, data in elements if kind == "m"]
            stream = b"".join(blobs)
            small = after[3:]
            self.assertTrue(stream.endswith(small), "%d blob bytes: %s" % (len(stream), stream[-64:].hex(" ")))
            big = stream[:-len(small)]
            out = bridge.proxy.text()
            sysex_lines = [line for line in out.splitlines() if "SysEx" in line or "PortMidi" in line]
            sys.stderr.write("\n  64 KiB SysEx in: %s, %d bytes in %d blobs; trace: %s\n" % (
                "forwarded whole" if big == message else "not whole", len(big), len(blobs),
                sysex_lines[:6]))
            # The input queue holds the whole SysEx, so normally it arrives whole. If the guest
            # stalls for tens of milliseconds, the kernel's own queue for PortMidi (200 events)
            # overflows and the kernel drops events without telling anyone: then what the proxy
            # read and sent must still be one framed SysEx, reported with its length.
            if big != message:
                self.assertLess(len(big), len(message))
                if big:
                    self.assertEqual((big[0], big[-1]), (0xF0, 0xF7))
                    self.assertIn("[MIDI_IN] SysEx stream with %d bytes." % len(big), sysex_lines)
            self.assertEqual(len(blobs), (len(big) + 511) // 512 + 1)
            self.assertEqual([bytes.fromhex("90 3C 64 00")], shorts)
            self.assertEqual(bridge.proxy.proc.poll(), None)
        finally:
            bridge.close()


class KernelDropIn(unittest.TestCase):
    """The proxy stopped while far more arrives than the kernel's queue for a client holds: the
    kernel drops input for PortMidi's client (PortMidi itself would not say so). The proxy tells
    the loss as an overflow and counts it, and forwards what comes after it: woken by PortMidi's own
    descriptor after a long sleep, it asks PortMidi's client before PortMidi reads."""

    def test_a_drop_of_the_kernels_is_told_and_counted(self):
        bridge = Bridge()
        try:
            bridge.proxy.proc.send_signal(signal.SIGSTOP)
            # 6000 notes, three times what the kernel keeps for a client (2000 events); the
            # rawmidi side may stop taking bytes once the queues are full, so it is never waited on.
            writer = os.open(IN_RAW, os.O_WRONLY | os.O_NONBLOCK)
            try:
                pending = memoryview(bytes.fromhex("90 3C 64 80 3C 00") * 3000)
                deadline = time.monotonic() + 2.0
                while pending and time.monotonic() < deadline:
                    try:
                        pending = pending[os.write(writer, pending[:4096]):]
                    except BlockingIOError:
                        time.sleep(0.01)
            finally:
                os.close(writer)
            time.sleep(0.2)
            bridge.proxy.proc.send_signal(signal.SIGCONT)
            wait_until(lambda: "Buffer overflow" in bridge.proxy.text(), "the loss told")
            mark = len(bridge.peer.received())
            bridge.writer.write(bytes.fromhex("90 3E 64"))
            wait_until(lambda: ("m", bytes.fromhex("90 3E 64 00")) in peer_elements(bridge.peer.received()[mark:]),
                       "the note after the loss")
            bridge.proxy.proc.send_signal(signal.SIGUSR1)
            wait_until(lambda: "; input lost " in bridge.proxy.text(), "the totals with the loss")
            sys.stderr.write("\n  kernel drop on a PortMidi input: %s\n" % [
                line for line in bridge.proxy.text().splitlines() if "Totals" in line or "overflow" in line][:3])
        finally:
            bridge.proxy.proc.send_signal(signal.SIGCONT)
            bridge.close()


# ---- console --------------------------------------------------------------------------------------

class Console(unittest.TestCase):
    """The device lists, prompts and hint line with the real device names, stdin from a pipe."""

    def run_proxy(self, args, stdin_text):
        peer = Peer()
        port = free_udp_port()
        proxy = Proxy(PROXY, ["127.0.0.1", peer.port, port] + args, stdin_text)
        return proxy, peer, port

    def expected_lists(self):
        self.assertTrue(VM, "needs the VM's layout")
        inputs = ("[ 1] ALSA, Midi Through Port-0 (default input)\n"
                  "[ 3] ALSA, VirMIDI 0-0 (input)\n"
                  "[ 5] ALSA, VirMIDI 0-1 (input)\n")
        outputs = ("[ 0] ALSA: Midi Through Port-0 (default output)\n"
                   "[ 2] ALSA: VirMIDI 0-0 (output)\n"
                   "[ 4] ALSA: VirMIDI 0-1 (output)\n")
        return inputs, outputs

    @unittest.skipUnless(VM, "the exact list is known in the VM only")
    def test_lists_prompts_and_hint(self):
        inputs, outputs = self.expected_lists()
        # A word at a prompt is read past without a second prompt.
        proxy, peer, port = self.run_proxy([], "five\n5\n2\n")
        try:
            text = proxy.wait_for("Proxy is running!\n")
            self.assertEqual(
                "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n" % (peer.port, port)
                + inputs + "Type input number: " + outputs + "Type output number: "
                + "HINT: next time you could select the MIDI In/Out port from command line with: "
                + "%s 127.0.0.1 %d %d --in 5 --out 2\n" % (PROXY, peer.port, port)
                + "MIDI IN 'ALSA: VirMIDI 0-1' opened.\nMIDI OUT 'ALSA: VirMIDI 0-0' opened.\n"
                + "Proxy is running!\n", text)
            self.assertEqual(0, proxy.stop(signal.SIGTERM))
        finally:
            proxy.kill()
            peer.close()

    @unittest.skipUnless(VM, "the exact list is known in the VM only")
    def test_only_output_asked(self):
        _, outputs = self.expected_lists()
        proxy, peer, port = self.run_proxy(["--in", "3"], "4\n")
        try:
            text = proxy.wait_for("Proxy is running!\n")
            self.assertIn("Receiving on port %d\n" % port + outputs + "Type output number: HINT: "
                          "next time you could select the MIDI In/Out port from command line with: "
                          "%s 127.0.0.1 %d %d --in 3 --out 4\nMIDI IN 'ALSA: VirMIDI 0-0' opened.\n"
                          "MIDI OUT 'ALSA: VirMIDI 0-1' opened.\n" % (PROXY, peer.port, port), text)
            self.assertNotIn("(input)", text)
            self.assertEqual(0, proxy.stop(signal.SIGINT))
        finally:
            proxy.kill()
            peer.close()

    @unittest.skipUnless(VM, "the exact list is known in the VM only")
    def test_list_option_shows_both_lists_and_exits(self):
        inputs, outputs = self.expected_lists()
        proxy = Proxy(PROXY, ["--list"])
        try:
            self.assertEqual(0, proxy.finish())
            self.assertIn(inputs, proxy.text())
            self.assertIn(outputs, proxy.text())
        finally:
            proxy.kill()

    @unittest.skipUnless(VM, "the exact list is known in the VM only")
    def test_devices_by_a_part_of_their_name(self):
        proxy, peer, port = self.run_proxy(["--in", "0-1", "--out", "alsa: virmidi 0-0"], None)
        try:
            text = proxy.wait_for("Proxy is running!\n")
            self.assertIn("MIDI IN 'ALSA: VirMIDI 0-1' opened.\nMIDI OUT 'ALSA: VirMIDI 0-0' opened.\n", text)
            self.assertNotIn("HINT", text)
            self.assertEqual(0, proxy.stop(signal.SIGTERM))
        finally:
            proxy.kill()
            peer.close()

    @unittest.skipUnless(VM, "the exact list is known in the VM only")
    def test_a_name_on_two_devices_lists_them_and_ends_with_status_1(self):
        proxy, peer, port = self.run_proxy(["--in", "3", "--out", "VIRMIDI"], None)
        try:
            self.assertEqual(1, proxy.finish())
            text = proxy.text()
            self.assertIn("ERROR: more than one MIDI output device matches 'VIRMIDI'", text)
            self.assertIn("[ 2] ALSA: VirMIDI 0-0 (output)\n[ 4] ALSA: VirMIDI 0-1 (output)\n", text)
            self.assertNotIn("opened", text)
        finally:
            proxy.kill()
            peer.close()

    def test_lists_show_the_virmidi_ports(self):
        # Names as ALSA's own rawmidi list gives them, in both directions.
        for card, device, name in layout.virmidi:
            self.assertRegex(layout.listing, r"\n\[ *\d+\] ALSA, %s \(input\)\n" % name)
            self.assertRegex(layout.listing, r"(\n|: )\[ *\d+\] ALSA: %s \(output\)\n" % name)
        self.assertEqual(1, layout.listing.count("(default input)"))
        self.assertEqual(1, layout.listing.count("(default output)"))

    def test_the_end_of_input_at_a_prompt_ends_with_status_1(self):
        # Input 0 is typed at the terminal, so that the output list follows; the end of input then
        # stops the proxy at the output prompt.
        proxy = Proxy(PROXY, ["127.0.0.1", free_udp_port()], "0\n")
        self.assertEqual(1, proxy.finish())
        self.assertTrue(proxy.text().endswith("Type output number: \nERROR: end of input while waiting for a number\n"),
                        proxy.text()[-200:])

    def test_typed_numbers_are_used(self):
        proxy, peer, port = self.run_proxy([], "%d\n%d\n" % (IN_DEV, OUT_DEV))
        reader = RawMidiReader(OUT_RAW)
        writer = RawMidiWriter(IN_RAW)
        try:
            proxy.wait_for("Proxy is running!\n")
            self.assertIn("--in %d --out %d\n" % (IN_DEV, OUT_DEV), proxy.text())
            liblo.send(liblo.Address("127.0.0.1", port), "/1/note", 60, 100)
            self.assertEqual([bytes.fromhex("90 3C 64")], reader.wait_messages(1))
            writer.write(bytes.fromhex("B0 07 64"))
            self.assertEqual([bundle(midi_element(bytes.fromhex("B0 07 64")))], peer.wait_datagrams(1))
        finally:
            proxy.kill()
            reader.close()
            writer.close()
            peer.close()

    def check_input_refused(self, args, stdin_text=None):
        proxy, peer, port = self.run_proxy(args, stdin_text)
        try:
            self.assertEqual(1, proxy.finish())
            text = proxy.text()
            self.assertRegex(text, INVALID_DEVICE, text[-300:])
            self.assertNotIn("opened", text)
            self.assertNotIn("Proxy is running!", text)
            return text
        finally:
            proxy.kill()
            peer.close()

    def test_input_number_of_an_output_device(self):
        self.check_input_refused(["--in", str(OUT_DEV), "--out", str(OUT_DEV)])

    def test_input_number_of_no_device(self):
        self.check_input_refused(["--in", str(len(layout.inputs) + len(layout.outputs)),
                                  "--out", str(OUT_DEV)])
        self.check_input_refused(["--in", "999", "--out", str(OUT_DEV)])

    def test_typed_input_number_of_an_output_device(self):
        text = self.check_input_refused([], "%d\n%d\n" % (OUT_DEV, OUT_DEV))
        self.assertIn("Type output number: HINT: ", text)

    def test_output_number_of_an_input_device(self):
        # The output cannot be opened: the proxy goes on forwarding MIDI input.
        proxy, peer, port = self.run_proxy(["--in", str(IN_DEV), "--out", str(IN_DEV)], None)
        writer = RawMidiWriter(IN_RAW)
        try:
            text = proxy.wait_for("Proxy is running!\n")
            self.assertIn("MIDI IN 'ALSA: ", text)
            self.assertNotIn("MIDI OUT", text)
            writer.write(bytes.fromhex("90 3C 64"))
            self.assertEqual([bundle(midi_element(bytes.fromhex("90 3C 64")))], peer.wait_datagrams(1))
            liblo.send(liblo.Address("127.0.0.1", port), "/1/note", 60, 100)
            # Nothing was written, so nothing is traced as played: the message is traced as lost.
            lost = "[MIDI_OUT] 90 3C 64: MIDI OUT could not be opened, not played.\n"
            text = proxy.wait_for(lost)
            self.assertIn("[/1/note] 1: 100 (int32)\n" + lost, text)
            self.assertEqual(1, text.count("[MIDI_OUT]"))
            self.assertIsNone(proxy.proc.poll())
        finally:
            proxy.kill()
            writer.close()
            peer.close()


# ---- both directions, teardown -------------------------------------------------------------------

def osc_traffic(i):
    """The i-th OSC message of the busy test and the MIDI it must become."""
    ch, n, v = i % 16, (i * 3) & 0x7F, (i >> 3) & 0x7F
    kind = i % 5
    if kind == 0:
        return ("/%d/note" % (ch + 1), n, v), bytes([0x90 | ch, n, v])
    if kind == 1:
        return ("/mcmpp/cc/%d/%d" % (n, ch + 1), v), bytes([0xB0 | ch, n, v])
    if kind == 2:
        return ("/midi", midi_arg(bytes([0xA0 | ch, n, v]))), bytes([0xA0 | ch, n, v])
    if kind == 3:
        return ("/%d/programchange" % (ch + 1), n), bytes([0xC0 | ch, n])
    return ("/%d/pitchbend" % (ch + 1), n * 64 - 4096), bytes([0xE0 | ch, (n * 64) & 0x7F,
                                                              (n * 64 + 4096) >> 7 & 0x7F])


def midi_traffic(i):
    ch, n, v = i % 16, (i * 7) & 0x7F, (i >> 4) & 0x7F
    return bytes([(0x80, 0x90, 0xB0, 0xE0)[i % 4] | ch, n, v])


class BothWays(unittest.TestCase):
    SECONDS = 3.0

    def test_busy_both_ways(self):
        bridge = Bridge()
        try:
            osc_sent, midi_expected = [], []
            midi_sent, sysex_in = [], []
            errors = []

            def osc_side():
                try:
                    i = 0
                    end = time.monotonic() + self.SECONDS
                    while time.monotonic() < end:
                        if i % 150 == 75:  # a SysEx in two blobs now and then
                            big = sysex(1000, seed=i)
                            bridge.send("/midi", ("b", big[:512]))
                            bridge.send("/midi", ("b", big[512:]))
                            midi_expected.append(big)
                        message, midi = osc_traffic(i)
                        bridge.send(*message)
                        osc_sent.append(message)
                        midi_expected.append(midi)
                        i += 1
                        time.sleep(0.002)
                except Exception as e:  # reported by the main thread
                    errors.append(e)

            def midi_side():
                try:
                    i = 0
                    end = time.monotonic() + self.SECONDS
                    while time.monotonic() < end:
                        if i % 240 == 120:  # i counts in fours
                            big = sysex(1100, seed=i)
                            bridge.writer.write(big)
                            sysex_in.append(big)
                        group = [midi_traffic(i + k) for k in range(4)]
                        bridge.writer.write(b"".join(group))
                        midi_sent.extend(group)
                        i += 4
                        time.sleep(0.003)
                except Exception as e:
                    errors.append(e)

            threads = [threading.Thread(target=osc_side), threading.Thread(target=midi_side)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual([], errors)
            wait_until(lambda: len(bridge.reader.messages()) >= len(midi_expected),
                       lambda: "%d MIDI messages out, got %d" % (len(midi_expected),
                                                                 len(bridge.reader.messages())),
                       timeout=WAIT * 2)

            def elements():
                return peer_elements(bridge.peer.received())
            wait_until(lambda: len(elements()) >= len(midi_sent) + len(sysex_in) * 3,
                       lambda: "%d elements at the peer, got %d" % (
                           len(midi_sent) + len(sysex_in) * 3, len(elements())), timeout=WAIT * 2)
            time.sleep(GRACE)
            self.assertEqual(midi_expected, bridge.reader.messages())
            got = elements()
            self.assertEqual([("m", m + b"\0") for m in midi_sent], [e for e in got if e[0] == "m"])
            blobs = b"".join(data for kind, data in got if kind == "b")
            self.assertEqual(b"".join(sysex_in), blobs)
            for d in bridge.peer.received():
                self.assertLessEqual(len(split_bundle(d)), 8)
            self.assertIsNone(bridge.proxy.proc.poll())
            self.assertEqual(0, bridge.proxy.stop(signal.SIGTERM))
            sys.stderr.write("\n  busy: %d OSC messages (+%d SysEx) -> MIDI, %d MIDI messages "
                             "(+%d SysEx) -> %d datagrams, in %.1f s\n"
                             % (len(osc_sent), len(midi_expected) - len(osc_sent), len(midi_sent),
                                len(sysex_in), len(bridge.peer.received()), self.SECONDS))
        finally:
            bridge.close()


class Teardown(unittest.TestCase):
    """SIGINT and SIGTERM with both streams open, during traffic both ways: exit status 0."""

    def check_signal(self, sig):
        bridge = Bridge()
        try:
            bridge.send("/1/note", 60, 100)
            bridge.writer.write(bytes.fromhex("90 3C 64"))
            self.assertEqual([bytes.fromhex("90 3C 64")], bridge.reader.wait_messages(1))
            bridge.peer.wait_datagrams(1)
            stop = threading.Event()

            def traffic():
                i = 0
                while not stop.is_set():
                    try:
                        bridge.send("/2/cc", 1, i & 0x7F)
                        bridge.writer.write(bytes([0xB0, 1, i & 0x7F]))
                    except OSError:
                        pass
                    i += 1
                    time.sleep(0.002)
            t = threading.Thread(target=traffic)
            t.start()
            try:
                bridge.proxy.wait_for("[MIDI_IN] B0 01 ", count=20)
                bridge.proxy.wait_for("[MIDI_OUT] B1 01 ", count=20)
                status = bridge.proxy.stop(sig)
            finally:
                stop.set()
                t.join()
            self.assertEqual(0, status, bridge.proxy.stderr())
            self.assertEqual("", bridge.proxy.stderr())
        finally:
            bridge.close()

    def test_sigint(self):
        self.check_signal(signal.SIGINT)

    def test_sigterm(self):
        self.check_signal(signal.SIGTERM)

    def test_ports_free_again_after_exit(self):
        # A proxy that ended by a signal leaves the ports usable by the next one at once.
        for sig in (signal.SIGTERM, signal.SIGINT):
            bridge = Bridge()
            try:
                self.assertEqual(0, bridge.proxy.stop(sig))
            finally:
                bridge.close()
        bridge = Bridge()
        try:
            bridge.writer.write(bytes.fromhex("90 3C 64"))
            self.assertEqual([bundle(midi_element(bytes.fromhex("90 3C 64")))],
                             bridge.peer.wait_datagrams(1))
        finally:
            bridge.close()


from totals_timestamps_test import TotalsAndTimestamps  # noqa: E402,F401
from network_test import RepliesOnTheRealStack  # noqa: E402,F401  (replies to the sender, IPv6)
from service_test import TheUnitUnderSystemd  # noqa: E402,F401  (the packaged unit, run by systemd)
from filters_test import FiltersOnTheRealStack  # noqa: E402,F401  (--drop, --drop-out, --coalesce)

if __name__ == "__main__":
    unittest.main(verbosity=2)
