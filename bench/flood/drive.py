#!/usr/bin/python3
"""Publishes a password-guessing burst on one account mixed with a steady
stream of other accounts' events, waits until the SMTP sink has taken mails
that count every event, and prints what the run measured (run with
/usr/bin/python3, which has Debian's python3-pika).

    drive.py URL TAGS FLOOD OTHERS RATE START WINDOW TIMEOUT

OTHERS events of other accounts (one account each) are published at RATE
per second from the start; after START seconds FLOOD events of the account
flooded@example.com are published at full speed, in batches between the
others. Every body carries its id and its publish time (nanoseconds) in the
login context; the templates print them with the summary's count as
"TAG[email id time count]", which the sink (--tags TAGS) records with the
time it accepted each mail. Results go to standard output as
"RESULT key value" lines.
"""
import json
import math
import os
import sys
import time

import pika

FLOODED = "flooded@example.com"


def body(email, user_id, event_id, sent_ns, agent, source):
    return json.dumps({
        "type": "password",
        "agent": agent,
        "from": source,
        "date": sent_ns // 1_000_000_000,
        "login": {
            "context": {"id": str(event_id), "t": str(sent_ns)},
            "domain": {"id": 1, "name": "example.com"},
            "user": {"id": user_id, "email": email},
        },
    }).encode()


def read_tags(path):
    mails = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 5:
                    continue
                email, event_id, sent, count, accepted = parts
                mails.append((email, int(event_id), int(sent), int(count), int(accepted)))
    except FileNotFoundError:
        pass
    return mails


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, max(0, math.ceil(p / 100 * len(values)) - 1))]


def main():
    url, tags = sys.argv[1], sys.argv[2]
    flood, others, rate, start, window, timeout = (int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
                                                   float(sys.argv[6]), float(sys.argv[7]), float(sys.argv[8]))
    props = pika.BasicProperties(content_type="application/json", delivery_mode=2)
    connection = pika.BlockingConnection(pika.URLParameters(url))
    # The other accounts' events with confirms, so that the time each was
    # published is the time the broker had it; the burst without, at full
    # speed (a confirm per message would pace it at the round trip).
    channel = connection.channel()
    channel.confirm_delivery()
    burst = connection.channel()

    t0 = time.monotonic()
    sent_others = sent_flood = 0
    flood_first = flood_last = None
    while sent_others < others or sent_flood < flood:
        now = time.monotonic() - t0
        if sent_others < others and now >= sent_others / rate:
            n = sent_others + 1
            ns = time.time_ns()
            channel.basic_publish("corvana", "login.err", body(f"user-{n}@example.com", 1000 + n, n, ns,
                                                                 "Firefox", "198.51.100.7"), props)
            sent_others += 1
        elif sent_flood < flood and now >= start:
            for _ in range(min(500, flood - sent_flood)):
                n = others + sent_flood + 1
                ns = time.time_ns()
                flood_first = flood_first or ns
                flood_last = ns
                burst.basic_publish("corvana", "login.err",
                                    body(FLOODED, 7, n, ns, f"guesser/{sent_flood % 3}",
                                         f"203.0.113.{sent_flood % 7}"), props)
                sent_flood += 1
        else:
            due = sent_others / rate if sent_others < others else start
            time.sleep(max(0.0, min(due - now, 0.05)))
    connection.close()
    published = time.monotonic() - t0

    total = flood + others
    deadline = time.monotonic() + timeout
    while True:
        mails = read_tags(tags)
        counted = sum(m[3] for m in mails)
        if counted >= total or time.monotonic() > deadline:
            break
        time.sleep(1)
    elapsed = time.monotonic() - t0

    flooded = [m for m in mails if m[0] == FLOODED]
    other = [m for m in mails if m[0] != FLOODED]
    latency = [(m[4] - m[2]) / 1e9 for m in other]
    ids = {m[1] for m in other}
    # The burst's windows: the first opens with the flooded account's first
    # mail; each ends `window` seconds after the previous mail for it.
    spanned = 0
    if flooded and flood_last is not None:
        opened = min(m[4] for m in flooded)
        spanned = int((flood_last - opened) / 1e9 // window) + 1
    print(f"RESULT published_s {published:.1f}")
    print(f"RESULT elapsed_s {elapsed:.1f}")
    print(f"RESULT flood_publish_s {(flood_last - flood_first) / 1e9 if flood_first else 0:.2f}")
    print(f"RESULT flooded_mails {len(flooded)}")
    print(f"RESULT flooded_counted {sum(m[3] for m in flooded)}")
    print(f"RESULT windows_spanned {spanned}")
    print(f"RESULT other_mails {len(other)}")
    print(f"RESULT other_distinct {len(ids)}")
    print(f"RESULT counted {counted}")
    print(f"RESULT expected {total}")
    for p in (50, 99, 100):
        print(f"RESULT other_latency_p{p}_s {percentile(latency, p):.3f}")
    sys.exit(0 if counted == total and len(ids) == others else 1)


if __name__ == "__main__":
    main()
