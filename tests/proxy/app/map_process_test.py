#!/usr/bin/python3
"""Process tests of the map (--map, --map-only, --learn, SIGHUP), on the PortMidi double over
loopback UDP, with liblo's oscsend and python3-liblo as the peer. Run as process_test.py is.
"""

import os
import signal
import tempfile
import threading
import time
import unittest

from process_test import liblo  # noqa: E402

from process_test import ProxyTestCase, WAIT, free_udp_port

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
EXAMPLE_MAP = os.path.join(SOURCE, "packaging", "touchosc-simple.map")


class MapCase(ProxyTestCase):
    def map_file(self, text, name="test.map"):
        folder = tempfile.TemporaryDirectory(prefix="proxy-map-")
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, name)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)
        return path

    def peer(self):
        server = self.liblo_server(self.peer_port)
        received = []
        server.add_method(None, None, lambda path, args, types: received.append((path, types, list(args))))
        return server, received

    @staticmethod
    def receive(server, received, count):
        deadline = time.monotonic() + WAIT
        while len(received) < count and time.monotonic() < deadline:
            server.recv(50)
        return received


class Map(MapCase):
    def test_a_tablets_fader_plays_and_the_daws_feedback_reaches_it(self):
        path = self.map_file("/1/fader1 f 0..1 <-> cc 1 7\n/1/toggle1 f <-> note 1 60\n")
        proxy = self.running(extra=["--map", path])
        server, received = self.peer()
        self.oscsend("/1/fader1", "f", "0.5")
        proxy.wait_for_log("WRITE B0 07 40")
        self.oscsend("/1/toggle1", "f", "0.0")
        proxy.wait_for_log("WRITE 80 3C 00")
        proxy.feed("MIDI B0 07 7F", "MIDI 90 3C 64", "MIDI 91 3C 64")
        self.receive(server, received, 3)
        self.assertEqual(received[0], ("/1/fader1", "f", [1.0]))
        self.assertEqual(received[1][:2], ("/1/toggle1", "f"))
        self.assertAlmostEqual(received[1][2][0], 100 / 127, places=6)
        self.assertEqual(received[2], ("/midi1", "m", [(0x91, 0x3C, 0x64, 0)]))
        out = proxy.wait_for("[MAP %s:2] /1/toggle1 ,f" % path)
        self.assertIn("[MAP %s:1] /1/fader1: cc 1 7 = 64\n" % path, out)
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertIn("; mapped 2 OSC messages, 2 MIDI messages, 0 unmatched dropped\n", out)

    def test_the_example_maps_load(self):
        example = open(os.path.join(SOURCE, "tests", "proxy", "map", "example.map")).read()
        for name, path, rules in (("touchosc", EXAMPLE_MAP, 38), ("every kind", self.map_file(example), 11)):
            with self.subTest(name):
                proxy = self.running(extra=["--map", path])
                self.assertIn("Map %s: %d rules\n" % (path, rules), proxy.text.decode())
                proxy.stop()

    def test_map_only_drops_what_no_rule_takes(self):
        path = self.map_file("/a f -> cc 1 7\n")
        proxy = self.running(extra=["--map", path, "--map-only"])
        server, received = self.peer()
        self.oscsend("/1/note", "ii", "60", "100")
        self.oscsend("/a", "f", "1.0")
        proxy.wait_for_log("WRITE B0 07 7F")
        self.assertNotIn("WRITE 90 3C 64", proxy.log())
        proxy.feed("MIDI 90 3C 64")
        proxy.wait_for("No rule for 9n messages - dropped")
        server.recv(200)
        self.assertEqual(received, [])
        _, out = proxy.stop()
        self.assertIn("[MAP] No rule for /1/note - dropped", out)
        self.assertIn("; mapped 1 OSC messages, 0 MIDI messages, 2 unmatched dropped\n", out)

    def test_a_map_that_cannot_be_used_ends_the_proxy_before_it_opens_anything(self):
        cases = {
            "missing file": (None, "ERROR: {path}: cannot be read: No such file or directory\n"),
            "bad controller": ("/a f -> cc 1 7\n\n/b f -> cc 1 300\n", "ERROR: {path}:3: controller '300' is not 0..127\n"),
            "no direction": ("/a f cc 1 7\n", "ERROR: {path}:1: no direction after '/a': give ->, <- or <->\n"),
        }
        for name, (text, error) in cases.items():
            for how in ("--map", "MAP="):
                with self.subTest(name, how=how):
                    path = self.map_file(text)
                    if how == "--map":
                        args = ["127.0.0.1", str(free_udp_port()), "--in", "0", "--out", "1", "--map", path]
                    else:
                        config = self.map_file("PEER_HOST=127.0.0.1\nPEER_PORT=9000\nIN=0\nOUT=1\nMAP=%s\n" % path,
                                               "proxy.conf")
                        args = ["--config", config]
                    proxy = self.start(args)
                    status, out = proxy.finish()
                    self.assertEqual(status, 78)
                    self.assertEqual(out, error.format(path=path))
                    self.assertEqual(proxy.log(), [])  # PortMidi untouched

    def test_map_options_that_do_not_fit_are_usage_errors(self):
        path = self.map_file("/a f -> cc 1 7\n")
        other = self.map_file("", "other.map")
        cases = {
            "map-only alone": (["--map-only"], "ERROR: --map-only needs a map - give --map FILE or --learn FILE\n"),
            "channel 17": (["--learn", path, "--learn-channel", "17"],
                           "ERROR: --learn-channel '17' is not a MIDI channel - give a whole number from 1 to 16\n"),
            "another file": (["--map", path, "--learn", other], "ERROR: --learn '%s' is not the --map file '%s'" % (other, path)),
        }
        for name, (extra, error) in cases.items():
            with self.subTest(name):
                proxy = self.start(["127.0.0.1", str(free_udp_port()), "--in", "0", "--out", "1"] + extra)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith(error), out)


