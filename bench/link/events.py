#!/usr/bin/python3
"""Publishes failed sign-ins for distinct accounts for bench/link.

    events.py URL COUNT FIRST

Events "login.err" for users FIRST .. FIRST+COUNT-1 (u<i>@example.com, each
its own account, so that flood control could not group them), published with
confirms; returns once the queue holds them all."""
import json
import sys
import time

import pika

QUEUE = "smtp.login.notify.service"
url, count, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
ch.exchange_declare("corvana", "topic", durable=True)
before = ch.queue_declare(QUEUE, durable=True).method.message_count
ch.queue_bind(QUEUE, "corvana", "login.#")
props = pika.BasicProperties(content_type="application/json")
for i in range(first, first + count):
    event = {
        "agent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0",
        "date": int(time.time()),
        "from": "198.51.100.%d" % (i % 250 + 1),
        "login": {"user": {"id": i, "email": "u%d@example.com" % i, "username": "u%d" % i},
                  "domain": {"name": "example.com"}},
    }
    ch.basic_publish("corvana", "login.err", json.dumps(event).encode(), props)
deadline = time.monotonic() + 300
while ch.queue_declare(QUEUE, passive=True).method.message_count < before + count:
    if time.monotonic() > deadline:
        sys.exit("events.py: the queue did not fill")
    time.sleep(0.1)
conn.close()
