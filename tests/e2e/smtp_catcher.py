#!/usr/bin/python3
"""The mail server of the end-to-end tests, on aiosmtpd (Debian's
python3-aiosmtpd, so run it with /usr/bin/python3).

    smtp_catcher.py --dir DIR --user U --password P [--refuse-rcpt]
        [--delay-data SECONDS] [--drop-first-mail]

Listens on 127.0.0.1 on an ephemeral port, writes "port N" on standard error
once it accepts connections, and runs until standard input is closed or it
gets SIGTERM. Authentication (PLAIN or LOGIN, without TLS) is required and
checked. With --refuse-rcpt every RCPT TO is answered "550 5.1.1 mailbox
unavailable". With --delay-data the reply to the end of DATA comes only
after that many seconds (the message is stored when the reply goes out).
With --drop-first-mail the server closes the connection on the first MAIL
command it gets, without a reply.

For every connection, DIR/conn-<n>.raw gets every byte the client sent, in
order (the whole dialogue: commands and DATA); DIR/conn-<n>.closed appears
once the connection has ended. For every accepted message,
DIR/<n>.env gets "from <addr>" and one "rcpt <addr>" line per recipient, then
DIR/<n>.eml gets the DATA bytes as received (dot-stuffing removed). Each file
appears whole (written aside, then renamed); .eml last.
"""
import argparse
import asyncio
import hmac
import logging
import os
import signal
import socket
import sys
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism


class Handler:
    def __init__(self, args):
        self.dir = args.dir
        self.user = args.user.encode()
        self.password = args.password.encode()
        self.refuse_rcpt = args.refuse_rcpt
        self.delay_data = args.delay_data
        self.drop_mail = args.drop_first_mail
        self.count = 0

    def check(self, login, password):
        return hmac.compare_digest(login, self.user) and hmac.compare_digest(password, self.password)

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        return AuthResult(success=self.check(auth_data.login, auth_data.password), handled=False)

    @auth_mechanism("LOGIN")
    async def auth_LOGIN(self, server, args):
        login = await server.challenge_auth("Username:")
        if login is MISSING:
            return AuthResult(success=False, handled=True)
        password = await server.challenge_auth("Password:")
        if password is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=self.check(login, password), handled=False)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.drop_mail:
            self.drop_mail = False
            server.transport.abort()  # nothing written after this reaches the client
            return "421 closing"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse_rcpt:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.delay_data:
            await asyncio.sleep(self.delay_data)
        self.count += 1
        base = os.path.join(self.dir, str(self.count))
        lines = [f"from {envelope.mail_from}"] + [f"rcpt {r}" for r in envelope.rcpt_tos]
        write(base + ".env", ("\n".join(lines) + "\n").encode())
        write(base + ".eml", envelope.original_content)
        return "250 2.0.0 Message accepted"


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class RecordingSMTP(SMTP):
    """aiosmtpd's server that also keeps every byte the client sends."""

    connections = 0

    def __init__(self, handler, directory, **kwargs):
        super().__init__(handler, **kwargs)
        RecordingSMTP.connections += 1
        self._base = os.path.join(directory, f"conn-{RecordingSMTP.connections}")
        self._raw = open(self._base + ".raw", "wb", buffering=0)

    def data_received(self, data):
        self._raw.write(data)
        super().data_received(data)

    def connection_lost(self, exc):
        self._raw.close()
        write(self._base + ".closed", b"")
        super().connection_lost(exc)


def main():
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--refuse-rcpt", action="store_true")
    parser.add_argument("--delay-data", type=float, default=0)
    parser.add_argument("--drop-first-mail", action="store_true")
    args = parser.parse_args()
    handler = Handler(args)

    def factory():
        return RecordingSMTP(
            handler,
            args.dir,
            hostname="catcher.test",
            decode_data=False,
            authenticator=handler.authenticator,
            auth_required=True,
            auth_require_tls=False,
            auth_exclude_mechanism=["CRAM-MD5"],
            data_size_limit=64 * 1024 * 1024,
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    server = loop.run_until_complete(loop.create_server(factory, sock=sock))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.stop()

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    print(f"port {sock.getsockname()[1]}", file=sys.stderr, flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
