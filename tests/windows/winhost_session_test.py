#!/usr/bin/env python3
"""Drives velinor_winhost.exe under wine through scripted sessions while this
side (Linux: wine's sockets are the machine's) makes real SOCKS4 connections
through the proxy that Velinor.dll opened on the loopback address.

  winhost_session_test.py --host velinor_winhost.exe --dll Velinor.dll

Everything stays on 127.0.0.1; every wait has a time limit; the only
processes stopped are the ones started here, by their pid.
"""
import argparse
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

STEP_TIMEOUT = 30.0     # any one answer or socket operation
FIRST_TIMEOUT = 90.0    # the first answer: wine may still be starting up
RELAY_BYTES = 256 * 1024
RELAY_CONNECTIONS = 4

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def verdict():
    """The exit code of a test program: 1 when any check failed."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


def windows_path(path):
    """wine's drive Z: is the machine's root directory."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def closed_by_peer(sock):
    """True when the other side closes without sending anything."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class EchoServer:
    """Echoes every byte back, one thread per connection, until stopped."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        conn.settimeout(STEP_TIMEOUT)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.thread.join(STEP_TIMEOUT)
        self.sock.close()


class Host:
    """velinor_winhost.exe --commands under wine, one command per line."""

    def __init__(self, wine, exe, dll, port=None, config=None, cwd=None):
        argv = [wine, exe, "--dll", windows_path(dll), "--commands"]
        if port is not None:
            argv += ["--port", str(port)]
        if config is not None:
            argv += ["--config", windows_path(config)]
        # wine's helper processes may inherit these pipes and keep them open,
        # so lines are read by a thread and the end is the process's exit.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=cwd, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.transcript = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\r\n"))

    def expect(self, prefix, timeout=STEP_TIMEOUT):
        """The next line that starts with prefix (diagnostic lines between
        are kept in the transcript)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                raise AssertionError("no line starting with %r; so far: %r" % (prefix, self.transcript))
            self.transcript.append(line)
            if line.startswith(prefix):
                return line
            if left <= 0:
                raise AssertionError("no line starting with %r; so far: %r" % (prefix, self.transcript))

    def command(self, text, answer):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.expect(answer)

    def finish(self):
        """quit, then the process's exit code."""
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.close()
            self.expect("unloaded")
            return self.proc.wait(STEP_TIMEOUT)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()  # only this process, started above
                self.proc.wait(STEP_TIMEOUT)


def socks4_request(dest_port, dest_ip="127.0.0.1"):
    # VN 4, CD 1, port, address, empty user id: exactly the nine bytes read.
    return struct.pack(">BBH", 4, 1, dest_port) + socket.inet_aton(dest_ip) + b"\x00"


def socks4_connect(proxy_port, dest_port, first_bytes=b""):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=STEP_TIMEOUT)
    sock.sendall(socks4_request(dest_port) + first_bytes)
    return sock


def granted_reply(dest_port, dest_ip="127.0.0.1"):
    return b"\x00\x5a" + struct.pack(">H", dest_port) + socket.inet_aton(dest_ip)


def relay_roundtrip(proxy_port, echo_port, size, seed, results, index):
    try:
        payload = bytes((seed + i * 7) & 0xFF for i in range(size))
        with socks4_connect(proxy_port, echo_port) as sock:
            if recv_exact(sock, 8) != granted_reply(echo_port):
                results[index] = "bad reply"
                return
            received = bytearray()
            sender = threading.Thread(target=sock.sendall, args=(payload,), daemon=True)
            sender.start()
            while len(received) < size:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
            sender.join(STEP_TIMEOUT)
            results[index] = "ok" if bytes(received) == payload else "relayed %d of %d bytes, or changed" % (
                len(received), size)
    except OSError as e:
        results[index] = "socket error: %s" % e


def write_config(path, proxy_port, log_path, console=False, quote_port=None):
    with open(path, "w") as f:
        f.write("p2p.proxy.port=%d\n" % proxy_port)
        if quote_port is not None:
            f.write("p2p.server.port=%d,%d\n" % (quote_port, quote_port))
        f.write("log4j.rootLogger=DEBUG, F%s\n" % (", C" if console else ""))
        f.write("log4j.appender.C=org.apache.log4j.ConsoleAppender\n")
        f.write("log4j.appender.C.Threshold=INFO\n")
        f.write("log4j.appender.C.layout=org.apache.log4j.PatternLayout\n")
        f.write("log4j.appender.C.layout.ConversionPattern=console %p %m%n\n")
        f.write("log4j.appender.F=org.apache.log4j.FileAppender\n")
        f.write("log4j.appender.F.File=%s\n" % windows_path(log_path).replace("\\", "/"))
        f.write("log4j.appender.F.Append=true\n")
        f.write("log4j.appender.F.layout=org.apache.log4j.PatternLayout\n")
        f.write("log4j.appender.F.layout.ConversionPattern=%-5p %M %m%n\n")


