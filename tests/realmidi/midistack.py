"""The ALSA and OSC ends of the real-MIDI checks: rawmidi readers and writers, the virmidi layout
as PortMidi and ALSA see it, the proxy process, a UDP peer that keeps every datagram, and the
OSC bytes the proxy is expected to send.

Everything here talks to the kernel's devices or to sockets directly; nothing imports the proxy.
"""

import fcntl
import os
import queue
import re
import select
import socket
import struct
import subprocess
import sys
import termios
import threading
import time

try:
    import liblo  # noqa: F401  (the suite's tests take it from here)
except ImportError:  # Debian 13 on: the pyliblo3 fork of pyliblo
    import pyliblo3 as liblo  # noqa: F401

WAIT = float(os.environ.get("REALMIDI_WAIT", "30"))  # only ever waited for, never asserted
RAWMIDI_BUFFER = 4096  # the kernel's buffer for a rawmidi device's output, in bytes
SNDRV_RAWMIDI_IOCTL_DRAIN = 0x40045731  # _IOW('W', 0x31, int)
SNDRV_RAWMIDI_STREAM_OUTPUT = 0

# struct snd_rawmidi_params (linux/asound.h): stream, buffer_size, avail_min, flags, mode,
# reserved[12]; 48 bytes on x86_64. _IOWR('W', 0x10, 48).
_SNDRV_RAWMIDI_IOCTL_PARAMS = 0xC0305710
_SNDRV_RAWMIDI_STREAM_INPUT = 1
_PARAMS = "iiQQII12s"



def suite():
    """The real-MIDI suite's main module, whose setUpModule finds the devices and starts the bridge's
    ends: realmidi_test, run as a script or imported by a test module run on its own."""
    main = sys.modules.get("__main__")
    if hasattr(main, "Bridge"):
        return main
    import realmidi_test
    return realmidi_test


def set_up_suite():
    """A test module's setUpModule. unittest sets up the module a test class comes from, which is
    the test module itself when it runs on its own: the suite's devices are found then."""
    if suite().layout is None:
        suite().setUpModule()

def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.01)


# ---- MIDI byte streams ------------------------------------------------------------------------

def data_length(status):
    """Data bytes after a status byte (0 for real-time, SysEx start/end and undefined ones)."""
    if status < 0xF0:
        return 1 if status & 0xF0 in (0xC0, 0xD0) else 2
    return {0xF1: 1, 0xF2: 2, 0xF3: 1}.get(status, 0)


class MidiParser:
    """Splits a rawmidi byte stream into messages, expanding running status, the way a receiving
    instrument would. Real-time bytes are messages of their own wherever they stand, SysEx is one
    message from F0 to F7. Bytes that fit nowhere are kept as ('stray', byte) so a test sees them."""

    def __init__(self):
        self.running = None
        self.pending = []
        self.sysex = None
        self.messages = []

    def feed(self, data):
        for byte in data:
            if byte >= 0xF8:
                self.messages.append(bytes([byte]))
            elif self.sysex is not None:
                if byte == 0xF7:
                    self.sysex.append(byte)
                    self.messages.append(bytes(self.sysex))
                    self.sysex = None
                elif byte >= 0x80:  # a status byte cuts the SysEx short
                    self.messages.append(("cut", bytes(self.sysex)))
                    self.sysex = None
                    self._status(byte)
                else:
                    self.sysex.append(byte)
            elif byte == 0xF0:
                self.running = None
                self.pending = []
                self.sysex = bytearray([byte])
            elif byte >= 0x80:
                self._status(byte)
            elif self.pending:
                self.pending.append(byte)
                self._complete()
            elif self.running is not None:
                self.pending = [self.running, byte]
                self._complete()
            else:
                self.messages.append(("stray", byte))

    def _status(self, byte):
        self.pending = [byte]
        self.running = byte if byte < 0xF0 else None
        self._complete()

    def _complete(self):
        if len(self.pending) == 1 + data_length(self.pending[0]):
            self.messages.append(bytes(self.pending))
            self.pending = []


