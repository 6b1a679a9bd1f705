#!/usr/bin/python3
"""Peak resident memory of login-alert for each case of the memory benchmark;
run by bench/memory/run, which starts the RabbitMQ node and the mail sink.

    memory.py --bin BIN --url AMQP_URL --smtp-port N --work DIR [CASE...]

Each case runs the service binary once in a working directory of its own
(the shipped templates, a configuration naming the broker and the sink),
waits until it has handled what the case gives it (or ended by itself),
stops it with SIGTERM, and takes its peak resident set from GNU time
(/usr/bin/time's %M: the kernel's maximum resident set of the process; GNU
time's own small fork counts too, about 1.5 MiB, so figures below that mean
nothing). VmHWM from /proc/PID/status, sampled every 20 ms while the process
runs, is shown beside it as a check. Every run is bounded: SIGKILL after
--timeout seconds. Prints a table and "RESULT memory.CASE.KEY VALUE" lines.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pika

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QUEUE = "smtp.login.notify.service"
CAP = 4 << 20  # model::MaxEventBytes

with open(os.path.join(ROOT, "bench", "htmltemplate", "typical_event.json"), encoding="utf-8") as f:
    TYPICAL = json.load(f)


def event(**changes):
    e = json.loads(json.dumps(TYPICAL))
    for key, value in changes.items():
        if key == "context":
            e["login"]["context"] = value
        elif key in ("name", "username", "email"):
            e["login"]["user"][key] = value
        else:
            e[key] = value
    return e


def padded(make, size):
    """The body make(n) with n chosen so that it is exactly `size` bytes."""
    base = len(make(0))
    body = make(size - base)
    assert len(body) == size, (len(body), size)
    return body


def long_strings(size):
    # Four long texts of about a quarter each: agent, origin, name, username.
    def make(n):
        q = n // 4
        return json.dumps(event(agent="a" * (n - 3 * q), **{"from": "f" * q}, name="n" * q, username="u" * q),
                          separators=(",", ":")).encode()
    return padded(make, size)


def small_keys(size, keys=None):
    """Short context keys ("k0000001": "v"): `keys` of them, or as many as fit
    in `size`; a last value pads the body to exactly `size` bytes."""
    per = len('"k0000000":"v",')
    count = keys if keys is not None else (size - 1024) // per

    def make(n):
        ctx = {f"k{i:07d}": "v" for i in range(count)}
        ctx["pad"] = "p" * n
        return json.dumps(event(context=ctx), separators=(",", ":")).encode()
    return padded(make, size)


def accounts(count, per_account, size):
    """`per_account` events of about `size` bytes (a long agent text) for
    each of `count` accounts, the accounts taking turns."""
    return [json.dumps(event(agent="a" * size, email=f"user{i}@corvana.example")).encode()
            for _ in range(per_account) for i in range(count)]


# With "flood": every kind grouped, hold 1000, and a mail server that takes
# 0.3 s per mail (the consumer falls behind what the broker could push).
FLOOD_SINK_DELAY = 0.3

# name: (kind, description, what to publish or the hostile mode[, flood settings])
CASES = {
    "header-table": ("hostile", "broker proposes frame-max 0, then a 16 MiB headers table", "header-table"),
    "huge-body": ("hostile", "content header claiming 2^62 bytes, then body frames (1 GiB at most)", "huge-body"),
    "past-prefetch": ("hostile", "deliveries pushed past prefetch 1 (200 KB each, 1 GiB at most)", "past-prefetch"),
    "event-52mb": ("rabbit", "one 52 MB event (a 52 MB agent text)", lambda: [json.dumps(event(agent="a" * 52_000_000)).encode()]),
    "keys-1m": ("rabbit", "one 15.9 MB event of 1,000,000 context keys",
                lambda: [small_keys(15_900_000, keys=1_000_000)]),
    "cap-strings": ("rabbit", "one event of exactly 4 MiB, four long texts", lambda: [long_strings(CAP)]),
    "cap-keys": ("rabbit", "one event of exactly 4 MiB, short context keys", lambda: [small_keys(CAP)]),
    "ordinary": ("rabbit", "1,000 typical events (4 KB mails)", lambda: [json.dumps(TYPICAL).encode()] * 1000),
    "flood-backlog": ("rabbit", "flood, hold 1000: 100 events of 2 MiB for 100 accounts, 0.3 s a mail",
                      lambda: accounts(100, 1, 2 << 20),
                      {"window": 60, "kinds": ["success"], "hold": 1000}),
    "flood-groups": ("rabbit", "flood, hold 1000, window 5 s: 3 events of 2 MiB for each of 30 accounts, 0.3 s a mail",
                     lambda: accounts(30, 3, 2 << 20),
                     {"window": 5, "kinds": ["success"], "hold": 1000}),
    "delivery-cap": ("rabbit", "smtp.delivery, 64 sessions: 64 events of exactly 4 MiB, 0.3 s a mail",
                     lambda: [long_strings(CAP)] * 64, None, {"sessions": 64}),
    "delivery-ordinary": ("rabbit", "smtp.delivery, 64 sessions: 1,000 typical events, 0.3 s a mail",
                          lambda: [json.dumps(TYPICAL).encode()] * 1000, None, {"sessions": 64}),
}


def workdir(base, name, host, smtp_port, flood=None, delivery=None):
    d = os.path.join(base, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "config"))
    shutil.copytree(os.path.join(ROOT, "examples", "templates"), os.path.join(d, "templates"))
    with open(os.path.join(d, "config", "config.json"), "w", encoding="utf-8") as f:
        json.dump({"rabbit": {"host": host},
                   "smtp": {"host": "127.0.0.1", "port": str(smtp_port), "user": "alerts@example.com",
                            "password": "bench-password", "receivers": ["security@example.com"],
                            "cc": ["audit@example.com"], **({"delivery": delivery} if delivery else {})},
                   "filters": {"domains": [], "events": []},
                   **({"flood": flood} if flood else {})}, f)
    return d


def publish(url, bodies):
    conn = pika.BlockingConnection(pika.URLParameters(url))
    ch = conn.channel()
    ch.exchange_declare("corvana", "topic", durable=True)
    ch.queue_declare(QUEUE, durable=True)
    ch.queue_bind(QUEUE, "corvana", "login.#")
    ch.queue_purge(QUEUE)
    props = pika.BasicProperties(content_type="application/json")
    for body in bodies:
        ch.basic_publish("corvana", "login.new", body, props)
    deadline = time.monotonic() + 120
    while ch.queue_declare(QUEUE, passive=True).method.message_count < len(bodies):
        if time.monotonic() > deadline:
            sys.exit("memory.py: the queue did not fill within 120 s")
        time.sleep(0.05)
    conn.close()


def purge(url):
    conn = pika.BlockingConnection(pika.URLParameters(url))
    conn.channel().queue_purge(QUEUE)
    conn.close()


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def vm_hwm(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def handled(log):
    """How many events the log says were handled: one per "message
    processed", N per "summary of N held messages processed"."""
    return log.count(b"message processed") + sum(
        int(n) for n in re.findall(rb"summary of (\d+) held messages processed", log))


