#!/usr/bin/python3
"""Latency of the proxy with a map of 100 rules against the built-in namespace, both ways, on the
real ALSA sequencer, measured from Python in one run: OSC->MIDI (a datagram sent, its bytes read at
the virmidi port's rawmidi device) and MIDI->OSC (a controller written there, its datagram at the
peer). Reported, not asserted; run in the VM of tests/alsa-vm:

    sudo env PROXY=$PWD/build/release/proxy/midi-osc-proxy bash tests/alsa-vm/run --timeout 600 -- \\
        /usr/bin/python3 tests/realmidi/map_latency_vm.py [--samples N]
"""

import os
import random
import select
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from latency_vm import PROXY, percentiles  # noqa: E402
from midistack import Layout, Proxy, free_udp_port, osc_string  # noqa: E402


def map_of_100_rules():
    rules = ["/page/fader%d f 0..127 <-> cc 1 %d" % (i, i) for i in range(1, 61)]
    rules += ["/grid%d/{n} f <-> note %d {n}" % (i, i % 16 + 1) for i in range(1, 41)]
    return "\n".join(rules) + "\n"


def osc(address, tags, *values):
    data = osc_string(address) + osc_string("," + tags)
    for tag, value in zip(tags, values):
        data += struct.pack(">f" if tag == "f" else ">i", value)
    return data


def read_message(device):
    """One controller change from the wire: 3 bytes, or 2 where running status left its status out
    (the kernel keeps the running status from one opening of the device to the next)."""
    data = b""
    while len(data) < (3 if data[:1] and data[0] & 0x80 else 2):
        if not select.select([device], [], [], 1)[0]:
            raise AssertionError("nothing on the wire after %s" % data.hex(" "))
        data += os.read(device, 64)
    return data


def osc_to_midi(ports, samples, extra, datagram):
    """Datagrams 2 to 4 ms apart, each timed until its 3 bytes are read at the output's port."""
    in_dev, out_dev, _, out_raw = ports
    port = free_udp_port()
    raw = os.open(out_raw, os.O_RDONLY | os.O_NONBLOCK)
    proxy = Proxy(PROXY, ["127.0.0.1", free_udp_port(), port, "--in", in_dev, "--out", out_dev, "--quiet"] + extra)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        proxy.wait_for("Proxy is running!")
        rng = random.Random(7)
        latencies = []
        for i in range(samples):
            time.sleep(rng.uniform(0.002, 0.004))
            t0 = time.monotonic()
            sender.sendto(datagram(i % 128), ("127.0.0.1", port))
            got = read_message(raw)
            latencies.append(time.monotonic() - t0)
            if got[-1] != i % 128:
                raise AssertionError("expected value %d, got %s" % (i % 128, got.hex(" ")))
        return percentiles(latencies)
    finally:
        proxy.kill()
        sender.close()
        os.close(raw)


def midi_to_osc(ports, samples, extra, expected_tail):
    """Controller changes 2 to 4 ms apart, each timed until its datagram reaches the peer."""
    in_dev, out_dev, in_raw, _ = ports
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(1)
    proxy = Proxy(PROXY, ["127.0.0.1", peer.getsockname()[1], free_udp_port(), "--in", in_dev, "--out", out_dev,
                          "--quiet"] + extra)
    device = os.open(in_raw, os.O_WRONLY)
    try:
        proxy.wait_for("Proxy is running!")
        rng = random.Random(7)
        latencies = []
        for i in range(samples):
            time.sleep(rng.uniform(0.002, 0.004))
            t0 = time.monotonic()
            os.write(device, bytes([0xB0, 7, i % 128]))
            data = peer.recv(2048)
            latencies.append(time.monotonic() - t0)
            if data[-len(expected_tail(i % 128)):] != expected_tail(i % 128):
                raise AssertionError("unexpected datagram %s" % data.hex(" "))
        return percentiles(latencies)
    finally:
        proxy.kill()
        os.close(device)
        peer.close()


def main():
    samples = int(sys.argv[sys.argv.index("--samples") + 1]) if "--samples" in sys.argv else 500
    layout = Layout(PROXY)
    a = layout.virmidi[0]
    b = layout.virmidi[1] if len(layout.virmidi) > 1 else a
    ports = (layout.pm_input(b[2]), layout.pm_output(a[2]), Layout.rawmidi(b[0], b[1]), Layout.rawmidi(a[0], a[1]))
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    with tempfile.NamedTemporaryFile("w", suffix=".map") as f:
        f.write(map_of_100_rules())
        f.flush()
        for round_number in range(1, rounds + 1):  # the emulated VM warms up: rows taken in turn, again
            print_round(round_number, samples, measure(ports, samples, ["--map", f.name]))


def print_round(round_number, samples, rows):
    print("\n| round %d, measured from Python (in the VM), %d samples each | p50 / p99 |" % (round_number, samples))
    print("|---|---:|")
    for label, (p50, p99) in rows:
        print("| %s | %.0f / %.0f µs |" % (label, p50, p99))
    sys.stdout.flush()


def measure(ports, samples, mapped):
    return [
        ("OSC→MIDI, /1/cc, no map", osc_to_midi(ports, samples, [], lambda v: osc("/1/cc", "ii", 7, v))),
        ("OSC→MIDI, /1/cc behind the map", osc_to_midi(ports, samples, mapped, lambda v: osc("/1/cc", "ii", 7, v))),
        ("OSC→MIDI, /page/fader7, mapped", osc_to_midi(ports, samples, mapped,
                                                       lambda v: osc("/page/fader7", "f", float(v)))),
        ("MIDI→OSC, /midi1, no map", midi_to_osc(ports, samples, [], lambda v: bytes([0xB0, 7, v, 0]))),
        ("MIDI→OSC, /page/fader7, mapped", midi_to_osc(ports, samples, mapped,
                                                       lambda v: struct.pack(">f", float(v)))),
    ]


if __name__ == "__main__":
    main()
