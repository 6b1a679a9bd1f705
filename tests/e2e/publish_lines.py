#!/usr/bin/python3
"""Publishes one message per line of a file to the exchange "corvana" with
publisher confirms, in order, so that every message is in the queue when it
returns (run with /usr/bin/python3, which has Debian's python3-pika).

    publish_lines.py URL FILE

Each line is "ROUTING_KEY BODY": the key up to the first blank, the body
after it. Exits 1 when the broker returns or refuses a message.
"""
import sys

import pika


def main():
    url, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        lines = [line.rstrip(b"\n") for line in f if line.strip()]
    props = pika.BasicProperties(content_type="application/json", delivery_mode=2)
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.confirm_delivery()
    try:
        for line in lines:
            key, _, body = line.partition(b" ")
            channel.basic_publish("corvana", key.decode(), body, props, mandatory=True)
    except (pika.exceptions.UnroutableError, pika.exceptions.NackError) as e:
        sys.exit(f"publish_lines.py: {e}")
    connection.close()


if __name__ == "__main__":
    main()
