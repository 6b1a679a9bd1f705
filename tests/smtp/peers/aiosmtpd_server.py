#!/usr/bin/python3
"""An SMTP server for the SMTP client's tests, on aiosmtpd (Debian's
python3-aiosmtpd, so run it with /usr/bin/python3).

    aiosmtpd_server.py --mode plain|starttls|tls [--cert F --key F]
        [--mechanisms PLAIN,LOGIN,CRAM-MD5] [--user U --password P]
        --dir DIR [--host 127.0.0.X] [--port N]

Listens on 127.0.0.1 (or another loopback address given by --host; an
ephemeral port unless --port), prints the port on
stdout once it accepts connections, and runs until stdin is closed or it
gets SIGTERM. With --user, authentication is required and the credentials
are checked; LOGIN challenges with "Username:" and "Password:", CRAM-MD5 is
RFC 2195. Every accepted message is written to DIR/<n>.txt: lines
"from=", "rcpt=" (blank-separated), "options=" (MAIL parameters), "auth="
(the mechanism used), "tls=true|false", then "data:" and the DATA bytes.
"""
import argparse
import warnings
import asyncio
import hmac
import logging
import os
import secrets
import signal
import socket
import ssl
import sys
import time

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism

ALL_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5")


class Handler:
    def __init__(self, args):
        self.dir = args.dir
        self.user = args.user
        self.password = (args.password or "").encode()
        self.implicit_tls = args.mode == "tls"
        self.count = 0

    def check(self, login, password):
        return (
            self.user is not None
            and hmac.compare_digest(login, self.user.encode())
            and hmac.compare_digest(password, self.password)
        )

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = self.check(auth_data.login, auth_data.password)
        return AuthResult(success=ok, handled=False, auth_data=mechanism)

    @auth_mechanism("LOGIN")
    async def auth_LOGIN(self, server, args):
        login = await server.challenge_auth("Username:")
        if login is MISSING:
            return AuthResult(success=False, handled=True)
        password = await server.challenge_auth("Password:")
        if password is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=self.check(login, password), handled=False, auth_data="LOGIN")

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM__MD5(self, server, args):
        challenge = f"<{secrets.randbelow(1 << 30)}.{int(time.time())}@aiosmtpd.test>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = response.rpartition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = self.user is not None and login == self.user.encode() and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data="CRAM-MD5")

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        tls = self.implicit_tls or server._tls_protocol is not None
        record = (
            f"from={envelope.mail_from}\n"
            f"rcpt={' '.join(envelope.rcpt_tos)}\n"
            f"options={' '.join(envelope.mail_options)}\n"
            f"auth={session.auth_data or ''}\n"
            f"tls={'true' if tls else 'false'}\n"
            "data:\n"
        ).encode() + envelope.original_content
        path = os.path.join(self.dir, f"{self.count}.txt")
        with open(path + ".tmp", "wb") as f:
            f.write(record)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 Message accepted"


def main():
    # The tests choose when the client may authenticate without TLS.
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=("plain", "starttls", "tls"), default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--mechanisms", default=",".join(ALL_MECHANISMS))
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--dir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    offered = [m for m in args.mechanisms.split(",") if m]
    handler = Handler(args)

    def factory():
        return SMTP(
            handler,
            hostname="peer.test",
            enable_SMTPUTF8=True,
            decode_data=False,
            tls_context=context if args.mode == "starttls" else None,
            authenticator=handler.authenticator,
            auth_required=args.user is not None,
            auth_require_tls=False,
            auth_exclude_mechanism=[m for m in ALL_MECHANISMS if m not in offered],
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    sock.listen(64)
    server = loop.run_until_complete(
        loop.create_server(factory, sock=sock, ssl=context if args.mode == "tls" else None)
    )
    loop.add_signal_handler(signal.SIGTERM, loop.stop)

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.stop()

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    print(sock.getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
