#!/usr/bin/python3
"""An SMTP server on loopback for the delivery-session tests (Debian's
python3-aiosmtpd, so run it with /usr/bin/python3).

    delivery_server.py --dir DIR --user U --password P [--pipelining]
        [--delay-data S] [--idle-close S] [--close-at N] [--throttle N]

AUTH PLAIN is required. --pipelining advertises PIPELINING (aiosmtpd 1.4
takes pipelined commands but does not say so). --delay-data answers the
end of DATA after S seconds; --idle-close closes a connection that sent
nothing for S seconds; --close-at answers the N-th MAIL command (from 1,
over all connections) with 421 and closes; --throttle answers the first N
MAIL commands with 451.

Records in DIR: one line per accepted mail appended to mails.log,
"TAG CONNECTION START END" (TAG: "agent=X" found in the body, START the
time of its MAIL command and END of its acceptance, in nanoseconds); one
line per connection appended to connections.log; one line per MAIL
command accepted appended to started.log. Writes "port N" on
standard output and runs until standard input is closed.
"""
import argparse
import asyncio
import os
import re
import socket
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult

TAG = re.compile(rb"agent=([A-Za-z0-9-]+)")


class Handler:
    def __init__(self, args):
        self.args = args
        self.mails = 0
        self.connections = 0

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == self.args.user.encode() and auth_data.password == self.args.password.encode()
        return AuthResult(success=ok, handled=False)

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not hasattr(session, "number"):
            self.connections += 1
            session.number = self.connections
            with open(os.path.join(self.args.dir, "connections.log"), "a") as f:
                f.write(f"{session.number}\n")
        if self.args.pipelining:
            responses.insert(-1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.mails += 1
        if self.mails == self.args.close_at:
            server.push("421 4.3.2 shutting down")
            server.transport.close()
            return "421 4.3.2 shutting down"
        if self.mails <= self.args.throttle:
            return "451 4.7.0 try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        session.started = time.time_ns()
        with open(os.path.join(self.args.dir, "started.log"), "a") as f:
            f.write(f"{session.number}\n")
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.delay_data:
            await asyncio.sleep(self.args.delay_data)
        found = TAG.search(envelope.content or b"")
        tag = found.group(1).decode() if found else "-"
        with open(os.path.join(self.args.dir, "mails.log"), "a") as f:
            f.write(f"{tag} {getattr(session, 'number', 0)} {session.started} {time.time_ns()}\n")
        return "250 OK queued"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--pipelining", action="store_true")
    p.add_argument("--delay-data", type=float, default=0)
    p.add_argument("--idle-close", type=float, default=300)
    p.add_argument("--close-at", type=int, default=0)
    p.add_argument("--throttle", type=int, default=0)
    args = p.parse_args()
    handler = Handler(args)

    def factory():
        return SMTP(handler, hostname="delivery.test", decode_data=False, authenticator=handler.authenticator,
                    auth_required=True, auth_require_tls=False, timeout=args.idle_close)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    server = loop.run_until_complete(loop.create_server(factory, sock=sock))

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.stop()

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    print(f"port {sock.getsockname()[1]}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