def parse_midi(data):
    parser = MidiParser()
    parser.feed(data)
    return parser.messages


class RawMidiReader:
    """Reads everything the sequencer sends out of one rawmidi device (what PortMidi writes to the
    virmidi port) with a rawmidi buffer large enough for the biggest SysEx of the tests. The
    kernel drops these bytes unless the device is open for reading, so open this first."""

    def __init__(self, path, buffer_size=1 << 20):
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        params = struct.pack(_PARAMS, _SNDRV_RAWMIDI_STREAM_INPUT, 0, buffer_size, 1, 0, 0, b"")
        fcntl.ioctl(self.fd, _SNDRV_RAWMIDI_IOCTL_PARAMS, params)
        self.data = bytearray()
        # The kernel hands a reader bytes only once it has read or polled the device, and drops
        # what comes before: read once now, not whenever the thread first gets to run (on a busy
        # machine the messages sent right after opening were lost that way).
        try:
            self._took(os.read(self.fd, 1 << 16))
        except BlockingIOError:
            pass
        self.lock = threading.Lock()
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.fd in ready:
                try:
                    chunk = os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    chunk = b""
                if chunk:
                    with self.lock:
                        self._took(chunk)
                    continue
            if self.stop_r in ready:
                return

    def _took(self, chunk):
        """Keeps a chunk just read (with the lock held, once the thread runs)."""
        self.data += chunk

    def bytes(self):
        with self.lock:
            return bytes(self.data)

    def messages(self):
        return parse_midi(self.bytes())

    def wait_messages(self, count, timeout=WAIT):
        wait_until(lambda: len(self.messages()) >= count,
                   lambda: "%d MIDI messages on %s, got %d: %s"
                   % (count, self.path, len(self.messages()), self.bytes()[:200].hex(" ")),
                   timeout)
        return self.messages()

    def wait_bytes(self, count, timeout=WAIT):
        wait_until(lambda: len(self.bytes()) >= count,
                   lambda: "%d bytes on %s, got %d" % (count, self.path, len(self.bytes())), timeout)
        return self.bytes()

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(WAIT)
        os.close(self.fd)
        os.close(self.stop_r)
        os.close(self.stop_w)


