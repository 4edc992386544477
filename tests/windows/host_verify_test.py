#!/usr/bin/env python3
"""The host program velinor_host.exe checking the sequenced quote stream
under wine: the mesh server simulator (velinor_meshsim.exe) publishes a
counted stream, each packet to one of two clients, which pass it on to each
other over UDP; two velinor_host.exe --verify, each loading Velinor.dll,
read it through their local proxies. Each must report every message once,
in order and intact, from the first one the server published after its
login; its delays file must hold one plausible delay per message.

  host_verify_test.py --host velinor_host.exe --dll Velinor.dll \
      --meshsim velinor_meshsim.exe

Everything stays on 127.0.0.1; every wait has a time limit; the only
processes stopped are the ones started here, by their pid.
"""
import argparse
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winhost_session_test import FIRST_TIMEOUT, STEP_TIMEOUT, check, verdict, windows_path, write_config  # noqa: E402

RATE = 50
COUNT = 250           # five seconds of the stream
STREAM_TIMEOUT = 90.0  # publishing, the repairs and wine's slowness
# A bound on each host's run should the driver die; the test ends them
# earlier by closing their standard input.
HOST_SECONDS = 240


def fields(line):
    """The key=value fields of a line, as integers where they are."""
    out = {}
    for key, value in re.findall(r"([a-z-]+)=(\S+)", line):
        out[key] = int(value, 0) if re.match(r"^(0x[0-9a-f]+|\d+)$", value) else value
    return out


class Process:
    """A program under wine whose output lines are collected by a thread
    (wine's helper processes may hold the pipe open past the exit)."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.transcript = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\r\n"))

    def expect(self, pattern, timeout=STEP_TIMEOUT):
        """The next line that matches pattern (a regular expression)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None
            if line is not None:
                self.transcript.append(line)
                if re.search(pattern, line):
                    return line
            if left <= 0:
                raise AssertionError("no line matching %r; last lines: %r" % (pattern, self.transcript[-10:]))

    def end_input(self):
        self.proc.stdin.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()  # only this process, started here
            self.proc.wait(STEP_TIMEOUT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--meshsim", required=True)
    parser.add_argument("--wine", default=os.environ.get("VELINOR_WINE", "wine"))
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="velinor-hostverify-")
    records = os.path.join(scratch, "records")
    # Publishing starts once both clients have logged in, so each one's first
    # message is the stream's first.
    sim = Process([args.wine, args.meshsim, "--listen", "127.0.0.1:0", "--duration", "240",
                   "--record", windows_path(records), "--set", "route 0 0x10000000",
                   "--set", "sequenced %d size 64 fanout 1 count %d from-logins 2" % (RATE, COUNT)])
    hosts = []
    try:
        mesh_port = int(sim.expect(r"^listening 127\.0\.0\.1:\d+$", FIRST_TIMEOUT).rsplit(":", 1)[1])
        for slot, name in enumerate(("a", "b")):
            config = os.path.join(scratch, "config-" + name)
            write_config(config, 0, os.path.join(scratch, name + ".log"), quote_port=mesh_port)
            with open(config, "a") as f:
                f.write("p2p.udp.enablemutlicast=false\n")
            host = Process([args.wine, args.host, "--lib", windows_path(args.dll), "--config", windows_path(config),
                            "--quote", "127.0.0.1:%d" % mesh_port, "--name", name, "--verify", "--quiet",
                            "--slot", str(slot), "--delays", windows_path(os.path.join(scratch, "delays-" + name)),
                            "--seconds", str(HOST_SECONDS), "--until-eof"])
            hosts.append(host)
            check(host.expect(r"^CreateP2PClient=", FIRST_TIMEOUT) == "CreateP2PClient=0",
                  "%s: the host loaded the DLL and created the client" % name)
            line = host.expect(r"^%s: delays on " % name)
            check("not comparable" in line, "%s: the delays are marked with their clock: %s" % (name, line))
            # Logged in before the next one starts: its slot is its login's place.
            host.expect(r"^%s: connected through the local proxy$" % name, FIRST_TIMEOUT)

        for host, name in zip(hosts, ("a", "b")):
            host.expect(r"^%s: status .* last=%d " % (name, COUNT - 1), STREAM_TIMEOUT)
        finals = {}
        for host, name in zip(hosts, ("a", "b")):
            host.end_input()
            finals[name] = fields(host.expect(r"^%s: final " % name))
            check(host.expect(r"^%s: closed, " % name) == "%s: closed, proxy port 0" % name,
                  "%s: the end of its input closed the client" % name)
            check(host.proc.wait(STEP_TIMEOUT) == 0, "%s: the host exits with 0" % name)

        sim.proc.stdin.write("quit\n")
        sim.proc.stdin.flush()
        check(sim.proc.wait(STEP_TIMEOUT) == 0, "the simulator ends on quit")
        with open(records) as f:
            stream = [fields(line) for line in f if line.startswith("stream")]
        published = [s for s in stream if "published" in s]
        check(published and published[0]["published"] == COUNT, "the server published %d messages" % COUNT)
        clients = {s["link"]: s for s in stream if "link" in s}
        check(sorted(clients) == [1, 2], "two clients of the stream: %r" % clients)

        wanted = {"first": 0, "last": COUNT - 1, "received": COUNT, "inorder": COUNT, "dups": 0, "misorders": 0,
                  "missed": 0, "corrupt": 0}
        for link, name in enumerate(("a", "b"), 1):
            final = finals[name]
            got = {k: final.get(k) for k in wanted}
            check(got == wanted, "%s: every message once, in order, intact: %r" % (name, final))
            server = clients.get(link, {})
            check(server.get("first") == 0, "%s: the server's first message for it was the stream's first" % name)
            with open(os.path.join(scratch, "delays-" + name)) as f:
                delays = [line.split() for line in f if line.strip()]
            check(len(delays) == COUNT and all(k in ("d", "h") and us.isdigit() for k, us in delays),
                  "%s: one delay line per message" % name)
            direct = sum(1 for k, _ in delays if k == "d")
            check(direct == server.get("direct"),
                  "%s: messages marked as sent to it directly: %d, the server sent %r" % (
                      name, direct, server.get("direct")))
            # The simulator under wine stamps on the host's clock: a delay
            # is positive and short, not zero (a clock behind the
            # publisher's) nor seconds (a clock ahead or of another scale).
            us = [int(v) for _, v in delays]
            median = statistics.median(us) if us else 0
            check(0 < median < 1000000 and max(us or [0]) < 10000000,
                  "%s: delays on the publisher's clock: median %s us, max %s us" % (name, median, max(us or [0])))
    except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
        check(False, str(e))
        for host in hosts:
            print("\n".join(host.transcript[-20:]))
    finally:
        for p in hosts + [sim]:
            p.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
