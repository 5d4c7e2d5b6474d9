#!/usr/bin/python3
"""A user-space ALSA sequencer client for the real-MIDI suite, on libasound through ctypes: a
device that can come and go, as a program with MIDI ports does.

    seqclient.py NAME         a client NAME with one readable port NAME (a MIDI input to
                              PortMidi); every line of standard input (hex bytes: "90 3C 64")
                              is sent from it to its subscribers
    seqclient.py --sink NAME  a client NAME with one writable port NAME (a MIDI output to
                              PortMidi); prints "got <hex bytes>" for every message it receives
    seqclient.py --count NAME FIRST
                              a client NAME with one port NAME both ways (a MIDI input and output
                              to PortMidi), made once a line arrives on standard input (so that
                              the port comes at once, the program already running; it prints
                              "armed" before): sends a numbered message every 10 ms (A1 and the
                              number from FIRST on in its two data bytes) and prints
                              "got <hex bytes>" for every message it receives, like a sink

It prints "ready <client>:<port>" once the port is there, and ends at the end of its input (a
sink: when killed).
"""

import ctypes
import sys
import threading
import time

asound = ctypes.CDLL("libasound.so.2")

SND_SEQ_OPEN_DUPLEX = 3
SND_SEQ_PORT_CAP_READ = 1 << 0
SND_SEQ_PORT_CAP_WRITE = 1 << 1
SND_SEQ_PORT_CAP_SUBS_READ = 1 << 5
SND_SEQ_PORT_CAP_SUBS_WRITE = 1 << 6
SND_SEQ_PORT_TYPE_MIDI_GENERIC = 1 << 1
SND_SEQ_PORT_TYPE_APPLICATION = 1 << 20
SND_SEQ_EVENT_NONE = 255
SND_SEQ_ADDRESS_SUBSCRIBERS = 254
SND_SEQ_ADDRESS_UNKNOWN = 253
SND_SEQ_QUEUE_DIRECT = 253


class Event(ctypes.Structure):
    """snd_seq_event_t: type, flags, tag, queue, time (8), source, dest, data (12)."""
    _fields_ = [("type", ctypes.c_ubyte), ("flags", ctypes.c_ubyte), ("tag", ctypes.c_ubyte),
                ("queue", ctypes.c_ubyte), ("time", ctypes.c_ubyte * 8),
                ("source_client", ctypes.c_ubyte), ("source_port", ctypes.c_ubyte),
                ("dest_client", ctypes.c_ubyte), ("dest_port", ctypes.c_ubyte),
                ("data", ctypes.c_ubyte * 12)]


def check(result, what):
    if result < 0:
        sys.exit("seqclient: %s failed (%d)" % (what, result))
    return result


def open_client(name, caps):
    seq = ctypes.c_void_p()
    check(asound.snd_seq_open(ctypes.byref(seq), b"default", SND_SEQ_OPEN_DUPLEX, 0), "snd_seq_open")
    check(asound.snd_seq_set_client_name(seq, name), "snd_seq_set_client_name")
    port = check(asound.snd_seq_create_simple_port(
        seq, name, caps, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION),
        "snd_seq_create_simple_port")
    encoder = ctypes.c_void_p()
    check(asound.snd_midi_event_new(1 << 16, ctypes.byref(encoder)), "snd_midi_event_new")
    asound.snd_midi_event_no_status(encoder, 1)
    print("ready %d:%d" % (asound.snd_seq_client_id(seq), port), flush=True)
    return seq, port, encoder


def source(name):
    seq, port, encoder = open_client(name, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)
    for line in sys.stdin:
        data = bytes.fromhex(line)
        at = 0
        while at < len(data):
            event = Event()
            used = check(asound.snd_midi_event_encode(encoder, data[at:], len(data) - at, ctypes.byref(event)),
                         "snd_midi_event_encode")
            at += max(used, 1)
            if event.type == SND_SEQ_EVENT_NONE:
                continue
            event.source_port = port
            event.dest_client, event.dest_port = SND_SEQ_ADDRESS_SUBSCRIBERS, SND_SEQ_ADDRESS_UNKNOWN
            event.queue = SND_SEQ_QUEUE_DIRECT
            check(asound.snd_seq_event_output_direct(seq, ctypes.byref(event)), "snd_seq_event_output_direct")
    asound.snd_seq_close(seq)


def send_event(seq, port, status, data1, data2):
    """A note-style event (status 8n..An) from the port to its subscribers, at once."""
    event = Event()
    event.type = {0x80: 7, 0x90: 6, 0xA0: 8}[status & 0xF0]  # NOTEOFF, NOTEON, KEYPRESS
    event.data[0], event.data[1], event.data[2] = status & 0x0F, data1, data2
    event.source_port = port
    event.dest_client, event.dest_port = SND_SEQ_ADDRESS_SUBSCRIBERS, SND_SEQ_ADDRESS_UNKNOWN
    event.queue = SND_SEQ_QUEUE_DIRECT
    check(asound.snd_seq_event_output_direct(seq, ctypes.byref(event)), "snd_seq_event_output_direct")


def count(name, first):
    caps = (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE
            | SND_SEQ_PORT_CAP_SUBS_WRITE)
    print("armed", flush=True)
    sys.stdin.readline()
    seq, port, encoder = open_client(name, caps)

    def numbers():
        number, due = first, time.monotonic()
        while True:
            send_event(seq, port, 0xA1, (number >> 7) & 0x7F, number & 0x7F)
            number += 1
            due += 0.01
            time.sleep(max(0.0, due - time.monotonic()))

    threading.Thread(target=numbers, daemon=True).start()
    receive(seq, encoder)


def sink(name):
    seq, _, encoder = open_client(name, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)
    receive(seq, encoder)


def receive(seq, encoder):
    event = ctypes.POINTER(Event)()
    decoded = ctypes.create_string_buffer(1 << 16)
    while True:
        if asound.snd_seq_event_input(seq, ctypes.byref(event)) < 0:
            continue
        n = asound.snd_midi_event_decode(encoder, decoded, len(decoded), event)
        if n > 0:
            print("got " + decoded.raw[:n].hex(" ").upper(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "--sink":
        sink(sys.argv[2].encode())
    elif sys.argv[1] == "--count":
        count(sys.argv[2].encode(), int(sys.argv[3]))
    else:
        source(sys.argv[1].encode())