class RawMidiWriter:
    """Writes bytes into one rawmidi device: they reach PortMidi's input from the virmidi port."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_WRONLY)

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            view = view[os.write(self.fd, view):]

    def write_drained(self, data):
        """Writes data and waits until the kernel has taken all of it from the device's buffer. A
        write that starts while VirMIDI still takes the bytes of the one before can hand on stale
        bytes, what was written one buffer (4 KiB) earlier: kernel 6.1 moves the buffer's end
        before it copies the new bytes in (tests/realmidi/NOTES.md)."""
        assert len(data) <= RAWMIDI_BUFFER
        self.write(data)
        fcntl.ioctl(self.fd, SNDRV_RAWMIDI_IOCTL_DRAIN, struct.pack("i", SNDRV_RAWMIDI_STREAM_OUTPUT))

    def close(self):
        os.close(self.fd)


# ---- OSC --------------------------------------------------------------------------------------

def osc_string(text):
    data = text.encode() + b"\0"
    return data + b"\0" * (-len(data) % 4)


def midi_element(message):
    """The /midi1 element the proxy sends for one short message (status, data1, data2, 0)."""
    arg = bytes(message) + b"\0" * (4 - len(message))
    return osc_string("/midi1") + osc_string(",m") + arg


def blob_element(data):
    data = bytes(data)
    return (osc_string("/midi1") + osc_string(",b") + struct.pack(">I", len(data)) + data
            + b"\0" * (-len(data) % 4))


def bundle(*elements):
    """A bundle with timetag 0/0, as the proxy sends them."""
    return (osc_string("#bundle") + b"\0" * 8
            + b"".join(struct.pack(">I", len(e)) + e for e in elements))


def split_bundle(datagram):
    """The elements of a bundle with timetag 0/0; raises AssertionError on anything else."""
    if datagram[:16] != osc_string("#bundle") + b"\0" * 8:
        raise AssertionError("not a bundle with timetag 0/0: " + datagram[:32].hex(" "))
    elements, at = [], 16
    while at < len(datagram):
        (size,) = struct.unpack_from(">I", datagram, at)
        if size % 4 or at + 4 + size > len(datagram):
            raise AssertionError("bad element size %d at %d: %s" % (size, at, datagram.hex(" ")))
        elements.append(datagram[at + 4:at + 4 + size])
        at += 4 + size
    return elements


def decode_element(element):
    """('m', message bytes) for a /midi1 ,m element, ('b', data) for /midi1 ,b."""
    if element[:12] == osc_string("/midi1") + osc_string(",m") and len(element) == 16:
        return ("m", element[12:16])
    if element[:12] == osc_string("/midi1") + osc_string(",b"):
        (size,) = struct.unpack_from(">I", element, 12)
        if len(element) == 16 + size + (-size % 4):
            return ("b", element[16:16 + size])
    raise AssertionError("unexpected element " + element.hex(" "))


class Peer:
    """The proxy's OSC peer: a UDP socket on 127.0.0.1 that keeps every datagram it gets."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE (root)
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if self.closed:
                return
            with self.lock:
                self.datagrams.append(data)

    def received(self):
        with self.lock:
            return list(self.datagrams)

    def wait_datagrams(self, count, timeout=WAIT):
        wait_until(lambda: len(self.received()) >= count,
                   lambda: "%d datagrams at the peer, got %d" % (count, len(self.received())),
                   timeout)
        return self.received()

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(WAIT)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


# ---- the proxy process ------------------------------------------------------------------------

def terminal():
    """A pseudo-terminal without echo: (the side to type into, the side the proxy reads). The VM's
    init mounts no devpts; it is mounted here (as root) when missing."""
    if not os.path.exists("/dev/pts/ptmx"):
        os.makedirs("/dev/pts", exist_ok=True)
        subprocess.run(["mount", "-t", "devpts", "-o", "ptmxmode=0666", "devpts", "/dev/pts"], check=True,
                       timeout=WAIT)
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


# The proxy finds PortMidi's client's descriptor among its own sequencer descriptors, looking at up
# to 16: started with 16 open already, it cannot tell which is PortMidi's, and the wake-up client
# wakes the reader instead.
SEQUENCER_DESCRIPTORS_LOOKED_AT = 16


class SequencerDescriptors:
    """Descriptors open on the sequencer, for a proxy to inherit (each is a client of the kernel's);
    none with count 0."""

    def __init__(self, count):
        self.fds = [os.open("/dev/snd/seq", os.O_RDWR | os.O_NONBLOCK) for _ in range(count)]

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


