"""A device that keeps coming and going while the others carry traffic, on the real ALSA sequencer:
VirMIDI 0-0 as input 1 and output 1 (the devices never touched), and seqclient.py --count, a
sequencer client with one port both ways, as input 2 and output 2: killed and started again every
few seconds. Numbered messages run on all four paths, 100 a second each.

Asserted: the untouched input and output lose nothing, duplicate nothing and keep their order; the
churning output gets nothing late (nothing sent before its client started) and nothing twice, and
each of the churning device's incarnations is played to and heard; one gone and one back line per
change; descriptors and threads the same at the end as at the start.
Reported, not asserted: the untouched output's longest wait around each change against quiet
moments of the same run, and the proxy's memory.

Environment: CHURN_SECONDS (how long the device churns, default 60), CHURN_OCCUPY=1 (a client
takes the churning device's number while it is gone, so that it comes back under a new one),
CHURN_REPORT (a file the figures are written to, as JSON), CHURN_TRACE (a file the proxy's
trace is written to, with -t), CHURN_CONTROL=1 (the proxy runs without the churning device: what
the changes cost the VM itself; only reported).

Pulled into realmidi_test.py; runs where that suite runs (the alsa-vm VM).
"""

import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from live_rig_test import Client, sink
from midistack import WAIT, Layout, MidiParser, Peer, Proxy, free_udp_port, split_bundle

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PROXY = os.environ.get("PROXY") or os.path.join(TOP, "build/release/proxy/midi-osc-proxy")
PYTHON = "/usr/bin/python3"
CHURN = "churn rig"
SECONDS = float(os.environ.get("CHURN_SECONDS", "60"))
OCCUPY = os.environ.get("CHURN_OCCUPY") == "1"
TRACE = os.environ.get("CHURN_TRACE")
# The VM's own share: the device churns as ever, but the proxy does not use it (nothing asserted).
CONTROL = os.environ.get("CHURN_CONTROL") == "1"
WINDOW = 0.15  # either side of a change
GRACE = 0.5
LINES = {what: "MIDI %s 2 'ALSA: %s' is %s" % (direction, CHURN, what_text)
         for what, direction, what_text in (("in_gone", "IN", "gone -"), ("out_gone", "OUT", "gone -"),
                                            ("in_back", "IN", "back."), ("out_back", "OUT", "back."))}


def number_of(message):
    return message[1] << 7 | message[2]


def paced(*args):
    """One end of paced.py, once it runs."""
    end = subprocess.Popen([PYTHON, os.path.join(HERE, "paced.py")] + [str(a) for a in args],
                           stdout=subprocess.PIPE, text=True)
    if end.stdout.readline().strip() != "ready":
        end.kill()
        raise AssertionError("paced.py %s did not start" % args[0])
    return end


def stop(end):
    """Ends one end of paced.py: it writes its log on the way out."""
    end.send_signal(signal.SIGTERM)
    end.wait(WAIT)
    end.stdout.close()


def sends(log):
    """(number, send time in s) of each message the sender sent."""
    with open(log) as lines:
        return [(int(n), int(at) / 1e9) for n, at in (line.split() for line in lines)]


def arrivals(log):
    """(arrival time in s, message) of every message the reader read."""
    out, parser = [], MidiParser()
    with open(log) as lines:
        for line in lines:
            at, chunk = line.split() if " " in line.strip() else (line.strip(), "")
            parser.feed(bytes.fromhex(chunk))
            out += [(int(at) / 1e9, m) for m in parser.messages[len(out):]]
    return out


class Counter(Client):
    """seqclient.py --count, started but without its port until go() (a Python program takes a
    while to start in the VM, and would hold up the others' traffic just when its port comes)."""

    def __init__(self, name, first):
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "seqclient.py"), "--count", name, str(first)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()
        self.wait_line("armed")

    def go(self):
        """Makes the port; returns once it is there."""
        self.send("go")
        self.address = re.search(r"(\d+):\d+", self.wait_line(r"ready \d+:\d+")).group(1)
        return self


