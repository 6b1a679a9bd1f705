#!/usr/bin/python3
"""Publishes numbered login events to the exchange "corvana" with publisher
confirms, so that every event is in the queue when it returns (run with
/usr/bin/python3, which has Debian's python3-pika).

    publish_events.py URL FIRST COUNT [BODY]

Events FIRST .. FIRST+COUNT-1 are "login.new" events of user n, whose
address is "user-<n>@example.com". With BODY, one message with that body
(routing key "login.new") goes first. Every message is published mandatory
and persistent; exits 1 when the broker returns or refuses one.
"""
import json
import sys

import pika


def event(n):
    return json.dumps({
        "login": {
            "domain": {"id": 1, "name": "example.com"},
            "user": {"id": n, "email": f"user-{n}@example.com"},
        }
    }).encode()


def main():
    url, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    bodies = [sys.argv[4].encode()] if len(sys.argv) > 4 else []
    bodies += [event(n) for n in range(first, first + count)]
    props = pika.BasicProperties(content_type="application/json", delivery_mode=2)
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.confirm_delivery()
    try:
        for body in bodies:
            channel.basic_publish("corvana", "login.new", body, props, mandatory=True)
    except (pika.exceptions.UnroutableError, pika.exceptions.NackError) as e:
        sys.exit(f"publish_events.py: {e}")
    connection.close()


if __name__ == "__main__":
    main()
