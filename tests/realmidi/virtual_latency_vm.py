#!/usr/bin/python3
"""Latency through the proxy's own sequencer ports (--virtual) against the device path, both ways,
on the real ALSA sequencer in the VM, measured from Python in one run. Reported, not asserted.

    MIDI->OSC  a write to VirMIDI 0-1's rawmidi side -> the datagram at the peer: through
               PortMidi's input on VirMIDI 0-1 (the device path), or through the virtual input
               port, which VirMIDI 0-1 is connected to (aconnect)
    OSC->MIDI  a /midi datagram -> the bytes read at VirMIDI 0-0's rawmidi side: through PortMidi's
               output on VirMIDI 0-0, or through the virtual output port, connected to VirMIDI 0-0

    virtual_latency_vm.py [--samples N]     environment: PROXY (the executable)
"""

import os
import random
import re
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from latency_vm import percentiles, timed_midi_to_osc  # noqa: E402
from midistack import Layout, MidiParser, Proxy, free_udp_port, osc_string  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")


def start(args, peer_port, local_port):
    proxy = Proxy(PROXY, ["127.0.0.1", peer_port, local_port, "--quiet"] + args)
    out = proxy.wait_for("Proxy is running!")
    found = re.search(r"^Virtual ports: (\d+):0", out, re.M)
    return proxy, int(found.group(1)) if found else None


def midi_to_osc(args, connect, raw, samples):
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(2)
    proxy, client = start(args, peer.getsockname()[1], free_udp_port())
    try:
        if connect:
            subprocess.run(["aconnect", connect, "%d:0" % client], check=True)
            time.sleep(0.2)
        return timed_midi_to_osc(raw, peer, samples)
    finally:
        proxy.kill()
        peer.close()


def osc_to_midi(args, connect, raw, samples):
    local = free_udp_port()
    reader = os.open(raw, os.O_RDONLY | os.O_NONBLOCK)
    proxy, client = start(args, free_udp_port(), local)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if connect:
            subprocess.run(["aconnect", "%d:1" % client, connect], check=True)
            time.sleep(0.2)
        while select.select([reader], [], [], 0)[0]:
            os.read(reader, 4096)
        latencies, rng = [], random.Random(7)
        parser = MidiParser()  # the rawmidi side may use running status
        for i in range(samples):
            time.sleep(rng.uniform(0.002, 0.004))
            message = bytes([0xB0, i & 0x7F, (i >> 7) & 0x7F])
            datagram = osc_string("/midi") + osc_string(",m") + message + b"\0"
            t0 = time.monotonic()
            sender.sendto(datagram, ("127.0.0.1", local))
            while len(parser.messages) <= i:
                if not select.select([reader], [], [], 2)[0]:
                    raise AssertionError("nothing read for %s" % message.hex(" "))
                parser.feed(os.read(reader, 16))
            latencies.append(time.monotonic() - t0)
            got = parser.messages[i]
            if got != message:
                raise AssertionError("expected %s, got %s" % (message.hex(" "), got.hex(" ")))
        return percentiles(latencies)
    finally:
        proxy.kill()
        sender.close()
        os.close(reader)


def main():
    samples = int(sys.argv[sys.argv.index("--samples") + 1]) if "--samples" in sys.argv else 300
    layout = Layout(PROXY)
    (card_a, dev_a, name_a), (card_b, dev_b, name_b) = layout.virmidi[:2]
    raw_a, raw_b = Layout.rawmidi(card_a, dev_a), Layout.rawmidi(card_b, dev_b)
    seq_a, seq_b = "Virtual Raw MIDI %d-%d:0" % (card_a, dev_a), "Virtual Raw MIDI %d-%d:0" % (card_b, dev_b)
    devices = ["--in", layout.pm_input(name_b), "--out", layout.pm_output(name_a)]
    rows = [
        ("MIDI→OSC, device (PortMidi input)", midi_to_osc(devices, None, raw_b, samples)),
        ("MIDI→OSC, virtual input port", midi_to_osc(["--virtual"], seq_b, raw_b, samples)),
        ("MIDI→OSC, virtual input port, --poll", midi_to_osc(["--virtual", "--poll"], seq_b, raw_b, samples)),
        ("OSC→MIDI, device (PortMidi output)", osc_to_midi(devices, None, raw_a, samples)),
        ("OSC→MIDI, virtual output port", osc_to_midi(["--virtual"], seq_a, raw_a, samples)),
    ]
    print("\n| %d samples each, from Python in the VM | p50 / p99 |" % samples)
    print("|---|---:|")
    for label, (p50, p99) in rows:
        print("| %s | %.0f / %.0f µs |" % (label, p50, p99))


if __name__ == "__main__":
    main()
