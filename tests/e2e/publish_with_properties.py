#!/usr/bin/python3
"""Publishes one message to the exchange "corvana" with every basic property
set and a headers table holding every field type pika can write (run with
/usr/bin/python3, which has Debian's python3-pika).

    publish_with_properties.py URL ROUTING_KEY BODY_FILE
"""
import datetime
import decimal
import sys

import pika


def main():
    url, key, body_file = sys.argv[1:4]
    with open(body_file, "rb") as f:
        body = f.read()
    headers = {
        "text": "value",
        "int": 7,
        "long": -(2**40),
        "bool": True,
        "decimal": decimal.Decimal("3.14"),
        "time": datetime.datetime(2026, 1, 2, 3, 4, 5),
        "table": {"x": 1, "nested": ["a", 2, None, {"deep": False}]},
        "array": [1, "two", {"three": 3}, []],
        "void": None,
        "bytes": b"\x00\xff\r\n",
        "empty": "",
    }
    props = pika.BasicProperties(
        content_type="application/json",
        content_encoding="utf-8",
        headers=headers,
        delivery_mode=2,
        priority=5,
        correlation_id="corr-1",
        reply_to="nowhere",
        expiration="600000",
        message_id="msg-1",
        timestamp=1765800000,
        type="login",
        user_id="guest",
        app_id="e2e",
        cluster_id="",
    )
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    channel.confirm_delivery()
    channel.basic_publish("corvana", key, body, props, mandatory=True)
    connection.close()


if __name__ == "__main__":
    main()
