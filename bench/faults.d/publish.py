#!/usr/bin/python3
"""Publishes login events with publisher confirms, each carrying a unique id
in its login context ("eid"): publish.py URL PREFIX FIRST COUNT.
Declares the exchange, queue and binding the service uses, so events published
before the service first connects are kept. Ids are PREFIX-NNNNNN."""
import json
import sys
import time

import pika

url, prefix, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
ch.exchange_declare("corvana", "topic", durable=True)
ch.queue_declare("smtp.login.notify.service", durable=True)
ch.queue_bind("smtp.login.notify.service", "corvana", "login.#")
ch.confirm_delivery()
props = pika.BasicProperties(content_type="application/json", delivery_mode=2)
now = int(time.time())
for i in range(first, first + count):
    eid = f"{prefix}-{i:06d}"
    body = {
        "type": "password", "agent": "faults/1.0", "date": now, "isNew": True, "from": "127.0.0.1",
        "login": {"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "created_at": now,
                  "context": {"eid": eid},
                  "domain": {"id": 3, "name": "example.com"},
                  "user": {"id": 42, "name": "Alice", "email": "alice@example.com", "username": "alice"}},
        "status": {"id": "ok", "code": 200, "status": "success", "detail": "signed in"},
    }
    ch.basic_publish("corvana", "login.new", json.dumps(body).encode(), props, mandatory=True)
conn.close()
