#!/usr/bin/python3
"""Process tests of --drop, --channels and --coalesce, on the PortMidi double over loopback UDP,
with python3-liblo and liblo's oscsend as the peer. Run as process_test.py is.
"""

import os
import tempfile
import time
import unittest

from process_test import ProxyTestCase, WAIT, free_udp_port

TOTALS_HEAD = "Totals: received "


class FilterOptions(ProxyTestCase):
    def test_a_bad_list_or_time_ends_with_status_1_naming_the_word(self):
        cases = {
            "misspelt kind": (["--drop", "clok"], "ERROR: --drop: 'clok' is no kind of MIDI message"),
            "second kind misspelt": (["--drop-in", "clock,sensing"], "ERROR: --drop-in: 'sensing' is no kind"),
            "empty kind": (["--drop-out", "clock,"], "ERROR: --drop-out: '' is no kind"),
            "channel 0": (["--channels", "0"], "ERROR: --channels: '0' is no channel"),
            "channel 17 in a range": (["--channels-in", "1-4,9-17"], "ERROR: --channels-in: '9-17' is no channel"),
            "backwards range": (["--channels-out", "4-1"], "ERROR: --channels-out: '4-1' is no channel"),
            "coalesce 0": (["--coalesce", "0"], "ERROR: --coalesce: '0' is no time"),
            "coalesce too long": (["--coalesce", "1001"], "ERROR: --coalesce: '1001' is no time"),
            "coalesce with a unit": (["--coalesce", "20ms"], "ERROR: --coalesce: '20ms' is no time"),
            "coalesce-out 0": (["--coalesce-out", "0"], "ERROR: --coalesce-out: '0' is no time"),
        }
        for name, (args, error) in cases.items():
            with self.subTest(name):
                status, out = self.start(["127.0.0.1", "9000"] + args, double=False).finish()
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith(error), out)
                self.assertIn("SYNTAX:", out)

    def write_config(self, text):
        handle, path = tempfile.mkstemp(prefix="proxy-", suffix=".conf")
        with os.fdopen(handle, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_a_bad_value_in_the_file_is_reported_with_its_line(self):
        cases = {
            "DROP=clok": "DROP 'clok' is no kind of MIDI message",
            "CHANNELS=0": "CHANNELS '0' is no channel",
            "COALESCE=0": "COALESCE '0' is no time - give the milliseconds, 1 to 1000",
        }
        for line, error in cases.items():
            with self.subTest(line):
                path = self.write_config("PEER_HOST=127.0.0.1\nPEER_PORT=9000\n%s\n" % line)
                status, out = self.start(["--config", path], double=False).finish()
                self.assertEqual(status, 78)
                self.assertTrue(out.startswith("ERROR: %s:3: %s" % (path, error)), out)


class Filters(ProxyTestCase):
    def peer(self):
        server = self.liblo_server(self.peer_port)
        received = []
        server.add_method(None, None, lambda path, args, types: received.append((path, args[0])))
        return server, received

    def receive_until(self, server, received, count):
        deadline = time.monotonic() + WAIT
        while len(received) < count and time.monotonic() < deadline:
            server.recv(50)

    def test_dropped_clock_and_active_sensing_leave_only_the_note_counted_by_kind(self):
        proxy = self.running(extra=["--drop", "clock,active-sensing"])
        server, received = self.peer()
        proxy.feed(*(["MIDI F8 00 00"] * 500 + ["MIDI FE 00 00"] * 3 + ["MIDI 90 3C 64"] + ["MIDI F8 00 00"] * 500))
        proxy.wait_for("[MIDI_IN] 90 3C 64\n")
        self.receive_until(server, received, 1)
        server.recv(200)  # anything else would be here by now
        self.assertEqual(received, [("/midi1", (0x90, 0x3C, 0x64, 0))])
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertEqual(out.count("[MIDI_IN] clock filtered (--drop clock): not traced or sent from now on\n"), 1)
        self.assertEqual(out.count("[MIDI_IN] active-sensing filtered (--drop active-sensing): not traced or sent "
                                   "from now on\n"), 1)
        self.assertNotIn("[MIDI_IN] F8", out)
        self.assertNotIn("[MIDI_IN] FE", out)
        totals = out[out.index(TOTALS_HEAD):]
        self.assertIn("forwarded 1 MIDI messages, 0 SysEx;", totals)
        self.assertIn("; filtered 1000 clock, 3 active-sensing\n", totals)

    def test_drop_out_and_channels_out_keep_what_osc_asks_for_off_the_output(self):
        proxy = self.running(extra=["--drop-out", "program", "--channels-out", "1-2"])
        self.oscsend("/1/programchange", "i", "5")
        self.oscsend("/3/note", "ii", "60", "100")
        self.oscsend("/2/note", "ii", "61", "100")
        proxy.wait_for_log("WRITE 91 3D 64")
        status, out = proxy.stop()
        self.assertEqual([l for l in proxy.log() if l.startswith("WRITE")], ["WRITE 91 3D 64"])
        self.assertIn("[MIDI_OUT] program filtered (--drop-out program): not traced or sent from now on\n", out)
        self.assertIn("[MIDI_OUT] note filtered (--channels-out 1-2): other channels not traced or sent from now on\n",
                      out)
        self.assertNotIn("[MIDI_OUT] C0", out)
        self.assertIn("; filtered out 1 note, 1 program\n", out[out.index(TOTALS_HEAD):])

    def test_drop_in_leaves_the_output_alone(self):
        proxy = self.running(extra=["--drop-in", "note"])
        server, received = self.peer()
        self.oscsend("/1/note", "ii", "60", "100")
        proxy.wait_for_log("WRITE 90 3C 64")
        proxy.feed("MIDI 90 3C 64", "MIDI B0 07 01")
        self.receive_until(server, received, 1)
        self.assertEqual(received, [("/midi1", (0xB0, 0x07, 0x01, 0))])

    def test_coalesced_controller_sends_its_last_value(self):
        proxy = self.running(extra=["--coalesce", "50"])
        server, received = self.peer()
        proxy.feed(*["MIDI B0 07 %02X" % n for n in range(100)] + ["MIDI 90 3C 64"])
        self.receive_until(server, received, 3)
        server.recv(300)
        controllers = [args for path, args in received if args[0] == 0xB0]
        self.assertIn((0x90, 0x3C, 0x64, 0), [args for path, args in received])
        self.assertLessEqual(len(controllers), 3)  # the feed may straddle two periods
        self.assertEqual(controllers[0], (0xB0, 0x07, 0x00, 0))
        self.assertEqual(controllers[-1], (0xB0, 0x07, 0x63, 0))
        status, out = proxy.stop()
        self.assertIn("[MIDI_IN] cc coalesced (--coalesce 50)", out)
        self.assertIn("; coalesced %d cc\n" % (100 - len(controllers)), out[out.index(TOTALS_HEAD):])

    def test_coalesce_out_writes_the_last_value_when_its_time_comes(self):
        proxy = self.running(extra=["--coalesce-out", "50"])
        for value in range(30):
            self.oscsend("/1/cc", "ii", "7", str(value))
        proxy.wait_for_log("WRITE B0 07 1D")
        self.oscsend("/1/note", "ii", "60", "100")
        proxy.wait_for_log("WRITE 90 3C 64")
        writes = [l for l in proxy.log() if l.startswith("WRITE B0")]
        self.assertEqual(writes[0], "WRITE B0 07 00")
        self.assertEqual(writes[-1], "WRITE B0 07 1D")
        self.assertLess(len(writes), 30)
        status, out = proxy.stop()
        self.assertIn("; coalesced out %d cc\n" % (30 - len(writes)), out[out.index(TOTALS_HEAD):])

    def test_config_keys_set_the_filters(self):
        handle, path = tempfile.mkstemp(prefix="proxy-", suffix=".conf")
        self.addCleanup(os.unlink, path)
        self.peer_port = free_udp_port()
        self.local_port = free_udp_port()
        with os.fdopen(handle, "w") as f:
            f.write("PEER_HOST=127.0.0.1\nPEER_PORT=%d\nLOCAL_PORT=%d\nIN=0\nOUT=1\nDROP_IN=clock\nCHANNELS_IN=2\n"
                    % (self.peer_port, self.local_port))
        proxy = self.start(["--config", path])
        proxy.wait_for("Proxy is running!\n")
        server, received = self.peer()
        proxy.feed("MIDI F8 00 00", "MIDI 90 3C 64", "MIDI 91 3C 64")
        self.receive_until(server, received, 1)
        server.recv(200)
        self.assertEqual(received, [("/midi1", (0x91, 0x3C, 0x64, 0))])


if __name__ == "__main__":
    unittest.main()
