#!/usr/bin/python3
"""Process-level tests of midi-osc-proxy over real loopback UDP.

PROXY is the real executable (real PortMidi; no MIDI devices on the test machines), PROXY_DOUBLE
the same program linked with the PortMidi/PortTime test double, whose devices this script feeds
and reads through the directory named by MIDI_OSC_PROXY_DOUBLE (see tests/support/pm_double.h).
The OSC peer is liblo: its oscsend/oscdump tools and python3-liblo.

Run one group:  process_test.py Traffic     (CTest runs each group as one test)
"""

import os
import queue
import random
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

try:
    import liblo
except ImportError:  # Debian 13 on: the pyliblo3 fork of pyliblo
    import pyliblo3 as liblo

PROXY = os.environ.get("PROXY", "midi-osc-proxy")
PROXY_DOUBLE = os.environ.get("PROXY_DOUBLE", "midi-osc-proxy-double")
MANPAGE = os.environ.get("MANPAGE", "midi-osc-proxy.1")  # as configured, the version filled in
VERSION = os.environ.get("VERSION", "")
WAIT = 20.0  # generous: only ever waited for, never asserted

SYNTAX = ("SYNTAX: {} <remote-host> <remote-port> [<local-port>] [--in <in-port-number>] "
          "[--out <out-port-number>]")
ADVICE = "check that the interface is connected and its driver loaded"
NO_DEVICE = "ERROR: there is no MIDI {} device - " + ADVICE + " (--list shows what PortMidi finds)\n"
DOUBLE_INPUTS = "[ 0] Double, Keys In (default input)\n[ 2] Double, Pads In (input)\n"
DOUBLE_OUTPUTS = "[ 1] Double: Synth Out (default output)\n[ 3] Double: Lights Out (output)\n"
# --list's last line.
LIST_END = ("Not listed: the proxy's own ALSA ports, which --virtual makes for other programs to connect to "
            "(client 'midi-osc-proxy', or --virtual-name's); they come after the devices given\n")


def ephemeral_low_end():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def portmidi_text(meaning):
    """PortMidi's text for an error, as a pattern: 217 quotes its words (PortMidi: `Invalid device
    ID'), 2.x does not (PortMidi: Invalid device ID)."""
    return "PortMidi: `?%s'?" % re.escape(meaning)


def free_udp_port():
    # Below the kernel's ephemeral range: a port handed out from that range can be taken, between
    # this check and the proxy's bind, by any socket that sends before it binds (oscsend, liblo
    # and the proxies of the tests running beside this one do), which made a test fail now and then
    # with "Address already in use".
    high = ephemeral_low_end() - 1
    while True:
        port = random.randint(max(1024, high - 12000), high)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def osc_message(address, tags="", *args):
    data = osc_string(address) + osc_string("," + tags)
    for tag, value in zip(tags, args):
        data += struct.pack(">i" if tag == "i" else ">f", value)
    return data


def terminal():
    """A pseudo-terminal without echo: (the side to type into, the side the proxy reads)."""
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


