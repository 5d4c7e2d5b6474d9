#!/usr/bin/python3
"""Process tests of the proxy run unattended, as the service runs it: no terminal to ask at,
--wait, --config, sd_notify's messages against a socket of the test's own, the journal's stream.
Run like process_test.py's groups:

    service_process_test.py NoTerminal      (CTest runs each group as one test)
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import NO_DEVICE, PROXY, PROXY_DOUBLE, WAIT, ProxyTestCase, free_udp_port  # noqa: E402

DEFAULT_OUT = "MIDI OUT: no terminal to ask at - using [ 1] Double: Synth Out (default output)\n"
DEFAULT_IN = "MIDI IN: no terminal to ask at - using [ 0] Double, Keys In (default input)\n"
CONFIG_STATUS = 78


class NoTerminal(ProxyTestCase):
    def test_a_device_not_given_is_the_default_one_and_nothing_is_read(self):
        # What waits in the pipe would have chosen output 3 at a terminal.
        cases = {"a pipe with an answer in it": dict(stdin_text="3\n"),
                 "a pipe nobody writes to": dict(keep_stdin_open=True),
                 "a pipe at its end": dict()}
        for name, stdin in cases.items():
            with self.subTest(name):
                peer, local = free_udp_port(), free_udp_port()
                proxy = self.start(["127.0.0.1", str(peer), str(local), "--in", "0"], terminal=False, **stdin)
                out = proxy.wait_for("Proxy is running!\n")
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n" % (peer, local)
                                 + DEFAULT_OUT
                                 + "HINT: next time you could select the MIDI In/Out port from command line with: "
                                 "%s 127.0.0.1 %d %d --in 0 --out 1\n" % (PROXY_DOUBLE, peer, local)
                                 + "MIDI IN 'Double: Keys In' opened.\nMIDI OUT 'Double: Synth Out' opened.\n"
                                 "Proxy is running!\n")
                self.assertIn("OPEN_OUTPUT 1", proxy.log())
                status, _ = proxy.stop()
                self.assertEqual(status, 0)

    def test_both_directions_from_dev_null(self):
        port = free_udp_port()
        with open(os.devnull) as null:
            done = subprocess.run([PROXY_DOUBLE, "127.0.0.1", str(port), "--bind", "127.0.0.1", "-q"], stdin=null,
                                  capture_output=True, text=True, timeout=WAIT,
                                  env=dict(os.environ, MIDI_OSC_PROXY_DOUBLE=tempfile.mkdtemp()),
                                  start_new_session=True, preexec_fn=lambda: signal.alarm(2))
        # Ended by the alarm once running: SIGALRM is not one it handles.
        self.assertEqual(done.returncode, -signal.SIGALRM)
        self.assertIn(DEFAULT_IN + DEFAULT_OUT, done.stdout)
        self.assertIn("Proxy is running!\n", done.stdout)

    def test_no_device_to_take_is_still_an_error_without_wait(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--in", "0"], terminal=False, devices="0 2")
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(NO_DEVICE.format("output")), out)

    def test_with_wait_a_direction_without_devices_waits_for_any(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--in", "0", "--wait"], terminal=False, devices="0 2")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertTrue(out.endswith("MIDI IN 'Double: Keys In' opened.\n"
                                     "MIDI OUT (any device) is not there - waiting for it\n"
                                     "Proxy is running!\n"), out)
        self.assertNotIn("HINT", out)
        status, _ = proxy.stop()
        self.assertEqual(status, 0)

    def test_help_says_what_happens_without_a_terminal(self):
        status, out = self.start(["--help"]).finish()
        self.assertEqual(status, 0)
        self.assertIn("when standard input is no terminal nothing is asked: the default device is used", out)


class Wait(ProxyTestCase):
    def test_a_device_not_there_at_start_is_waited_for_and_the_rest_runs(self):
        cases = {
            "output by name": (["--in", "0", "--out", "bass"], "MIDI IN 'Double: Keys In' opened.\n"
                               "MIDI OUT 'bass' is not there - waiting for it\n"),
            "output by number": (["--in", "0", "--out", "7"], "MIDI IN 'Double: Keys In' opened.\n"
                                 "MIDI OUT [7] is not there - waiting for it\n"),
            "input by name": (["--in", "drums", "--out", "1"], "MIDI IN 'drums' is not there - waiting for it\n"
                              "MIDI OUT 'Double: Synth Out' opened.\n"),
            "second output": (["--in", "0", "--out", "1", "--out", "bass"], "MIDI IN 'Double: Keys In' opened.\n"
                              "MIDI OUT 1 'Double: Synth Out' opened.\n"
                              "MIDI OUT 2 'bass' is not there - waiting for it\n"),
        }
        for name, (options, lines) in cases.items():
            with self.subTest(name):
                peer, local = free_udp_port(), free_udp_port()
                proxy = self.start(["127.0.0.1", str(peer), str(local), "--wait"] + options)
                out = proxy.wait_for("Proxy is running!\n")
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n" % (peer, local)
                                 + lines + "Proxy is running!\n")
                status, _ = proxy.stop()
                self.assertEqual(status, 0)

    def test_what_is_meant_for_an_awaited_output_is_dropped_and_counted(self):
        proxy = self.running(extra=["--wait", "--out", "bass"])
        self.send(b"/midi2\0\0,m\0\0\x00\x90\x3c\x64")
        proxy.wait_for("[/midi2] ")
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertIn("dropped 1 messages", out)
        self.assertFalse([line for line in proxy.log() if line.startswith("WRITE")], proxy.log())

    def test_without_wait_a_name_that_matches_nothing_is_still_an_error(self):
        port = free_udp_port()
        status, out = self.start(["127.0.0.1", str(port), "--in", "0", "--out", "bass"]).finish()
        self.assertEqual(status, 1)
        self.assertIn("ERROR: no MIDI output device matches 'bass'", out)

    def test_with_wait_a_name_that_matches_several_is_still_an_error(self):
        port = free_udp_port()
        status, out = self.start(["127.0.0.1", str(port), "--wait", "--in", "0", "--out", "out"]).finish()
        self.assertEqual(status, 1)
        self.assertIn("ERROR: more than one MIDI output device matches 'out'", out)


class Notify(ProxyTestCase):
    """sd_notify's datagrams, received on a socket of the test's own as systemd would."""

    def notify_socket(self):
        directory = tempfile.mkdtemp(prefix="proxy-notify-")
        path = os.path.join(directory, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        self.addCleanup(os.rmdir, directory)
        self.addCleanup(os.unlink, path)
        self.addCleanup(sock.close)
        return sock, path

    @staticmethod
    def receive(sock, timeout=WAIT):
        ready, _, _ = select.select([sock], [], [], timeout)
        return sock.recv(4096).decode() if ready else None

    def start_raw(self, args, path, devices=None):
        """The proxy on the double with its standard output read only when the test reads it."""
        directory = tempfile.mkdtemp(prefix="proxy-double-")
        if devices is not None:
            with open(os.path.join(directory, "devices"), "w") as f:
                f.write(devices)
        env = dict(os.environ, MIDI_OSC_PROXY_DOUBLE=directory, NOTIFY_SOCKET=path)
        env.pop("JOURNAL_STREAM", None)
        proc = subprocess.Popen([PROXY_DOUBLE] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.addCleanup(proc.stdout.close)
        os.set_blocking(proc.stdout.fileno(), False)
        return proc

    @staticmethod
    def printed(proc):
        try:
            return (proc.stdout.read() or b"").decode()
        except BlockingIOError:
            return ""

    def test_ready_comes_after_the_socket_is_bound_and_the_devices_open_and_stopping_at_sigterm(self):
        sock, path = self.notify_socket()
        port = free_udp_port()
        proc = self.start_raw(["127.0.0.1", str(port), "--in", "0", "--out", "1"], path)
        ready = self.receive(sock)
        # The proxy flushes what it printed before it tells: it is in the pipe by now.
        out = self.printed(proc)
        self.assertEqual(ready, "READY=1\nSTATUS=Running")
        self.assertIn("Receiving on port %d\n" % port, out)
        self.assertTrue(out.endswith("MIDI OUT 'Double: Synth Out' opened.\nProxy is running!\n"), out)
        self.assertIsNone(self.receive(sock, 0.2))  # nothing more while it runs
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.receive(sock), "STOPPING=1\nSTATUS=Stopping")
        self.assertEqual(proc.wait(WAIT), 0)

    def test_the_status_names_the_devices_waited_for(self):
        sock, path = self.notify_socket()
        proc = self.start_raw(["127.0.0.1", str(free_udp_port()), "--wait", "--in", "drums", "--out", "1",
                               "--out", "bass"], path)
        self.assertEqual(self.receive(sock),
                         "READY=1\nSTATUS=Running; waiting for MIDI IN 'drums', MIDI OUT 2 'bass'")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.receive(sock), "STOPPING=1\nSTATUS=Stopping")
        self.assertEqual(proc.wait(WAIT), 0)

    def test_a_start_that_fails_is_never_ready(self):
        sock, path = self.notify_socket()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            port = taken.getsockname()[1]
            proc = self.start_raw(["127.0.0.1", str(port), "--in", "0", "--out", "1"], path)
            self.assertEqual(proc.wait(WAIT), 1)
        self.assertIsNone(self.receive(sock, 0.2))


    def test_an_error_a_restart_would_repeat_ends_with_the_status_the_unit_does_not_restart(self):
        # (name, arguments after the peer's host, exit status under a service manager); by hand each
        # is 1. {port} is a free port, {taken} one bound by the test.
        cases = [
            ("a name part that matches several devices", ["{port}", "--wait", "--in", "0", "--out", "out"],
             CONFIG_STATUS),
            ("a device given twice", ["{port}", "--in", "0", "--out", "1", "--out", "1"], CONFIG_STATUS),
            ("a port that is none", ["abc", "--in", "0", "--out", "1"], CONFIG_STATUS),
            ("no port at all", [], CONFIG_STATUS),
            ("an unknown option", ["{port}", "--speed"], CONFIG_STATUS),
            ("a --bind that is no address", ["{port}", "--bind", "localhost"], CONFIG_STATUS),
            ("an --announce-name too long", ["{port}", "--announce-name", "x" * 64], CONFIG_STATUS),
            # What another start may get past: the device may be plugged in, the port let go.
            ("a name part that matches nothing, without --wait", ["{port}", "--in", "0", "--out", "bass"], 1),
            ("the port taken", ["{taken}", "--in", "0", "--out", "1"], 1),
        ]
        sock, path = self.notify_socket()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            ports = {"port": free_udp_port(), "taken": taken.getsockname()[1]}
            for name, args, unattended in cases:
                with self.subTest(name):
                    args = ["127.0.0.1"] + [arg.format(**ports) for arg in args]
                    proc = self.start_raw(args, path)
                    self.assertEqual(proc.wait(WAIT), unattended)
                    self.assertRegex(self.printed(proc), r"^(ERROR|SYNTAX|Connecting)")  # it says why
                    by_hand, out = self.start(args).finish()
                    self.assertEqual(by_hand, 1, out)
        self.assertIsNone(self.receive(sock, 0.1))  # none of them was ever ready

class Journal(ProxyTestCase):
    """Standard output as the journal's stream: $JOURNAL_STREAM names its device and inode."""

    def run_on_stream(self, args, matching=True, devices=None):
        read_end, write_end = os.pipe()
        status = os.fstat(write_end)
        stream = "%d:%d" % (status.st_dev, status.st_ino + (0 if matching else 1))
        directory = tempfile.mkdtemp(prefix="proxy-double-")
        if devices is not None:
            with open(os.path.join(directory, "devices"), "w") as f:
                f.write(devices)
        env = dict(os.environ, MIDI_OSC_PROXY_DOUBLE=directory, JOURNAL_STREAM=stream)
        env.pop("NOTIFY_SOCKET", None)
        proc = subprocess.Popen([PROXY_DOUBLE] + args, stdin=subprocess.DEVNULL, stdout=write_end,
                                stderr=subprocess.DEVNULL, env=env)
        os.close(write_end)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        reader = os.fdopen(read_end, "rb")
        self.addCleanup(reader.close)
        return proc, reader

    @staticmethod
    def read_until(reader, fragment):
        text = b""
        deadline = time.monotonic() + WAIT
        while fragment.encode() not in text and time.monotonic() < deadline:
            chunk = reader.read1(4096)
            if not chunk:
                break
            text += chunk
        return text.decode()

    def test_errors_carry_the_error_priority(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            port = taken.getsockname()[1]
            proc, reader = self.run_on_stream(["127.0.0.1", str(port), "--in", "0", "--out", "1"])
            self.assertEqual(proc.wait(WAIT), 1)
        out = reader.read().decode()
        self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\n"
                         "<3>ERROR: couldn't connect to host (status -1) - try another port!\n"
                         "<3>Reason: Address already in use\n" % port)

    def test_lines_reach_the_journal_as_they_are_written_and_warnings_carry_their_priority(self):
        port = free_udp_port()
        proc, reader = self.run_on_stream(["127.0.0.1", str(port), "--in", "0", "--out", "1", "-t"])
        out = self.read_until(reader, "Proxy is running!\n")
        # -t adds no time: the journal stamps every line.
        self.assertTrue(out.endswith("MIDI IN 'Double: Keys In' opened.\nMIDI OUT 'Double: Synth Out' opened.\n"
                                     "Proxy is running!\n"), out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"#bundle\0oops", ("127.0.0.1", port))
        out = self.read_until(reader, "Invalid OSC packet")
        self.assertIn("### Received 12 bytes\n<4>Invalid OSC packet, status -1\n", out)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)

    def test_another_stream_is_no_journal(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            port = taken.getsockname()[1]
            proc, reader = self.run_on_stream(["127.0.0.1", str(port), "--in", "0", "--out", "1"], matching=False)
            self.assertEqual(proc.wait(WAIT), 1)
        out = reader.read().decode()
        self.assertIn("\nERROR: couldn't connect to host", out)
        self.assertNotIn("<3>", out)


class ConfigFile(ProxyTestCase):
    def write_config(self, text):
        handle, path = tempfile.mkstemp(prefix="proxy-", suffix=".conf")
        with os.fdopen(handle, "w") as f:
            f.write(text)
        self.addCleanup(os.unlink, path)
        return path

    def test_a_file_that_cannot_be_used_ends_the_proxy_at_once_with_its_own_status(self):
        cases = {
            "unknown key": ("PEER_HOST=127.0.0.1\nPEER_PORT=9000\nSPEED=fast\n", ":3: unknown key 'SPEED'"),
            "no peer": ("LOCAL_PORT=9001\n", ": no PEER_HOST= line"),
            "bad port": ("PEER_HOST=127.0.0.1\nPEER_PORT=90000\n",
                         ":2: PEER_PORT '90000' is not a port number - give a whole number from 1 to 65535"),
        }
        for name, (text, error) in cases.items():
            with self.subTest(name):
                path = self.write_config(text)
                status, out = self.start(["--config", path], double=False).finish()
                self.assertEqual(status, CONFIG_STATUS)
                self.assertEqual(out.count("\n"), 1, out)
                self.assertTrue(out.startswith("ERROR: " + path + error), out)
        status, out = self.start(["--config", "/nonexistent.conf"], double=False).finish()
        self.assertEqual((status, out), (CONFIG_STATUS, "ERROR: /nonexistent.conf: cannot be read - No such file "
                                                        "or directory\n"))

    def test_a_good_file_runs_the_proxy_as_its_command_line_would(self):
        peer, local = free_udp_port(), free_udp_port()
        path = self.write_config("# a bridge\nPEER_HOST=127.0.0.1\nPEER_PORT=%d\nLOCAL_PORT=%d\nBIND=127.0.0.1\n"
                                 "IN=keys\nOUT='Lights Out'\nQUIET=yes\n" % (peer, local))
        proxy = self.start(["--config", path, "--any-sender"])
        out = proxy.wait_for("Proxy is running!\n")
        self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on 127.0.0.1 port %d\n"
                         "MIDI IN 'Double: Keys In' opened.\nMIDI OUT 'Double: Lights Out' opened.\n"
                         "Proxy is running!\n" % (peer, local))
        self.local_port = local
        self.oscsend("/1/note", "ii", "60", "100")
        proxy.wait_for_log("WRITE 90 3C 64")
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        self.assertNotIn("[MIDI_OUT]", out)  # QUIET=yes

    def test_the_command_line_gives_no_host_or_port_beside_a_file(self):
        path = self.write_config("PEER_HOST=127.0.0.1\nPEER_PORT=9000\n")
        status, out = self.start(["--config", path, "127.0.0.1", "9000"], double=False).finish()
        self.assertEqual((status, out), (1, "ERROR: with --config the peer and the ports come from the file - give "
                                            "no host or port\n"))


if __name__ == "__main__":
    unittest.main()
