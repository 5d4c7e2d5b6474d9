#!/usr/bin/python3
"""The two timed ends of the churn test, each a process of its own so that neither waits on the
test's other threads (in the emulated VM one Python process with several busy threads delayed its
own readings by tens of milliseconds):

    paced.py send HOST PORT RAWMIDI LOG   every 10 ms: OSC /midi1 A0 n and /midi2 A1 n to the
                                          proxy, and A0 n written into RAWMIDI (n counts from 0);
                                          at SIGTERM, "n <monotonic ns>" for each n sent into LOG
    paced.py read RAWMIDI LOG             reads RAWMIDI; at SIGTERM, "<monotonic ns> <hex bytes>"
                                          for each chunk read into LOG

Each prints "ready" once it runs. The clock is CLOCK_MONOTONIC, the same for every process.
"""

import os
import select
import signal
import sys
import time

from midistack import liblo  # noqa: E402

stop_r, stop_w = os.pipe()
signal.signal(signal.SIGTERM, lambda *_: os.write(stop_w, b"x"))


def stopped():
    return bool(select.select([stop_r], [], [], 0)[0])


def send(host, port, rawmidi, log):
    target = liblo.Address(host, int(port))
    fd = os.open(rawmidi, os.O_WRONLY)
    sent = []
    print("ready", flush=True)
    due = time.monotonic()
    number = 0
    while not stopped():
        high, low = (number >> 7) & 0x7F, number & 0x7F
        sent.append(time.monotonic_ns())
        liblo.send(target, "/midi1", ("m", (0xA0, high, low, 0)))
        liblo.send(target, "/midi2", ("m", (0xA1, high, low, 0)))
        os.write(fd, bytes([0xA0, high, low]))
        number += 1
        due += 0.01
        time.sleep(max(0.0, due - time.monotonic()))
    with open(log, "w") as out:
        out.writelines("%d %d\n" % (n, at) for n, at in enumerate(sent))


def read(rawmidi, log):
    fd = os.open(rawmidi, os.O_RDONLY | os.O_NONBLOCK)
    chunks = []
    # The kernel hands a reader bytes only once it has read or polled the device.
    try:
        chunks.append((time.monotonic_ns(), os.read(fd, 1 << 16)))
    except BlockingIOError:
        pass
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([fd, stop_r], [], [])
        if fd in ready:
            try:
                chunks.append((time.monotonic_ns(), os.read(fd, 1 << 16)))
            except BlockingIOError:
                pass
            continue
        break
    with open(log, "w") as out:
        out.writelines("%d %s\n" % (at, chunk.hex()) for at, chunk in chunks)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(*sys.argv[2:6])
    else:
        read(*sys.argv[2:4])
