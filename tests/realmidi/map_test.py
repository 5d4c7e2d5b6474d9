"""The map (--map) on the real sequencer: a map both ways between the virmidi ports and liblo, and
SIGHUP reading it again while MIDI flows. Run by realmidi_test.py (it imports this module)."""

import os
import signal
import struct
import tempfile
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import (Peer, Proxy, RawMidiReader, RawMidiWriter, free_udp_port, osc_string, set_up_suite,
                       split_bundle, suite, wait_until)

setUpModule = set_up_suite

MAP = """# a tablet's controls, as TouchOSC sends them
/1/fader1       f 0..1      <->   cc 1 7
/1/fader{n}     f           <->   cc 2 {n}
/1/toggle1      f           <->   note 1 60
/3/xy           f f         <->   cc 3 1, cc 3 2
/pitch          f -1..1     <->   bend 1
/vol            i 0..16383  <->   cc14 1 8
/go                         ->    note 10 36 127
/sx             i           ->    sysex F0 43 10 4C 00 00 7E $1 F7
"""


def mapped_element(element):
    """(address, types, values) of one element with f and i arguments."""
    end = element.index(b"\0")
    address = element[:end].decode()
    at = (end + 4) & ~3
    tags_end = element.index(b"\0", at)
    types = element[at + 1:tags_end].decode()
    at = (tags_end + 4) & ~3
    values = []
    for tag in types:
        values.append(struct.unpack_from(">f" if tag == "f" else ">i", element, at)[0])
        at += 4
    return address, types, values


class MapBothWays(unittest.TestCase):
    """One proxy with a map between the virmidi ports and a peer (the suite's bridge, given --map)."""

    @classmethod
    def setUpClass(cls):
        s = suite()
        cls.folder = tempfile.TemporaryDirectory(prefix="realmidi-map-")
        cls.path = os.path.join(cls.folder.name, "touch.map")
        with open(cls.path, "w") as f:
            f.write(MAP)
        cls.reader = RawMidiReader(s.OUT_RAW)
        cls.writer = RawMidiWriter(s.IN_RAW)
        cls.peer = Peer()
        cls.port = free_udp_port()
        cls.proxy = Proxy(s.PROXY, ["127.0.0.1", cls.peer.port, cls.port, "--in", s.IN_DEV, "--out", s.OUT_DEV,
                                    "--map", cls.path])
        cls.proxy.wait_for("Proxy is running!")
        cls.target = liblo.Address("127.0.0.1", cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.kill()
        cls.reader.close()
        cls.writer.close()
        cls.peer.close()
        cls.folder.cleanup()

    def send(self, path, *args):
        liblo.send(self.target, path, *args)

    def setUp(self):
        self.mark = len(self.reader.messages())
        self.peer_mark = len(self.peer.received())

    def played(self, count):
        self.reader.wait_messages(self.mark + count)
        time.sleep(0.3)
        return [m.hex(" ").upper() for m in self.reader.messages()[self.mark:]]

    def sent(self, count):
        def elements():
            return [("/midi1", "m", [e[12:15].hex(" ").upper()]) if e.startswith(osc_string("/midi1"))
                    else mapped_element(e) for d in self.peer.received()[self.peer_mark:] for e in split_bundle(d)]
        wait_until(lambda: len(elements()) >= count, lambda: "%d elements at the peer: %r" % (count, elements()))
        time.sleep(0.3)
        return elements()

    def test_osc_to_midi_on_the_wire(self):
        for path, *args in [("/1/fader1", ("f", 0.5)), ("/1/fader9", ("f", 1.0)), ("/1/toggle1", ("f", 1.0)),
                            ("/1/toggle1", ("f", 0.0)), ("/3/xy", ("f", 0.2), ("f", 0.8)), ("/pitch", ("f", 0.0)),
                            ("/vol", 1000), ("/go",), ("/sx", 64), ("/1/note", 61, 1)]:
            self.send(path, *args)
        # /1/fader1 is both rules': each fires, in the file's order.
        self.assertEqual(["B0 07 40", "B1 01 40", "B1 09 7F", "90 3C 7F", "80 3C 00", "B2 01 19", "B2 02 66", "E0 00 40",
                          "B0 08 07", "B0 28 68", "99 24 7F", "F0 43 10 4C 00 00 7E 40 F7", "90 3D 01"],
                         self.played(13))
        self.assertIn("[MAP %s:2] /1/fader1: cc 1 7 = 64\n" % self.path, self.proxy.text())

    def test_midi_to_osc_from_the_wire(self):
        self.writer.write(bytes.fromhex("B0 07 7F B1 05 00 90 3C 7F B2 02 7F E0 00 40 B0 08 01 B0 28 02 91 3C 64"))
        got = self.sent(7)
        self.assertEqual([("/1/fader1", "f", [1.0]), ("/1/fader5", "f", [0.0]), ("/1/toggle1", "f", [1.0]),
                          ("/3/xy", "ff", [got[3][2][0], 1.0]), ("/pitch", "f", [0.0]), ("/vol", "i", [130]),
                          ("/midi1", "m", ["91 3C 64"])], got)

    def test_sighup_reads_the_map_again_while_midi_flows(self):
        with open(self.path, "w") as f:
            f.write(MAP.replace("cc 1 7", "cc 1 11"))
        # Mapped (/1/fader<n>, a rule of both files) and unmapped (/midi1) in turn, around the reload.
        count = 200
        half = count // 2

        def message(n):
            return bytes([0xB1, n % 100, 0x7F]) if n % 2 == 0 else bytes([0xB5, 1, n % 128])

        def expected(n):
            return ("/1/fader%d" % (n % 100), "f", [1.0]) if n % 2 == 0 else ("/midi1", "m", ["B5 01 %02X" % (n % 128)])

        self.writer.write(b"".join(message(n) for n in range(half)))
        os.kill(self.proxy.proc.pid, signal.SIGHUP)
        self.writer.write(b"".join(message(n) for n in range(half, count)))
        self.proxy.wait_for("read again: 8 rules\n")
        got = self.sent(count)
        self.assertEqual([expected(n) for n in range(count)], got)  # each once, in the order played
        self.send("/1/fader1", ("f", 1.0))
        self.assertEqual(["B0 0B 7F", "B1 01 7F"], self.played(2))
        with open(self.path, "w") as f:
            f.write(MAP)
        os.kill(self.proxy.proc.pid, signal.SIGHUP)
        self.proxy.wait_for("read again: 8 rules\n", count=2)
