# AMQP intake benchmark, pika's side (Debian python3-pika; run with
# /usr/bin/python3): consume N with prefetch 1, no-op handler, ack each.
import resource
import sys
import time

import pika


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


url, queue, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
ch.queue_declare(queue=queue)
ch.basic_qos(prefetch_count=1)
state = {"n": 0, "t0": None, "c0": None}


def on_message(channel, method, properties, body):
    if state["t0"] is None:
        state["t0"], state["c0"] = time.monotonic(), cpu()
    channel.basic_ack(delivery_tag=method.delivery_tag)
    state["n"] += 1
    if state["n"] == n:
        channel.stop_consuming()


ch.basic_consume(queue=queue, on_message_callback=on_message, auto_ack=False)
t0, c0 = time.monotonic(), cpu()
ch.start_consuming()
seconds, used = time.monotonic() - t0, cpu() - c0
conn.close()
print(f"pika              {n} msgs  {seconds:.2f} s  {n / seconds:.0f} msgs/s  {used * 1000 / n:.3f} CPU s per 1000 msgs")
