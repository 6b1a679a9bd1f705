#!/usr/bin/python3
"""Publishes numbered login events to the exchange "corvana" with publisher
confirms, so that every event is in the queue when it returns (run with
/usr/bin/python3, which has Debian's python3-pika).

    publish_events.py URL FIRST COUNT [BODY]

Events FIRST .. FIRST+COUNT-1 are "login.new" events of user n, whose
address is "user-<n>@example.com". With BODY, one message with that body
(routing key "login.new") goes first. Every message is published mandatory
and persistent. A message the broker refuses (a nack: a quorum queue
between leaders while a node stops) is published again, and a connection
that cannot be made or is lost is made again, for up to 90 s in all, so a
loaded machine's slow failover is waited out; exits 1 when the broker
returns a message as unroutable or that time runs out.
"""
import json
import sys
import time

import pika

PATIENCE = 90  # seconds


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
    deadline = time.monotonic() + PATIENCE

    def give_up_unless_time_left(e):
        if time.monotonic() > deadline:
            sys.exit(f"publish_events.py: {e!r}")
        time.sleep(0.2)

    connection = channel = None
    sent = 0
    while sent < len(bodies):
        try:
            if channel is None:
                connection = pika.BlockingConnection(pika.URLParameters(url))
                channel = connection.channel()
                channel.confirm_delivery()
            channel.basic_publish("corvana", "login.new", bodies[sent], props, mandatory=True)
            sent += 1
        except pika.exceptions.UnroutableError as e:
            sys.exit(f"publish_events.py: {e}")
        except pika.exceptions.NackError as e:
            give_up_unless_time_left(e)
        except pika.exceptions.AMQPConnectionError as e:
            channel = None
            give_up_unless_time_left(e)
    connection.close()


if __name__ == "__main__":
    main()
