#!/usr/bin/python3
"""SMTP sink for the latency run: accepts every mail (no AUTH) and, for each
one, notes the time it accepted it minus the publish time the event carried
("lat-NNN" in its decoded body). On SIGTERM writes "count p50 p99 max" in
milliseconds to --out.

    latsink.py --port PORT --out FILE"""
import argparse
import asyncio
import email
import email.policy
import re
import signal
import time

from aiosmtpd.controller import Controller

SENT = re.compile(rb"lat-(\d+)")


class Sink:
    def __init__(self):
        self.latencies = []

    async def handle_DATA(self, server, session, envelope):
        accepted = time.time_ns()
        msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                       policy=email.policy.compat32)
        m = SENT.search(msg.get_payload(decode=True) or b"")
        if m:
            self.latencies.append((accepted - int(m.group(1))) / 1e6)
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    sink = Sink()
    controller = Controller(sink, hostname="127.0.0.1", port=args.port, decode_data=False)
    controller.start()
    print("listening", flush=True)
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()
    lat = sorted(sink.latencies)
    with open(args.out, "w") as f:
        if lat:
            pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
            f.write(f"{len(lat)} {pick(0.50):.2f} {pick(0.99):.2f} {lat[-1]:.2f}\n")
        else:
            f.write("0 - - -\n")


if __name__ == "__main__":
    main()
