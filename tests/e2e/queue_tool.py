#!/usr/bin/python3
"""Small broker chores for the cluster tests (run with /usr/bin/python3,
which has Debian's python3-pika).

    queue_tool.py declare URL ARGS_JSON   the exchange "corvana", the service's
                                          queue with these arguments, bound
    queue_tool.py parking URL             a fanout exchange "parked" and a
                                          queue "parked" bound to it
    queue_tool.py take URL QUEUE          takes (and acknowledges) every
                                          message of QUEUE; prints one line per
                                          message: its body as JSON text
"""
import json
import sys

import pika

QUEUE = "smtp.login.notify.service"


def main():
    command, url = sys.argv[1], sys.argv[2]
    connection = pika.BlockingConnection(pika.URLParameters(url))
    channel = connection.channel()
    if command == "declare":
        channel.exchange_declare("corvana", "topic", durable=True)
        channel.queue_declare(QUEUE, durable=True, arguments=json.loads(sys.argv[3]))
        channel.queue_bind(QUEUE, "corvana", "login.#")
    elif command == "parking":
        channel.exchange_declare("parked", "fanout", durable=True)
        channel.queue_declare("parked", durable=True, arguments={"x-queue-type": "quorum"})
        channel.queue_bind("parked", "parked")
    elif command == "take":
        while True:
            method, _, body = channel.basic_get(sys.argv[3], auto_ack=True)
            if method is None:
                break
            print(json.dumps(body.decode("utf-8", "replace")))
    else:
        sys.exit(f"queue_tool.py: unknown command {command}")
    connection.close()


if __name__ == "__main__":
    main()
