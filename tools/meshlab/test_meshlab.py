#!/usr/bin/env python3
"""The mesh lab's own logic, without namespaces: who sits behind a NAT, the
addresses, the simulator's record lines and a host's counts as the report
reads them."""

import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402


class NatPlacement(unittest.TestCase):
    def test_each_order_places_exactly_the_share_asked(self):
        for n, k in [(4, 1), (8, 3), (32, 11), (250, 83), (5, 5), (3, 2)]:
            for order in ("mixed", "first", "last"):
                got = meshlab.nat_indices(n, k, order)
                self.assertEqual(len(got), k, (n, k, order))
                self.assertTrue(got <= set(range(1, n + 1)), (n, k, order))
        self.assertEqual(meshlab.nat_indices(8, 3, "first"), {1, 2, 3})
        self.assertEqual(meshlab.nat_indices(8, 3, "last"), {6, 7, 8})
        self.assertEqual(meshlab.nat_indices(8, 0, "mixed"), set())

    def test_addresses_and_macs_are_distinct_across_the_largest_lab(self):
        n = meshlab.MAX_CLIENTS
        ips = [meshlab.SERVER_IP] + [meshlab.client_ip(i) for i in range(1, n + 1)] + \
              [meshlab.router_ip(i) for i in range(1, n + 1)]
        self.assertEqual(len(set(ips)), len(ips))
        for ip in ips:
            octets = [int(x) for x in ip.split(".")]
            self.assertEqual(octets[:2], [10, 77])
            self.assertTrue(1 <= octets[3] <= 254, ip)
        macs = [meshlab.mac(kind, i) for kind in (meshlab.MAC_CLIENT, meshlab.MAC_ROUTER) for i in range(1, n + 1)]
        self.assertEqual(len(set(macs)), len(macs))


class FakeProc:
    def __init__(self, text):
        self.stdout = io.StringIO(text)


class Records(unittest.TestCase):
    def test_links_logins_repairs_and_the_stream_counts(self):
        text = (
            "listening 10.77.0.1:6101\n"
            "592 1 accept 10.77.1.1:47238\n"
            "605 2 accept 10.77.100.2:40000\n"
            "640 2 recv 0x0001 8 ...\n"      # the second link logs in first
            "670 1 recv 0x0001 8 ...\n"
            "700 1 recv 0x0003 5 ... repair subid=0 seq=3 sent\n"
            "701 1 recv 0x0002 20 ... peer=0x10000001 state=1 rtt=3 interval=20 recv=0 forward=0\n"
            "900 2 close eof\n"
            "stream published=10 bytes-sent=5000 data-bytes=4000 repair-bytes=230\n"
            "stream-client link=1 client=0x10000002 start-seq=5999 first=0 direct=5 repair-requests=1 repairs=1 gone=0\n"
            "stream-client link=2 client=0x10000001 start-seq=5999 first=4 direct=5 repair-requests=0 repairs=0 gone=0\n"
        )
        with tempfile.TemporaryDirectory() as d:
            w = meshlab.SimWatch(FakeProc(text), os.path.join(d, "copy"))
            w.thread.join(5)
            with open(os.path.join(d, "copy")) as f:
                self.assertEqual(f.read(), text)
        self.assertEqual(w.listening, "10.77.0.1:6101")
        self.assertEqual(w.link_addr, {1: "10.77.1.1", 2: "10.77.100.2"})
        self.assertEqual(w.logins, [2, 1])
        self.assertEqual(w.repair_requests, {1: 1})
        self.assertEqual(w.closes, {2: "eof"})
        self.assertEqual(w.stream["published"], "10")
        self.assertEqual(w.stream_clients[2]["first"], "4")

    def test_a_hosts_latest_status_and_its_final_line(self):
        with tempfile.TemporaryDirectory() as d:
            c = meshlab.Client(3, None, False)
            c.dir = d
            self.assertEqual(c.status(), {})
            self.assertIsNone(c.final())
            with open(os.path.join(d, "out"), "w") as f:
                f.write("CreateP2PClient=0\nc3: proxy port 1\n")
                f.write("c3: status channels=1 groupPeers=2 messages=5 last=4 missed=1\n")
                f.write("c3: status channels=1 groupPeers=3 messages=9 last=8 missed=0\n")
                f.write("c3: final messages=9 bytes=900 first=0 last=8 received=9 dups=0\n")
                f.write("c3: closed, proxy port 1\n")
            s = c.status()
            self.assertTrue(s["final"])
            self.assertEqual(s["last"], "8")
            self.assertEqual(c.final()["bytes"], "900")


class Figures(unittest.TestCase):
    def test_nearest_rank_percentiles(self):
        v = list(range(1, 101))
        self.assertEqual(meshlab.percentile(v, 50), 50)
        self.assertEqual(meshlab.percentile(v, 99), 99)
        self.assertEqual(meshlab.percentile([7], 99), 7)
        self.assertNotEqual(meshlab.percentile([], 50), meshlab.percentile([], 50))  # nan


if __name__ == "__main__":
    unittest.main()
