"""A one-connection line echo server on 127.0.0.1 for the package tests'
example host: prints its port, answers the first line of one connection
with that line, then ends (60 s at most waiting, 10 s reading)."""
import socket

with socket.socket() as listener:
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(60)
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(10)
        line = b""
        while not line.endswith(b"\n") and len(line) < 4096:
            chunk = conn.recv(4096)
            if not chunk:
                break
            line += chunk
        conn.sendall(line)
