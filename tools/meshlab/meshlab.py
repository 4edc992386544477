#!/usr/bin/env python3
"""meshlab: the mesh over a network of its own, at scale.

Builds a lab out of Linux network namespaces: one for the mesh server
simulator, one per client (a host program that loads the library and reads
the quote stream through its local proxy), optionally a router namespace per
client doing source NAT, all joined by a bridge in a namespace of the lab's
own. Each client's link can be delayed with jitter (vde_switch and
wirefilter) and a share of the UDP datagrams crossing the bridge dropped
(nftables). The simulator publishes a sequenced stream with bursts; each
host checks every message (once, in order, intact) and notes its delay. At
the end a report per client and one summary line.

    meshlab.py run [--clients N] [--nat K] [--loss PERCENT] [--seconds S] ...
    meshlab.py table [--only NAME,...] [--seconds S]
    meshlab.py clean

Runs as root. Nothing outside the namespaces it creates is touched; all of
them carry the prefix vl<pid>- and are removed at the end, also on SIGINT,
SIGTERM or an error. `clean` removes what a run killed outright left behind.
Exit status: 0 every host got every message once and in order, 1 not, 2 a bad
command line, 77 this machine cannot make the lab (not root, no network
namespaces, no nft, vde_switch or wirefilter).
"""

import argparse
import json
import math
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_UNAVAILABLE = 77

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STATE_DIR = "/run/velinor-meshlab"
PREFIX_RE = re.compile(r"^(vl\d+)-")

SERVER_IP = "10.77.0.1"
NET_BITS = 16
QUOTE_PORT = 6101
FIRST_ID = 0x10000001
# Every NATed client sits on the same private network behind its own router,
# as home networks do.
LAN_ROUTER_IP = "192.168.1.1"
LAN_CLIENT_IP = "192.168.1.2"
MAX_CLIENTS = 1000
# Frames a unix datagram socket of the lab's switches and filters may hold.
UNIX_DGRAM_QUEUE = 4096


class Interrupted(Exception):
    pass


class Unavailable(Exception):
    pass


def log(text):
    print(text, flush=True)


# ---- addressing ------------------------------------------------------------


def client_ip(i):
    """Bridge address of plain client i (from 1): 10.77.1.1 onward, 250 per /24."""
    return "10.77.%d.%d" % (1 + (i - 1) // 250, (i - 1) % 250 + 1)


def router_ip(i):
    """Bridge (WAN) address of client i's router."""
    return "10.77.%d.%d" % (100 + (i - 1) // 250, (i - 1) % 250 + 1)


def mac(kind, i):
    """Fixed MAC addresses, so that every neighbour entry can be written up front."""
    return "02:77:%02x:%02x:%02x:01" % (kind, (i >> 8) & 0xFF, i & 0xFF)


MAC_SERVER, MAC_CLIENT, MAC_ROUTER, MAC_HOSTILE = 1, 2, 3, 4

# The hostile member of --hostile, on the bridge beside the clients.
HOSTILE_IP = "10.77.99.1"


# ---- commands --------------------------------------------------------------


def run(cmd, input_text=None, check=True):
    """Runs a command to its end; its output is returned, a failure raised with it."""
    p = subprocess.run(cmd, input=input_text, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd[:6]), p.returncode, (p.stderr or p.stdout).strip()))
    return p.stdout


def ip_batch(ns, lines):
    if lines:
        run(["ip", "-n", ns, "-batch", "-"], "\n".join(lines) + "\n")


def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd


def proc_start_time(pid):
    """The process's start time in clock ticks (field 22 of /proc/PID/stat), or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def proc_cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


# ---- what a run made, and its removal --------------------------------------


class Lab:
    """Keeps a list of every namespace and process it made, on disk as well
    (for `clean`), and removes them all in teardown."""

    def __init__(self, prefix, scratch):
        self.prefix = prefix
        self.scratch = scratch
        self.namespaces = []
        self.procs = []  # (Popen, what)
        self.started = {}  # pid -> its start time, so that clean can tell a reused pid
        self.state_path = os.path.join(STATE_DIR, prefix + ".json")
        self.torn_down = False
        self.wine_prefixes = []
        os.makedirs(STATE_DIR, exist_ok=True)
        self.save()

    def save(self):
        state = {
            "prefix": self.prefix,
            "runner": os.getpid(),
            "scratch": self.scratch,
            "namespaces": self.namespaces,
            "pids": [[p.pid, self.started[p.pid]] for p, _ in self.procs if p.returncode is None],
        }
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, self.state_path)

    def ns(self, name):
        full = "%s-%s" % (self.prefix, name)
        run(["ip", "netns", "add", full])
        self.namespaces.append(full)
        return full

    def add_namespaces(self, names):
        """Adds many namespaces with one ip process."""
        full = ["%s-%s" % (self.prefix, n) for n in names]
        try:
            run(["ip", "-batch", "-"], "".join("netns add %s\n" % n for n in full))
        finally:
            existing = set(run(["ip", "netns", "list"], check=False).split())
            self.namespaces.extend(n for n in full if n in existing)
            self.save()
        return full

    def spawn(self, what, cmd, save=True, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(cmd, **kw)
        self.procs.append((p, what))
        self.started[p.pid] = proc_start_time(p.pid)
        if save:
            self.save()
        return p

    def teardown(self):
        if self.torn_down:
            return
        self.torn_down = True
        for prefix in self.wine_prefixes:
            # The wine server of that prefix only.
            subprocess.run(["wineserver", "-k"], env=wine_env(prefix), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)
        live = [(p, w) for p, w in self.procs if p.returncode is None]
        for p, _ in live:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        for p, _ in live:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            except ChildProcessError:
                pass
            for f in (p.stdin, p.stdout):
                if f:
                    try:
                        f.close()
                    except OSError:
                        pass
        for name in reversed(self.namespaces):
            run(["ip", "netns", "del", name], check=False)
        try:
            os.unlink(self.state_path)
        except OSError:
            pass


def handle_signals():
    def raise_interrupted(signum, frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        raise Interrupted("signal %d" % signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, raise_interrupted)


def clean():
    """Removes namespaces with the runner's prefix whose run is over, and
    the processes recorded for them."""
    names = [line.split()[0] for line in run(["ip", "netns", "list"], check=False).splitlines() if line.strip()]
    prefixes = sorted({m.group(1) for m in (PREFIX_RE.match(n) for n in names) if m})
    if os.path.isdir(STATE_DIR):
        prefixes = sorted(set(prefixes) | {f[:-5] for f in os.listdir(STATE_DIR) if f.endswith(".json")})
    removed = 0
    for prefix in prefixes:
        state_path = os.path.join(STATE_DIR, prefix + ".json")
        state = {}
        try:
            with open(state_path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            pass
        runner = state.get("runner", int(prefix[2:]))
        try:
            with open("/proc/%d/cmdline" % runner, "rb") as f:
                if b"meshlab" in f.read():
                    log("%s: its run (pid %d) is still going; left alone" % (prefix, runner))
                    continue
        except OSError:
            pass
        # Processes the run recorded, where the pid still names the same process.
        for pid, started in state.get("pids", []):
            if started is not None and proc_start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for n in names:
            if not n.startswith(prefix + "-"):
                continue
            for pid in run(["ip", "netns", "pids", n], check=False).split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        time.sleep(0.2)
        for n in names:
            if n.startswith(prefix + "-"):
                run(["ip", "netns", "del", n], check=False)
                removed += 1
        try:
            os.unlink(state_path)
        except OSError:
            pass
    log("removed %d namespaces" % removed)
    return EXIT_OK


# ---- the simulator ---------------------------------------------------------


class SimWatch:
    """Reads the simulator's record lines: links and their addresses, logins
    in order, closes, repairs, and the stream's counts at its end."""

    RECORD = re.compile(r"^(\d+) (\d+) (accept|recv|close) ?(.*)$")

    def __init__(self, proc, copy_path):
        self.proc = proc
        self.copy = open(copy_path, "w")
        self.lock = threading.Lock()
        self.listening = None
        self.link_addr = {}
        self.logins = []  # link numbers, in login order
        self.closes = {}
        self.repair_requests = {}
        self.stream = None
        self.stream_clients = {}
        self.errors = []
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.proc.stdout:
            self.copy.write(line)
            line = line.rstrip("\n")
            with self.lock:
                if line.startswith("listening "):
                    self.listening = line.split()[1]
                elif line.startswith("stream published="):
                    self.stream = fields(line)
                elif line.startswith("stream-client "):
                    f = fields(line)
                    self.stream_clients[int(f["link"])] = f
                else:
                    m = self.RECORD.match(line)
                    if not m:
                        continue
                    link, kind, rest = int(m.group(2)), m.group(3), m.group(4)
                    if kind == "accept":
                        self.link_addr[link] = rest.rsplit(":", 1)[0]
                    elif kind == "close":
                        self.closes[link] = rest
                    elif rest.startswith("0x0001 "):
                        self.logins.append(link)
                    elif rest.startswith("0x0003 "):
                        self.repair_requests[link] = self.repair_requests.get(link, 0) + 1
        self.copy.close()

    def login_count(self):
        with self.lock:
            return len(self.logins)


