#!/usr/bin/env python3
"""The detail window of Velinor.dll under wine: a mesh server simulator and
two host programs (each loading the DLL) in one mesh on 127.0.0.1; one host
opens the window and reads it back through the Win32 API (the tree's items,
the list's rows), and writes a picture of it as PNG into --out.

  detail_window_test.py --host velinor_winhost.exe --dll Velinor.dll \
      --meshsim velinor_meshsim.exe --out DIR

Every wait has a time limit; the only processes stopped are the ones
started here, by their pid.
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from winhost_session_test import (FIRST_TIMEOUT, STEP_TIMEOUT, Host, check, verdict, recv_exact,  # noqa: E402
                                  socks4_connect, granted_reply, windows_path, write_config, wait_for_status)

CHANNEL_LABELS = ["节点 ID", "连接地址", "节点数", "接收包数", "补包数", "实时节省率", "总节省率",
                  "P2S 下载速度", "P2S 上传速度", "P2S 下载总量", "P2S 上传总量", "P2P 下载速度",
                  "P2P 上传速度", "P2P 下载总量", "P2P 上传总量", "多播上传速度", "多播上传总量",
                  "NextSeq/MaxSeq", "LatePackRate/DataRetryTime"]
PEER_LABELS = ["节点 ID", "节点地址", "节点状态", "节点类型", "下载速度", "上传速度", "下载总量", "上传总量"]
CAPTION = "SolvaneP2P行情加速器 － 详细信息"


def bmp_to_png(bmp_path, png_path):
    """A 24-bit bottom-up BMP as an RGB PNG (zlib from the standard library)."""
    data = open(bmp_path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24 and height > 0, "a 24-bit bottom-up picture"
    stride = (width * 3 + 3) & ~3
    raw = bytearray()
    for y in range(height - 1, -1, -1):
        row = data[offset + y * stride: offset + y * stride + width * 3]
        raw.append(0)
        for x in range(0, len(row), 3):
            raw += bytes((row[x + 2], row[x + 1], row[x]))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(png_path, "wb") as f:
        f.write(png)


def drain(sock, stop):
    """Reads what the channel delivers, so that the stream never backs up."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            if not sock.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def lines_of(host, command, end):
    host.proc.stdin.write(command + "\n")
    host.proc.stdin.flush()
    out = []
    while True:
        line = host.expect("")
        if line == end:
            return out
        out.append(line)


def rows_of(host):
    rows = []
    for line in lines_of(host, "rows", "rows end"):
        m = re.match(r"row (\d+) (.*)\t(.*)$", line)
        if m:
            rows.append((m.group(2), m.group(3)))
    return rows