class Proxy:
    """One run of the proxy with its standard output read line by line as it comes.

    Its standard input is a terminal, where it asks for a device it is not given; with
    terminal=False it is a pipe (stdin_text, then closed) and nothing is asked."""

    def __init__(self, args, double=True, stdin_text=None, keep_stdin_open=False, fail_timer=False,
                 devices=None, log_times=False, terminal=True, env_extra=None):
        self.dir = tempfile.mkdtemp(prefix="proxy-double-")
        os.mkfifo(os.path.join(self.dir, "in"))
        if fail_timer:
            open(os.path.join(self.dir, "fail-timer"), "w").close()
        if log_times:  # each log line starts with the real-time clock's nanoseconds
            open(os.path.join(self.dir, "log-times"), "w").close()
        if devices is not None:  # the double's fake devices to offer, by number
            with open(os.path.join(self.dir, "devices"), "w") as f:
                f.write(devices)
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        env.pop("NOTIFY_SOCKET", None)
        env["MIDI_OSC_PROXY_DOUBLE"] = self.dir
        env.update(env_extra or {})
        self.program = PROXY_DOUBLE if double else PROXY
        self.typing = None
        if terminal:
            self.typing, reading = globals()["terminal"]()
            self.proc = subprocess.Popen([self.program] + args, stdin=reading,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            os.close(reading)
            if stdin_text is not None:
                self.type(stdin_text)
            if not keep_stdin_open:
                # The end of input: one ^D at a line's start; after a part of a line, one more
                # (the first hands over that part).
                partial = stdin_text is not None and stdin_text != "" and not stdin_text.endswith("\n")
                self.type("\x04\x04" if partial else "\x04")
        else:
            self.proc = subprocess.Popen([self.program] + args, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            try:
                if stdin_text is not None:
                    self.proc.stdin.write(stdin_text.encode())
                    self.proc.stdin.flush()
                if not keep_stdin_open:
                    self.proc.stdin.close()
            except BrokenPipeError:
                pass  # it ended without reading: what it printed says why
        self.lines = queue.Queue()
        self.seen = []
        self.text = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err = b""
        self.err_reader = threading.Thread(target=self._read_err, daemon=True)
        self.err_reader.start()

    def type(self, text):
        """Types text at the proxy's terminal."""
        try:
            os.write(self.typing, text.encode())
        except OSError:
            pass  # it ended without reading: what it printed says why

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                self.lines.put(None)
                return
            self.lines.put(chunk)

    def _read_err(self):
        self.err = self.proc.stderr.read()

    def _take(self, timeout):
        chunk = self.lines.get(timeout=timeout)
        if chunk is None:
            self.lines.put(None)
            raise EOFError
        self.text += chunk

    def wait_for(self, fragment):
        """Waits until the output holds fragment; returns the output so far."""
        deadline = time.monotonic() + WAIT
        while fragment.encode() not in self.text:
            try:
                self._take(max(0.0, deadline - time.monotonic()))
            except (queue.Empty, EOFError):
                raise AssertionError("no %r in the output:\n%s\nstderr:\n%s"
                                     % (fragment, self.text.decode(errors="replace"),
                                        self.err.decode(errors="replace")))
        return self.text.decode()

    def finish(self):
        """Waits for the process to end; returns its exit status and whole output."""
        try:
            status = self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the proxy did not end:\n" + self.text.decode(errors="replace"))
        self.reader.join(WAIT)
        self.err_reader.join(WAIT)
        while True:
            try:
                self._take(0)
            except (queue.Empty, EOFError):
                break
        return status, self.text.decode()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish()

    def feed(self, *lines):
        """Input lines for the double's MIDI input (MIDI .. / SYSEX .. / ERROR ..)."""
        with open(os.path.join(self.dir, "in"), "w") as fifo:
            fifo.write("".join(line + "\n" for line in lines))

    def log(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_log(self, line):
        deadline = time.monotonic() + WAIT
        while line not in self.log():
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the double's log: %r" % (line, self.log()))
            time.sleep(0.01)
        return self.log()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err_reader.join(WAIT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass
        if self.typing is not None:
            os.close(self.typing)
            self.typing = None
        shutil.rmtree(self.dir, ignore_errors=True)


class ProxyTestCase(unittest.TestCase):
    def start(self, args, **kwargs):
        proxy = Proxy(args, **kwargs)
        self.addCleanup(self.assert_no_sanitizer_report, proxy)
        self.addCleanup(proxy.close)
        return proxy

    def assert_no_sanitizer_report(self, proxy):
        # Under the asan and tsan presets a report goes to standard error.
        self.assertNotIn(b"Sanitizer", proxy.err, proxy.err.decode(errors="replace"))

    def running(self, extra=(), in_device=0, out_device=1, peer_port=None, **kwargs):
        """A proxy on the double with both devices chosen, talking to a peer on 127.0.0.1."""
        self.peer_port = peer_port or free_udp_port()
        self.local_port = free_udp_port()
        args = ["127.0.0.1", str(self.peer_port), str(self.local_port),
                "--in", str(in_device), "--out", str(out_device)] + list(extra)
        proxy = self.start(args, **kwargs)
        proxy.wait_for("Proxy is running!\n")
        return proxy

    def liblo_server(self, port):
        server = liblo.Server(port)
        self.addCleanup(server.free)
        return server

    def send(self, data, source="127.0.0.1"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((source, 0))
            s.sendto(data, ("127.0.0.1", self.local_port))
            return s.getsockname()[1]

    def oscsend(self, address, types="", *values):
        subprocess.run(["oscsend", "127.0.0.1", str(self.local_port), address, types] + list(values),
                       check=True, timeout=WAIT)


class Usage(ProxyTestCase):
    def test_usage_errors_print_the_syntax_line_and_end_with_status_1(self):
        cases = {
            "no arguments": [],
            "host only": ["127.0.0.1"],
            "unknown option": ["127.0.0.1", "9000", "--bogus"],
            "option without its number": ["127.0.0.1", "9000", "--in"],
            "short option without its number": ["127.0.0.1", "9000", "-o"],
            "options only": ["--in", "1", "--out", "2"],
            "names only": ["--in", "keys", "--out", "synth"],
            "list with an argument": ["--list=1"],
            "help with an unknown option": ["--help", "--bogus"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                proxy = self.start(args, double=False)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, SYNTAX.format(PROXY) + "\n")


class Resolve(ProxyTestCase):
    def test_unresolvable_host_is_named_and_ends_with_status_1(self):
        proxy = self.start(["no-such-host.invalid", str(free_udp_port())], double=False)
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, "ERROR: couldn't resolve host 'no-such-host.invalid'\n")


class Bind(ProxyTestCase):
    def test_port_in_use_is_a_bind_failure_with_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("0.0.0.0", 0))
            port = taken.getsockname()[1]
            proxy = self.start(["127.0.0.1", "9", str(port)], double=False)
            status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, "Connecting to 127.0.0.1 on port 9\n"
                              "ERROR: couldn't connect to host (status -1) - try another port!\n"
                              "Reason: Address already in use\n")


class RealPortMidi(ProxyTestCase):
    def test_missing_input_device_prints_portmidis_error_and_ends_with_status_1(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--in", "7", "--out", "7"], double=False)
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertRegex(out, r"\AConnecting to 127\.0\.0\.1 on port %d\nReceiving on port %d\n%s\n\Z"
                         % (port, port, portmidi_text("Invalid device ID")))

    def test_with_no_devices_nothing_is_asked_and_the_status_is_1(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port)], double=False, stdin_text="3\n4\n")
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n" % (port, port)
                         + NO_DEVICE.format("input"))

    def test_list_with_no_devices_says_so_with_status_0(self):
        proxy = self.start(["--list"], double=False)
        self.assertEqual(proxy.finish(), (0, "No MIDI devices found - " + ADVICE + "\n" + LIST_END))

    def test_libasound_says_nothing_of_its_own_and_a_missing_sequencer_is_said_once(self):
        # A machine without /dev/snd/seq, as the build machines are: PortMidi's and the proxy's
        # own attempts to open it are said once, in the proxy's words.
        if os.path.exists("/dev/snd/seq"):
            self.skipTest("this machine has a sequencer")
        cases = {"--list": ["--list"], "a run": ["127.0.0.1", str(free_udp_port()), "--in", "0", "--out", "0"]}
        for name, args in cases.items():
            with self.subTest(name):
                proxy = self.start(args, double=False)
                proxy.finish()
                err = proxy.err.decode()
                self.assertNotIn("ALSA lib", err)
                self.assertEqual(err.count("there is no ALSA sequencer"), 1, err)
                self.assertIn("midi-osc-proxy: there is no ALSA sequencer to use here (/dev/snd/seq: ", err)

    def test_virtual_ports_without_a_sequencer_are_a_clear_error_with_status_1(self):
        if os.path.exists("/dev/snd/seq"):
            self.skipTest("this machine has a sequencer")
        port = free_udp_port()
        for args in (["--virtual"], ["--virtual-name", "rig", "--in", "0"]):
            with self.subTest(args):
                proxy = self.start(["127.0.0.1", str(port)] + args, double=False)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n"
                                      "ERROR: --virtual needs the ALSA sequencer, and it cannot be opened here "
                                      "(No such file or directory)\n" % (port, port))
                self.assertNotIn("ALSA lib", proxy.err.decode())


