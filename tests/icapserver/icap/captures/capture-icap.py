#!/usr/bin/python3
"""Records the bytes that a real ICAP client sends, for the parser's fixtures.

Listens on a loopback port chosen at run time, answers each message just
enough for the client to go on (OPTIONS, "100 Continue" after a preview
without ieof, then 204, or, when the client does not allow 204, 200 with the
message echoed while it arrives, as a proxy that streams needs), and writes everything that each connection sent, in
order, to <out>.<n>.icap (n counts connections in accept order). The port is
printed on the first line of stdout. It serves connections side by side and
ends after <connections> have closed, or on SIGTERM.

    capture-icap.py <out-prefix> <connections>
"""
import signal
import socket
import sys
import threading


def read_until(conn, buf, marker):
    while marker not in buf:
        data = conn.recv(65536)
        if not data:
            raise EOFError
        buf += data
    return buf


def read_chunks(conn, buf, sink):
    """Consumes one chunked body from buf, handing each chunk's data to
    sink; returns (rest, ieof)."""
    while True:
        buf = read_until(conn, buf, b"\r\n")
        line, buf = buf.split(b"\r\n", 1)
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            buf = read_until(conn, buf, b"\r\n")
            while not buf.startswith(b"\r\n"):
                _, buf = buf.split(b"\r\n", 1)
                buf = read_until(conn, buf, b"\r\n")
            return buf[2:], b"ieof" in line
        while len(buf) < size + 2:
            data = conn.recv(65536)
            if not data:
                raise EOFError
            buf += data
        sink(buf[:size])
        buf = buf[size + 2:]


class Recorder:
    """The connection, with every byte received written to the log."""

    def __init__(self, conn, log):
        self.conn, self.log = conn, log

    def recv(self, n):
        data = self.conn.recv(n)
        self.log.write(data)
        self.log.flush()
        return data

    def sendall(self, data):
        self.conn.sendall(data)


def serve(sock, log):
    conn = Recorder(sock, log)
    buf = b""
    while True:
        try:
            buf = read_until(conn, buf, b"\r\n\r\n")
        except EOFError:
            return
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method = lines[0].split(b" ")[0]
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        if method == b"OPTIONS":
            conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"capture\"\r\n"
                         b"Preview: 1024\r\nTransfer-Preview: *\r\nAllow: 204\r\n"
                         b"Encapsulated: null-body=0\r\n\r\n")
            continue
        encapsulated = fields.get(b"encapsulated", b"")
        offsets = {}
        for entry in encapsulated.split(b","):
            name, _, value = entry.strip().partition(b"=")
            offsets[name] = int(value or b"0")
        body_name = [n for n in offsets if n.endswith(b"-body")][0]
        need = offsets[body_name]
        while len(buf) < need:
            buf += conn.recv(65536)
        http, buf = buf[:need], buf[need:]
        allow204 = b"204" in fields.get(b"allow", b"")
        if body_name == b"null-body" or allow204:
            if body_name != b"null-body":
                buf, ieof = read_chunks(conn, buf, lambda data: None)
                if b"preview" in fields and not ieof:
                    conn.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
                    buf, _ = read_chunks(conn, buf, lambda data: None)
            conn.sendall(b"ICAP/1.0 204 No Content\r\nISTag: \"capture\"\r\nEncapsulated: null-body=0\r\n\r\n")
            continue
        # Echo: the message goes back as it arrives.
        kept = []
        buf, ieof = read_chunks(conn, buf, kept.append)
        # squid refuses a RESPMOD answer that carries the request header.
        parts = []
        if b"res-hdr" in offsets:
            http = http[offsets[b"res-hdr"]:]
            parts.append(b"res-hdr=0")
        elif b"req-hdr" in offsets:
            parts.append(b"req-hdr=0")
        parts.append(b"%s=%d" % (body_name, len(http)))
        more = b"preview" in fields and not ieof
        if more:
            conn.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
        conn.sendall(b"ICAP/1.0 200 OK\r\nISTag: \"capture\"\r\nEncapsulated: " + b", ".join(parts) +
                     b"\r\n\r\n" + http)
        echo = lambda data: conn.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
        for data in kept:
            echo(data)
        if more:
            buf, _ = read_chunks(conn, buf, echo)
        conn.sendall(b"0\r\n\r\n")


def handle(conn, path, done):
    with conn, open(path, "wb") as log:
        try:
            serve(conn, log)
        except EOFError:
            pass
        except (OSError, ValueError, IndexError) as error:
            print("connection %s: %r" % (path, error), file=sys.stderr)
    done.release()


def main():
    prefix, count = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    print(server.getsockname()[1], flush=True)
    done = threading.Semaphore(0)
    for n in range(count):
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn, "%s.%d.icap" % (prefix, n), done), daemon=True).start()
    for _ in range(count):
        done.acquire()


if __name__ == "__main__":
    main()
