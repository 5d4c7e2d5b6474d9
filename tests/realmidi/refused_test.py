"""Bad input on the real stack: what is no MIDI message, or no SysEx, must not reach the wire as
some other message, nor swallow the message after it. Each refused form is followed by a proper
message, and the exact bytes out of the virmidi port are compared, from a reader opened for the
test (so that the wire's running status starts fresh).

Part of the real-MIDI suite: realmidi_test.py imports it and provides the bridge and devices.
"""

import subprocess
import time
import unittest

from midistack import WAIT, RawMidiReader, set_up_suite, suite, wait_until


setUpModule = set_up_suite


class RefusedToMidi(unittest.TestCase):
    """OSC that is not played: one trace line each, nothing on the wire, the next message whole."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = suite().Bridge()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.close()

    def setUp(self):
        self.trace_mark = len(self.bridge.proxy.text())
        self.wire = RawMidiReader(suite().OUT_RAW)
        self.addCleanup(self.wire.close)

    def oscsend(self, *args):
        subprocess.run(["oscsend", "127.0.0.1", str(self.bridge.port)] + list(args), check=True, timeout=WAIT)

    def expect_wire(self, expected_hex):
        expected = bytes.fromhex(expected_hex)
        self.wire.wait_bytes(len(expected))
        time.sleep(suite().GRACE)
        self.assertEqual(expected.hex(" "), self.wire.bytes().hex(" "))

    def expect_trace(self, *lines):
        def trace():
            return self.bridge.proxy.text()[self.trace_mark:]
        wait_until(lambda: all(line in trace() for line in lines),
                   lambda: "trace lines %r in %r" % (lines, trace()))
        trace = trace()
        for line in lines:
            self.assertEqual(1, trace.count(line), "%r in %r" % (line, trace))

    def test_velocity_with_its_top_bit_set_is_no_system_reset(self):
        self.oscsend("/midi", "m", "903CFF00")
        self.oscsend("/midi", "m", "903E6400")
        self.expect_wire("90 3E 64")
        self.expect_trace("[MIDI_OUT] 90 3C FF is no MIDI message, not played.\n",
                          "[MIDI_OUT] 90 3E 64\n")

    def test_mcmpp_note_200_is_no_program_change(self):
        self.oscsend("/mcmpp/key/200/1", "i", "100")
        self.oscsend("/mcmpp/key/62/1", "i", "100")
        self.expect_wire("90 3E 64")
        self.expect_trace("[MIDI_OUT] Note number 200 is outside 0..127, not played.\n",
                          "[MIDI_OUT] 90 3E 64\n")

    def test_sysex_start_in_a_midi_word_swallows_nothing(self):
        self.oscsend("/midi", "m", "F07E0000")
        self.oscsend("/midi", "m", "903E6400")
        self.expect_wire("90 3E 64")
        self.expect_trace("[MIDI_OUT] F0 7E 00 is no MIDI message, not played.\n",
                          "[MIDI_OUT] 90 3E 64\n")

    def test_blob_that_is_no_sysex(self):
        # A status byte inside, a piece without its start: neither is played, the SysEx after
        # them is, whole.
        self.bridge.send("/midi", ("b", bytes.fromhex("F0 01 FF 02 F7")))
        self.bridge.send("/midi", ("b", bytes.fromhex("90 3C 64")))
        self.bridge.send("/midi", ("b", bytes.fromhex("F0 7E 7F 06 01 F7")))
        self.expect_wire("F0 7E 7F 06 01 F7")
        self.expect_trace("[MIDI_OUT] SysEx stream holds status byte FF after 2 bytes, not played.\n",
                          "[MIDI_OUT] Blob with 3 bytes neither starts nor continues a SysEx, not played.\n",
                          "[MIDI_OUT] SysEx stream with 6 bytes.\n")

    def test_refused_and_proper_words_interleaved(self):
        # Real-time words, song position and a program change word stay as they were; what is
        # refused leaves no byte between them.
        for word in ["F8000000", "90807F00", "F2102000", "C0800000", "C0050000", "F4000000",
                     "E0007F00", "12345600", "FA000000"]:
            self.oscsend("/midi", "m", word)
        self.expect_wire("F8 F2 10 20 C0 05 E0 00 7F FA")
        self.expect_trace("[MIDI_OUT] 90 80 7F is no MIDI message, not played.\n",
                          "[MIDI_OUT] C0 80 00 is no MIDI message, not played.\n",
                          "[MIDI_OUT] F4 00 00 is no MIDI message, not played.\n",
                          "[MIDI_OUT] 12 34 56 is no MIDI message, not played.\n",
                          "[MIDI_OUT] FA 00 00\n")
