#!/usr/bin/python3
"""Watches the service's queue being consumed and reports the rate.

    drain.py URL COUNT TIMEOUT [PIDFILE]

Start it before the consumers: it prints "ready" once connected. Then it
polls the queue's ready count every 10 ms. The run starts when the first
message is taken and ends when the queue is empty; prints one line
"seconds RATE" (messages/s over COUNT messages). With PIDFILE (process ids,
one a line, read when needed), also prints "rss CONSUMED KIB..." lines: each
process's VmRSS each time another tenth of COUNT has been consumed. Exits 1
on TIMEOUT seconds without an empty queue."""
import sys
import time

import pika

QUEUE = "smtp.login.notify.service"
url, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
pidfile = sys.argv[4] if len(sys.argv) > 4 else None


def pids():
    try:
        with open(pidfile) as f:
            return f.read().split()
    except OSError:
        return []


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return line.split()[1]
    except OSError:
        pass
    return "-"


conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
print("ready", flush=True)
deadline = time.monotonic() + timeout
start = None
step = max(count // 10, 1)
next_mark = step
while True:
    left = ch.queue_declare(QUEUE, passive=True).method.message_count
    now = time.monotonic()
    if start is None and left < count:
        start = now
    done = count - left
    if pidfile and done >= next_mark:
        print("rss", done, *(rss(p) for p in pids()), flush=True)
        next_mark = (done // step + 1) * step
    if left == 0:
        break
    if now > deadline:
        sys.exit(f"drain.py: {left} of {count} messages still queued after {timeout:.0f} s")
    time.sleep(0.01)
conn.close()
elapsed = now - (start or now)
print(f"{elapsed:.3f} {count / elapsed if elapsed > 0 else 0:.1f}")