def wait_rows(host, labels, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    rows = rows_of(host)
    while [r[0] for r in rows] != labels and time.monotonic() < deadline:
        time.sleep(0.5)
        rows = rows_of(host)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--meshsim", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wine", default=os.environ.get("VELINOR_WINE", "wine"))
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="velinor-detail-")
    stop = threading.Event()
    sim = subprocess.Popen([args.wine, args.meshsim, "--listen", "127.0.0.1:0", "--no-stdin", "--duration", "240",
                            "--record", windows_path(os.path.join(scratch, "records")),
                            "--set", "peerlist full", "--set", "route 0 0x10000000",
                            "--set", "sequenced 20 size 64 fanout 2"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    hosts, socks = [], []
    try:
        line = sim.stdout.readline()
        m = re.match(r"listening 127\.0\.0\.1:(\d+)", line.strip())
        if not check(m is not None, "the simulator listens: %r" % line):
            return 1
        mesh_port = int(m.group(1))
        for name in ("a", "b"):
            config = os.path.join(scratch, "config-" + name)
            write_config(config, 0, os.path.join(scratch, name + ".log"), quote_port=mesh_port)
            with open(config, "a") as f:
                f.write("p2p.udp.enablemutlicast=false\n")
            hosts.append(Host(args.wine, args.host, args.dll, config=config))
        a, b = hosts
        for host in hosts:
            host.expect("status", FIRST_TIMEOUT)
            check(host.command("create", "create") == "create 0", "CreateP2PClient returns 0")
            check(host.command("window", "window").startswith("window 0 " + CAPTION), "the window exists, hidden")
            port = int(host.command("port", "port").split()[1])
            sock = socks4_connect(port, mesh_port)
            socks.append(sock)
            check(recv_exact(sock, 8) == granted_reply(mesh_port), "a quote connection through the channel")
            threading.Thread(target=drain, args=(sock, stop), daemon=True).start()
        line = wait_for_status(a, lambda l: int(l.split()[2]) >= 1)
        check(int(line.split()[2]) >= 1, "the two clients greeted each other: " + line)

        check(a.command("show", "show") != "show 0", "ShowDetailDlg returns non-zero")
        check(a.command("window", "window") == "window 1 " + CAPTION, "the window is shown with its caption")

        # The channel's item, then its peers after the next refresh.
        tree = []
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            tree = lines_of(a, "tree", "tree end")
            if len(tree) >= 3:
                break
            time.sleep(0.5)
        print("\n".join(tree))
        check(tree[:1] == ["tree 0 [127.0.0.1:%d]" % mesh_port], "one channel item, its server's address")
        peers = [t for t in tree if t.startswith("tree 1 [127.0.0.1:")]
        check(len(peers) >= 2, "the server node and the other client under it")

        check(a.command("select 0", "selected") == "selected [127.0.0.1:%d]" % mesh_port, "channel selected")
        rows = wait_rows(a, CHANNEL_LABELS)
        print("\n".join("%s\t%s" % r for r in rows))
        check([r[0] for r in rows] == CHANNEL_LABELS, "the 19 channel rows")
        values = dict(rows)
        check(values.get("连接地址") == "127.0.0.1:%d" % mesh_port, "the channel's address row")
        check(int(values.get("节点数", "0")) >= 2, "the peer count")
        check(re.match(r"\d+/\d+$", values.get("NextSeq/MaxSeq", "")) is not None, "the stream position")

        a.command("select %d" % (len(tree) - 1), "selected")
        rows = wait_rows(a, PEER_LABELS)
        check([r[0] for r in rows] == PEER_LABELS, "the 8 peer rows")
        check(dict(rows).get("节点状态") in ("已连接", "连接中"), "a peer's state text: %r" % dict(rows).get("节点状态"))

        a.command("select 0", "selected")
        wait_rows(a, CHANNEL_LABELS)
        time.sleep(1.5)  # a refresh and its repaint
        bmp = os.path.join(scratch, "detail_window.bmp")
        shot = a.command("shot " + windows_path(bmp), "shot")
        if check(shot.startswith("shot ") and shot != "shot failed", "a picture of the window: " + shot):
            os.makedirs(args.out, exist_ok=True)
            png = os.path.join(args.out, "detail_window.png")
            bmp_to_png(bmp, png)
            print("picture: " + png)

        check(a.command("hide", "hidden") == "hidden", "the close message")
        check(a.command("window", "window").startswith("window 0 "), "closing hides the window")
        for key in ("esc", "enter"):
            check(a.command("show", "show") != "show 0", "shown again")
            a.command("key " + key, "pressed")
            deadline = time.monotonic() + STEP_TIMEOUT
            line = a.command("window", "window")
            while not line.startswith("window 0 ") and time.monotonic() < deadline:
                time.sleep(0.2)
                line = a.command("window", "window")
            check(line.startswith("window 0 "), "%s hides the window" % key)
        check(a.command("show", "show") != "show 0", "and it can be shown again")
        check(a.command("window", "window") == "window 1 " + CAPTION, "shown")
        for host in hosts:
            check(host.command("close", "closed") == "closed", "CloseP2PClient returns")
            check(host.finish() == 0, "the host unloads the library and exits with 0")
    except AssertionError as e:
        check(False, str(e))
    finally:
        stop.set()
        for sock in socks:
            sock.close()
        for host in hosts:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait(STEP_TIMEOUT)
        if sim.poll() is None:
            sim.kill()
            sim.wait(STEP_TIMEOUT)
        shutil.rmtree(scratch, ignore_errors=True)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
