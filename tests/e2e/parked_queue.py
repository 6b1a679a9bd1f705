#!/usr/bin/python3
"""Looks into a parking queue without taking anything from it (run with
/usr/bin/python3, which has Debian's python3-pika).

    parked_queue.py URL QUEUE
        prints one JSON line per message, oldest first: its routing key, its
        body (UTF-8, invalid bytes replaced), its content type and headers
        (each value as text); every message stays in the queue
"""
import json
import sys

import pika


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def main():
    url, queue = sys.argv[1:3]
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    while True:
        method, props, body = channel.basic_get(queue, auto_ack=False)
        if method is None:
            break
        headers = {k: text(v) for k, v in (props.headers or {}).items()}
        print(json.dumps({"routing_key": method.routing_key, "body": body.decode("utf-8", "replace"),
                          "content_type": props.content_type or "", "headers": headers}, ensure_ascii=False), flush=True)
    # Closing the channel puts every message back, in its order.
    connection.close()


if __name__ == "__main__":
    main()