class Prompts(ProxyTestCase):
    def test_output_prompt_lists_outputs_and_the_hint_shows_every_argument(self):
        peer, local = free_udp_port(), free_udp_port()
        proxy = self.start(["127.0.0.1", str(peer), str(local), "--in", "0"], stdin_text="3\n")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("Receiving on port %d\n"
                      "[ 1] Double: Synth Out (default output)\n"
                      "[ 3] Double: Lights Out (output)\n"
                      "Type output number: "
                      "HINT: next time you could select the MIDI In/Out port from command line with: "
                      "%s 127.0.0.1 %d %d --in 0 --out 3\n"
                      "MIDI IN 'Double: Keys In' opened.\n"
                      "MIDI OUT 'Double: Lights Out' opened.\n" % (local, PROXY_DOUBLE, peer, local), out)
        self.assertNotIn("Type input number", out)

    def test_both_lists_after_initialising_portmidi_mark_only_the_defaults(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port)], stdin_text="2\n1\n")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("[ 0] Double, Keys In (default input)\n"
                      "[ 2] Double, Pads In (input)\n"
                      "Type input number: "
                      "[ 1] Double: Synth Out (default output)\n"
                      "[ 3] Double: Lights Out (output)\n"
                      "Type output number: HINT: ", out)
        self.assertIn("MIDI IN 'Double: Pads In' opened.\n", out)
        self.assertEqual(out.count("default "), 2)
        self.assertEqual(proxy.log()[0], "INITIALIZE")

    def test_a_word_typed_is_skipped_without_asking_again(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--out", "1"], stdin_text="two\n  \n2 and more\n")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertEqual(out.count("Type input number: "), 1)
        self.assertIn("MIDI IN 'Double: Pads In' opened.\n", out)
        self.assertIn("--in 2 --out 1\n", out)

    def test_end_of_input_at_a_prompt_ends_with_status_1(self):
        for name, text in {"nothing typed": "", "only a word": "two\n", "word without newline": "x"}.items():
            with self.subTest(name):
                port = free_udp_port()
                proxy = self.start(["127.0.0.1", str(port), "--in", "0"], stdin_text=text)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertTrue(out.endswith("Type output number: \n"
                                             "ERROR: end of input while waiting for a number\n"), out)
                self.assertNotIn("HINT", out)
                self.assertEqual(proxy.log(), ["INITIALIZE", "TERMINATE"])

    def test_a_negative_option_asks_but_only_minus_one_gives_the_hint(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--in", "-5", "--out", "1"], stdin_text="0\n")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("Type input number: ", out)
        self.assertNotIn("HINT", out)


class Options(ProxyTestCase):
    def test_devices_from_options_anywhere_on_the_line(self):
        cases = {
            "long before": ["--in", "2", "--out", "3", "127.0.0.1", "{p}"],
            "short before": ["-i", "2", "-o", "3", "127.0.0.1", "{p}"],
            "between and after": ["127.0.0.1", "--out", "3", "{p}", "-i", "2"],
            "joined forms": ["--in=2", "-o3", "127.0.0.1", "{p}"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                port = free_udp_port()
                proxy = self.start([a.format(p=port) for a in args], keep_stdin_open=True)
                out = proxy.wait_for("Proxy is running!\n")
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\n"
                                      "Receiving on port %d\n"
                                      "MIDI IN 'Double: Pads In' opened.\n"
                                      "MIDI OUT 'Double: Lights Out' opened.\n"
                                      "Proxy is running!\n" % (port, port))
                proxy.stop()


class Startup(ProxyTestCase):
    def test_input_that_cannot_be_opened_stops_the_timer_and_ends_with_status_1(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--in", "1", "--out", "1"])
        status, out = proxy.finish()
        self.assertEqual(status, 1)
        self.assertRegex(out, r"Receiving on port %d\n%s\n\Z" % (port, portmidi_text("Invalid device ID")))
        self.assertNotIn("opened", out)
        # Device 1 is an output: told before PortMidi's open, which PortMidi 2.x cannot survive.
        self.assertEqual(proxy.log(), ["INITIALIZE", "PT_START", "PT_STOP", "TERMINATE"])

    def test_output_that_cannot_be_opened_is_reported_and_the_proxy_goes_on(self):
        proxy = self.running(out_device=0)
        out = proxy.wait_for("Proxy is running!\n")
        self.assertRegex(out, r"MIDI IN 'Double: Keys In' opened\.\n%s\nProxy is running!\n"
                         % portmidi_text("Invalid device ID"))
        peer = self.liblo_server(self.peer_port)
        received = []
        peer.add_method("/midi1", "m", lambda path, args: received.append(args[0]))
        proxy.feed("MIDI 90 3C 64")
        deadline = time.monotonic() + WAIT
        while not received and time.monotonic() < deadline:
            peer.recv(100)
        self.assertEqual(received, [(0x90, 0x3C, 0x64, 0)])
        self.oscsend("/1/note", "i", "60")
        proxy.wait_for("[/1/note] 0: 60 (int32)\n")
        status, out = proxy.stop()
        self.assertEqual(status, 0)
        # Nothing was written, so nothing is traced as played: the message is traced as lost.
        self.assertIn("[/1/note] 0: 60 (int32)\n[MIDI_OUT] 90 3C 7F: MIDI OUT could not be opened, not played.\n", out)
        self.assertIn("dropped 1 messages, 0 SysEx", out)
        self.assertFalse([line for line in proxy.log() if line.startswith("WRITE")])

    def test_timer_that_cannot_be_started_is_reported_and_osc_still_plays(self):
        proxy = self.running(fail_timer=True)
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("ERROR: couldn't start the MIDI input timer", out)
        self.oscsend("/2/cc", "ii", "7", "100")
        proxy.wait_for_log("WRITE B1 07 64")


def man_page_text(path):
    """The manual page as it reads: font changes and escapes gone, the words of the font macros
    joined the way they are set (.B and .I with blanks, .BI and the like without)."""
    escapes = [(r"\\f[BIRP]", ""), (r"\\-", "-"), (r"\\~", " "), (r"\\\(mu", "x"), (r"\\\(dq", "'"),
               (r"\\&", "")]
    lines = []
    with open(path) as f:
        for line in f:
            for pattern, replacement in escapes:
                line = re.sub(pattern, replacement, line.rstrip("\n"))
            macro = re.match(r"\.(BI|IB|BR|RB|IR|RI|B|I)\s+(.*)", line)
            if macro:
                line = ("" if len(macro.group(1)) == 2 else " ").join(shlex.split(macro.group(2)))
            elif line.startswith("."):
                line = line.partition(" ")[2]
            lines.append(line)
    return "\n".join(lines)


def help_sections(text):
    """The help's option lines and address lines, each without its leading blanks."""
    options, addresses, section = [], [], None
    for line in text.splitlines():
        if line == "Options:":
            section = "options"
        elif line.startswith("OSC "):
            section = "addresses"
        elif line.startswith(("SYNTAX", "Example")):
            section = None
        elif not line.startswith(" "):
            continue  # the rest of a heading
        elif section == "options":
            options.append(line.strip())
        elif section == "addresses":
            addresses.append(line.strip())
    return options, addresses


def in_text(word, text):
    return re.search(r"(?<![\w/-])" + re.escape(word) + r"(?![\w/-])", text) is not None


class Help(ProxyTestCase):
    OPTIONS = ["-i, --in <device>", "-o, --out <device>", "--any-sender", "--bind <address>", "--poll",
               "--timetags", "-q, --quiet", "-t, --timestamps", "--virtual", "--virtual-name <name>", "-l, --list",
               "-h, --help", "-V, --version", "--wait", "--config <file>", "--reply-to-sender",
               "--reply-port <port>", "--announce", "--announce-name <name>", "--map <file>", "--map-only",
               "--learn <file>", "--learn-channel <ch>", "--peer <host>:<port>", "--peer-timeout <seconds>",
               "--multicast-if <address>", "--multicast-ttl <hops>", "--join <group>", "-4, --ipv4", "-6, --ipv6",
               "--drop <kinds>", "--drop-in <kinds>", "--drop-out <kinds>", "--channels <list>",
               "--channels-in <list>", "--channels-out <list>", "--coalesce <ms>", "--coalesce-out <ms>"]

    def help_text(self):
        status, out = self.start(["--help"]).finish()
        self.assertEqual(status, 0)
        return out

    def test_help_shows_syntax_options_namespace_and_example_and_does_nothing_else(self):
        cases = {
            "short": ["-h"],
            "long": ["--help"],
            "with a whole command line": ["127.0.0.1", "9", "--in", "keys", "-l", "-V", "--help"],
        }
        for name, args in cases.items():
            with self.subTest(name):
                proxy = self.start(args)
                status, out = proxy.finish()
                self.assertEqual(status, 0)
                self.assertTrue(out.startswith(SYNTAX.format(PROXY_DOUBLE) + "\n"), out)
                options, addresses = help_sections(out)
                self.assertEqual([option.split("  ")[0].strip() for option in options], self.OPTIONS)
                self.assertRegex(out, r"\n  /<ch>/note +note \[velocity\] +9n note velocity")
                self.assertRegex(out, r"\n  /midi1 +b +SysEx read")
                self.assertEqual(len(addresses), 16)
                self.assertIn("\n  oscsend 127.0.0.1 9001 /1/note ii 60 100 ", out)
                self.assertIn("\nSignals: SIGINT (Ctrl-C) and SIGTERM end the proxy, SIGUSR1 prints the totals", out)
                self.assertNotIn("Connecting", out)
                self.assertEqual(proxy.log(), [])  # PortMidi untouched

    def test_every_option_and_address_of_the_help_is_in_the_manual_page(self):
        help_out = self.help_text()
        man = man_page_text(MANPAGE)
        options, addresses = help_sections(help_out)
        words = [word for line in options for word in re.findall(r"--?[\w-]+", line.split("  ")[0])]
        words += [word.replace("<", "").replace(">", "") for line in addresses
                  for word in re.findall(r"/[\w<>/]+", line.split("  ")[0])]
        words.append(re.search(r"oscsend [^#\n]*?(?=  )", help_out).group(0))
        words += re.findall(r"SIG[A-Z0-9]+", help_out)
        self.assertGreater(len(words), 30)
        for word in words:
            with self.subTest(word):
                self.assertTrue(in_text(word, man), word)

    def test_the_manual_page_check_sees_what_is_missing(self):
        # The check above would pass on anything if the man page text were mangled.
        man = man_page_text(MANPAGE)
        self.assertTrue(in_text("/mcmpp/polypressure/note/ch", man))
        self.assertTrue(in_text("--any-sender", man))
        self.assertFalse(in_text("/mcmpp/polypressure/note", man))
        self.assertFalse(in_text("--any", man))


class Version(ProxyTestCase):
    def test_version_names_the_program_and_the_project_version(self):
        self.assertRegex(VERSION, r"^\d+\.\d+\.\d+$")
        for option in ("-V", "--version"):
            with self.subTest(option):
                proxy = self.start([option])
                self.assertEqual(proxy.finish(), (0, "midi-osc-proxy %s\n" % VERSION))
                self.assertEqual(proxy.log(), [])

    def test_manual_page_carries_the_same_version(self):
        with open(MANPAGE) as f:
            self.assertIn('"midi-osc-proxy %s"' % VERSION, f.readline())


class List(ProxyTestCase):
    def test_list_shows_both_lists_marks_the_defaults_and_exits_with_status_0(self):
        cases = {
            "short": (["-l"], None, DOUBLE_INPUTS + DOUBLE_OUTPUTS),
            "long, with host and port": (["127.0.0.1", "9", "--list"], None, DOUBLE_INPUTS + DOUBLE_OUTPUTS),
            "inputs only, numbered anew": (["--list"], "0 2",
                                           "[ 0] Double, Keys In (default input)\n[ 1] Double, Pads In (input)\n"),
            "outputs only, no default": (["--list"], "3", "[ 0] Double: Lights Out (output)\n"),
            "none": (["--list"], "", "No MIDI devices found - " + ADVICE + "\n"),
        }
        for name, (args, devices, expected) in cases.items():
            with self.subTest(name):
                proxy = self.start(args, devices=devices)
                self.assertEqual(proxy.finish(), (0, expected + LIST_END))
                self.assertEqual(proxy.log(), ["INITIALIZE", "TERMINATE"])


class DeviceNames(ProxyTestCase):
    def test_a_name_part_chooses_the_device_and_a_number_stays_a_number(self):
        cases = {
            "lower case": (["--in", "keys", "--out", "synth"], "Keys In", "Synth Out"),
            "upper case, short options": (["-i", "PADS", "-o", "LIGHTS"], "Pads In", "Lights Out"),
            "as the lists show them": (["--in", "double, pads", "--out", "Double: Lights Out"], "Pads In",
                                       "Lights Out"),
            "either separator": (["--in", "Double: Keys", "--out", "double, synth"], "Keys In", "Synth Out"),
            "joined forms": (["--in=pads in", "-olights"], "Pads In", "Lights Out"),
            "signed and blank-led numbers": (["--in", " 2", "--out", "+3"], "Pads In", "Lights Out"),
        }
        for name, (options, midi_in, midi_out) in cases.items():
            with self.subTest(name):
                port = free_udp_port()
                proxy = self.start(["127.0.0.1", str(port)] + options, keep_stdin_open=True)
                out = proxy.wait_for("Proxy is running!\n")
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n"
                                      "MIDI IN 'Double: %s' opened.\nMIDI OUT 'Double: %s' opened.\n"
                                      "Proxy is running!\n" % (port, port, midi_in, midi_out))
                proxy.stop()

    def test_the_hint_shows_the_number_a_name_chose(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--out", "lights"], stdin_text="2\n")
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("Receiving on port %d\n" % port + DOUBLE_INPUTS + "Type input number: "
                      "HINT: next time you could select the MIDI In/Out port from command line with: "
                      "%s 127.0.0.1 %d --in 2 --out 3\n" % (PROXY_DOUBLE, port), out)
        self.assertNotIn("Type output number", out)

    def test_a_name_that_matches_none_or_several_devices_is_an_error_with_the_candidates(self):
        several = "ERROR: more than one MIDI {} device matches '{}' - give more of the name, or the number:\n"
        none = "ERROR: no MIDI {0} device matches '{1}' - the {0} devices are:\n"
        cases = {
            "two outputs": (["--in", "0", "--out", "out"], several.format("output", "out") + DOUBLE_OUTPUTS),
            "two inputs": (["--in", "In", "--out", "1"], several.format("input", "In") + DOUBLE_INPUTS),
            "every device": (["--out", "double"], several.format("output", "double") + DOUBLE_OUTPUTS),
            "no input": (["--in", "drums"], none.format("input", "drums") + DOUBLE_INPUTS),
            "an input's name for the output": (["-i", "0", "-o", "keys"], none.format("output", "keys")
                                               + DOUBLE_OUTPUTS),
            "empty": (["--in", ""], none.format("input", "") + DOUBLE_INPUTS),
            "a number with text after it": (["--in", "2x"], none.format("input", "2x") + DOUBLE_INPUTS),
            "no output device at all": (["--in", "0", "--out", "synth"], NO_DEVICE.format("output"), "0 2"),
        }
        for name, case in cases.items():
            options, expected = case[0], case[1]
            with self.subTest(name):
                port = free_udp_port()
                # A number typed would be taken: the error must come before any prompt.
                proxy = self.start(["127.0.0.1", str(port)] + options, stdin_text="0\n1\n",
                                   devices=case[2] if len(case) > 2 else None)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n"
                                 % (port, port) + expected)
                self.assertEqual(proxy.log(), ["INITIALIZE", "TERMINATE"])


class NoDevices(ProxyTestCase):
    def test_no_device_to_ask_for_is_an_error_instead_of_a_prompt(self):
        cases = {
            "no input": ([], "1 3", "input"),
            "no output": (["--in", "0"], "0 2", "output"),
            "no output, input asked for first": ([], "0 2", "output"),
            "no output, a negative number": (["--in", "0", "--out", "-2"], "0 2", "output"),
            "none at all": ([], "", "input"),
        }
        for name, (options, devices, direction) in cases.items():
            with self.subTest(name):
                port = free_udp_port()
                proxy = self.start(["127.0.0.1", str(port)] + options, stdin_text="0\n0\n", devices=devices)
                status, out = proxy.finish()
                self.assertEqual(status, 1)
                self.assertEqual(out, "Connecting to 127.0.0.1 on port %d\nReceiving on port %d\n"
                                 % (port, port) + NO_DEVICE.format(direction))
                self.assertEqual(proxy.log(), ["INITIALIZE", "TERMINATE"])


class Install(ProxyTestCase):
    def test_install_puts_the_program_and_its_manual_page_in_place(self):
        prefix = tempfile.mkdtemp(prefix="proxy-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run([os.environ["CMAKE"], "--install", os.environ["BUILD_DIR"], "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        program = os.path.join(prefix, "bin", "midi-osc-proxy")
        done = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((done.returncode, done.stdout), (0, "midi-osc-proxy %s\n" % VERSION))
        with open(os.path.join(prefix, "share", "man", "man1", "midi-osc-proxy.1")) as installed, \
                open(MANPAGE) as built:
            self.assertEqual(installed.read(), built.read())


class Traffic(ProxyTestCase):
    def test_every_addressing_scheme_is_played_from_oscsend(self):
        proxy = self.running()
        cases = [
            (["/midi", "m", "903C6400"], "WRITE 90 3C 64"),
            (["/midi2", "m", "B0076400"], "WRITE B0 07 64"),
            (["/1/note", "ii", "60", "100"], "WRITE 90 3C 64"),
            (["/16/cc", "ii", "7", "300"], "WRITE BF 07 7F"),
            (["/3/programchange", "i", "5"], "WRITE C2 05 00"),
            (["/3/aftertouch", "i", "90"], "WRITE D2 5A 00"),
            (["/4/polypressure", "if", "60", "0.5"], "WRITE A3 3C 3F"),
            (["/1/pitchbend", "f", "-1.0"], "WRITE E0 01 00"),
            (["/mcmpp/key/60/1", "f", "1.0"], "WRITE 90 3C 7F"),
            (["/mcmpp/cc/7/16", "i", "100"], "WRITE BF 07 64"),
            (["/mcmpp/programchange/1", "i", "5"], "WRITE C0 05 00"),
            (["/mcmpp/pitch/2", "i", "0"], "WRITE E1 00 40"),
        ]
        expected = []
        for command, write in cases:
            self.oscsend(*command)
            expected.append(write)
            deadline = time.monotonic() + WAIT
            while [l for l in proxy.log() if l.startswith("WRITE")] != expected:
                self.assertLess(time.monotonic(), deadline, (command, proxy.log()))
                time.sleep(0.01)
        out = proxy.wait_for("[MIDI_OUT] E1 00 40\n")
        self.assertIn("### Received 20 bytes\n[/1/note] timetag 0.1 (2 args), Method Arg: 0x00000090\n"
                      "[/1/note] 0: 60 (int32)\n[/1/note] 1: 100 (int32)\n[MIDI_OUT] 90 3C 64\n", out)
        self.assertIn("Original Path: /mcmpp/key/60/1\n>>>60/1\n[MIDI_OUT] 90 3C 7F\n", out)
        self.assertIn("[MIDI_OUT] C2 05\n", out)

    def test_sysex_in_blobs_from_python_liblo_is_written_once_complete(self):
        proxy = self.running()
        target = liblo.Address("127.0.0.1", self.local_port)
        head = bytes([0xF0]) + bytes(i % 128 for i in range(511))
        tail = bytes(i % 128 for i in range(487)) + bytes([0xF7])
        liblo.send(target, "/midi", ("b", list(head)))
        proxy.wait_for("blob with length 512\n")
        self.assertFalse([l for l in proxy.log() if l.startswith("SYSEX")])
        liblo.send(target, "/midi", ("b", list(tail)))
        proxy.wait_for("[MIDI_OUT] SysEx stream with 1000 bytes.\n")
        written = [l for l in proxy.wait_for_log("SYSEX " + " ".join("%02X" % b for b in head + tail))
                   if l.startswith("SYSEX")]
        self.assertEqual(len(written), 1)

    def wait_until_listening(self, proxy, dump):
        """Sends notes until oscdump shows one: it listens from then on. Returns its line."""
        for attempt in range(int(WAIT * 10)):
            proxy.feed("MIDI 90 3C 64")
            proxy.wait_for("[MIDI_IN] 90 3C 64\n" * (attempt + 1))
            ready, _, _ = select.select([dump.stdout], [], [], 0.1)
            if ready:
                return dump.stdout.readline().strip()
        self.fail("oscdump shows nothing")

    def test_midi_input_reaches_oscdump_as_bundles_of_midi1(self):
        proxy = self.running()
        dump = subprocess.Popen(["oscdump", "-L", str(self.peer_port)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (dump.kill(), dump.wait(), dump.stdout.close()))
        self.assertEqual(self.wait_until_listening(proxy, dump),
                         "00000000.00000000 /midi1 m MIDI [0x90 0x3c 0x64 0x00]")

    def test_short_messages_reach_python_liblo_in_order(self):
        proxy = self.running()
        peer = self.liblo_server(self.peer_port)
        received = []
        peer.add_method(None, None, lambda path, args, types: received.append((path, types, args[0])))
        proxy.feed(*["MIDI 80 %02X 40" % n for n in range(20)])
        deadline = time.monotonic() + WAIT
        while len(received) < 20 and time.monotonic() < deadline:
            peer.recv(100)
        self.assertEqual(received, [("/midi1", "m", (0x80, n, 0x40, 0)) for n in range(20)])
        out = proxy.wait_for("[MIDI_IN] 80 13 40\n")
        self.assertEqual(out.count("[MIDI_IN] 80 "), 20)

    def test_sysex_input_reaches_oscdump_as_blobs_of_512_bytes(self):
        # (python3-liblo is no judge here: it reads a received blob as a C string.)
        proxy = self.running()
        dump = subprocess.Popen(["oscdump", "-L", str(self.peer_port)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (dump.kill(), dump.wait(), dump.stdout.close()))
        self.wait_until_listening(proxy, dump)
        sysex = [0xF0] + [i % 128 for i in range(1098)] + [0xF7]
        proxy.feed("SYSEX " + " ".join("%02X" % b for b in sysex))
        lines = [dump.stdout.readline().strip() for _ in range(3)]
        self.assertEqual(lines, ["00000000.00000000 /midi1 b [%d byte blob]" % n for n in (512, 512, 76)])
        proxy.wait_for("[MIDI_IN] SysEx stream with 1100 bytes.\n")

    def test_rejected_packets_print_their_status_and_the_proxy_goes_on(self):
        proxy = self.running()
        bundle_head = b"#bundle\0" + bytes(8)
        cases = [
            (b"hello", "### Received 5 bytes\nInvalid OSC packet, status -2\n"),
            (b"#bundle\0" + bytes(7), "### Received 15 bytes\nInvalid OSC packet, status -1\n"),
            (b",i\0\0" + bytes(4), "### Received 8 bytes\nInvalid OSC packet, status -3\n"),
            # received whole, past 1024 bytes: an element of 2000 zero bytes is no message
            (bundle_head + struct.pack(">i", 2000) + bytes(2000),
             "### Received 2020 bytes\nInvalid OSC packet, status -2\n"),
        ]
        for data, lines in cases:
            with self.subTest(lines):
                self.send(data)
                proxy.wait_for(lines)
        # an element that starts past byte 1020 is looked at like any other
        first = osc_message("/1/nope")
        first += bytes(1001 - len(first))
        data = bundle_head + struct.pack(">i", len(first)) + first + struct.pack(">i", 60) + bytes(60)
        self.send(data)
        self.send(osc_message("/1/note", "i", 61))
        out = proxy.wait_for("[MIDI_OUT] 90 3D 7F\n")
        self.assertIn("### Received 1085 bytes\nInvalid OSC packet, status -2\n### Received 16 bytes\n", out)
        self.assertEqual([l for l in proxy.wait_for_log("WRITE 90 3D 7F") if l.startswith("WRITE")],
                         ["WRITE 90 3D 7F"])

    def test_trace_streams_through_a_pipe_while_running(self):
        # Read from a pipe while the proxy runs: each line must come as it is printed.
        proxy = self.running()
        for note in range(60, 64):
            self.oscsend("/1/note", "i", str(note))
            proxy.wait_for("[MIDI_OUT] 90 %02X 7F\n" % note)
        self.assertIsNone(proxy.proc.poll())


class SenderCheck(ProxyTestCase):
    def test_datagrams_from_another_address_are_ignored(self):
        proxy = self.running()
        port = self.send(osc_message("/1/note", "ii", 60, 100), source="127.0.0.2")
        proxy.wait_for("### Ignored 20 bytes from 127.0.0.2:%d\n" % port)
        self.send(osc_message("/1/note", "ii", 61, 100), source="127.0.0.1")
        out = proxy.wait_for("[MIDI_OUT] 90 3D 64\n")
        self.assertNotIn("90 3C 64", out)
        self.assertEqual([l for l in proxy.wait_for_log("WRITE 90 3D 64") if l.startswith("WRITE")],
                         ["WRITE 90 3D 64"])

    def test_any_sender_accepts_every_address(self):
        proxy = self.running(extra=["--any-sender"])
        self.send(osc_message("/1/note", "ii", 60, 100), source="127.0.0.2")
        out = proxy.wait_for("[MIDI_OUT] 90 3C 64\n")
        self.assertNotIn("Ignored", out)
        proxy.wait_for_log("WRITE 90 3C 64")


class Quiet(ProxyTestCase):
    def test_quiet_plays_both_ways_without_per_message_lines(self):
        for option in ("-q", "--quiet"):
            with self.subTest(option):
                peer_port = free_udp_port()
                peer = self.liblo_server(peer_port)
                received = []
                peer.add_method("/midi1", "m", lambda path, args: received.append(args[0]))
                proxy = self.running(extra=[option], peer_port=peer_port)
                self.oscsend("/1/note", "ii", "60", "100")
                self.oscsend("/mcmpp/key/60/1", "f", "1.0")
                proxy.wait_for_log("WRITE 90 3C 7F")
                proxy.feed("MIDI B0 07 64")
                deadline = time.monotonic() + WAIT
                while not received:
                    self.assertLess(time.monotonic(), deadline, "no bundle reached the peer")
                    peer.recv(10)
                self.assertEqual(tuple(received[0]), (0xB0, 0x07, 0x64, 0))
                # Errors still show, and they come after everything the datagrams before caused.
                self.send(b"hello")
                out = proxy.wait_for("Invalid OSC packet, status -2\n")
                self.assertIn("Receiving on port %d\n" % self.local_port, out)
                self.assertIn("Proxy is running!\n", out)
                for marker in ("###", "[MIDI_OUT]", "[MIDI_IN]", "[/1/note]", "Original Path:", ">>>"):
                    self.assertNotIn(marker, out)
                self.assertEqual([l for l in proxy.log() if l.startswith("WRITE")],
                                 ["WRITE 90 3C 64", "WRITE 90 3C 7F"])
                proxy.stop()


class Ending(ProxyTestCase):
    def test_sigterm_and_sigint_end_with_the_orderly_teardown_and_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                proxy = self.running()
                proxy.feed("MIDI 90 3C 64")  # the timer thread is busy too
                proxy.wait_for("[MIDI_IN] 90 3C 64\n")
                status, out = proxy.stop(sig)
                self.assertEqual(status, 0, out)
                log = proxy.log()
                self.assertEqual(log[-4:], ["PT_STOP", "CLOSE_OUTPUT", "CLOSE_INPUT", "TERMINATE"], log)
                self.assertEqual(log.count("PT_STOP"), 1)

    def test_sigterm_at_a_prompt_ends_the_program_the_ordinary_way(self):
        # Before the loop runs, a signal ends the program the ordinary way.
        proxy = self.start(["127.0.0.1", str(free_udp_port())], keep_stdin_open=True)
        proxy.wait_for("Type input number: ")
        status, _ = proxy.stop()
        self.assertEqual(status, -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
