#!/usr/bin/python3
"""SMTP sink for the fault-injection run: accepts every mail without AUTH and
appends one line per accepted mail to --record: the event id found in the
decoded body ("eid=ID"), or "-" when there is none.

Faults are asked for through the control file (--control), one line
"KIND VALUE AFTER": AFTER more mails are accepted normally first, then
    hold SECONDS     the next DATA waits SECONDS before it is accepted, and
                     --held is created when the wait begins (the script then
                     injects a fault while the client is mid-send)
    stall COUNT      the next COUNT connections stall for --stall seconds
                     (odd ones at EHLO, even ones at DATA) and are refused
                     afterwards with 451; nothing is recorded for them
The sink rewrites the file as it counts down and removes it once the request
has been served.
"""
import argparse
import asyncio
import email
import email.policy
import os
import re
import signal

from aiosmtpd.controller import Controller

EID = re.compile(rb"eid=([A-Za-z0-9_-]+)")


class Sink:
    def __init__(self, args):
        self.args = args
        self.record = open(args.record, "ab", buffering=0)
        self.stalls_done = 0

    def control(self):
        """The pending request as (kind, value, after), or (None, 0, 0)."""
        try:
            with open(self.args.control) as f:
                words = f.read().split()
        except FileNotFoundError:
            return None, 0, 0
        if len(words) != 3:
            return None, 0, 0
        return words[0], float(words[1]), int(words[2])

    def write_control(self, kind, value, after):
        if kind is None:
            os.unlink(self.args.control)
            return
        tmp = self.args.control + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{kind} {value:g} {after}\n")
        os.rename(tmp, self.args.control)

    def take_stall(self):
        kind, count, after = self.control()
        if kind != "stall" or after > 0 or count < 1:
            return None
        self.write_control(*(("stall", count - 1, 0) if count > 1 else (None, 0, 0)))
        self.stalls_done += 1
        return "ehlo" if self.stalls_done % 2 == 1 else "data"

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        session.stall = self.take_stall()
        if session.stall == "ehlo":
            await asyncio.sleep(self.args.stall)
            return ["451 stalled"]
        return responses

    async def handle_DATA(self, server, session, envelope):
        if getattr(session, "stall", None) == "data":
            await asyncio.sleep(self.args.stall)
            return "451 stalled"
        kind, value, after = self.control()
        if kind is not None and after > 0:
            self.write_control(kind, value, after - 1)
        elif kind == "hold":
            self.write_control(None, 0, 0)
            open(self.args.held, "w").close()
            await asyncio.sleep(value)
        msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                       policy=email.policy.compat32)
        body = msg.get_payload(decode=True) or b""
        m = EID.search(body)
        self.record.write((m.group(1) if m else b"-") + b"\n")
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--held", required=True)
    p.add_argument("--stall", type=float, default=12.0)
    args = p.parse_args()
    controller = Controller(Sink(args), hostname="127.0.0.1", port=args.port, decode_data=False)
    controller.start()
    print(f"listening on 127.0.0.1:{args.port}", flush=True)
    loop = asyncio.new_event_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    loop.run_until_complete(stop.wait())
    controller.stop()


if __name__ == "__main__":
    main()
