#!/usr/bin/env python3
"""What a client of the mesh demo costs, and how fast a stream it follows.

  tools/demo/client_cost.py [--build DIR] [--lib PATH] [--runs N] [--clients N] [--no-search] [--search-only]
                            [--fast-repair]

1. CPU per published packet and client at 200 and 1000 packets a second
   (the demo's "client cost" line: every thread of each host process, from
   the start of publishing until the last message reached every host), and
   context switches per packet; min/median/max over N runs (default 3). One
   more run at each rate counts the system calls with perf (as root; perf's
   counting makes that run dearer, so its CPU figure is left out).
2. The highest publish rate at which every client follows the stream: a
   bounded search (doubling from 5000 packets a second, then halving the
   interval between the last rate that passed and the first that failed
   until it is within 10% of the former; at most 12 runs). A rate passes
   when every host got every message exactly once and in order (the demo's
   PASS) and the server answered no repair: nothing is dropped on the way
   here, so a repair means a client's socket queue overflowed, that is, it
   did not keep up. The highest rate that passed only with repairs is
   reported beside it. With --fast-repair every client has the fast-repair
   key (a gap is asked for after milliseconds) and a rate passes when every
   host got every message exactly once and in order, repairs or not: what
   the search then finds is how fast a client follows when it may mend a
   datagram its socket dropped.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COST = re.compile(r"^client cost: ([0-9.]+) us CPU .*?, ([0-9.]+) context switches(?:, ([0-9.]+) system calls)?")
REPAIRS = re.compile(r"^server sent: .*repairs \d+ in (\d+) packets")
RESULT = re.compile(r"^result: (\S+)")


def demo(args, rate, duration, extra=()):
    """One demo run: (passed, repairs, cpu us, switches, syscalls or None, result line)."""
    cmd = [os.path.join(args.build, "tools", "velinor_meshdemo"), "--clients", str(args.clients), "--rate", str(rate),
           "--duration", str(duration), "--drain", "10", "--port", "0", "--no-table", *extra]
    if args.lib:
        cmd += ["--lib", args.lib]
    # In a folder of its own: the demo writes its picture where it runs.
    with tempfile.TemporaryDirectory(prefix="velinor-client-cost-") as scratch:
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=duration + 180,
                             cwd=scratch)
    cpu = switches = syscalls = None
    repairs = None
    passed = False
    result = "no result line (exit status %d)"
    for line in run.stdout.splitlines():
        m = COST.match(line)
        if m:
            cpu, switches = float(m.group(1)), float(m.group(2))
            syscalls = float(m.group(3)) if m.group(3) else None
        m = REPAIRS.match(line)
        if m:
            repairs = int(m.group(1))
        m = RESULT.match(line)
        if m:
            passed = m.group(1) == "PASS" and run.returncode == 0
            result = line
    if "%d" in result:
        result = result % run.returncode
    return passed, repairs, cpu, switches, syscalls, result


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%.2f/%.2f/%.2f" % (min(values), statistics.median(values), max(values))


def cost(args):
    print("client cost, %d clients, fan-out 2, 10 s of publishing; min/median/max over %d runs" %
          (args.clients, args.runs))
    for rate in (200, 1000):
        cpus, switches = [], []
        for _ in range(args.runs):
            passed, _, cpu, sw, _, result = demo(args, rate, 10)
            if not passed:
                print("  %d packets/s: a run did not pass (left out): %s" % (rate, result))
                continue
            cpus.append(cpu)
            switches.append(sw)
        line = "  %4d packets/s: %s us CPU per packet and client, %s context switches a packet" % (
            rate, spread(cpus), spread(switches))
        if os.geteuid() == 0:
            syscalls = demo(args, rate, 10, ["--count-syscalls"])[4]
            line += ", %s system calls a packet (one run, perf)" % ("%.2f" % syscalls if syscalls else "not counted")
        print(line, flush=True)


def search(args):
    if args.fast_repair:
        print("highest rate every client follows (%d clients, fan-out 2, fast repair, 5 s of publishing; passes: all "
              "delivered, in order, repairs allowed)" % args.clients)
    else:
        print("highest rate every client follows (%d clients, fan-out 2, 5 s of publishing; passes: all delivered, "
              "in order, no repair)" % args.clients)
    extra = ["--fast-repair"] if args.fast_repair else []
    runs = 0
    passed_rate, failed_rate, with_repairs = 0, None, 0

    def trial(rate):
        nonlocal runs, with_repairs
        runs += 1
        passed, repairs, cpu, _, _, result = demo(args, rate, 5, extra)
        clean = passed and (repairs == 0 or args.fast_repair)
        if passed and not clean:
            with_repairs = max(with_repairs, rate)
        print("  %6d packets/s: %s (repairs %s, %s us CPU per packet and client)" %
              (rate, "pass" if clean else "PASS with repairs" if passed else "FAIL", repairs,
               "%.1f" % cpu if cpu else "-"), flush=True)
        if not passed:
            print("          " + result, flush=True)
        return clean

    rate = 5000
    while runs < 12:
        if trial(rate):
            passed_rate = rate
            if rate >= 100000:
                break
            rate = min(100000, rate * 2)
        else:
            failed_rate = rate
            break
    while failed_rate is not None and runs < 12 and failed_rate - passed_rate > max(0.1 * passed_rate, 100):
        mid = (passed_rate + failed_rate) // 2
        if trial(mid):
            passed_rate = mid
        else:
            failed_rate = mid
    line = "  highest rate followed: %d packets/s (first failing: %s)" % (
        passed_rate, failed_rate if failed_rate else "none up to 100000")
    if not args.fast_repair:
        line += "; highest passed only with repairs: %s" % (with_repairs or "none")
    print(line)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--no-search", action="store_true")
    p.add_argument("--search-only", action="store_true")
    p.add_argument("--lib", help="the library the hosts load (default: the build's)")
    p.add_argument("--fast-repair", action="store_true",
                   help="search with the fast-repair key, repairs allowed (the cost part is unchanged)")
    args = p.parse_args()
    if not 1 <= args.runs <= 20 or not 2 <= args.clients <= 64:
        p.error("--runs from 1 to 20, --clients from 2 to 64")
    if not args.search_only:
        cost(args)
    if not args.no_search:
        search(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