def counter(name, first):
    return Counter(name, first).go()


def process_counts(pid):
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status if ":" in line)
    return fds, int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def longest_waits(sends, arrivals, windows):
    """For each window (start, end): the longest wait of a message sent within it, in ms."""
    arrived = {}
    for at, message in arrivals:
        arrived.setdefault(number_of(message), at)
    out = []
    for start, end in windows:
        waits = [arrived[n] - at for n, at in sends if start <= at <= end and n in arrived]
        if waits:
            out.append(max(waits) * 1000)
    return out


def median_or_none(values):
    return statistics.median(values) if values else None


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class OneDeviceChurns(unittest.TestCase):
    def setUp(self):
        layout = Layout(PROXY)
        if not layout.virmidi:
            self.skipTest("needs a VirMIDI port")
        card, device, name = layout.virmidi[0]
        self.rawmidi = Layout.rawmidi(card, device)
        self.logs = tempfile.mkdtemp(prefix="churn-")
        self.reader = paced("read", self.rawmidi, os.path.join(self.logs, "read"))
        self.sender = None
        self.device = counter(CHURN, 0)
        self.peer = Peer()
        self.port = free_udp_port()
        churning = [] if CONTROL else ["--in", CHURN, "--out", CHURN]
        self.proxy = Proxy(PROXY, ["127.0.0.1", self.peer.port, self.port, "--in", layout.pm_input(name),
                                   "--out", layout.pm_output(name)] + churning + (["-t"] if TRACE else []))
        self.proxy.wait_for("Proxy is running!")
        self.extra = []

    def tearDown(self):
        self.proxy.kill()
        if TRACE:
            with open(TRACE, "w") as trace:
                trace.write(self.proxy.text())
        self.device.kill()
        for client in self.extra:
            client.kill()
        for end in (self.sender, self.reader):
            if end is not None and end.poll() is None:
                end.kill()
                end.wait(WAIT)
        self.peer.close()
        shutil.rmtree(self.logs, ignore_errors=True)

    def seen(self, line, count):
        """Waits for the proxy's line about the churning device (in a control run, a moment)."""
        if CONTROL:
            time.sleep(0.05)
        else:
            self.proxy.wait_for(LINES[line], count=count)

    def churn(self, rng):
        """Kills and restarts the device until the time is up; returns the times of the changes
        and, per incarnation, (start time, client, its first number)."""
        changes, lives = [], [(0.0, self.device, 0)]
        end = time.monotonic() + SECONDS
        cycle = 0
        while time.monotonic() < end:
            time.sleep(rng.uniform(2.0, 4.0))
            cycle += 1
            changes.append(time.monotonic())
            self.device.kill()
            self.seen("in_gone", cycle)
            self.seen("out_gone", cycle)
            if OCCUPY:
                self.extra.append(sink("churn occupier %d" % cycle))
            # Numbers of its own for each incarnation, after the first one's (which lives from the
            # start, well under 20 s): a later one sends at most about 400 in its life.
            first = 1400 + cycle * 600
            coming = Counter(CHURN, first)
            time.sleep(rng.uniform(0.5, 1.5))
            started = time.monotonic()
            changes.append(started)
            self.device = coming.go()
            lives.append((started, self.device, first))
            self.seen("in_back", cycle)
            self.seen("out_back", cycle)
            if OCCUPY:
                self.extra.pop().kill()
        return changes, lives

    def test_the_others_lose_nothing_and_the_churning_one_gets_nothing_late(self):
        # 100 numbered messages a second to each output and into the untouched input.
        self.sender = paced("send", "127.0.0.1", self.port, self.rawmidi, os.path.join(self.logs, "sent"))
        traffic_started = time.monotonic()
        time.sleep(2)
        before = process_counts(self.proxy.proc.pid)
        changes, lives = self.churn(random.Random(18))
        time.sleep(2)
        after = process_counts(self.proxy.proc.pid)
        stop(self.sender)
        time.sleep(GRACE)
        stop(self.reader)
        sent = sends(os.path.join(self.logs, "sent"))
        last_sent = len(sent)

        # What the untouched input sent, as the peer got it, in order.
        forwarded = {1: [], 2: []}
        for datagram in self.peer.received():
            for element in split_bundle(datagram):
                # "/midiN", ",m" and the MIDI argument: port, status, data1, data2.
                self.assertEqual(b",m\0\0", element[8:12], element.hex(" "))
                forwarded[element[5] - ord("0")].append(number_of(element[12:16]))
        lost_in = last_sent - len(set(forwarded[1]))
        arrived = [(at, m) for at, m in arrivals(os.path.join(self.logs, "read")) if m[0] == 0xA0]
        played = [number_of(m) for _, m in arrived]
        lost_out = last_sent - len(set(played))

        quiet = []
        start = traffic_started + 1
        # Quiet: far from any change, and not while the device is gone (its program starts then).
        gone = list(zip(changes[0::2], changes[1::2]))
        while start + 2 * WINDOW < (changes[-1] if changes else 0):
            centre = start + WINDOW
            if all(abs(centre - c) > 3 * WINDOW for c in changes) and not any(a < centre < b for a, b in gone):
                quiet.append((start, start + 2 * WINDOW))
            start += 2 * WINDOW
        around = longest_waits(sent, arrived, [(c - WINDOW, c + WINDOW) for c in changes])
        calm = longest_waits(sent, arrived, quiet)
        figures = {
            "changes": len(changes), "untouched_input_lost": lost_in, "untouched_input_sent": last_sent,
            "untouched_output_lost": lost_out,
            "wait_around_change_median_ms": statistics.median(around) if around else None,
            "wait_around_change_p90_ms": percentile(around, 0.9) if around else None,
            "wait_around_kill_median_ms": median_or_none(longest_waits(
                sent, arrived, [(c - WINDOW, c + WINDOW) for c in changes[0::2]])),
            "wait_around_return_median_ms": median_or_none(longest_waits(
                sent, arrived, [(c - WINDOW, c + WINDOW) for c in changes[1::2]])),
            "wait_quiet_median_ms": statistics.median(calm) if calm else None,
            "wait_quiet_p90_ms": percentile(calm, 0.9) if calm else None,
            "rss_kb_before": before[2], "rss_kb_after": after[2],
            "fds": [before[0], after[0]], "threads": [before[1], after[1]],
        }
        sys.stderr.write(" [churn: %s] " % json.dumps(figures))
        if os.environ.get("CHURN_REPORT"):
            with open(os.environ["CHURN_REPORT"], "w") as report:
                json.dump(figures, report)

        if CONTROL:
            return
        self.assertGreater(len(changes), 4)
        self.assertEqual(list(range(last_sent)), forwarded[1], "the untouched input's messages at the peer")
        self.assertEqual(list(range(last_sent)), played, "the untouched output's messages on the wire")
        # The churning output: each incarnation got only what was sent after it started, once each
        # and in order.
        sent_at = dict(sent)
        for started, client, first in lives:
            got = [number_of(bytes.fromhex(line[4:])) for line in client.text().splitlines()
                   if line.startswith("got ")]
            self.assertEqual(sorted(set(got)), got, "what the churning device got, in order, once each")
            late = [n for n in got if sent_at[n] < started]
            self.assertEqual([], late, "sent to the churning device before it started, played to it later")
            # Each incarnation lives 2-4 s: it is played to, and what it sends reaches the peer.
            self.assertNotEqual([], got, "the churning output, incarnation from %d" % first)
            self.assertTrue(any(first <= n < first + 600 for n in forwarded[2]),
                            "the churning input, incarnation from %d" % first)
        # The churning input: each incarnation's numbers follow the last one's: in order, once each.
        self.assertEqual(sorted(set(forwarded[2])), forwarded[2], "the churning input's messages")
        text = self.proxy.text()
        kills = len(changes) // 2
        for line in LINES.values():
            self.assertEqual(kills, text.count(line), line)
        self.assertEqual(before[:2], after[:2], "descriptors and threads at the start and at the end")
