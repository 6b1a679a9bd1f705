#!/usr/bin/python3
"""The same job in Python, as the reference for the end-to-end benchmark:
pika consumer with prefetch 1 and manual acks, the events and domains
filters, Jinja2 with autoescape on an equivalent of the success template
(bench/htmltemplate/success.jinja2.html, compiled once and kept: the usual
Python way, and cheaper than reading it for every message), the mail composed
with the email package (quoted-printable HTML body, RFC 2047 subject) and
sent with smtplib over a new connection per mail. Runs until SIGTERM.

    py_consumer.py AMQP_URL SMTP_PORT"""
import json
import os
import signal
import smtplib
import sys
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import jinja2
import pika

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "htmltemplate"))
import jinja2_filters  # noqa: E402

QUEUE = "smtp.login.notify.service"
EVENTS, DOMAINS = [], []
DEFAULTS = ["security@example.com"]
CC = ["audit@example.com"]

url, port = sys.argv[1], int(sys.argv[2])
env = jinja2_filters.install(jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "..", "htmltemplate")),
                                                autoescape=True, keep_trailing_newline=True))


def handle(ch, method, properties, body):
    try:
        event = json.loads(body)
        parts = method.routing_key.split(".")
        login = event.get("login") or {}
        user = login.get("user") or {}
        kind = "success" if parts[1] == "new" else ("wrongpass" if user.get("id") else "unidentified")
        if EVENTS and kind not in EVENTS:
            ch.basic_ack(method.delivery_tag)
            return
        if DOMAINS and (login.get("domain") or {}).get("name") not in DOMAINS:
            ch.basic_ack(method.delivery_tag)
            return
        login["id"] = str(login.get("id", "")).replace("-", "").lower()
        html = env.get_template("success.jinja2.html").render(m=event)
        to = [user["email"]] if kind != "unidentified" and user.get("email") else DEFAULTS
        msg = EmailMessage()
        msg["From"] = Address("", addr_spec="alerts@example.com")
        msg["To"] = ", ".join(to)
        msg["Cc"] = ", ".join(CC)
        msg["Subject"] = "Corvana Security Alert"
        msg["Date"] = formatdate(localtime=True)
        msg["Message-ID"] = make_msgid()
        msg.set_content(html, subtype="html", cte="quoted-printable")
        with smtplib.SMTP("127.0.0.1", port, timeout=10) as s:
            s.send_message(msg, to_addrs=to + CC)
        ch.basic_ack(method.delivery_tag)
    except Exception as e:  # as the service: reject, requeue and stop
        print(f"stop. cause: {e}", file=sys.stderr)
        ch.basic_nack(method.delivery_tag, requeue=True)
        ch.stop_consuming()


conn = pika.BlockingConnection(pika.URLParameters(url))
ch = conn.channel()
ch.basic_qos(prefetch_count=1)
ch.basic_consume(QUEUE, handle)
signal.signal(signal.SIGTERM, lambda *_: ch.stop_consuming())
ch.start_consuming()
conn.close()
