#!/usr/bin/python3
"""MIDI->OSC latency of the proxy on the real ALSA sequencer against a UDP half round trip, both
measured from Python in the same run (the way a user's script would see them), for the proxy as
it starts (waiting for input) and with --poll. Reported, not asserted; run by scripts/bench-vm in
the VM of tests/alsa-vm after bench/vm/vm_bench.cpp, which measures the same from C++.

    latency_vm.py [--samples N]     environment: PROXY (the executable)
"""

import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from midistack import Layout, Proxy, free_udp_port  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")


def percentiles(values):
    values = sorted(values)
    at = lambda q: values[min(len(values) - 1, max(0, int(q * len(values) + 0.999999) - 1))]  # noqa: E731
    return at(0.50) * 1e6, at(0.99) * 1e6


def half_round_trip(samples):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    b.bind(("127.0.0.1", 0))
    a.settimeout(1)
    b.settimeout(0.2)
    stop = threading.Event()

    def echo():
        while not stop.is_set():
            try:
                data, sender = b.recvfrom(64)
            except socket.timeout:
                continue
            b.sendto(data, sender)

    thread = threading.Thread(target=echo, daemon=True)
    thread.start()
    halves = []
    for i in range(samples + 50):
        time.sleep(0.002)
        t0 = time.monotonic()
        a.sendto(b"x" * 16, b.getsockname())
        a.recv(64)
        if i >= 50:
            halves.append((time.monotonic() - t0) / 2)
    stop.set()
    thread.join()
    a.close()
    b.close()
    return percentiles(halves)


def timed_midi_to_osc(raw, peer, samples):
    """Writes numbered controller changes into the rawmidi device `raw`, 2 to 4 ms apart, each
    timed until its datagram reaches the socket `peer`: p50 and p99 in µs."""
    device = os.open(raw, os.O_WRONLY)
    try:
        latencies = []
        rng = random.Random(7)
        for i in range(samples):
            time.sleep(rng.uniform(0.002, 0.004))
            message = bytes([0xB0, i & 0x7F, (i >> 7) & 0x7F])
            t0 = time.monotonic()
            os.write(device, message)
            data = peer.recv(2048)
            latencies.append(time.monotonic() - t0)
            if data[-4:-1] != message:
                raise AssertionError("expected %s, got %s" % (message.hex(" "), data.hex(" ")))
    finally:
        os.close(device)
    return percentiles(latencies)


def midi_to_osc(ports, samples, extra):
    in_dev, out_dev, in_raw = ports
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(1)
    proxy = Proxy(PROXY, ["127.0.0.1", peer.getsockname()[1], free_udp_port(), "--in", in_dev, "--out", out_dev,
                          "--quiet"] + extra)
    try:
        proxy.wait_for("Proxy is running!")
        return timed_midi_to_osc(in_raw, peer, samples)
    finally:
        proxy.kill()
        peer.close()


def main():
    samples = int(sys.argv[sys.argv.index("--samples") + 1]) if "--samples" in sys.argv else 500
    layout = Layout(PROXY)
    a = layout.virmidi[0]
    b = layout.virmidi[1] if len(layout.virmidi) > 1 else a
    ports = (layout.pm_input(b[2]), layout.pm_output(a[2]), Layout.rawmidi(b[0], b[1]))
    floor = half_round_trip(samples)
    waiting = midi_to_osc(ports, samples, [])
    polling = midi_to_osc(ports, samples, ["--poll"])
    print("\n| measured from Python (in the VM) | p50 / p99 | ratio to the half round trip |")
    print("|---|---:|---:|")
    print("| UDP half round trip, Python echo | %.0f / %.0f µs | |" % floor)
    for label, (p50, p99) in (("waiting for input", waiting), ("--poll", polling)):
        print("| MIDI→OSC, %s | %.0f / %.0f µs | %.2f / %.2f |" % (label, p50, p99, p50 / floor[0], p99 / floor[1]))


if __name__ == "__main__":
    main()
