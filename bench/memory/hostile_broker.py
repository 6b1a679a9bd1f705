#!/usr/bin/python3
"""A broker for one connection of login-alert that sends what a broker must
not: for the memory benchmark (bench/memory/run).

    hostile_broker.py MODE [--limit-mib N] [--seconds S]

MODE:
  header-table   proposes frame-max 0 (no limit), then delivers a message
                 whose content header carries a 16 MiB headers table (one
                 array of 16 million empty values)
  huge-body      delivers a message whose content header claims 2^62 bytes,
                 then sends body frames (--limit-mib in all, default 1024)
                 until the client hangs up; heartbeats only after that
  past-prefetch  delivers message after message (200 KB each, --limit-mib
                 in all) without waiting for acknowledgements, past the
                 prefetch of 1 the client asked for

Listens on 127.0.0.1 on an ephemeral port, writes "port N" on standard
output, serves one connection (answering the opening, the declarations,
basic.qos, basic.consume, channel.close and connection.close), and ends when
the client hangs up or after --seconds (default 120).
"""
import argparse
import socket
import struct
import sys
import threading
import time

FRAME_METHOD, FRAME_HEADER, FRAME_BODY, FRAME_HEARTBEAT = 1, 2, 3, 8


def frame(kind, channel, payload):
    return struct.pack(">BHI", kind, channel, len(payload)) + payload + b"\xce"


def method(channel, cls, mid, args=b""):
    return frame(FRAME_METHOD, channel, struct.pack(">HH", cls, mid) + args)


def shortstr(s):
    return struct.pack(">B", len(s)) + s


def longstr(s):
    return struct.pack(">I", len(s)) + s


def table(body=b""):
    return struct.pack(">I", len(body)) + body


class Peer:
    def __init__(self, conn):
        self.conn = conn
        self.buf = b""
        self.lock = threading.Lock()
        self.gone = threading.Event()

    def send(self, data):
        with self.lock:
            self.conn.sendall(data)

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(1 << 16)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def method(self):
        """The next method from the client: (channel, class, method, args)."""
        while True:
            kind, channel, size = struct.unpack(">BHI", self.read(7))
            payload = self.read(size + 1)[:-1]
            if kind == FRAME_METHOD:
                cls, mid = struct.unpack(">HH", payload[:4])
                return channel, cls, mid, payload[4:]

    def expect(self, cls, mid):
        channel, c, m, args = self.method()
        if (c, m) != (cls, mid):
            raise RuntimeError(f"wanted {cls}.{mid}, got {c}.{m}")
        return channel, args


def opening(p, frame_max):
    if p.read(8) != b"AMQP\x00\x00\x09\x01":
        raise RuntimeError("bad protocol header")
    p.send(method(0, 10, 10, b"\x00\x09" + table() + longstr(b"PLAIN") + longstr(b"en_US")))
    p.expect(10, 11)
    p.send(method(0, 10, 30, struct.pack(">HIH", 2047, frame_max, 60)))
    p.expect(10, 31)
    p.expect(10, 40)
    p.send(method(0, 10, 41, b"\x00"))
    p.expect(20, 10)
    p.send(method(1, 20, 11, longstr(b"")))
    p.expect(40, 10)
    p.send(method(1, 40, 11))
    p.expect(50, 10)
    p.send(method(1, 50, 11, shortstr(b"smtp.login.notify.service") + struct.pack(">II", 0, 0)))
    p.expect(50, 20)
    p.send(method(1, 50, 21))
    p.expect(60, 10)
    p.send(method(1, 60, 11))
    _, args = p.expect(60, 20)
    queue_len = args[2]
    tag = args[3 + queue_len + 1:3 + queue_len + 1 + args[3 + queue_len]]
    p.send(method(1, 60, 21, shortstr(tag)))
    return tag


def deliver(tag, delivery_tag):
    return method(1, 60, 60, shortstr(tag) + struct.pack(">QB", delivery_tag, 0) + shortstr(b"corvana") +
                  shortstr(b"login.new"))


def content_header(size, headers=None):
    flags = 0
    props = b""
    if headers is not None:
        flags |= 1 << 13
        props += headers
    return frame(FRAME_HEADER, 1, struct.pack(">HHQH", 60, 0, size, flags) + props)


def answer_closes(p):
    """Answers the client's closes until it hangs up (a thread of its own)."""
    try:
        while True:
            channel, cls, mid, _ = p.method()
            if (cls, mid) == (20, 40):
                p.send(method(channel, 20, 41))
            elif (cls, mid) == (10, 50):
                p.send(method(0, 10, 51))
    except (EOFError, OSError):
        pass
    p.gone.set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("header-table", "huge-body", "past-prefetch"))
    parser.add_argument("--limit-mib", type=int, default=1024)
    parser.add_argument("--seconds", type=float, default=120)
    a = parser.parse_args()
    deadline = time.monotonic() + a.seconds

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(a.seconds)
    print("port", listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    p = Peer(conn)
    tag = opening(p, 0 if a.mode == "header-table" else 131072)
    threading.Thread(target=answer_closes, args=(p,), daemon=True).start()
    limit = a.limit_mib << 20
    try:
        if a.mode == "header-table":
            items = (16 << 20) - 16
            headers = table(shortstr(b"a") + b"A" + longstr(b"V" * items))
            p.send(deliver(tag, 1) + content_header(2, headers) + frame(FRAME_BODY, 1, b"{}"))
        elif a.mode == "huge-body":
            p.send(deliver(tag, 1) + content_header(1 << 62))
            body = frame(FRAME_BODY, 1, b"x" * (131072 - 8))
            sent = 0
            while sent < limit and not p.gone.is_set() and time.monotonic() < deadline:
                p.send(body)
                sent += len(body)
        else:
            body = b'{"agent": "' + b"a" * (200000 - 14) + b'"}'
            n = 0
            while n * len(body) < limit and not p.gone.is_set() and time.monotonic() < deadline:
                n += 1
                p.send(deliver(tag, n) + content_header(len(body)) + frame(FRAME_BODY, 1, body[:131064]) +
                       frame(FRAME_BODY, 1, body[131064:]))
        beat = frame(FRAME_HEARTBEAT, 0, b"")
        while not p.gone.wait(1) and time.monotonic() < deadline:
            p.send(beat)
    except OSError:
        pass  # the client hung up
    return 0


if __name__ == "__main__":
    sys.exit(main())