def session_with_config(args, scratch, echo):
    """Create with a port that is taken, the proxy moving upward; relay,
    malformed requests, a second create, close, create again."""
    print("-- session with a configuration path", flush=True)
    log_path = os.path.join(scratch, "velinor.log")
    config = os.path.join(scratch, "config")
    write_config(config, 1, log_path)  # the port passed to create wins over this one

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    asked = taken.getsockname()[1]

    port = 0
    host = Host(args.wine, args.host, args.dll, port=asked, config=config)
    try:
        for name, ordinal in (("CreateP2PClient", 1), ("CloseP2PClient", 2), ("GetRunningStatus", 3),
                              ("ShowDetailDlg", 4), ("GetListenProt", 5)):
            line = host.expect("resolve " + name, FIRST_TIMEOUT)
            check(line == "resolve %s ordinal=%d same" % (name, ordinal), line)
        check(host.expect("before create:") == "before create: port 0 show 0",
              "before create: GetListenProt 0, ShowDetailDlg 0")
        check(host.expect("status") == "status 0 0 0 0", "running status all zero after load")

        check(host.command("create", "create") == "create 0", "CreateP2PClient returns 0")
        port = int(host.command("port", "port").split()[1])
        check(asked < port <= asked + 16, "the proxy moved upward from the taken port %d to %d" % (asked, port))
        taken.close()

        # A connection that stays open across the close.
        lingering = socks4_connect(port, echo.port)
        check(recv_exact(lingering, 8) == granted_reply(echo.port), "granted reply: 00 5A, port, address")

        # Bytes sent together with the request reach the destination.
        with socks4_connect(port, echo.port, b"early bytes") as sock:
            check(recv_exact(sock, 8) == granted_reply(echo.port), "granted reply with bytes after the request")
            check(recv_exact(sock, 11) == b"early bytes", "bytes after the ninth relayed")

        results = [None] * RELAY_CONNECTIONS
        workers = [threading.Thread(target=relay_roundtrip, args=(port, echo.port, RELAY_BYTES, i, results, i),
                                    daemon=True) for i in range(RELAY_CONNECTIONS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(STEP_TIMEOUT * 2)
        check(results == ["ok"] * RELAY_CONNECTIONS,
              "%d parallel relays of %d bytes each way: %s" % (RELAY_CONNECTIONS, RELAY_BYTES, results))

        with socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT) as sock:
            sock.sendall(b"\x05\x01" + socks4_request(echo.port)[2:])
            check(closed_by_peer(sock), "version 5: closed without a reply")

        refused = free_port()
        with socks4_connect(port, refused) as sock:
            check(closed_by_peer(sock), "destination refused: closed without a reply")

        check(host.command("status", "status") == "status 0 0 0 0", "running status while running")
        check(host.command("show", "show") not in ("show 0", ""), "ShowDetailDlg shows the detail window")
        check(host.command("create", "create") == "create -1", "second CreateP2PClient returns -1")
        check(int(host.command("port", "port").split()[1]) == port, "the running client is untouched")

        check(host.command("close", "closed") == "closed", "CloseP2PClient returns")
        check(closed_by_peer(lingering), "close ends the open host connection")
        lingering.close()
        check(host.command("port", "port") == "port 0", "GetListenProt 0 after close")
        check(host.command("status", "status") == "status 0 0 0 0", "running status keeps its last values")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT).close()
            check(False, "nothing listens after close")
        except ConnectionRefusedError:
            check(True, "nothing listens after close")

        check(host.command("create", "create") == "create 0", "CreateP2PClient again after close")
        again = int(host.command("port", "port").split()[1])
        with socks4_connect(again, echo.port, b"x") as sock:
            check(recv_exact(sock, 9) == granted_reply(echo.port) + b"x", "the new client relays")
        check(host.command("close", "closed") == "closed", "second close")
        check(host.finish() == 0, "host unloads the library and exits with 0")
    except AssertionError as e:
        check(False, str(e))
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait(STEP_TIMEOUT)

    with open(log_path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    if not check("INFO  start ProxyService::start\tlisten: 127.0.0.1:%d\r\n" % port in log,
                 "the file appender wrote the listener's start line"):
        print(log)
    check(log.count("INFO  close P2PController::close\tServer ended!\r\n") == 2, "and both ends of the engine")


def session_with_fallback(args, scratch):
    """No configuration path and no ./config: the file "config" beside the
    DLL, found from the module's own path (a directory name with characters
    outside the ANSI code page, so the path is read with the wide API)."""
    print("-- session with the configuration beside the DLL", flush=True)
    beside = os.path.join(scratch, "\u884c\u60c5 quotes")
    elsewhere = os.path.join(scratch, "cwd")
    os.makedirs(beside)
    os.makedirs(elsewhere)
    dll = os.path.join(beside, "Velinor.dll")
    shutil.copy(args.dll, dll)
    wanted = free_port()
    log_path = os.path.join(scratch, "fallback.log")
    write_config(os.path.join(beside, "config"), wanted, log_path, console=True)

    host = Host(args.wine, args.host, dll, cwd=elsewhere)
    try:
        host.expect("status", FIRST_TIMEOUT)
        check(host.command("create", "create") == "create 0", "CreateP2PClient(0, NULL) returns 0")
        port = int(host.command("port", "port").split()[1])
        check(port == wanted, "the port comes from the config beside the DLL (%d, wanted %d)" % (port, wanted))
        check("console INFO ProxyService::start\tlisten: 127.0.0.1:%d" % wanted in host.transcript,
              "the console appender wrote to standard output")
        check(host.finish() == 0, "host exits with 0")
    except AssertionError as e:
        check(False, str(e))
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait(STEP_TIMEOUT)
    check(os.path.exists(log_path), "the fallback config's log file exists")


def session_unloaded_while_running(args, echo):
    """A host that unloads the library without closing the client, then
    exits: the running client keeps its code (the library holds its own
    module while its threads run), and the process still ends cleanly."""
    print("-- session unloading and exiting without close", flush=True)
    host = Host(args.wine, args.host, args.dll, port=0)
    try:
        host.expect("status", FIRST_TIMEOUT)
        check(host.command("create", "create") == "create 0", "CreateP2PClient returns 0")
        port = int(host.command("port", "port").split()[1])
        check(host.command("free", "freed") == "freed", "FreeLibrary while the client runs")
        with socks4_connect(port, echo.port, b"still") as sock:
            check(recv_exact(sock, 13) == granted_reply(echo.port) + b"still", "the client still relays")
        host.proc.stdin.write("exit\n")
        host.proc.stdin.flush()
        host.expect("exiting")
        check(host.proc.wait(STEP_TIMEOUT) == 0, "the process exits with 0, nothing waited for at detach")
    except (AssertionError, subprocess.TimeoutExpired) as e:
        check(False, str(e))
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait(STEP_TIMEOUT)


def packet(kind, body=b""):
    """A server packet: 0, type (2), 0, body length (4), little-endian."""
    return struct.pack("<BHBI", 0, kind, 0, len(body)) + body


def read_packet(sock):
    header = recv_exact(sock, 8)
    if len(header) < 8:
        return None, None
    _, kind, _, length = struct.unpack("<BHBI", header)
    return kind, recv_exact(sock, length)


def host_message(kind, body):
    return struct.pack("<HIH", kind, len(body), 0) + body


class MeshServer:
    """Plays the mesh server for one link: answers the login with an id and
    a peer list (the server node, this side's endpoint, and one client peer
    at the given UDP port), echoes every P2S_RAW as S2P_RAW and sends data
    on request."""

    def __init__(self, peer_port):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(STEP_TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.peer_port = peer_port
        self.link = None
        self.login = None
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            self.link, _ = self.sock.accept()
            self.link.settimeout(STEP_TIMEOUT)
            while True:
                kind, body = read_packet(self.link)
                if kind is None:
                    break
                if kind == 0x0001:  # P2S_LOGIN: local address, TCP port, UDP port
                    self.login = struct.unpack("<IHH", body)
                    self.link.sendall(packet(0x4001, struct.pack("<BI", 0, 0x10000001)))
                    node = struct.pack("<BIIH", 0, 0x10000000, 0x7F000001, self.port)
                    peer = struct.pack("<BIIH", 0, 0x10000005, 0x7F000001, self.peer_port)
                    self.link.sendall(packet(0x4002, b"\x01\x02" + node + peer))
                elif kind == 0x0005:  # P2S_RAW: the host's message, back as S2P_RAW
                    self.link.sendall(packet(0x4007, body))
        except OSError:
            pass
        self.ended.set()

    def send_data(self, payload):
        """Unsequenced S2P_DATA: flags 0, subid 0, seq 0."""
        self.link.sendall(packet(0x4004, struct.pack("<BBI", 0, 0, 0) + payload))

    def stop(self):
        self.sock.close()
        if self.link:
            self.link.close()
        self.thread.join(STEP_TIMEOUT)


class PeerAnswerer:
    """A client peer on UDP: answers every hello with a hello answer that
    carries the hello's tag and timestamp."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.hellos = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._answer, daemon=True)
        self.thread.start()

    def _answer(self):
        while not self.stopping.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) == 32 and struct.unpack_from("<H", data, 1)[0] == 0x8001:
                self.hellos += 1
                tag, stamp = data[12:20], data[24:32]
                answer = struct.pack("<BHBII", 0, 0x8004, 0, 24, 0x10000005) + tag + b"\0" * 4 + stamp
                self.sock.sendto(answer, sender)

    def stop(self):
        self.stopping.set()
        self.thread.join(STEP_TIMEOUT)
        self.sock.close()


def wait_for_status(host, wanted, timeout=STEP_TIMEOUT):
    """Asks for the running status until it matches (it refreshes once a second)."""
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        line = host.command("status", "status")
        if wanted(line):
            return line
        time.sleep(0.25)
    return line


def session_through_the_channel(args, scratch):
    """A quote-server port: the DLL's channel logs in to a mesh server on
    this side, greets the listed peer over UDP, and serves the host's
    connection from the channel."""
    print("-- session served through the data channel", flush=True)
    failed_before = len(failures)
    peer = PeerAnswerer()
    mesh = MeshServer(peer.port)
    log_path = os.path.join(scratch, "channel.log")
    config = os.path.join(scratch, "channel-config")
    write_config(config, 0, log_path, quote_port=mesh.port)
    host = Host(args.wine, args.host, args.dll, config=config)
    try:
        host.expect("status", FIRST_TIMEOUT)
        check(host.command("create", "create") == "create 0", "CreateP2PClient returns 0")
        port = int(host.command("port", "port").split()[1])
        with socks4_connect(port, mesh.port) as sock:
            if not check(recv_exact(sock, 8) == granted_reply(mesh.port), "granted once the channel has logged in"):
                raise AssertionError("no channel: the mesh server %s" % (
                    "was never connected to" if mesh.link is None else "got login %r" % (mesh.login,)))
            check(mesh.login is not None and mesh.login[0] == 0x7F000001 and 5000 <= mesh.login[2] <= 8999,
                  "P2S_LOGIN carries the link's address and a UDP port from 5000: %r" % (mesh.login,))
            request = host_message(3, b"twenty bytes of body")
            sock.sendall(request)
            check(recv_exact(sock, len(request)) == request, "a host message goes up as P2S_RAW, back as S2P_RAW")
            quote = host_message(2, b"quote")
            mesh.send_data(quote)
            check(recv_exact(sock, len(quote)) == quote, "unsequenced server data reaches the host")
            line = wait_for_status(host, lambda l: l.split()[1:3] == ["1", "1"])
            check(line.split()[1:3] == ["1", "1"], "status: one channel, one connected group peer: " + line)
            check(peer.hellos >= 1, "the listed peer was greeted over UDP")
        # The last host connection gone, the channel closes and leaves its link.
        check(mesh.ended.wait(STEP_TIMEOUT), "the channel closed its server link after the host left")
        line = wait_for_status(host, lambda l: l.split()[1] == "0")
        check(line.split()[1] == "0", "status: no channel left: " + line)
        check(host.command("close", "closed") == "closed", "CloseP2PClient returns")
        check(host.finish() == 0, "host unloads the library and exits with 0")
    except AssertionError as e:
        check(False, str(e))
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait(STEP_TIMEOUT)
    finally:
        mesh.stop()
        peer.stop()
        if len(failures) > failed_before and os.path.exists(log_path):
            with open(log_path, "rb") as f:
                print("-- the library's log of this session:\n" + f.read().decode("utf-8", "replace"), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--wine", default=os.environ.get("VELINOR_WINE", "wine"))
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="velinor-winhost-")
    echo = EchoServer()
    try:
        session_with_config(args, scratch, echo)
        session_with_fallback(args, scratch)
        session_unloaded_while_running(args, echo)
        session_through_the_channel(args, scratch)
    finally:
        echo.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
