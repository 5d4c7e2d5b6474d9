"""--drop, --drop-out and --coalesce on the real MIDI stack: the production binary between the
virmidi ports, with liblo as the OSC peer. Pulled into realmidi_test.py, whose setUpModule finds
the ports.
"""

import signal
import time
import unittest

from midistack import liblo  # noqa: E402

from midistack import bundle, midi_element, set_up_suite, split_bundle, start_wired

setUpModule = set_up_suite

GRACE = 0.3  # seconds in which anything else the proxy sent would have arrived


class FiltersOnTheRealStack(unittest.TestCase):
    def start(self, *options):
        start_wired(self, *options)

    def test_dropped_clock_and_active_sensing_cost_no_datagram_and_no_trace(self):
        self.start("--drop", "clock,active-sensing")
        note = bytes.fromhex("90 3C 64")
        self.writer.write(b"\xF8" * 24 + b"\xFE" + note)
        self.assertEqual(self.peer.wait_datagrams(1), [bundle(midi_element(note))])
        self.proxy.wait_for("[MIDI_IN] 90 3C 64\n")
        # A second of a drum machine's clock at 120 BPM (48 ticks) and active sensing: nothing at
        # the peer, not a byte of trace.
        trace_before = self.proxy.text()
        for _ in range(8):
            self.writer.write(b"\xF8" * 6)
            time.sleep(0.06)
            self.writer.write(b"\xFE")
        time.sleep(GRACE)
        self.assertEqual(len(self.peer.received()), 1)
        self.assertEqual(self.proxy.text(), trace_before)
        self.assertEqual(0, self.proxy.stop(signal.SIGTERM))
        out = self.proxy.text()
        self.assertEqual(out.count("[MIDI_IN] clock filtered (--drop clock): not traced or sent from now on\n"), 1)
        self.assertNotIn("[MIDI_IN] F8", out)
        self.assertNotIn("[MIDI_IN] FE", out)
        self.assertIn("forwarded 1 MIDI messages, 0 SysEx;", out)
        # PortMidi keeps active sensing from its input streams itself (its default filter), so
        # only the clock reaches the proxy to be counted.
        self.assertIn("; filtered 72 clock\n", out)

    def test_dropped_clock_inside_a_sysex_leaves_the_sysex_whole(self):
        self.start("--drop", "realtime")
        self.writer.write(bytes.fromhex("F0 01 02 F8 03 04 F7"))
        got = self.peer.wait_datagrams(1)
        time.sleep(GRACE)
        self.assertEqual(len(self.peer.received()), 1)
        self.assertEqual(len(split_bundle(got[0])), 1)
        self.assertIn(bytes.fromhex("F0 01 02 03 04 F7"), got[0])

    def test_drop_out_keeps_program_changes_off_the_synth(self):
        self.start("--drop-out", "program")
        liblo.send(self.target, "/1/programchange", 5)
        liblo.send(self.target, "/1/note", 60, 100)
        self.assertEqual(self.reader.wait_messages(1), [bytes.fromhex("90 3C 64")])
        time.sleep(GRACE)
        self.assertEqual(self.reader.messages(), [bytes.fromhex("90 3C 64")])
        self.proxy.wait_for("[MIDI_OUT] program filtered (--drop-out program): not traced or sent from now on\n")

    def test_coalesced_fader_arrives_at_its_last_value_woken_by_the_readers_own_timer(self):
        self.start("--coalesce", "20")
        values = bytes().join(bytes([0xB0, 0x07, v]) for v in range(100))
        note = bytes.fromhex("90 3C 64")
        self.writer.write(values + note)
        # Nothing more comes from the device: the last value is sent when its time comes.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            elements = [m for d in self.peer.received() for m in split_bundle(d)]
            if midi_element(bytes([0xB0, 0x07, 99])) in elements:
                break
            time.sleep(0.01)
        time.sleep(GRACE)
        elements = [m for d in self.peer.received() for m in split_bundle(d)]
        controllers = [m for m in elements if m != midi_element(note)]
        self.assertIn(midi_element(note), elements)
        self.assertEqual(controllers[-1], midi_element(bytes([0xB0, 0x07, 99])))
        self.assertEqual(controllers[0], midi_element(bytes([0xB0, 0x07, 0])))
        # The burst may straddle a period or two of the emulated VM's slow reading, never more.
        self.assertLessEqual(len(controllers), 6, controllers)
        self.proxy.wait_for("[MIDI_IN] cc coalesced (--coalesce 20)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