class Reload(MapCase):
    def test_sighup_under_traffic_loses_nothing_and_plays_nothing_twice(self):
        path = self.map_file("/x i -> cc 1 1\n/y f <- cc 1 5\n")
        proxy = self.running(extra=["--map", path, "-q"])
        server, received = self.peer()
        # Both ways keep going until the reload has been said and some more have passed, so that
        # it falls among them however late the proxy takes the signal.
        reloaded = threading.Event()
        sent = {"osc": 0, "midi": 0}

        def keep_sending(kind):
            target = liblo.Address("127.0.0.1", self.local_port)
            after = 0
            while after < 20:
                n = sent[kind]
                if kind == "osc":
                    liblo.send(target, "/x", ("i", n % 128))
                else:
                    proxy.feed("MIDI B0 05 %02X" % (n % 128))
                sent[kind] = n + 1
                after += reloaded.is_set()
                time.sleep(0.002)

        senders = [threading.Thread(target=keep_sending, args=(kind,)) for kind in sent]
        for sender in senders:
            sender.start()
        try:
            proxy.wait_for_log("WRITE B0 01 0A")  # some played and some sent with the first file
            self.receive(server, received, 5)
            with open(path, "w") as f:
                f.write("/x i -> cc 1 2\n/z f <- cc 1 5\n")
            proxy.proc.send_signal(signal.SIGHUP)
            proxy.wait_for("read again: 2 rules\n")
        finally:
            reloaded.set()
            for sender in senders:
                sender.join()
        count = sent["osc"]
        deadline = time.monotonic() + WAIT
        while sum(1 for line in proxy.log() if line.startswith("WRITE B0 0")) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        writes = [line for line in proxy.log() if line.startswith("WRITE B0 0")]
        values = [int(line.split()[3], 16) for line in writes]
        controllers = [int(line.split()[2], 16) for line in writes]
        self.assertEqual(values, [n % 128 for n in range(count)])  # each once, in the order sent
        switch = controllers.index(2)
        self.assertGreater(switch, 0)
        self.assertEqual(controllers, [1] * switch + [2] * (count - switch))
        count = sent["midi"]
        self.receive(server, received, count)
        paths = [path_ for path_, _, _ in received]
        self.assertEqual([round(args[0] * 127) for _, _, args in received], [n % 128 for n in range(count)])
        cut = paths.index("/z")
        self.assertGreater(cut, 0)
        self.assertEqual(paths, ["/y"] * cut + ["/z"] * (count - cut))

        # A bad file keeps the rules in use, and the proxy goes on.
        with open(path, "w") as f:
            f.write("/x i -> cc 1 3\n/x i -> cc 1 999\n")
        proxy.proc.send_signal(signal.SIGHUP)
        proxy.wait_for("ERROR: %s:2: controller '999' is not 0..127 - the map in use stays (2 rules)\n" % path)
        self.oscsend("/x", "i", "5")
        proxy.wait_for_log("WRITE B0 02 05")
        self.assertNotIn("WRITE B0 03 05", proxy.log())
        status, _ = proxy.stop()
        self.assertEqual(status, 0)


class Learn(MapCase):
    def test_each_new_address_gets_a_rule_that_plays_it_and_the_next_run_loads(self):
        path = self.map_file(None)
        proxy = self.running(extra=["--learn", path])
        self.assertIn("Map %s: 0 rules, learning new addresses\n" % path, proxy.text.decode())
        self.oscsend("/1/fader3", "f", "0.5")
        proxy.wait_for_log("WRITE B0 01 40")
        self.oscsend("/3/xy", "ff", "0.0", "1.0")
        proxy.wait_for_log("WRITE B0 03 7F")
        self.assertIn("WRITE B0 02 00", proxy.log())
        self.oscsend("/1/fader3", "f", "1.0")  # learned already: played, not learned again
        proxy.wait_for_log("WRITE B0 01 7F")
        self.oscsend("/1/note", "ii", "60", "100")  # the built-in namespace's: played as ever, not learned
        proxy.wait_for_log("WRITE 90 3C 64")
        self.oscsend("/midi", "m", "903E6400")  # nor is /midi learned
        proxy.wait_for_log("WRITE 90 3E 64")
        self.oscsend("/1/fader4", "f", "0.0")  # after them, the next free number
        out = proxy.wait_for("[MAP] Learned %s:3: /1/fader4 f <-> cc 1 4\n" % path)
        self.assertIn("[MAP] Learned %s:1: /1/fader3 f <-> cc 1 1\n" % path, out)
        proxy.stop()
        with open(path) as f:
            self.assertEqual(f.read(), "/1/fader3 f <-> cc 1 1\n/3/xy f f <-> cc 1 2, cc 1 3\n"
                                       "/1/fader4 f <-> cc 1 4\n")
        again = self.running(extra=["--map", path])
        self.assertIn("Map %s: 3 rules\n" % path, again.text.decode())
        again.stop()

    def test_learn_channel_and_what_is_not_learned(self):
        path = self.map_file("/a f <-> cc 9 1\n")
        proxy = self.running(extra=["--learn", path, "--learn-channel", "9"])
        self.oscsend("/s", "s", "text")       # no number: not learned, nothing played
        self.oscsend("/b", "i", "100")
        proxy.wait_for_log("WRITE B8 02 64")
        proxy.stop()
        with open(path) as f:
            self.assertEqual(f.read(), "/a f <-> cc 9 1\n/b i <-> cc 9 2\n")


if __name__ == "__main__":
    unittest.main()