def delayed_sink():
    """A mail sink of its own that takes FLOOD_SINK_DELAY s per mail: (process, port)."""
    sink = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "smtp_sink.py"), "--port", "0",
                             "--delay-data", str(FLOOD_SINK_DELAY)], stdout=subprocess.PIPE, text=True)
    return sink, int(sink.stdout.readline().split()[1])


def run_service(binary, wd, expected_mails, timeout):
    """Runs the service in `wd` until it ended by itself or handled
    `expected_mails` events; returns (peak KiB by GNU time, last VmHWM
    sample KiB, how it ended, last log line, seconds)."""
    log_path = os.path.join(wd, "service.log")
    rss_path = os.path.join(wd, "maxrss")
    started = time.monotonic()
    with open(log_path, "wb") as log:
        timer = subprocess.Popen(["/usr/bin/time", "-f", "%x %M", "-o", rss_path, binary], cwd=wd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    deadline = started + timeout
    service = None
    stopped = ""
    hwm = 0
    while timer.poll() is None:
        if service is None:
            kids = children(timer.pid)
            service = kids[0] if kids else None
        if service is not None:
            hwm = max(hwm, vm_hwm(service))
            with open(log_path, "rb") as f:
                text = f.read()
            if expected_mails and handled(text) >= expected_mails and not stopped:
                os.kill(service, signal.SIGTERM)
                stopped = "SIGTERM after the mails"
            if time.monotonic() > deadline and not stopped.startswith("SIGKILL"):
                os.kill(service, signal.SIGKILL)
                stopped = "SIGKILL at the time limit"
        time.sleep(0.02)
    secs = time.monotonic() - started
    with open(rss_path, encoding="ascii") as f:
        report = f.read().splitlines()
    status, peak = report[-1].split()
    how = f"status {status}"
    for line in report[:-1]:
        if line.startswith("Command terminated by signal"):
            how = "signal " + line.split()[-1]
    if stopped:
        how += f" ({stopped})"
    with open(log_path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    last = lines[-1][20:] if lines else ""
    return int(peak), hwm, how, last, secs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--smtp-port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("cases", nargs="*")
    a = parser.parse_args()
    names = a.cases or list(CASES)
    for n in names:
        if n not in CASES:
            sys.exit(f"memory.py: unknown case {n}; cases: {' '.join(CASES)}")

    print(f"{'case':<14} {'body bytes':>12} {'peak RSS':>10} {'VmHWM':>10}  outcome")
    for name in names:
        kind, what, arg = CASES[name][:3]
        flood = CASES[name][3] if len(CASES[name]) > 3 else None
        delivery = CASES[name][4] if len(CASES[name]) > 4 else None
        broker = None
        sink = None
        smtp_port = a.smtp_port
        expected = 0
        size = "-"
        try:
            if flood or delivery:
                sink, smtp_port = delayed_sink()
            if kind == "hostile":
                broker = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_broker.py"), arg,
                                           "--seconds", str(a.timeout)], stdout=subprocess.PIPE, text=True)
                port = int(broker.stdout.readline().split()[1])
                host = f"amqp://guest:guest@127.0.0.1:{port}/"
            else:
                bodies = arg()
                size = str(len(bodies[0]))
                publish(a.url, bodies)
                host = a.url
                # Stopped once every event was mailed; one over the cap ends
                # the service by itself.
                expected = len(bodies)
            wd = workdir(a.work, name, host, smtp_port, flood, delivery)
            peak, hwm, how, last, secs = run_service(a.bin, wd, expected, a.timeout)
        finally:
            if broker is not None:
                broker.kill()
                broker.wait()
            if sink is not None:
                sink.terminate()
                sink.wait()
        if kind == "rabbit":
            purge(a.url)
        print(f"{name:<14} {size:>12} {peak / 1024:>6.1f} MiB {hwm / 1024:>6.1f} MiB  {how}, {secs:.1f} s: {last[:150]}")
        print(f"  ({what})")
        print(f"RESULT memory.{name}.peak_rss_kib {peak}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
