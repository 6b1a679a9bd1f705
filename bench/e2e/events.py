#!/usr/bin/python3
"""Publishes login events for the end-to-end benchmark.

    events.py URL COUNT [RATE]

Without RATE: as fast as pika goes (the queue is pre-loaded before the
consumer starts), then waits until the queue holds every event. With RATE
(events/s): paced, each event carrying its publish time in nanoseconds in its
login context ("sent": "lat-NNN"), for latency runs. Declares the exchange,
queue and binding the service uses; the queue with the arguments given as
JSON in $QUEUE_ARGUMENTS (e.g. {"x-queue-type": "quorum"}), none by default. Events are the typical "login.new" event
of bench/htmltemplate (a success mail to the user with three context rows)."""
import json
import os
import sys
import time

import pika

QUEUE = "smtp.login.notify.service"
HERE = os.path.dirname(os.path.abspath(__file__))

url, count = sys.argv[1], int(sys.argv[2])
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
with open(os.path.join(HERE, "..", "htmltemplate", "typical_event.json"), encoding="utf-8") as f:
    event = json.load(f)
# EVENT_FROM: another source address (the event's is a documentation one,
# which no database is asked about).
if os.environ.get("EVENT_FROM"):
    event["from"] = os.environ["EVENT_FROM"]
conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
ch.exchange_declare("corvana", "topic", durable=True)
arguments = json.loads(os.environ.get("QUEUE_ARGUMENTS") or "{}")
before = ch.queue_declare(QUEUE, durable=True, arguments=arguments).method.message_count
ch.queue_bind(QUEUE, "corvana", "login.#")
props = pika.BasicProperties(content_type="application/json")
if rate <= 0:
    body = json.dumps(event).encode()
    for _ in range(count):
        ch.basic_publish("corvana", "login.new", body, props)
    deadline = time.monotonic() + 120
    while ch.queue_declare(QUEUE, passive=True).method.message_count < before + count:
        if time.monotonic() > deadline:
            sys.exit("events.py: the queue did not fill within 120 s")
        time.sleep(0.05)
else:
    start = time.monotonic()
    for i in range(count):
        wait = start + i / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        event["login"]["context"]["sent"] = f"lat-{time.time_ns()}"
        ch.basic_publish("corvana", "login.new", json.dumps(event).encode(), props)
conn.close()
