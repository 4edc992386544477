#!/usr/bin/env python3
"""Writes the seed corpus, fuzz/corpus/<name>/, from the unit tests' worked
examples. The files are kept in the tree; run this again only to change the
seeds. Files added to the corpus by hand (an input that once made a parser
fail) are left alone."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(name, file, data):
    folder = os.path.join(CORPUS, name)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, file), "wb") as f:
        f.write(data)


def header(kind, length):
    return struct.pack("<BHBI", 0, kind, 0, length)


def packet(kind, body=b""):
    return header(kind, len(body)) + body


def peer_status(peer_id, state, rtt, interval, recv, forward):
    return struct.pack("<IBHIII", peer_id, state, rtt, interval, recv, forward)


# ---- config: the library's properties reader ------------------------------
with open(os.path.join(HERE, "..", "config"), "rb") as f:
    write("config", "demo", f.read())
write("config", "readme_example",
      "log4j.rootLogger=INFO, A1\n"
      "log4j.appender.A1=org.apache.log4j.FileAppender\n"
      "p2p.proxy.port=7000\n"
      "p2p.server.port=6100,6199\n")
write("config", "line_forms",
      "# proxy settings\r\n"
      "   p2p.proxy.port = 7000abc\r\n"
      "p2p.udp.enablemutlicast=false \n"
      "p2p.server.port=6100, 6199,6300\n"
      "p2p.server.port=65637,65737\n"
      "p2p.server.port=7000,\n"
      "=7000\n"
      "p2p.proxy.port=-7000")
write("config", "long_line",
      ("p2p.server.port=6100,6199".ljust(253) + "p2p.proxy.port=7001").ljust(300, "x") +
      "\np2p.udp.enablemutlicast=false\n" + "#" * 251 + "p2p.proxy.port=7002\n")

# ---- log4j_config: the log4j keys -----------------------------------------
write("log4j_config", "every_appender_kind",
      "p2p.proxy.port=7000\n"
      "log4j.rootLogger=INFO, A1, A2, R, D\n"
      "log4j.appender.A1=org.apache.log4j.ConsoleAppender\n"
      "log4j.appender.A1.Target=System.err\n"
      "log4j.appender.A1.layout=org.apache.log4j.SimpleLayout\n"
      "log4j.appender.A2=FileAppender\n"
      "log4j.appender.A2.File=velinor.log\n"
      "log4j.appender.A2.Append=false\n"
      "log4j.appender.A2.Threshold=warn\n"
      "log4j.appender.A2.layout=org.apache.log4j.PatternLayout\n"
      "log4j.appender.A2.layout.ConversionPattern=%d %-5p %m%n\n"
      "log4j.appender.R=org.apache.log4j.RollingFileAppender\n"
      "log4j.appender.R.file=r.log\n"
      "log4j.appender.R.MaxFileSize=100KB\n"
      "log4j.appender.R.MaxBackupIndex=3\n"
      "log4j.appender.D=org.apache.log4j.DailyRollingFileAppender\n"
      "log4j.appender.D.File=d.log\n"
      "log4j.appender.D.DatePattern='.'yyyy-MM-dd-HH\n"
      "log4j.appender.D.ImmediateFlush=false\n"
      "log4j.appender.unused=NoSuchAppender\n")
write("log4j_config", "problems",
      "log4j.rootLogger=LOUD, A, B, C, A\n"
      "log4j.appender.A=ConsoleAppender\n"
      "log4j.appender.A.Colour=red\n"
      "log4j.appender.A.layout=HTMLLayout\n"
      "log4j.appender.B=org.apache.log4j.net.SocketAppender\n"
      "log4j.appender.C=RollingFileAppender\n"
      "log4j.appender.C.File=x\n"
      "log4j.appender.C.MaxFileSize=lots\n"
      "log4j.appender.C.Append=maybe\n"
      "log4j.logger.net=DEBUG\n"
      "log4j.threshold=FATAL\n")
write("log4j_config", "syntax",
      "# comment\r\n! also\r\n  # indented\r\n\r\n"
      "a:b\nc d\n"
      "log4j.rootCategory=WARN,\\\n    F\n"
      "log4j.appender.F=FileAppender\n"
      "log4j.appender.F.File=x\\\\\n"
      "a\\=b=c\r"
      "log4j.appender.F.layout.ConversionPattern=%d\\t%m\\u0041%n\n")
write("log4j_config", "substitution",
      "name=velinor\n"
      "log4j.rootLogger=DEBUG, F\n"
      "log4j.appender.F=FileAppender\n"
      "log4j.appender.F.File=first.log\n"
      "log4j.appender.F.File=${HOME}/${name}${undefined}.log\n")

# ---- log4j_pattern: three record bytes, then the pattern ------------------
for i, p in enumerate([
        "%m%n",
        "%d [%-5p][%5p][%-6c][%3c] %t %F:%L %M|%C %l %r ms",
        "%d{ABSOLUTE} %d{DATE} %d{ISO8601} [%.3m][%-10.12c] 100%% %x%X{user}. %",
        "%d{yy/M/d H:m:s.S MMMM EEEE EEE hh:mm a k K D Z} %q %-5p",
        "'T'HH'h''' ''x '.'yyyy-MM-dd",
]):
    write("log4j_pattern", "pattern_%d" % i, bytes([i * 0x11, 64, 9]) + p.encode())

# ---- reg_file: the .reg reader --------------------------------------------
body = "\r\n[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n\"ProxyAddr\"=\"10.0.0.1\"\r\n"
write("reg_file", "version5", "Windows Registry Editor Version 5.00" + body +
      "\"ConnectType\"=dword:00000004\r\n\"ProxyPort\"=\"1080\"\r\n\"UserAuth\"=dword:00000000\r\n")
write("reg_file", "regedit4_marked", b"\xEF\xBB\xBF\n\nREGEDIT4  " + body.encode())
write("reg_file", "utf16", b"\xFF\xFE" + ("Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\r\n"
      "\"UserName\"=\"\u7528\u6237\"\r\n").encode("utf-16-le"))
write("reg_file", "utf8", "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config\\\u7528\u6237]\r\n"
      "\"UserName\"=\"\u7528\u6237 \U0001F600\"\r\n"
      "\"Text\"=hex(1):28,75,3d,d8,00,de,00,00\r\n")
write("reg_file", "forms",
      "REGEDIT4\n"
      "\"Orphan\"=\"before any key\"\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config]\n"
      "; a comment\n"
      "\"Quote\\\"d\"=\"a\\\\b\\\"c\"\n"
      "@=\"default\"\n"
      "\"Dword\"=dword:0000ABCD\n"
      "\"Short\"=dword:7\n"
      "\"TooWide\"=dword:123456789\n"
      "\"NotHex\"=dword:12G4\n"
      "\"Qword\"=qword:1\n"
      "\"Open\"=\"no end\n"
      "\"Blob\"=hex:41,42,\\\n"
      "  43,44\n"
      "\"Expand4\"=hex(2):25,41,25,00\n"
      "\"Later\"=\"first\"\n"
      "\"later\"=\"second\"\n"
      "\"Gone\"=\"x\"\n"
      "\"Gone\"=-\n"
      "[HKEY_CURRENT_USER\\Software\\MARLUX\\Config\\Sub]\n"
      "\"Deep\"=\"1\"\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\n"
      "[-HKEY_CURRENT_USER\\Software\\Other]\n"
      "\"AfterDelete\"=\"ignored\"\n")
write("reg_file", "version5_hex_text",
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"
      "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n\"Binary\"=hex:25,00\n"
      "\"Multi\"=hex(7):3d,d8,00,de,00,d8,00,00\n")

# ---- pkg_stream: bound byte (odd: the link's), piece byte, then the stream --
big = bytes((i * 7) & 0xFF for i in range(300))
stream = (packet(0x0001, struct.pack("<IHH", 0x7F000001, 4000, 5000)) + packet(0x4010) +
          packet(0x0005, big) + packet(0x0003, struct.pack("<BI", 3, 42)) + packet(0x4004))
write("pkg_stream", "mixed_packets", bytes([1, 12]) + stream)
write("pkg_stream", "server_packets", bytes([1, 5]) + packet(0x4001, struct.pack("<BI", 1, 0x10000001)) +
      packet(0x4007, b"Hi\n") + packet(0x4005, b"\0" * 4) + packet(0x4008, b"x") + header(0x4004, 20) + b"part")
# Bound 100: a body of exactly 100, then a header announcing 101.
write("pkg_stream", "oversized", bytes([200, 3]) + packet(0x0005, b"\1" * 100) + header(0x0005, 101) + b"zz")
write("pkg_stream", "link_bound", bytes([1, 255]) + header(0x4004, 0xA00009))

# ---- p2s_bodies: one body, every parser -----------------------------------
rec = peer_status(0x10000002, 5, 0x0102, 20, 0x0A0B0C0D, 7)
write("p2s_bodies", "login", struct.pack("<IHH", 0xC0A80114, 3000, 5000))
write("p2s_bodies", "peer_status_two", bytes([2]) + rec + peer_status(0x10000003, 5, 0x0102, 20, 0x0A0B0C0D, 7))
write("p2s_bodies", "peer_status_empty", bytes([0]))
write("p2s_bodies", "data", struct.pack("<BI", 0xFF, 0x01020304))
write("p2s_bodies", "s2p_login", struct.pack("<BI", 1, 0x10000001))
write("p2s_bodies", "peer_status_short", bytes([1]) + rec[:18])

# ---- socks4_request: the nine bytes the proxy reads -------------------------
write("socks4_request", "connect", bytes([0x04, 0x01, 0x17, 0xD4, 0x7F, 0x00, 0x00, 0x01, 0x00]))
write("socks4_request", "other_version", bytes([0x05, 0x02, 0xFF, 0xFE, 0xC0, 0xA8, 0x01, 0x02]) + b"u")
write("socks4_request", "socks4a", bytes([0x04, 0x01, 0x1E, 0x1D, 0, 0, 0, 7]) + b"u\0host\0")
write("socks4_request", "short", bytes([0x04, 0x01, 0x17, 0xD4, 0x7F, 0x00, 0x00, 0x01]))

# ---- p2p_datagram: one received peer datagram -------------------------------
def p2p(kind, size, sender, tag, body=b"", len_delta=0):
    return (header(kind, size - 8 + len_delta) + struct.pack("<I", sender) + tag + b"\0" * 4 +
            body).ljust(size, b"\0")


def session_tag(ip, port, kind=b"W"):
    return struct.pack("<IH", ip, port) + b"B" + kind


tag = session_tag(0xC0A80102, 6101)
write("p2p_datagram", "hello", p2p(0x8001, 32, 0x10000005, tag, struct.pack("<Q", 0x0102030405060708)))
write("p2p_datagram", "hello_answer_multicast",
      p2p(0x8004, 32, 0x10000009, session_tag(0xC0A80102, 6101, b"M"), struct.pack("<Q", 42)))
write("p2p_datagram", "bye", p2p(0x8002, 24, 7, tag))
# The least a data datagram carries: a 6-byte body.
write("p2p_datagram", "data_smallest", p2p(0x8003, 30, 0x10000002, tag, bytes([1, 4, 3, 2, 1, 0])))
write("p2p_datagram", "data_len_one_long", p2p(0x8003, 40, 0x10000002, tag, b"\1" * 16, len_delta=1))
write("p2p_datagram", "short", p2p(0x8002, 24, 7, tag)[:23])

# ---- server_tables: selector byte (0 login, 1 peer list, 2 route; +4 cut in two), body
def peer_entry(op, peer_id, ip, port):
    return struct.pack("<BIIH", op, peer_id, ip, port)


def route_entry(op, source, target):
    return struct.pack("<BII", op, source, target)


write("server_tables", "login", bytes([0]) + struct.pack("<BI", 0, 0x10000001))
write("server_tables", "login_short", bytes([0, 0, 1, 0]))
write("server_tables", "peerlist_full",
      bytes([1, 1, 3]) + peer_entry(0, 0x10000000, 0x7F000001, 6101) +
      peer_entry(2, 0x10000005, 0xC0A80102, 5000) + peer_entry(0, 0x10000006, 0xC0A80103, 5001))
write("server_tables", "peerlist_remove_partial",
      bytes([1, 0, 2]) + peer_entry(1, 0x10000005, 0, 0) + peer_entry(0, 0x10000007, 1, 2)[:6])
write("server_tables", "peerlist_two_packets",
      bytes([5, 13, 1]) + peer_entry(2, 0x10000005, 1, 5000) + bytes([0, 1]) + peer_entry(1, 0x10000005, 0, 0))
write("server_tables", "route",
      bytes([2, 1, 3]) + route_entry(0, 0, 0x10000005) + route_entry(0, 0x10000000, 0x10000000) +
      route_entry(1, 0, 0x10000005))
write("server_tables", "route_count_too_high", bytes([2, 0, 9]) + route_entry(0, 0, 7))

# ---- stock_framing: largest piece, standalone length, its place, then the
# stream and the standalone delivery ------------------------------------------
def stock(kind, body=b"", extra=0):
    return struct.pack("<HIH", kind, len(body), extra) + body


def stock_header(kind, length):
    return struct.pack("<HIH", kind, length, 0)


examples = (stock(1) + stock(2, b"ABC") + stock(4, bytes(range(12)), 0xBEEF) + stock(8999) +
            stock(6, b"xy") + stock_header(7, 9) + b"part")
write("stock_framing", "examples", bytes([12, 0, 0]) + examples)
# Pieces of at most 4 bytes: headers straddle deliveries, bodies split 5 and 7.
write("stock_framing", "straddling", bytes([3, 0, 0]) + stock(4, bytes(range(12))) + stock(3, b"q" * 20) + stock(5))
write("stock_framing", "bad_type", bytes([20, 0, 0]) + stock(1, b"ab") + stock(2) + stock_header(9000, 0) + stock(3))
write("stock_framing", "len_bounds", bytes([255, 0, 0]) + stock(1, b"z") + stock_header(3, 0xA00000) + b"body")
write("stock_framing", "len_over", bytes([255, 0, 0]) + stock(1) + stock_header(3, 0xA00001))
# A split message, then a raw delivery (the last 25 bytes) after the first
# piece: two whole messages and an unfinished one.
raw = stock(8, b"abc") + stock(9) + stock_header(9, 20) + b"cut"
write("stock_framing", "standalone_between", bytes([9, len(raw), 1]) + stock(4, bytes(range(12))) + stock(5) + raw)
write("stock_framing", "seven_bytes", bytes([0, 7, 0]) + b"\x01\x00\x00\x00\x00\x00\x00")

# ---- data_stream: start seq (LE16), start offset, held bound / 4 (255: the
# real one), payload salt, then operations: 0 d (packet d after the next due),
# 1 s s (packet with any number), 2 (answer the oldest request), 3 (the repair
# timer expires)
def stream_head(start, offset, bound, salt):
    return struct.pack("<HBBB", start, offset, bound, salt)


def ahead(d):
    return bytes([0, d & 0xFF])


def any_seq(s):
    return bytes([1]) + struct.pack("<H", s)


ANSWER = bytes([2])
EXPIRE = bytes([3])

write("data_stream", "in_order", stream_head(100, 0, 255, 1) + ahead(0) * 8)
write("data_stream", "held_then_filled", stream_head(100, 3, 255, 2) + ahead(1) + ahead(1) + ahead(0) + ahead(0))
write("data_stream", "repair_nine", stream_head(100, 0, 255, 3) + ahead(9) + EXPIRE + ANSWER * 3 + EXPIRE + ANSWER * 9)
write("data_stream", "across_the_wrap",
      stream_head(5996, 0, 255, 4) + ahead(0) + ahead(1) + ahead(5) + EXPIRE + EXPIRE + ANSWER * 6 + EXPIRE + ANSWER * 4)
write("data_stream", "late_and_duplicate", stream_head(9, 0, 255, 5) + any_seq(5995) + ahead(0) + ahead(-1) + ahead(0))
write("data_stream", "bound_reached", stream_head(0, 0, 4, 6) + ahead(2) + ahead(3) + ahead(4) + ahead(5) + EXPIRE +
      EXPIRE + ANSWER * 8 + EXPIRE + ANSWER * 8)
write("data_stream", "far_and_out_of_range", stream_head(3000, 0, 255, 7) + any_seq(5999) + any_seq(6500) + EXPIRE +
      ANSWER * 3 + EXPIRE)
write("data_stream", "offset_beyond", stream_head(100, 15, 255, 6) + ahead(0) + ahead(0))

# ---- http_reply: largest piece, secret length, then the proxy's bytes ------
write("http_reply", "established", bytes([63, 0]) + b"HTTP/1.1 200 Connection established\r\n\r\n")
write("http_reply", "in_segments", bytes([5, 0]) + b"HTTP/1.0 200 OK\r\nProxy-agent: fake\r\n\r\n")
write("http_reply", "spaces_and_2000", bytes([7, 0]) + b"HTTP/1.1     2000 Odd\r\n\r\n")
write("http_reply", "auth_required", bytes([20, 4]) +
      b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n")
write("http_reply", "no_code_start", bytes([63, 0]) + b"HTTP/1.1\r\n\r\n")
write("http_reply", "blank_line_then_more", bytes([63, 0]) + b"HTTP/1.1 200 OK\r\n\r\nTAIL" + b"\r\n\r\n")
write("http_reply", "full_buffer", bytes([63, 0]) + b"HTTP/1.1 403 Forbidden\r\n" + b"x" * 900)
write("http_reply", "nul_in_text", bytes([63, 0]) + b"HTTP/1.1\0 200 OK\r\n\r\n")
write("http_reply", "echoed_secret", bytes([63, 7]) + b"secret HTTP/1.1 400 Bad\r\nX: secret\r\n\r\n")

# ---- socks_replies: largest piece, flags (1: credentials), cut length / 4,
# then the proxy's bytes: SOCKS4 reply / SOCKS5 method, auth, CONNECT reply --
write("socks_replies", "socks4_granted", bytes([15, 0, 2]) + bytes([0x00, 0x5A, 0, 0, 0, 0, 0, 0]))
write("socks_replies", "socks4_rejected", bytes([15, 0, 2]) + bytes([0x00, 0x5B, 0, 0, 0, 0, 0, 0]))
write("socks_replies", "socks5_no_auth", bytes([15, 0, 2]) + bytes([5, 0, 5, 0, 0, 1, 10, 0, 0, 5, 0x17, 0xD4]))
write("socks_replies", "socks5_auth", bytes([2, 1, 64]) + bytes([5, 2, 1, 0, 5, 0, 0, 3, 7]) + b"example" +
      bytes([0, 80]))
write("socks_replies", "socks5_auth_refused", bytes([15, 1, 1]) + bytes([5, 2, 1, 1]))
write("socks_replies", "socks5_no_method", bytes([15, 1, 1]) + bytes([5, 0xFF]))
write("socks_replies", "socks5_connect_refused", bytes([1, 0, 2]) + bytes([5, 0, 5, 5, 0, 1]))
write("socks_replies", "long_fields", bytes([15, 1, 64]) + bytes([5, 0, 5, 0, 0, 4]) + b"n" * 600)
