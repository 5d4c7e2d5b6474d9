#!/usr/bin/python3
"""Process tests of the port arguments and --bind, run like process_test.py's groups:

    live_rig_process_test.py PortArguments     (CTest runs each group as one test)
"""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from process_test import ProxyTestCase, free_udp_port  # noqa: E402

NOT_A_PORT = "ERROR: {} '{}' is not a port number - give a whole number from 1 to 65535\n"


class PortArguments(ProxyTestCase):
    def test_a_port_that_is_no_whole_number_from_1_to_65535_ends_at_once_with_status_1(self):
        good = str(free_udp_port())
        cases = {
            "word": (["127.0.0.1", "abc"], "<remote-port>", "abc"),
            "above the range": (["127.0.0.1", "70000"], "<remote-port>", "70000"),
            "zero": (["127.0.0.1", "0"], "<remote-port>", "0"),
            "sign": (["127.0.0.1", "+9000"], "<remote-port>", "+9000"),
            "trailing text": (["127.0.0.1", "9000x"], "<remote-port>", "9000x"),
            "empty": (["127.0.0.1", ""], "<remote-port>", ""),
            "local above the range": (["127.0.0.1", good, "65536"], "<local-port>", "65536"),
            "local word": (["127.0.0.1", good, "port"], "<local-port>", "port"),
        }
        for name, (args, what, text) in cases.items():
            with self.subTest(name):
                # Before anything else: not even the host is looked up, no device is asked for.
                proxy = self.start(args + ["--in", "0", "--out", "1"])
                self.assertEqual(proxy.finish(), (1, NOT_A_PORT.format(what, text)))
                self.assertEqual(proxy.log(), [])

    def test_the_ends_of_the_range_are_ports(self):
        for port in ("1", "65535"):
            with self.subTest(port):
                proxy = self.start(["127.0.0.1", port, str(free_udp_port()), "--in", "0", "--out", "1"])
                out = proxy.wait_for("Proxy is running!\n")
                self.assertTrue(out.startswith("Connecting to 127.0.0.1 on port %s\n" % port), out)
                proxy.stop()


class BindAddress(ProxyTestCase):
    def test_bind_listens_on_that_address_only(self):
        proxy = self.running(extra=["--bind", "127.0.0.1"])
        out = proxy.wait_for("Proxy is running!\n")
        self.assertIn("Receiving on 127.0.0.1 port %d\n" % self.local_port, out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            # The port is taken on 127.0.0.1 only: another loopback address is still free.
            probe.bind(("127.0.0.2", self.local_port))
        self.oscsend("/1/note", "i", "60")
        proxy.wait_for_log("WRITE 90 3C 7F")

    def test_text_that_is_no_address_ends_at_once_with_status_1(self):
        for text in ("localhost", "127.0.0", "300.1.1.1", "::1::2", "[::1]", ""):
            with self.subTest(text):
                proxy = self.start(["127.0.0.1", str(free_udp_port()), "--bind", text, "--in", "0", "--out", "1"])
                self.assertEqual(proxy.finish(),
                                 (1, "ERROR: --bind '%s' is not an IPv4 or IPv6 address (such as 127.0.0.1 or ::1)\n"
                                  % text))
                self.assertEqual(proxy.log(), [])

    def test_an_address_this_machine_lacks_is_a_bind_failure(self):
        port = free_udp_port()
        proxy = self.start(["127.0.0.1", str(port), "--bind", "192.0.2.1"], double=False)
        self.assertEqual(proxy.finish(), (1, "Connecting to 127.0.0.1 on port %d\n"
                                             "ERROR: couldn't connect to host (status -1) - try another port!\n"
                                             "Reason: Cannot assign requested address\n" % port))


if __name__ == "__main__":
    unittest.main()
