#!/usr/bin/python3
"""How close to their timetags the proxy plays timed bundles (--timetags), measured on the test
double's executable with the real clocks: python3-liblo sends bundles due 0.3 s ahead, the
double's log stamps every MIDI write with the real-time clock, and the difference between the
write and the bundle's timetag is the proxy's error (positive: late).

    timetags_lateness.py PROXY_DOUBLE [--bundles N] [--spacing S] [--ahead S] [--runs R]

Prints one line per run and one for all runs together. No figure is asserted; the exit status is
non-zero only if a message is lost, reordered or played early by more than 0.1 ms.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

try:
    import liblo
except ImportError:  # Debian 13 on: the pyliblo3 fork of pyliblo
    import pyliblo3 as liblo

NTP_TO_UNIX = 2208988800


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def one_run(proxy_double, bundles, spacing, ahead):
    directory = tempfile.mkdtemp(prefix="timetags-bench-")
    os.mkfifo(os.path.join(directory, "in"))
    open(os.path.join(directory, "log-times"), "w").close()
    port = free_udp_port()
    env = dict(os.environ, MIDI_OSC_PROXY_DOUBLE=directory)
    proc = subprocess.Popen([proxy_double, "127.0.0.1", str(free_udp_port()), str(port), "--in", "0",
                             "--out", "1", "--timetags", "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    try:
        while "Proxy is running!" not in proc.stdout.readline():
            pass
        target = liblo.Address("127.0.0.1", port)
        start = liblo.time() + 0.05
        due = []
        for i in range(bundles):
            send_at = start + i * spacing
            while liblo.time() < send_at:
                time.sleep(min(0.001, max(0.0, send_at - liblo.time())))
            tag = send_at + ahead
            # Two messages a bundle, as a note and the controller after it.
            liblo.send(target, liblo.Bundle(tag, liblo.Message("/midi", ("m", (0x90, i % 128, 100, 0))),
                                            liblo.Message("/midi", ("m", (0xB0, i % 128, 1, 0)))))
            due += [tag - NTP_TO_UNIX] * 2
        deadline = time.monotonic() + ahead + 5
        writes = []
        while time.monotonic() < deadline:
            with open(os.path.join(directory, "log")) as f:
                writes = [line.split(" ", 1) for line in f.read().splitlines() if " WRITE " in line]
            if len(writes) >= len(due):
                break
            time.sleep(0.05)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(directory, ignore_errors=True)
    expected = []
    for i in range(bundles):
        expected += ["WRITE 90 %02X 64" % (i % 128), "WRITE B0 %02X 01" % (i % 128)]
    if [what for _, what in writes] != expected:
        raise SystemExit("lost or reordered: %d of %d written" % (len(writes), len(expected)))
    return [(int(stamp) / 1e9 - d) * 1000 for (stamp, _), d in zip(writes, due)]


def describe(errors):
    return ("%5d messages  min %+.3f  p50 %+.3f  p99 %+.3f  max %+.3f ms"
            % (len(errors), min(errors), percentile(errors, 50), percentile(errors, 99), max(errors)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("proxy_double")
    parser.add_argument("--bundles", type=int, default=500)
    parser.add_argument("--spacing", type=float, default=0.004)
    parser.add_argument("--ahead", type=float, default=0.3)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    everything = []
    for run in range(args.runs):
        errors = one_run(args.proxy_double, args.bundles, args.spacing, args.ahead)
        print("run %d: %s" % (run + 1, describe(errors)))
        everything += errors
    print("all:   %s" % describe(everything))
    if min(everything) < -0.1:
        raise SystemExit("played early")


if __name__ == "__main__":
    main()