class Proxy:
    """One run of the proxy, its standard output gathered as it comes. Its standard input is a
    terminal, where it asks for a device not given (stdin_text is typed there, then the end of
    input); with terminal=False it is a pipe that holds stdin_text, and nothing is asked."""

    def __init__(self, program, args, stdin_text=None, terminal=True, env=None, pass_fds=()):
        self.args = [program] + [str(a) for a in args]
        if terminal:
            typing, reading = globals()["terminal"]()
            self.proc = subprocess.Popen(self.args, stdin=reading, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=env, pass_fds=pass_fds)
            os.close(reading)
            text = stdin_text or ""
            # The end of input: ^D at a line's start; after a part of a line, one more.
            text += "\x04\x04" if text and not text.endswith("\n") else "\x04"
            try:
                os.write(typing, text.encode())
            except OSError:
                pass
            self.typing = typing
        else:
            self.typing = None
            self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=env, pass_fds=pass_fds)
            try:
                if stdin_text is not None:
                    self.proc.stdin.write(stdin_text.encode())
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._drain, args=(self.proc.stdout, self.out),
                                         daemon=True),
                        threading.Thread(target=self._drain, args=(self.proc.stderr, self.err),
                                         daemon=True)]
        for t in self.threads:
            t.start()

    def _drain(self, stream, into):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self.lock:
                into += chunk

    def text(self):
        with self.lock:
            return self.out.decode(errors="replace")

    def stderr(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def wait_for(self, fragment, count=1, timeout=WAIT):
        """Waits until the output holds fragment count times; returns the output so far. Fails at
        once if the proxy ends first."""
        deadline = time.monotonic() + timeout
        while self.text().count(fragment) < count:
            ended = self.proc.poll() is not None and not any(t.is_alive() for t in self.threads)
            if ended or time.monotonic() > deadline:
                raise AssertionError("%s waiting for %d x %r in the proxy's output:\n%s\nstderr:\n%s"
                                     % ("the proxy ended" if ended else "timed out", count,
                                        fragment, self.text()[-3000:], self.stderr()[-2000:]))
            time.sleep(0.01)
        return self.text()

    def finish(self, timeout=WAIT):
        """Waits for the process to end; returns its exit status."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the proxy did not end:\n" + self.text()[-3000:])
        for t in self.threads:
            t.join(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.typing is not None:
            os.close(self.typing)
            self.typing = None
        return status

    def stop(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.finish()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()


# ---- the MIDI layout --------------------------------------------------------------------------

class Layout:
    """The virmidi ports of this machine: their sequencer ports from `aconnect -l` (VirMIDI C-D is
    rawmidi device hw:C,D), PortMidi device numbers
    from the proxy's own device lists (the proxy is the only PortMidi program here)."""

    def __init__(self, program):
        listing = subprocess.run(["aconnect", "-l"], capture_output=True, text=True, timeout=WAIT)
        self.virmidi = []  # (card, device, name), in sequencer client order
        for m in re.finditer(r"^\s+\d+ '(VirMIDI (\d+)-(\d+))\s*'", listing.stdout, re.M):
            self.virmidi.append((int(m.group(2)), int(m.group(3)), m.group(1)))
        run = subprocess.run([program, "--list"], capture_output=True, text=True, timeout=WAIT)
        self.listing = run.stdout
        self.inputs, self.outputs = {}, {}
        line = r"^(?:Type input number: )?\[ *(\d+)\] ([^,:\n]+)[,:] (.*) \((?:default )?(input|output)\)$"
        for m in re.finditer(line, run.stdout, re.M):
            (self.inputs if m.group(4) == "input" else self.outputs)[int(m.group(1))] = m.group(3)

    def pm_input(self, name):
        return next(n for n, v in self.inputs.items() if v == name)

    def pm_output(self, name):
        return next(n for n, v in self.outputs.items() if v == name)

    @staticmethod
    def rawmidi(card, device):
        return "/dev/snd/midiC%dD%d" % (card, device)


def start_wired(case, *options):
    """The proxy between the suite's rawmidi ports and a Peer, with options, for one test of `case`:
    its reader, writer, peer, port, proxy and target (the proxy's OSC address), each closed at its
    end."""
    s = suite()
    case.reader = RawMidiReader(s.OUT_RAW)
    case.addCleanup(case.reader.close)
    case.writer = RawMidiWriter(s.IN_RAW)
    case.addCleanup(case.writer.close)
    case.peer = Peer()
    case.addCleanup(case.peer.close)
    case.port = free_udp_port()
    case.proxy = Proxy(s.PROXY, ["127.0.0.1", case.peer.port, case.port, "--in", s.IN_DEV,
                                 "--out", s.OUT_DEV] + list(options))
    case.addCleanup(case.proxy.kill)
    case.proxy.wait_for("Proxy is running!")
    case.target = liblo.Address("127.0.0.1", case.port)
