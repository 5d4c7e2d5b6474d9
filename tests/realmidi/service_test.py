"""The packaged unit on the real stack: systemd itself runs packaging/midi-osc-proxy@.service as
shipped (only the paths of the program and of the instances' files are changed), as its dynamic
user in the group audio, with the unit's sandbox, between the virmidi ports and a peer. Ready once
its devices are open, started again when it is killed, never again when its file has an error,
stopped by systemctl with its totals in the journal.

systemd runs as PID 1 of a PID and mount namespace of its own, and only in the VM: the VM shares
the host's root read-write, so /tmp and /var are tmpfs in that namespace, where the boot's
clean-up (which empties /tmp) cannot reach the host's.

Part of the real-MIDI suite: realmidi_test.py imports it and provides the devices.
"""

import os
import shutil
import socket
import subprocess
import time
import unittest

from midistack import WAIT, Peer, RawMidiReader, RawMidiWriter, free_udp_port, set_up_suite, suite, wait_until

setUpModule = set_up_suite

SYSTEMD = "/lib/systemd/systemd"
UNIT_DIR = "/run/systemd/system"
CONF_DIR = "/run/midi-osc-proxy"
PROGRAM_DIR = "/run/midi-osc-proxy-under-test"
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def osc_note(note, velocity):
    return b"/1/note\0,ii\0" + note.to_bytes(4, "big") + velocity.to_bytes(4, "big")


class TheUnitUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("REALMIDI_VM") != "1":
            raise unittest.SkipTest("boots systemd, which only the VM may do")
        s = suite()
        os.makedirs(UNIT_DIR, exist_ok=True)
        os.makedirs(CONF_DIR, exist_ok=True)
        with open(os.path.join(TOP, "packaging/midi-osc-proxy@.service"), encoding="utf-8") as f:
            unit = f.read()
        # The unit's own /tmp is private, and the build may be under /tmp (a fresh clone): the
        # program under test is run from a copy of its own, where a package would put it.
        os.makedirs(PROGRAM_DIR, exist_ok=True)
        program = os.path.join(PROGRAM_DIR, "midi-osc-proxy")
        shutil.copy(s.PROXY, program)
        os.chmod(program, 0o755)
        unit = unit.replace("/usr/bin/midi-osc-proxy", program)
        unit = unit.replace("/etc/midi-osc-proxy/%i.conf", CONF_DIR + "/%i.conf")
        with open(os.path.join(UNIT_DIR, "midi-osc-proxy@.service"), "w", encoding="utf-8") as f:
            f.write(unit)
        with open(os.path.join(UNIT_DIR, "realmidi.target"), "w", encoding="utf-8") as f:
            f.write("[Unit]\nDefaultDependencies=no\nWants=systemd-journald.socket systemd-journald.service\n")
        # What udev does on a real machine: the sequencer and the raw MIDI devices belong to audio.
        subprocess.run("chgrp audio /dev/snd/* && chmod 660 /dev/snd/*", shell=True, check=True)
        subprocess.run(["mount", "-t", "cgroup2", "none", "/sys/fs/cgroup"], stderr=subprocess.DEVNULL)
        env = dict(os.environ, SYSTEMD_IGNORE_CHROOT="1")  # the guest runs the suite in a chroot
        cls.env = env
        cls.systemd = subprocess.Popen(
            ["unshare", "--pid", "--mount", "--fork", "sh", "-c",
             "mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /var && mount -t proc proc /proc && "
             "exec " + SYSTEMD + " --system --unit=realmidi.target --log-target=console --log-level=warning"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(cls._systemd_pid, "systemd started in its namespace")
        mounts = cls.ctl_output("mount")
        if " on /tmp type tmpfs" not in mounts or " on /var type tmpfs" not in mounts:
            cls.tearDownClass()
            raise AssertionError("systemd's /tmp and /var are not its own:\n" + mounts)
        wait_until(lambda: cls.ctl_output("systemctl", "is-system-running").strip() in ("running", "degraded"),
                   "systemd running")

    @classmethod
    def tearDownClass(cls):
        pid = cls._systemd_pid()
        if pid:
            os.kill(pid, 9)
        cls.systemd.wait()

    @classmethod
    def _systemd_pid(cls):
        children = subprocess.run(["pgrep", "-P", str(cls.systemd.pid)], capture_output=True, text=True).stdout
        return int(children.split()[0]) if children.split() else None

    @classmethod
    def ctl(cls, *command):
        """`command` inside systemd's namespaces, as systemctl must run to be let in."""
        return subprocess.run(["nsenter", "-t", str(cls._systemd_pid()), "-p", "-m", "-r", "-w"] + list(command),
                              capture_output=True, text=True, env=cls.env, timeout=WAIT)

    @classmethod
    def ctl_output(cls, *command):
        return cls.ctl(*command).stdout

    def show(self, instance, prop):
        return self.ctl_output("systemctl", "show", "-p", prop, "--value", "midi-osc-proxy@" + instance).strip()

    def journal(self, instance):
        return self.ctl_output("journalctl", "-u", "midi-osc-proxy@" + instance, "--no-pager", "-o", "cat")

    def write_conf(self, instance, text):
        path = os.path.join(CONF_DIR, instance + ".conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o644)  # the dynamic user reads it

    def start_bridge(self, instance):
        s = suite()
        self.peer = Peer()
        self.addCleanup(self.peer.close)
        self.local = free_udp_port()
        out_name, in_name = s.layout.virmidi[0][2], s.layout.virmidi[-1][2]
        self.write_conf(instance, "PEER_HOST=127.0.0.1\nPEER_PORT=%d\nLOCAL_PORT=%d\nOUT='%s'\nIN='%s'\n"
                        % (self.peer.port, self.local, out_name, in_name))
        self.addCleanup(self.ctl, "systemctl", "stop", "midi-osc-proxy@" + instance)
        started = self.ctl("systemctl", "start", "midi-osc-proxy@" + instance)
        self.assertEqual(started.returncode, 0, started.stderr)

    def test_ready_with_its_devices_open_it_bridges_both_ways_as_its_own_user(self):
        reader = RawMidiReader(suite().OUT_RAW)
        self.addCleanup(reader.close)
        writer = RawMidiWriter(suite().IN_RAW)
        self.addCleanup(writer.close)
        self.start_bridge("bridge")
        # Type=notify: systemctl start returns once the proxy has said it is ready.
        self.assertEqual(self.show("bridge", "SubState"), "running")
        self.assertEqual(self.show("bridge", "StatusText"), "Running")
        journal = self.journal("bridge")
        self.assertIn("MIDI OUT 'ALSA: %s' opened." % suite().layout.virmidi[0][2], journal)
        self.assertIn("Proxy is running!", journal)
        # MainPID is a number in systemd's PID namespace.
        user = self.ctl_output("ps", "-o", "user=", "-p", self.show("bridge", "MainPID")).strip()
        self.assertNotIn(user, ("", "root"))
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sender.sendto(osc_note(60, 100), ("127.0.0.1", self.local))
        self.assertEqual(reader.wait_messages(1), [bytes([0x90, 0x3C, 0x64])])
        writer.write(bytes([0x90, 0x3E, 0x40]))
        datagram = self.peer.wait_datagrams(1)[0]
        self.assertEqual(datagram[-16:], b"/midi1\0\0,m\0\0" + bytes([0x90, 0x3E, 0x40, 0]))

    def test_killed_it_is_started_again_and_stopped_it_says_its_totals(self):
        self.start_bridge("restart")
        first = self.show("restart", "MainPID")
        self.assertEqual(self.ctl("kill", "-KILL", first).returncode, 0)
        # RestartSec=5
        wait_until(lambda: self.show("restart", "NRestarts") == "1" and self.show("restart", "SubState") == "running",
                   lambda: "a second start, now %s/%s" % (self.show("restart", "NRestarts"),
                                                          self.show("restart", "SubState")))
        self.assertNotEqual(self.show("restart", "MainPID"), first)
        stopped = self.ctl("systemctl", "stop", "midi-osc-proxy@restart")
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual(self.show("restart", "Result"), "success")
        self.assertIn("Totals: received 0 datagrams", self.journal("restart"))

    def test_a_peer_on_ipv6_is_reached(self):
        peer = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.addCleanup(peer.close)
        peer.bind(("::1", 0))
        peer.settimeout(WAIT)
        local = free_udp_port()
        writer = RawMidiWriter(suite().IN_RAW)
        self.addCleanup(writer.close)
        self.write_conf("ipv6", "PEER_HOST=::1\nPEER_PORT=%d\nLOCAL_PORT=%d\nIN='%s'\n"
                        % (peer.getsockname()[1], local, suite().layout.virmidi[-1][2]))
        self.addCleanup(self.ctl, "systemctl", "stop", "midi-osc-proxy@ipv6")
        started = self.ctl("systemctl", "start", "midi-osc-proxy@ipv6")
        self.assertEqual(started.returncode, 0, started.stderr + self.journal("ipv6"))
        writer.write(bytes([0x90, 0x3E, 0x40]))
        datagram = peer.recv(2048)
        self.assertEqual(datagram[-16:], b"/midi1\0\0,m\0\0" + bytes([0x90, 0x3E, 0x40, 0]))

    def test_a_file_with_an_error_is_named_and_not_tried_again(self):
        self.write_conf("broken", "PEER_HOST=127.0.0.1\nPEER_PORT=9000\nPEER_PORT=9002\n")
        started = self.ctl("systemctl", "start", "midi-osc-proxy@broken")
        self.assertNotEqual(started.returncode, 0)
        self.assertEqual(self.show("broken", "ExecMainStatus"), "78")
        time.sleep(6)  # past RestartSec: RestartPreventExitStatus keeps it down
        self.assertEqual(self.show("broken", "NRestarts"), "0")
        self.assertEqual(self.show("broken", "ActiveState"), "failed")
        self.assertIn("ERROR: %s/broken.conf:3: PEER_PORT is given twice (first on line 2)" % CONF_DIR,
                      self.journal("broken"))


if __name__ == "__main__":
    unittest.main()