def fields(line):
    """key=value words of a line."""
    out = {}
    for word in line.split():
        if "=" in word:
            k, v = word.split("=", 1)
            out[k] = v
    return out


# ---- a host ----------------------------------------------------------------


class Client:
    def __init__(self, index, nat, late):
        self.index = index  # from 1, also its join order
        self.nat = nat  # None, "preserve" or "random"
        self.late = late
        self.name = "c%d" % index
        self.ns = None
        self.router = None
        self.dir = None
        self.proc = None
        self.pid = None
        self.slot = (index - 1) % 64
        self.killed = False
        self.rusage = None
        self.exit_status = None
        self.peak_kib = 0
        self.cpu_at_start = 0.0  # a late joiner's stream starts with it
        self.cpu_at_end = None
        self.wine = None  # the wine prefix of a client that runs Velinor.dll under wine
        self.started_at = None  # when its host started and stopped, for its log's rate
        self.stopped_at = None

    @property
    def bridge_ip(self):
        return router_ip(self.index) if self.nat else client_ip(self.index)

    def status(self):
        """The latest status (or final) line's fields."""
        try:
            with open(os.path.join(self.dir, "out"), "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - 4096))
                text = f.read().decode(errors="replace")
        except OSError:
            return {}
        last = {}
        for line in text.splitlines():
            if ": status " in line or ": final " in line:
                last = fields(line)
                last["final"] = ": final " in line
        return last

    def final(self):
        try:
            with open(os.path.join(self.dir, "out"), errors="replace") as f:
                for line in f:
                    if ": final " in line:
                        return fields(line)
        except OSError:
            pass
        return None


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    rank = math.ceil(p / 100.0 * len(sorted_values))
    return sorted_values[min(len(sorted_values), max(1, rank)) - 1]


def windows_path(path):
    """wine's drive Z: is the machine's root directory."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    # No display: the detail window is not made, the client runs without it.
    env.pop("DISPLAY", None)
    return env


def prepare_wine_prefixes(lab, clients):
    """A wine prefix of its own for each Windows client, made before the
    clients join (the first start of a prefix takes seconds)."""
    def make(c):
        c.wine = os.path.join(c.dir, "wineprefix")
        env = wine_env(c.wine)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=180, check=False)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60, check=False)
    threads = [threading.Thread(target=make, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lab.wine_prefixes.extend(c.wine for c in clients)


def read_delays(path):
    """Microseconds per message, with 'd' (the server sent it to this client) or 'h'."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    out.append(int(parts[1]))
    except OSError:
        pass
    return out


def fmt_ms(us):
    return "-" if us != us else "%.1f" % (us / 1000.0)


def fmt_rate(bytes_per_second):
    if bytes_per_second >= 1024 * 1024:
        return "%.2f MiB/s" % (bytes_per_second / 1048576.0)
    return "%.1f KiB/s" % (bytes_per_second / 1024.0)


# ---- one run ---------------------------------------------------------------


def check_machine(opts):
    if os.geteuid() != 0:
        raise Unavailable("needs root (network namespaces, nftables)")
    for tool in ["ip", "nft"] + (["vde_switch", "wirefilter"] if opts.delay > 0 else []):
        if shutil.which(tool) is None:
            pkg = {"ip": "iproute2", "nft": "nftables", "vde_switch": "vde2", "wirefilter": "vde2"}[tool]
            raise Unavailable("%s is missing (Debian package %s)" % (tool, pkg))
    probe = "vlprobe%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        raise Unavailable("ip netns add does not work here")
    try:
        rc = subprocess.run(in_ns(probe, ["nft", "add", "table", "inet", "probe"]), capture_output=True).returncode
        if rc != 0:
            raise Unavailable("nft does not work in a network namespace here (nf_tables)")
        if opts.delay > 0:
            rc = subprocess.run(["ip", "-n", probe, "tuntap", "add", "dev", "tapprobe", "mode", "tap"],
                                capture_output=True).returncode
            if rc != 0:
                raise Unavailable("tap devices cannot be made here (/dev/net/tun)")
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    for path in (opts.host, opts.meshsim, opts.lib):
        if not os.path.exists(path):
            raise Unavailable("%s is missing: build first (cmake --build build)" % path)


def nat_indices(n, nat, order):
    if nat <= 0:
        return set()
    if order == "first":
        return set(range(1, nat + 1))
    if order == "last":
        return set(range(n - nat + 1, n + 1))
    # Spread evenly over the join order.
    return {int(round((k + 1) * n / float(nat))) for k in range(nat)}


class Run:
    def __init__(self, opts):
        self.o = opts
        self.failures = []
        self.notes = []

    def fail(self, why):
        self.failures.append(why)

    # -- the network --

    def build_network(self, lab, clients):
        o = self.o
        delay = o.delay > 0
        names = ["lab", "srv"] + [c.name for c in clients] + ["r%d" % c.index for c in clients if c.nat]
        if o.hostile:
            names.append("hx")
        full = lab.add_namespaces(names)
        by_name = dict(zip(names, full))
        self.lab_ns, self.srv_ns = by_name["lab"], by_name["srv"]
        self.hostile_ns = by_name.get("hx")
        for c in clients:
            c.ns = by_name[c.name]
            c.router = by_name.get("r%d" % c.index)

        # The lab: the bridge and, per client, its link's far end.
        lines = [
            "link set lo up",
            "link add br0 type bridge mcast_snooping 0",
            "link set br0 up",
            "link add s0 type veth peer name eth0 netns %s" % self.srv_ns,
            "link set s0 master br0",
            "link set s0 up",
        ]
        if o.hostile:
            # Straight on the bridge, without delay: its datagrams reach each
            # client through that client's link.
            lines += ["link add hx0 type veth peer name eth0 netns %s" % self.hostile_ns,
                      "link set hx0 master br0", "link set hx0 up"]
        for c in clients:
            i = c.index
            up = c.router or c.ns
            lines.append("link add u%d type veth peer name %s netns %s" % (i, "wan" if c.nat else "eth0", up))
            if delay:
                # u<i> and tap a<i> on a bridge of their own; tap b<i> on the
                # lab bridge; wirefilter and vde_switch carry frames between
                # the two taps with the delay. wirefilter reads tap a<i>
                # itself: a client's burst (a packet passed on to every peer)
                # reaches it with no socket between, where a switch in front
                # of it would drop what overflows their datagram socket.
                lines += [
                    "tuntap add dev ta%d mode tap" % i,
                    "tuntap add dev tb%d mode tap" % i,
                    "link add d%d type bridge mcast_snooping 0" % i,
                    "link set u%d master d%d" % (i, i),
                    "link set ta%d master d%d" % (i, i),
                    "link set tb%d master br0" % i,
                ]
                lines += ["link set %s up" % d for d in ("u%d" % i, "ta%d" % i, "tb%d" % i, "d%d" % i)]
            else:
                lines += ["link set u%d master br0" % i, "link set u%d up" % i]
        ip_batch(self.lab_ns, lines)
        # vde_switch and wirefilter pass frames over unix datagram sockets,
        # whose queue holds 10 by default: a burst of passed-on datagrams
        # would overflow it and vanish without a count.
        run(in_ns(self.lab_ns, ["sysctl", "-qw", "net.unix.max_dgram_qlen=%d" % UNIX_DGRAM_QUEUE]))

        # Who sits on the bridge, for the fixed neighbour entries.
        on_bridge = [(SERVER_IP, mac(MAC_SERVER, 0))]
        for c in clients:
            on_bridge.append((c.bridge_ip, mac(MAC_ROUTER if c.nat else MAC_CLIENT, c.index)))
        if o.hostile:
            on_bridge.append((HOSTILE_IP, mac(MAC_HOSTILE, 1)))

        def neighbours(dev, own):
            return ["neigh replace %s lladdr %s dev %s nud permanent" % (a, m, dev) for a, m in on_bridge if a != own]

        def on_bridge_only(ns, address, lladdr):
            """A namespace whose eth0 is a port of the bridge and nothing else."""
            ip_batch(ns, [
                "link set lo up",
                "link set eth0 address %s" % lladdr,
                "addr add %s/%d dev eth0" % (address, NET_BITS),
                "link set eth0 up",
            ] + neighbours("eth0", address))

        on_bridge_only(self.srv_ns, SERVER_IP, mac(MAC_SERVER, 0))
        if o.hostile:
            on_bridge_only(self.hostile_ns, HOSTILE_IP, mac(MAC_HOSTILE, 1))

        for c in clients:
            if c.nat:
                ip_batch(c.router, [
                    "link set lo up",
                    "link set wan address %s" % mac(MAC_ROUTER, c.index),
                    "addr add %s/%d dev wan" % (c.bridge_ip, NET_BITS),
                    "link set wan up",
                    "link add lan type veth peer name eth0 netns %s" % c.ns,
                    "addr add %s/24 dev lan" % LAN_ROUTER_IP,
                    "link set lan up",
                ] + neighbours("wan", c.bridge_ip))
                # Source NAT of everything leaving through the WAN side; the
                # replies (UDP included) come back through conntrack.
                # masquerade keeps the source port where it can; fully-random
                # gives every flow a port of its own.
                how = "masquerade" if c.nat == "preserve" else "masquerade fully-random"
                run(in_ns(c.router, ["sh", "-c", "sysctl -qw net.ipv4.ip_forward=1 && nft -f -"]),
                    "table ip nat {\n  chain post {\n    type nat hook postrouting priority srcnat; policy accept;\n"
                    "    oifname \"wan\" %s\n  }\n}\n" % how)
                ip_batch(c.ns, [
                    "link set lo up",
                    "addr add %s/24 dev eth0" % LAN_CLIENT_IP,
                    "link set eth0 up",
                    "route add default via %s" % LAN_ROUTER_IP,
                ])
            else:
                ip_batch(c.ns, [
                    "link set lo up",
                    "link set eth0 address %s" % mac(MAC_CLIENT, c.index),
                    "addr add %s/%d dev eth0" % (c.bridge_ip, NET_BITS),
                    "link set eth0 up",
                    # The LAN group goes out on the bridge.
                    "route add 224.0.0.0/4 dev eth0",
                ] + neighbours("eth0", c.bridge_ip))

        # Loss: a share of the UDP datagrams that cross the lab bridge, each
        # copy on its own (a flooded multicast datagram is dropped or not per
        # port). The bridge's ports are b-taps with delay, u-veths without.
        port = "tb*" if delay else "u*"
        per_ten_thousand = int(round(o.loss * 100))
        rules = "    iifname \"%s\" meta l4proto udp counter\n" % port
        if per_ten_thousand > 0:
            rules += "    iifname \"%s\" meta l4proto udp numgen random mod 10000 < %d counter drop\n" % (
                port, per_ten_thousand)
        run(in_ns(self.lab_ns, ["nft", "-f", "-"]),
            "table bridge meshlab {\n  chain loss {\n    type filter hook forward priority 0; policy accept;\n"
            "%s  }\n}\n" % rules)

        if delay:
            vde = os.path.join(lab.scratch, "vde")
            os.makedirs(vde, exist_ok=True)
            delay_arg = "%d+%d" % (o.delay, o.jitter) if o.jitter > 0 else "%d" % o.delay
            # Each reads commands on standard input and ends when it closes:
            # a pipe of ours, so they also end when this program does.
            for c in clients:
                sock = os.path.join(vde, "sw%d" % c.index)
                with open(os.path.join(vde, "sw%d.log" % c.index), "w") as logf:
                    lab.spawn("vde_switch " + c.name,
                              in_ns(self.lab_ns, ["vde_switch", "--hub", "--tap", "tb%d" % c.index, "--sock", sock]),
                              save=False, stdin=subprocess.PIPE, stdout=logf, stderr=subprocess.STDOUT)
            lab.save()
            deadline = time.monotonic() + 30
            for c in clients:
                ctl = os.path.join(vde, "sw%d" % c.index, "ctl")
                while not os.path.exists(ctl):
                    if time.monotonic() > deadline:
                        raise RuntimeError("vde_switch of %s did not come up (see %s)" % (c.name, vde))
                    time.sleep(0.02)
            for c in clients:
                sock = os.path.join(vde, "sw%d" % c.index)
                with open(os.path.join(vde, "wf%d.log" % c.index), "w") as logf:
                    lab.spawn("wirefilter " + c.name,
                              in_ns(self.lab_ns, ["wirefilter", "-v", "%s:tap://ta%d" % (sock, c.index), "-d", delay_arg]),
                              save=False, stdin=subprocess.PIPE, stdout=logf, stderr=subprocess.STDOUT)
            lab.save()
            time.sleep(0.3)
            for p, what in lab.procs:
                if p.poll() is not None:
                    raise RuntimeError("%s ended at once (logs in %s)" % (what, vde))

    def drop_counts(self, clients):
        """Datagrams lost where no rule drops them: device queues in the lab
        (a tap whose switch or filter falls behind) and the clients' UDP
        receive buffers (a host that falls behind)."""
        out = {"tap_tx_dropped": 0, "tap_rx_dropped": 0, "port_tx_dropped": 0, "udp_rcvbuf_errors": 0,
               "udp_in_errors": 0, "udp_sndbuf_errors": 0}
        try:
            links = json.loads(run(["ip", "-n", self.lab_ns, "-s", "-j", "link", "show"], check=False) or "[]")
        except ValueError:
            links = []
        for l in links:
            st = l.get("stats64", {})
            name = l.get("ifname", "")
            if name.startswith(("ta", "tb")):
                out["tap_tx_dropped"] += st.get("tx", {}).get("dropped", 0)
                out["tap_rx_dropped"] += st.get("rx", {}).get("dropped", 0)
            elif name.startswith(("u", "s0")):
                out["port_tx_dropped"] += st.get("tx", {}).get("dropped", 0)
        for c in clients:
            snmp = run(in_ns(c.ns, ["cat", "/proc/net/snmp"]), check=False).splitlines()
            udp = [l.split()[1:] for l in snmp if l.startswith("Udp:")]
            if len(udp) == 2:
                row = dict(zip(udp[0], udp[1]))
                out["udp_rcvbuf_errors"] += int(row.get("RcvbufErrors", 0))
                out["udp_in_errors"] += int(row.get("InErrors", 0))
                out["udp_sndbuf_errors"] += int(row.get("SndbufErrors", 0))
        return out

    def udp_counts(self):
        out = run(in_ns(self.lab_ns, ["nft", "list", "table", "bridge", "meshlab"]), check=False)
        counts = [int(x) for x in re.findall(r"counter packets (\d+)", out)]
        return (counts + [0, 0])[:2]

    # -- the whole run --

    def execute(self):
        o = self.o
        check_machine(o)
        prefix = o.prefix or "vl%d" % os.getpid()
        scratch = o.keep or tempfile.mkdtemp(prefix="velinor-meshlab.")
        os.makedirs(scratch, exist_ok=True)
        self.scratch = scratch
        lab = Lab(prefix, scratch)
        finished = False
        try:
            result = self.execute_in(lab)
            finished = True
            return result
        finally:
            lab.teardown()
            if not o.keep and finished and not self.failures:
                shutil.rmtree(scratch, ignore_errors=True)
            else:
                log("logs kept in %s" % scratch)

    def execute_in(self, lab):
        o = self.o
        n = o.clients
        natted = nat_indices(n, o.nat, o.nat_order)
        modes = {}
        for k, i in enumerate(sorted(natted)):
            modes[i] = o.nat_mode if o.nat_mode != "mixed" else ("preserve" if k % 2 == 0 else "random")
        late = set()
        if o.late_join > 0:
            late = set(natted) if o.nat_order == "last" and natted else {n}
        clients = [Client(i, modes.get(i), i in late) for i in range(1, n + 1)]
        for c in [c for c in clients if not c.nat][:o.wine]:
            c.wine = True
        t0 = time.monotonic()
        self.build_network(lab, clients)
        net_seconds = time.monotonic() - t0

        # The stream: count packets at the rate, bursts besides; total is what
        # the hosts' last message counter will be one less than.
        count = o.rate * o.seconds
        end_us = (count - 1) * 1000000 // o.rate
        bursts = 0 if o.burst == 0 else end_us // (o.burst_every * 1000)
        total = count + bursts * o.burst
        formation = 10 + n // 10
        bound = formation + o.seconds + o.drain + n // 2 + 120

        sim_log = open(os.path.join(lab.scratch, "meshsim.err"), "w")
        sim = lab.spawn("simulator", in_ns(self.srv_ns, [
            o.meshsim, "--listen", "%s:%d" % (SERVER_IP, QUOTE_PORT), "--any-address", "--hex-limit", "0",
            "--duration", str(bound + 60),
            "--set", "peer-address link",
            "--set", "tcp-nodelay %s" % ("off" if o.nagle else "on"),
            "--set", "peer-add-delay %d" % o.add_delay,
            "--set", "route 0 0x10000000",
            "--set", "sequenced %d size %d fanout %d count %d%s keep 3000 from-logins 0" % (
                o.rate, o.size, o.fanout, count,
                " burst %d every %d" % (o.burst, o.burst_every) if o.burst else ""),
        ]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sim_log, text=True, bufsize=1)
        sim_log.close()
        watch = SimWatch(sim, os.path.join(lab.scratch, "meshsim.records"))
        deadline = time.monotonic() + 10
        while watch.listening is None and time.monotonic() < deadline and sim.poll() is None:
            time.sleep(0.02)
        if watch.listening is None:
            raise RuntimeError("the simulator did not start (see %s/meshsim.err)" % lab.scratch)

        level = o.log.upper()
        for c in clients:
            c.dir = os.path.join(lab.scratch, c.name)
            os.makedirs(c.dir, exist_ok=True)
            with open(os.path.join(c.dir, "config"), "w") as f:
                f.write("log4j.rootLogger=%s, A\n"
                        "log4j.appender.A=org.apache.log4j.FileAppender\n"
                        "log4j.appender.A.File=%s\n"
                        "log4j.appender.A.layout=org.apache.log4j.PatternLayout\n"
                        "log4j.appender.A.layout.ConversionPattern=%%d{HH:mm:ss,SSS} %%-5p %%m%%n\n"
                        "p2p.proxy.port=0\n"
                        "p2p.server.port=%d,%d\n"
                        "p2p.udp.enablemutlicast=%s\n%s"
                        % (level, os.path.join(c.dir, "velinor.log"), QUOTE_PORT, QUOTE_PORT,
                           "true" if o.multicast else "false",
                           "p2p.data.fastrepair=true\n" if o.fast_repair else ""))

        wine_clients = [c for c in clients if c.wine]
        if wine_clients:
            prepare_wine_prefixes(lab, wine_clients)

        def start_host(c, slot):
            c.slot = slot % 64
            out = open(os.path.join(c.dir, "out"), "w")
            err = open(os.path.join(c.dir, "err"), "w")
            path = windows_path if c.wine else (lambda x: x)
            host = ["wine", o.win_host, "--lib", windows_path(o.win_lib)] if c.wine else [o.host, "--lib", o.lib]
            c.proc = lab.spawn("host " + c.name, in_ns(c.ns, host + [
                "--config", path(os.path.join(c.dir, "config")),
                "--quote", "%s:%d" % (SERVER_IP, QUOTE_PORT), "--name", c.name, "--verify", "--quiet",
                "--slot", str(c.slot), "--delays", path(os.path.join(c.dir, "delays")), "--seconds", str(bound),
            ]), stdout=out, stderr=err, cwd=c.dir, env=wine_env(c.wine) if c.wine else None)
            out.close()
            err.close()
            c.pid = c.proc.pid
            c.started_at = time.monotonic()

        def join(group):
            """Starts each host and waits for its login before the next, so the
            login order (and with it the client's id and fan-out bit) is the
            join order."""
            for c in group:
                before = watch.login_count()
                want = before + 1
                start_host(c, before)
                deadline = time.monotonic() + 20
                while watch.login_count() < want and time.monotonic() < deadline:
                    if c.proc.poll() is not None:
                        break
                    time.sleep(0.01)
                if watch.login_count() < want:
                    self.fail("%s did not log in (see %s)" % (c.name, c.dir))
                    return False
            return True

        early = [c for c in clients if not c.late]
        t1 = time.monotonic()
        log("lab %s: %d clients (%d behind NAT), network made in %.1f s; joining..." % (
            lab.prefix, n, len(natted), net_seconds))
        if not join(early):
            return self.report(lab, clients, watch, sim, total, None, None)
        join_seconds = time.monotonic() - t1

        # The mesh forms: every early client connected to every other, or the time is up.
        deadline = time.monotonic() + formation
        while time.monotonic() < deadline:
            if all(int(c.status().get("groupPeers", 0)) + 1 >= len(early) for c in early):
                break
            time.sleep(0.5)
        formed = [int(c.status().get("groupPeers", 0)) for c in early]
        log("joined in %.1f s; group peers connected before the stream: min %d, mean %.1f of %d" % (
            join_seconds, min(formed), sum(formed) / float(len(formed)), len(early) - 1))

        self.hostile = None
        if o.hostile:
            # A member that learns the ids, addresses and session from its
            # peer list, leaves, and sends forged and malformed datagrams
            # from the bridge for as long as the stream runs.
            hostile_out = os.path.join(lab.scratch, "hostile.out")
            with open(hostile_out, "w") as out:
                self.hostile = lab.spawn("hostile", in_ns(self.hostile_ns, [
                    o.hostile_tool, "--server", "%s:%d" % (SERVER_IP, QUOTE_PORT), "--forged", str(o.hostile),
                    "--flood", str(o.hostile_flood), "--seconds", str(o.seconds + 2), "--size", str(o.size),
                ]), stdout=out, stderr=subprocess.STDOUT)
            self.hostile_out = hostile_out
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.hostile.poll() is None:
                with open(hostile_out) as f:
                    if "learned" in f.read():
                        break
                time.sleep(0.1)
            with open(hostile_out) as f:
                text = f.read().strip()
            if "learned" not in text:
                self.fail("the hostile member learned nothing (%s)" % text.replace("\n", " "))
            log(text)

        sim.stdin.write("start\n")
        sim.stdin.flush()
        publish_start = time.monotonic()
        for c in early:
            c.cpu_at_start = proc_cpu_seconds(c.pid)
        publish_seconds = end_us / 1e6
        log("stream: %d packets/s of %d bytes for %d s%s, fan-out %d: %d messages" % (
            o.rate, o.size, o.seconds, ", %d more every %d ms" % (o.burst, o.burst_every) if o.burst else "",
            o.fanout, total))

        killed = None
        late_started = False
        late_at = publish_start + min(o.late_join, o.seconds)
        kill_at = publish_start + o.seconds / 2.0
        drain_until = publish_start + publish_seconds + o.drain
        done = False
        while time.monotonic() < drain_until:
            time.sleep(1)
            now = time.monotonic()
            if late and not late_started and now >= late_at:
                late_started = True
                log("t=%.0fs: %d late client(s) join" % (now - publish_start, len(late)))
                join([c for c in clients if c.late])
            if o.kill_feeder and killed is None and now >= kill_at:
                killed = next((c for c in early if not c.nat), early[0])
                os.kill(killed.pid, signal.SIGKILL)
                killed.killed = True
                log("t=%.0fs: feeder %s killed" % (now - publish_start, killed.name))
            if now < publish_start + publish_seconds or (late and not late_started):
                continue
            live = [c for c in clients if not c.killed and c.proc is not None]
            states = [c.status() for c in live]
            if all(s and int(s.get("last", -1)) + 1 >= total and int(s.get("missed", 1)) == 0 for s in states):
                done = True
                break
        # The status lines come once a second: the last counts are a second old at most.
        time.sleep(1.1)
        if not done:
            behind = [c.name for c in clients if not c.killed and c.proc is not None
                      and int(c.status().get("last", -1)) + 1 < total]
            self.notes.append("not every host had the last message %d s after publishing%s" % (
                o.drain, (": " + " ".join(behind[:20])) if behind else ""))
        return self.report(lab, clients, watch, sim, total, publish_seconds, killed)

    # -- the end --

    def stop_hosts(self, clients):
        live = [c for c in clients if c.proc is not None]
        for c in live:
            if c.proc.poll() is None:
                # The peak resident size so far, and the CPU the stream took:
                # the stream has ended.
                c.peak_kib = vm_hwm(c.pid)
                c.cpu_at_end = proc_cpu_seconds(c.pid)
                c.stopped_at = time.monotonic()
                try:
                    # Under wine a SIGTERM ends the process before the host's
                    # handler runs; SIGINT lets it close and print its counts.
                    os.kill(c.pid, signal.SIGINT if c.wine else signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 30
        for c in live:
            while c.rusage is None:
                try:
                    pid, status, ru = os.wait4(c.pid, os.WNOHANG)
                except ChildProcessError:
                    break
                if pid == c.pid:
                    c.rusage, c.exit_status = ru, status
                    c.proc.returncode = os.waitstatus_to_exitcode(status)
                    break
                if time.monotonic() > deadline:
                    os.kill(c.pid, signal.SIGKILL)
                    deadline = time.monotonic() + 5
                time.sleep(0.05)


    def report(self, lab, clients, watch, sim, total, publish_seconds, killed):
        o = self.o
        for c in clients:
            c.last_status = c.status() if c.proc else {}
        sent, dropped = self.udp_counts()
        losses = self.drop_counts([c for c in clients if c.proc is not None and not c.killed])
        lab_cpu = sum(proc_cpu_seconds(p.pid) for p, w in lab.procs
                      if w.startswith(("vde_switch", "wirefilter")) and p.poll() is None)
        sim_cpu = proc_cpu_seconds(sim.pid)
        self.stop_hosts(clients)
        try:
            sim.stdin.write("quit\n")
            sim.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass
        try:
            sim.wait(15)
        except subprocess.TimeoutExpired:
            sim.kill()
        watch.thread.join(5)

        hostile = None
        if getattr(self, "hostile", None) is not None:
            try:
                self.hostile.wait(o.seconds + 30)
            except subprocess.TimeoutExpired:
                self.hostile.kill()
            with open(self.hostile_out) as f:
                lines = [l.strip() for l in f if "sent " in l]
            hostile = lines[-1].split("sent ", 1)[1] if lines else "no counts"

        stream = watch.stream or {}
        published = int(stream.get("published", 0))
        if watch.stream is None:
            self.fail("the simulator gave no stream counts")
        elif published != total:
            self.notes.append("published %d messages, %d planned" % (published, total))
        bytes_sent = int(stream.get("bytes-sent", 0))
        link_of = {}
        for link in sorted(watch.link_addr):
            link_of[watch.link_addr[link]] = link
        order_of = {link: k for k, link in enumerate(watch.logins)}

        rows = []
        host_bytes = 0
        delays = []
        for c in clients:
            link = link_of.get(c.bridge_ip) if c.proc else None
            f = c.final() or {}
            sc = watch.stream_clients.get(link, {})
            first = int(sc.get("first", 0))
            expected = max(0, published - first)
            received, dups = int(f.get("received", 0)), int(f.get("dups", 0))
            missed = int(f.get("missed", 0))
            if received == 0:
                missed = expected
            else:
                missed += max(0, int(f.get("first", 0)) - first)
                missed += max(0, published - 1 - int(f.get("last", 0)))
            # A Windows host under wine times on another clock than the
            # publisher's: its delays are left out.
            d = sorted(read_delays(os.path.join(c.dir, "delays"))) if c.dir and not c.wine else []
            try:
                log_bytes = os.path.getsize(os.path.join(c.dir, "velinor.log")) if c.dir else 0
            except OSError:
                log_bytes = 0
            lived = (c.stopped_at or time.monotonic()) - c.started_at if c.started_at else 0
            if not c.killed:
                delays.extend(d)
                host_bytes += int(f.get("bytes", 0))
            rows.append({
                "client": c.name + ("(win)" if c.wine else ""), "address": c.bridge_ip, "nat": c.nat or "-",
                "late": c.late,
                "killed": c.killed, "link": link,
                "id": "0x%x" % (FIRST_ID + order_of[link]) if link in order_of else "-",
                "delivered": received - dups, "expected": expected, "missed": missed, "dups": dups,
                "misorders": int(f.get("misorders", 0)), "corrupt": int(f.get("corrupt", 0)),
                "direct": int(sc.get("direct", 0)), "repair_requests": int(sc.get("repair-requests", 0)),
                "repairs": int(sc.get("repairs", 0)), "gone": int(sc.get("gone", 0)),
                "peers": int(c.last_status.get("groupPeers", 0)), "final": bool(f),
                "cpu_s": (c.rusage.ru_utime + c.rusage.ru_stime) if c.rusage else None,
                "stream_cpu_s": c.cpu_at_end - c.cpu_at_start if c.cpu_at_end is not None else None,
                # VmHWM, read just before the host is told to stop: wait4's
                # ru_maxrss also holds what the process had before its exec
                # (the runner's own size, where the spawn forked).
                "rss_kib": c.peak_kib or (c.rusage.ru_maxrss if c.rusage else None),
                "p50_us": percentile(d, 50), "p99_us": percentile(d, 99), "max_us": d[-1] if d else float("nan"),
                "log_bytes": log_bytes, "log_bytes_per_min": log_bytes * 60.0 / lived if lived > 0 else 0.0,
            })
        for r in rows:
            if r["killed"]:
                continue
            faults = []
            if not r["final"]:
                faults.append("no final count")
            for k in ("missed", "dups", "misorders", "corrupt"):
                if r[k]:
                    faults.append("%d %s" % (r[k], k))
            if faults:
                self.fail("%s: %s" % (r["client"], ", ".join(faults)))
        delays.sort()
        survivors = [r for r in rows if not r["killed"]]
        cpus = [r["cpu_s"] for r in survivors if r["cpu_s"] is not None]
        stream_cpus = [r["stream_cpu_s"] for r in survivors if r["stream_cpu_s"] is not None]
        rsss = [r["rss_kib"] for r in survivors if r["rss_kib"]]
        seconds = publish_seconds or 0
        result = {
            "options": {k: v for k, v in vars(o).items() if k not in ("func",)},
            "clients": o.clients, "published": published, "planned": total,
            "delivered": sum(r["delivered"] for r in survivors), "expected": sum(r["expected"] for r in survivors),
            "missed": sum(r["missed"] for r in survivors), "dups": sum(r["dups"] for r in survivors),
            "misorders": sum(r["misorders"] for r in survivors), "corrupt": sum(r["corrupt"] for r in survivors),
            "repairs": sum(r["repairs"] for r in rows), "repair_requests": sum(r["repair_requests"] for r in rows),
            "gone": sum(r["gone"] for r in rows),
            "bytes_sent": bytes_sent, "data_bytes": int(stream.get("data-bytes", 0)),
            "repair_bytes": int(stream.get("repair-bytes", 0)), "host_bytes": host_bytes,
            "saving": 1.0 - bytes_sent / float(host_bytes) if host_bytes else float("nan"),
            "ideal_saving": 1.0 - min(o.fanout, o.clients) / float(o.clients),
            "upload_bps": bytes_sent / seconds if seconds else float("nan"),
            "host_read_bps": host_bytes / float(max(1, len(survivors))) / seconds if seconds else float("nan"),
            "publish_s": seconds,
            "p50_us": percentile(delays, 50), "p99_us": percentile(delays, 99),
            "max_us": delays[-1] if delays else float("nan"), "delay_samples": len(delays),
            "worst_p99_us": max([r["p99_us"] for r in survivors if r["p99_us"] == r["p99_us"]] or [float("nan")]),
            "cpu_mean_s": sum(cpus) / len(cpus) if cpus else float("nan"), "cpu_max_s": max(cpus or [float("nan")]),
            "stream_cpu_mean_s": sum(stream_cpus) / len(stream_cpus) if stream_cpus else float("nan"),
            "stream_cpu_max_s": max(stream_cpus or [float("nan")]),
            "rss_mean_kib": sum(rsss) / len(rsss) if rsss else float("nan"), "rss_max_kib": max(rsss or [0]),
            "peers_min": min([r["peers"] for r in survivors] or [0]),
            "peers_mean": sum(r["peers"] for r in survivors) / float(max(1, len(survivors))),
            "udp_sent": sent, "udp_dropped": dropped, "losses": losses, "lab_cpu_s": lab_cpu, "sim_cpu_s": sim_cpu,
            "killed": killed.name if killed else None,
            "log_bytes_max": max([r["log_bytes"] for r in survivors] or [0]),
            "log_bytes_per_min_max": max([r["log_bytes_per_min"] for r in survivors] or [0.0]),
            "hostile": hostile,
            "failures": self.failures, "notes": self.notes, "rows": rows,
            "pass": not self.failures,
        }
        return result


def vm_hwm(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def pct(x):
    return "-" if x != x else "%.1f%%" % (100.0 * x)


def goals(result):
    """The library's goals, where the run is of the kind they speak of."""
    o = result["options"]
    out = []
    if o.get("hostile"):
        # Forged datagrams change nothing: every host complete and every peer
        # kept (the counts above); the log stays small.
        out.append(("peers-kept", result["peers_min"] + 1 >= result["clients"]))
        out.append(("log<1MB/min", result["log_bytes_per_min_max"] < 1024 * 1024))
    if result["ideal_saving"] >= 0.95:
        out.append(("saving>=95%", result["saving"] >= 0.95))
    if o["loss"] == 0 and not o["kill_feeder"]:
        out.append(("p99<1s", result["p99_us"] < 1e6))
    return out


def summary_line(name, result):
    r = result
    g = " ".join("%s:%s" % (k, "yes" if ok else "NO") for k, ok in goals(r))
    return ("%s: %s clients=%d delivered=%d/%d missed=%d dups=%d misorders=%d repairs=%d saving=%s "
            "delay p50/p99/max=%s/%s/%s ms stream-cpu/client=%.2f/%.2f s rss/client=%.1f/%.1f MiB upload=%s "
            "peers>=%d%s" % (
                name, "PASS" if r["pass"] else "FAIL", r["clients"], r["delivered"], r["expected"], r["missed"],
                r["dups"], r["misorders"], r["repairs"], pct(r["saving"]), fmt_ms(r["p50_us"]), fmt_ms(r["p99_us"]),
                fmt_ms(r["max_us"]), r["stream_cpu_mean_s"], r["stream_cpu_max_s"], r["rss_mean_kib"] / 1024.0,
                r["rss_max_kib"] / 1024.0, fmt_rate(r["upload_bps"]) if r["upload_bps"] == r["upload_bps"] else "-",
                r["peers_min"], (" " + g) if g else "")) + (
            " log/client<=%.1f KiB/min hostile: %s" % (r["log_bytes_per_min_max"] / 1024.0, r["hostile"])
            if r.get("hostile") else "")


def render(name, result, all_rows=True):
    r = result
    o = r["options"]
    lines = ["", "== report %s" % name]
    nat = ""
    if o["nat"]:
        nat = ", %d behind NAT (%s, joining %s%s)" % (o["nat"], o["nat_mode"], o["nat_order"],
                                                    ", %d s into the stream" % o["late_join"] if o["late_join"] else "")
    lines.append("%d clients%s; %d packets/s of %d bytes for %d s%s; fan-out %d; link delay %s ms; %g%% UDP loss%s%s" % (
        r["clients"], nat, o["rate"], o["size"], o["seconds"],
        " + %d every %d ms" % (o["burst"], o["burst_every"]) if o["burst"] else "", o["fanout"],
        "%d+-%d" % (o["delay"], o["jitter"]) if o["delay"] else "0", o["loss"],
        "; multicast on" if o["multicast"] else "", "; feeder %s killed midway" % r["killed"] if r["killed"] else "")
        + ("; fast repair" if o.get("fast_repair") else ""))
    lines.append("%-6s %-13s %-8s %-10s %9s %9s %6s %5s %5s %5s %7s %7s %5s %7s %8s %8s %8s" % (
        "client", "address", "nat", "id", "delivered", "expected", "missed", "dups", "misor", "corr", "direct",
        "repairs", "peers", "cpu s", "rss MiB", "p50 ms", "p99 ms"))
    shown = 0
    for row in r["rows"]:
        bad = row["killed"] or row["missed"] or row["dups"] or row["misorders"] or row["corrupt"] or not row["final"]
        if not all_rows and not bad and shown >= 8:
            continue
        shown += 1
        lines.append("%-6s %-13s %-8s %-10s %9d %9d %6d %5d %5d %5d %7d %7d %5d %7s %8s %8s %8s%s" % (
            row["client"], row["address"], row["nat"], row["id"], row["delivered"], row["expected"], row["missed"],
            row["dups"], row["misorders"], row["corrupt"], row["direct"], row["repairs"], row["peers"],
            "-" if row["cpu_s"] is None else "%.2f" % row["cpu_s"],
            "-" if not row["rss_kib"] else "%.1f" % (row["rss_kib"] / 1024.0),
            fmt_ms(row["p50_us"]), fmt_ms(row["p99_us"]),
            " killed" if row["killed"] else (" late" if row["late"] else "")))
    if shown < len(r["rows"]):
        lines.append("(%d more clients, all complete; every row in the JSON results)" % (len(r["rows"]) - shown))
    lines.append("published %d messages; delivered %d of %d expected to the surviving hosts; missed %d, "
                 "duplicates %d, misorders %d, corrupt %d" % (r["published"], r["delivered"], r["expected"],
                                                             r["missed"], r["dups"], r["misorders"], r["corrupt"]))
    lines.append("repairs: %d asked, %d answered (%d bytes), %d not held" % (
        r["repair_requests"], r["repairs"], r["repair_bytes"], r["gone"]))
    lines.append("server sent %d bytes (stream %d, repairs %d); hosts received %d; saving rate %s (ideal %s)" % (
        r["bytes_sent"], r["data_bytes"], r["repair_bytes"], r["host_bytes"], pct(r["saving"]),
        pct(r["ideal_saving"])))
    if r["publish_s"]:
        lines.append("server upload %s over %.1f s of publishing; each host reads %s" % (
            fmt_rate(r["upload_bps"]), r["publish_s"], fmt_rate(r["host_read_bps"])))
    lines.append("delay publish to host: p50 %s ms, p99 %s ms, max %s ms over %d messages; worst client p99 %s ms" % (
        fmt_ms(r["p50_us"]), fmt_ms(r["p99_us"]), fmt_ms(r["max_us"]), r["delay_samples"], fmt_ms(r["worst_p99_us"])))
    lines.append("per client: CPU %.2f s mean, %.2f s max over the stream (%.2f s, %.2f s over its whole run); "
                 "peak RSS %.1f MiB mean, %.1f MiB max; group peers connected at the end: min %d, mean %.1f of %d" % (
                     r["stream_cpu_mean_s"], r["stream_cpu_max_s"], r["cpu_mean_s"], r["cpu_max_s"],
                     r["rss_mean_kib"] / 1024.0, r["rss_max_kib"] / 1024.0,
                     r["peers_min"], r["peers_mean"], r["clients"] - 1))
    lines.append("UDP across the bridge: %d datagrams, %d dropped (%s); vde_switch+wirefilter CPU %.1f s, "
                 "simulator CPU %.1f s" % (r["udp_sent"], r["udp_dropped"],
                                           pct(r["udp_dropped"] / float(r["udp_sent"])) if r["udp_sent"] else "-",
                                           r["lab_cpu_s"], r["sim_cpu_s"]))
    l = r.get("losses", {})
    lines.append("lost besides the rule: %d frames at the taps' queues (%d on receive), %d at the bridge ports; "
                 "the clients' UDP: %d receive-buffer overflows, %d receive errors, %d send-buffer errors" % (
                     l.get("tap_tx_dropped", 0), l.get("tap_rx_dropped", 0), l.get("port_tx_dropped", 0),
                     l.get("udp_rcvbuf_errors", 0), l.get("udp_in_errors", 0), l.get("udp_sndbuf_errors", 0)))
    for k, ok in goals(r):
        lines.append("goal %s: %s" % (k, "met" if ok else "NOT met"))
    for n in r["notes"]:
        lines.append("note: " + n)
    lines.append("result: %s%s" % ("PASS" if r["pass"] else "FAIL",
                                  "" if r["pass"] else " (" + "; ".join(r["failures"][:10]) +
                                  ("; ..." if len(r["failures"]) > 10 else "") + ")"))
    lines.append("summary " + summary_line(name, r))
    return lines


# ---- command line ----------------------------------------------------------


def add_run_options(p, defaults=True):
    build = os.path.join(SOURCE_ROOT, "build")
    p.add_argument("--clients", type=int, default=8, help="host programs, 1 to %d (default 8)" % MAX_CLIENTS)
    p.add_argument("--rate", type=int, default=200, help="packets published per second (default 200)")
    p.add_argument("--seconds", type=int, default=10, help="seconds of publishing (default 10)")
    p.add_argument("--size", type=int, default=200, help="bytes of each message, header included (default 200)")
    p.add_argument("--fanout", type=int, default=2, help="clients the server sends each packet to (default 2)")
    p.add_argument("--burst", type=int, default=20, help="packets more at once every --burst-every ms (default 20)")
    p.add_argument("--burst-every", type=int, default=1000, help="ms between bursts (default 1000)")
    p.add_argument("--loss", type=float, default=0, help="percent of the UDP datagrams crossing the bridge dropped")
    p.add_argument("--delay", type=int, default=20, help="ms each client's link adds, each way (default 20; 0: none)")
    p.add_argument("--jitter", type=int, default=10, help="+- ms of random variation of that delay (default 10)")
    p.add_argument("--nat", type=int, default=0, help="clients behind a NAT router of their own (default 0)")
    p.add_argument("--nat-mode", choices=["preserve", "random", "mixed"], default="preserve",
                   help="preserve: masquerade keeps the source port; random: every flow gets a port of its own "
                        "(fully-random); mixed: half each (default preserve)")
    p.add_argument("--nat-order", choices=["mixed", "first", "last"], default="mixed",
                   help="the NATed clients join spread among the others, before them or after them (default mixed)")
    p.add_argument("--late-join", type=int, default=0, metavar="S",
                   help="the NATed clients (with --nat-order last; else the last client) join S s into the stream")
    p.add_argument("--kill-feeder", action="store_true", help="kill one client the server feeds, midway (SIGKILL)")
    p.add_argument("--multicast", action="store_true", help="p2p.udp.enablemutlicast=true: the LAN group on the bridge")
    p.add_argument("--fast-repair", action="store_true",
                   help="p2p.data.fastrepair=true: every client asks the server for a gap after milliseconds")
    p.add_argument("--add-delay", type=int, default=0, metavar="MS",
                   help="the server tells the others of a newcomer MS ms after its login (default 0: at once)")
    p.add_argument("--nagle", action="store_true",
                   help="leave Nagle's algorithm on at the server's end of the links (default: TCP_NODELAY)")
    p.add_argument("--hostile", type=int, default=0, metavar="N",
                   help="a hostile member on the bridge sends N forged datagrams a second (0: none)")
    p.add_argument("--hostile-flood", type=int, default=20000, metavar="N",
                   help="... and N malformed ones a second (default 20000)")
    p.add_argument("--drain", type=int, default=20, help="s to wait for the last messages after publishing (default 20)")
    p.add_argument("--log", default="WARN", choices=["WARN", "INFO", "DEBUG", "warn", "info", "debug"],
                   help="the hosts' log level (their velinor.log; default WARN)")
    p.add_argument("--keep", metavar="DIR", help="keep the hosts' logs, status lines and delays in DIR")
    p.add_argument("--json", metavar="FILE", help="write the results to FILE")
    p.add_argument("--brief", action="store_true", help="per-client rows only for the first few and the faulty")
    p.add_argument("--wine", type=int, default=0, metavar="K",
                   help="K clients (not behind NAT) run Velinor.dll in the Windows host program under wine "
                        "(needs the Windows build in build-win32 and wine; default 0)")
    p.add_argument("--host", default=os.path.join(build, "tools", "velinor_host"), help=argparse.SUPPRESS)
    p.add_argument("--win-host", default=os.path.join(SOURCE_ROOT, "build-win32", "tools", "velinor_host.exe"),
                   help=argparse.SUPPRESS)
    p.add_argument("--win-lib", default=os.path.join(SOURCE_ROOT, "build-win32", "dll", "Velinor.dll"),
                   help=argparse.SUPPRESS)
    p.add_argument("--hostile-tool", default=os.path.join(build, "tools", "velinor_hostile"), help=argparse.SUPPRESS)
    p.add_argument("--meshsim", default=os.path.join(build, "tools", "velinor_meshsim"), help=argparse.SUPPRESS)
    p.add_argument("--lib", default=os.path.join(build, "dll", "libVelinor.so"), help=argparse.SUPPRESS)
    p.add_argument("--prefix", help=argparse.SUPPRESS)


def validate(o):
    errors = []
    if not 1 <= o.clients <= MAX_CLIENTS:
        errors.append("--clients 1 to %d" % MAX_CLIENTS)
    if not 1 <= o.rate <= 100000:
        errors.append("--rate 1 to 100000")
    if o.seconds < 1 or o.size < 32 or o.fanout < 1 or o.burst < 0 or o.burst_every < 1 or o.drain < 0:
        errors.append("--seconds, --fanout and --burst-every at least 1, --size at least 32")
    if not 0 <= o.loss <= 100:
        errors.append("--loss 0 to 100")
    if o.delay < 0 or o.jitter < 0 or o.jitter > o.delay:
        errors.append("--delay at least 0, --jitter 0 to --delay")
    if not 0 <= o.nat <= o.clients:
        errors.append("--nat 0 to --clients")
    if not 0 <= o.add_delay <= 600000:
        errors.append("--add-delay 0 to 600000")
    if o.late_join < 0:
        errors.append("--late-join at least 0")
    if o.hostile < 0 or not 0 <= o.hostile_flood <= 500000 or o.hostile > 100000:
        errors.append("--hostile 0 to 100000, --hostile-flood 0 to 500000")
    elif o.hostile and (o.clients < 3 or not os.path.isfile(o.hostile_tool)):
        errors.append("--hostile needs 3 clients or more and %s" % o.hostile_tool)
    if not 0 <= o.wine <= o.clients - o.nat:
        errors.append("--wine 0 to the clients not behind NAT")
    elif o.wine and not (os.path.isfile(o.win_host) and os.path.isfile(o.win_lib) and shutil.which("wine")):
        errors.append("--wine needs wine and the Windows build (%s, %s): tests/windows/run_wine_tests.sh "
                      "builds it" % (o.win_host, o.win_lib))
    return errors


def one_run(name, o, out_dir=None):
    """Runs one scenario; returns (exit status, result or None)."""
    try:
        result = Run(o).execute()
    except Unavailable as e:
        log("meshlab: cannot make the lab here: %s" % e)
        return EXIT_UNAVAILABLE, None
    except (RuntimeError, OSError) as e:
        log("meshlab: %s: the run broke off: %s" % (name, e))
        return EXIT_FAILED, None
    lines = render(name, result, all_rows=not o.brief)
    log("\n".join(lines))
    if o.json:
        with open(o.json, "w") as f:
            json.dump(result, f, indent=1, default=str)
    if out_dir:
        with open(os.path.join(out_dir, name + ".txt"), "w") as f:
            f.write("\n".join(render(name, result, all_rows=True)) + "\n")
        with open(os.path.join(out_dir, name + ".json"), "w") as f:
            json.dump(result, f, indent=1, default=str)
    return (EXIT_OK if result["pass"] else EXIT_FAILED), result


# The table: every row bounded by its stream, its drain and its joins.
TABLE = [
    ("n8", dict(clients=8)),
    ("n8-loss5", dict(clients=8, loss=5)),
    ("n8-loss20", dict(clients=8, loss=20)),
    ("n32", dict(clients=32)),
    ("n32-loss5", dict(clients=32, loss=5)),
    ("n32-loss20", dict(clients=32, loss=20)),
    ("n32-nat-preserve", dict(clients=32, nat=11, nat_mode="preserve")),
    ("n32-nat-random-last", dict(clients=32, nat=11, nat_mode="random", nat_order="last")),
    ("n32-nat-random-first", dict(clients=32, nat=11, nat_mode="random", nat_order="first")),
    ("n32-nat-random-newcomer", dict(clients=32, nat=1, nat_mode="random", nat_order="last", late_join=5)),
    # A server that lists a newcomer to the others 2 s after its login: the
    # newcomer's hellos arrive first.
    ("n32-nat-random-last-listed-late", dict(clients=32, nat=11, nat_mode="random", nat_order="last", add_delay=2000)),
    ("n32-nat-random-first-listed-late", dict(clients=32, nat=11, nat_mode="random", nat_order="first",
                                              add_delay=2000)),
    ("n32-kill-feeder", dict(clients=32, kill_feeder=True)),
    ("n32-multicast", dict(clients=32, multicast=True)),
    ("n32-multicast-loss20", dict(clients=32, multicast=True, loss=20)),
    # Two clients run Velinor.dll under wine beside libVelinor.so clients.
    ("n32-mixed-wine", dict(clients=32, wine=2)),
    # A hostile member forging data, byes, hellos and answers in the others'
    # names, and flooding them with malformed datagrams; compare with n32.
    ("n32-hostile", dict(clients=32, hostile=2000, hostile_flood=20000)),
    ("n250", dict(clients=250)),
    ("n250-loss5", dict(clients=250, loss=5)),
    ("n250-loss20", dict(clients=250, loss=20)),
    ("n250-nat-mixed", dict(clients=250, nat=83, nat_mode="mixed")),
    # Fast repair, beside the rows above without it: the delay under loss
    # against the same set-up without loss, and the repairs asked.
    ("n8-fast", dict(clients=8, fast_repair=True)),
    ("n8-loss5-fast", dict(clients=8, loss=5, fast_repair=True)),
    ("n8-loss20-fast", dict(clients=8, loss=20, fast_repair=True)),
    ("n32-fast", dict(clients=32, fast_repair=True)),
    ("n32-loss5-fast", dict(clients=32, loss=5, fast_repair=True)),
    ("n32-loss20-fast", dict(clients=32, loss=20, fast_repair=True)),
    ("n250-fast", dict(clients=250, fast_repair=True)),
    ("n250-loss5-fast", dict(clients=250, loss=5, fast_repair=True)),
    ("n250-loss20-fast", dict(clients=250, loss=20, fast_repair=True)),
]


def fast_repair_lines(results):
    """Each fast-repair row with loss beside its set-up: its p99 against the
    no-loss p99 with fast repair (at most 2x at 5% loss, 3x at 20%), its
    repairs asked against the same row without fast repair (at most 1.5x),
    its saving rate against that row's (within 1 point)."""
    lines = []
    for name, r in results.items():
        if not name.endswith("-fast") or not r["options"]["loss"]:
            continue
        size = name.split("-")[0]
        calm, plain = results.get(size + "-fast"), results.get(name[:-len("-fast")])
        limit = 2.0 if r["options"]["loss"] <= 5 else 3.0
        parts = ["fast repair %s: p99 %s ms" % (name, fmt_ms(r["p99_us"]))]
        if calm and calm["p99_us"] > 0:
            ratio = r["p99_us"] / calm["p99_us"]
            parts.append("%.2fx the no-loss p99 of %s (%s ms; goal <=%gx: %s)" % (
                ratio, size + "-fast", fmt_ms(calm["p99_us"]), limit, "met" if ratio <= limit else "NOT met"))
        if plain:
            asked = r["repair_requests"] / float(plain["repair_requests"]) if plain["repair_requests"] else float("nan")
            parts.append("without it p99 %s ms" % fmt_ms(plain["p99_us"]))
            parts.append("repairs asked %d against %d (%.2fx; goal <=1.5x: %s)" % (
                r["repair_requests"], plain["repair_requests"], asked, "met" if asked <= 1.5 else "NOT met"))
            points = 100.0 * (r["saving"] - plain["saving"])
            parts.append("saving %s against %s (%+.2f points; goal within 1: %s)" % (
                pct(r["saving"]), pct(plain["saving"]), points, "met" if abs(points) <= 1 else "NOT met"))
        lines.append("; ".join(parts))
    return lines


def table(args, parser_for_runs):
    names = [n for n, _ in TABLE]
    only = args.only.split(",") if args.only else names
    unknown = [n for n in only if n not in names]
    if unknown:
        log("meshlab: unknown rows %s; the table has %s" % (", ".join(unknown), ", ".join(names)))
        return EXIT_USAGE
    out_dir = args.out or os.path.join(SOURCE_ROOT, "build", "meshlab", time.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out_dir, exist_ok=True)
    summaries = []
    results = {}
    status = EXIT_OK
    for name, settings in TABLE:
        if name not in only:
            continue
        o = parser_for_runs.parse_args([])
        for k, v in settings.items():
            setattr(o, k, v)
        o.seconds = args.seconds
        o.brief = True
        log("\n######## %s" % name)
        rc, result = one_run(name, o, out_dir)
        if rc == EXIT_UNAVAILABLE:
            return rc
        if rc != EXIT_OK:
            status = EXIT_FAILED
        summaries.append(summary_line(name, result) if result else "%s: ERROR (see above)" % name)
        if result:
            results[name] = result
    summaries.extend(fast_repair_lines(results))
    log("\n== table (reports in %s)" % out_dir)
    for s in summaries:
        log(s)
    with open(os.path.join(out_dir, "table.txt"), "w") as f:
        f.write("\n".join(summaries) + "\n")
    return status


def main(argv):
    parser = argparse.ArgumentParser(prog="meshlab.py", description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command")
    p_run = sub.add_parser("run", help="one scenario")
    add_run_options(p_run)
    p_run.add_argument("--name", default="run", help="the run's name in its summary line")
    p_table = sub.add_parser("table", help="the table of scenarios, one after another")
    p_table.add_argument("--only", help="rows to run, by name, comma-separated")
    p_table.add_argument("--seconds", type=int, default=20, help="seconds of publishing per row (default 20)")
    p_table.add_argument("--out", help="folder for the reports (default build/meshlab/<time>)")
    sub.add_parser("clean", help="remove what an earlier run left behind")
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return EXIT_USAGE
    if os.geteuid() == 0:
        os.makedirs(STATE_DIR, exist_ok=True)
    if args.command == "clean":
        if os.geteuid() != 0:
            log("meshlab: clean needs root")
            return EXIT_UNAVAILABLE
        return clean()
    # Many hosts, switches and filters: a descriptor each, some two.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    handle_signals()
    try:
        if args.command == "run":
            errors = validate(args)
            if errors:
                parser.error("; ".join(errors))
            rc, _ = one_run(args.name, args)
            return rc
        runs = argparse.ArgumentParser(prog="meshlab.py run")
        add_run_options(runs)
        return table(args, runs)
    except Interrupted as e:
        log("meshlab: interrupted (%s); everything it made is removed" % e)
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
