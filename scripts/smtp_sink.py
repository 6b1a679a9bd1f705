#!/usr/bin/python3
"""The SMTP server on loopback that the demo, the tests and the benchmarks
mail to, on aiosmtpd (Debian's python3-aiosmtpd, so run it with
/usr/bin/python3).

    smtp_sink.py [--host 127.0.0.1] [--port N] [--dir DIR [--raw]]
        [--mode plain|starttls|tls --cert F --key F] [--smtputf8]
        [--user U --password P [--mechanisms PLAIN,LOGIN,CRAM-MD5]]
        [--user U --tokens FILE [--mechanisms XOAUTH2,OAUTHBEARER]]
        [--refuse-rcpt] [--refuse-rcpt-to ADDR]... [--busy-rcpt-to ADDR]... [--refuse-after N]
        [--delay-data SECONDS] [--drop-first-mail]
        [--tags FILE --tag REGEX] [--control FILE --held FILE [--stall S]]
        [--exit-on-eof]

Listens on --host (a loopback address) and --port (default: an ephemeral
one), writes "port N" on standard output once it accepts connections, and
runs until SIGTERM or SIGINT (with --exit-on-eof also until standard input
is closed).

Sessions: --mode tls speaks TLS from the first byte, starttls offers
STARTTLS, both with --cert and --key. 8BITMIME is offered; SMTPUTF8 with
--smtputf8. With --user, authentication is required and the credentials are
checked, by the mechanisms of --mechanisms (default PLAIN,LOGIN): LOGIN
challenges with "Username:" and "Password:", CRAM-MD5 is RFC 2195. Without
--user, no AUTH is offered. With --tokens, XOAUTH2 and OAUTHBEARER (RFC
7628) take a bearer token for --user: valid while FILE (written by
tests/oauth/token_endpoint.py) lists it, one line "TOKEN ISSUED EXPIRES_IN"
(seconds since the epoch, seconds), and it has not expired; a refused token
gets the error challenge (a 334 with a base64 JSON status), then 535.

Faults: --refuse-rcpt answers every RCPT TO with "550 5.1.1 mailbox
unavailable"; --refuse-after does so once N mails were accepted;
--refuse-rcpt-to (repeatable) answers RCPT TO for that address alone with
"550 5.1.1 no such mailbox" and takes the others; --busy-rcpt-to (repeatable)
refuses that address for now, with "450 4.2.0 mailbox busy"; --delay-data replies to
the end of DATA only after that many seconds; --drop-first-mail closes the
connection on the first MAIL command, without a reply. With --control,
faults are asked for through that file, one
line "KIND VALUE AFTER": AFTER more mails are accepted normally first, then
    hold SECONDS     the next DATA waits SECONDS before it is accepted, and
                     --held is created when the wait begins
    stall COUNT      the next COUNT connections stall for --stall seconds
                     (odd ones at EHLO, even ones at DATA) and are refused
                     afterwards with 451; nothing is recorded for them
    refuse COUNT     the next COUNT mails are refused at the end of DATA
                     with "451 4.3.0 try again later" (an outage); nothing
                     is recorded for them
The sink rewrites the file as it counts down and removes it once the request
has been served.

Records, each file written aside and then renamed so that it appears whole:
  --dir     every accepted mail n (from 1) as DIR/<n>.env, lines "from ADDR",
            one "rcpt ADDR" per recipient, "options" with the MAIL
            parameters, "auth" with the mechanism used and "tls true|false";
            then DIR/<n>.eml, the DATA bytes as received (dot-stuffing
            removed)
  --raw     also every connection n (from 1) as DIR/conn-<n>.raw, every byte
            the client sent in order, and DIR/conn-<n>.closed once it ended
  --tags    one line per accepted mail appended to FILE: the first group of
            --tag found in the decoded body ("-" when there is none), a
            blank, and the time the DATA was taken in nanoseconds since the
            epoch
"""
import argparse
import asyncio
import base64
import email
import email.policy
import hmac
import logging
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import time
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, auth_mechanism

ALL_MECHANISMS = ("PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER")


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


class Faults:
    """The requests of the --control file."""

    def __init__(self, args):
        self.args = args
        self.stalls_done = 0

    def pending(self):
        """The pending request as (kind, value, after), or (None, 0, 0)."""
        if not self.args.control:
            return None, 0, 0
        try:
            with open(self.args.control) as f:
                words = f.read().split()
        except FileNotFoundError:
            return None, 0, 0
        if len(words) != 3:
            return None, 0, 0
        return words[0], float(words[1]), int(words[2])

    def rewrite(self, kind, value, after):
        if kind is None:
            os.unlink(self.args.control)
            return
        tmp = self.args.control + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{kind} {value:g} {after}\n")
        os.rename(tmp, self.args.control)

    def take_stall(self):
        """Where this connection stalls ("ehlo", "data"), or None."""
        kind, count, after = self.pending()
        if kind != "stall" or after > 0 or count < 1:
            return None
        self.rewrite(*(("stall", count - 1, 0) if count > 1 else (None, 0, 0)))
        self.stalls_done += 1
        return "ehlo" if self.stalls_done % 2 == 1 else "data"

    def take_refusal(self):
        """True when this mail is refused with 451."""
        kind, count, after = self.pending()
        if kind != "refuse" or after > 0 or count < 1:
            return False
        self.rewrite(*(("refuse", count - 1, 0) if count > 1 else (None, 0, 0)))
        return True

    async def before_accepting(self):
        """Counts an accepted mail down, or holds it when a hold is due."""
        kind, value, after = self.pending()
        if kind is not None and after > 0:
            self.rewrite(kind, value, after - 1)
        elif kind == "hold":
            self.rewrite(None, 0, 0)
            open(self.args.held, "w").close()
            await asyncio.sleep(value)


class Handler:
    def __init__(self, args):
        self.args = args
        self.user = args.user.encode() if args.user is not None else None
        self.password = (args.password or "").encode()
        self.drop_mail = args.drop_first_mail
        self.faults = Faults(args)
        self.tag = re.compile(args.tag.encode()) if args.tag else None
        self.tags = open(args.tags, "ab", buffering=0) if args.tags else None
        self.count = 0

    def check(self, login, password):
        return (
            self.user is not None
            and hmac.compare_digest(login, self.user)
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
        challenge = f"<{secrets.randbelow(1 << 30)}.{int(time.time())}@sink.test>".encode()
        response = await server.challenge_auth(challenge)
        if response is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = response.rpartition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = self.user is not None and login == self.user and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data="CRAM-MD5")

    def token_valid(self, token):
        if self.args.tokens is None or not os.path.exists(self.args.tokens):
            return False
        with open(self.args.tokens, encoding="ascii") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and hmac.compare_digest(parts[0].encode(), token):
                    return time.time() < float(parts[1]) + float(parts[2])
        return False

    async def bearer(self, server, args, mechanism, prefix):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            fields = base64.b64decode(args[1], validate=True).split(b"\x01")
        except ValueError:
            return AuthResult(success=False, handled=False)
        head, rest = fields[0], fields[1:]
        user = head[len(prefix):].rstrip(b",") if head.startswith(prefix) else None
        token = next((f[len(b"auth=Bearer "):] for f in rest if f.startswith(b"auth=Bearer ")), b"")
        if mechanism == "OAUTHBEARER" and user is not None:
            user = user.replace(b"=2C", b",").replace(b"=3D", b"=")
        ok = user is not None and self.user is not None and hmac.compare_digest(user, self.user)
        if ok and self.token_valid(token):
            return AuthResult(success=True, handled=False, auth_data=mechanism)
        status = b'{"status":"401","schemes":"bearer","scope":"https://mail.example/"}'
        await server.challenge_auth(status)
        return AuthResult(success=False, handled=False)

    @auth_mechanism("XOAUTH2")
    async def auth_XOAUTH2(self, server, args):
        return await self.bearer(server, args, "XOAUTH2", b"user=")

    @auth_mechanism("OAUTHBEARER")
    async def auth_OAUTHBEARER(self, server, args):
        return await self.bearer(server, args, "OAUTHBEARER", b"n,a=")

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        session.stall = self.faults.take_stall()
        if session.stall == "ehlo":
            await asyncio.sleep(self.args.stall)
            return ["451 stalled"]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if self.drop_mail:
            self.drop_mail = False
            server.transport.abort()  # nothing written after this reaches the client
            return "421 closing"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.refuse_rcpt or (self.args.refuse_after is not None and self.count >= self.args.refuse_after):
            return "550 5.1.1 mailbox unavailable"
        if address in self.args.refuse_rcpt_to:
            return "550 5.1.1 no such mailbox"
        if address in self.args.busy_rcpt_to:
            return "450 4.2.0 mailbox busy"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        taken = time.time_ns()
        if getattr(session, "stall", None) == "data":
            await asyncio.sleep(self.args.stall)
            return "451 stalled"
        if self.args.delay_data:
            await asyncio.sleep(self.args.delay_data)
        if self.faults.take_refusal():
            return "451 4.3.0 try again later"
        await self.faults.before_accepting()
        content = envelope.original_content or envelope.content
        self.count += 1
        if self.args.dir:
            tls = self.args.mode == "tls" or server._tls_protocol is not None
            lines = [f"from {envelope.mail_from}"] + [f"rcpt {r}" for r in envelope.rcpt_tos]
            lines += [
                f"options {' '.join(envelope.mail_options)}",
                f"auth {session.auth_data or ''}",
                f"tls {'true' if tls else 'false'}",
            ]
            base = os.path.join(self.args.dir, str(self.count))
            write(base + ".env", ("\n".join(lines) + "\n").encode())
            write(base + ".eml", content)
        if self.tags is not None:
            body = email.message_from_bytes(content, policy=email.policy.compat32).get_payload(decode=True) or b""
            m = self.tag.search(body) if self.tag else None
            self.tags.write((m.group(1) if m else b"-") + b" " + str(taken).encode() + b"\n")
        return "250 2.0.0 Message accepted"


class SinkSMTP(SMTP):
    """aiosmtpd's server with Nagle's algorithm off, as a mail server has it:
    the listening socket is made here, and asyncio leaves the sockets it
    accepts from it as they are, so each line of a multi-line reply would
    otherwise wait for the client's delayed ACK (40 ms per EHLO)."""

    def connection_made(self, transport):
        sock = transport.get_extra_info("socket")
        if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().connection_made(transport)


class RecordingSMTP(SinkSMTP):
    """The sink's server that also keeps every byte the client sends."""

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
    # The tests choose when the client may authenticate without TLS.
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dir")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--mode", choices=("plain", "starttls", "tls"), default="plain")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--tokens")
    parser.add_argument("--mechanisms", default=None)
    parser.add_argument("--refuse-rcpt", action="store_true")
    parser.add_argument("--refuse-rcpt-to", action="append", default=[])
    parser.add_argument("--busy-rcpt-to", action="append", default=[])
    parser.add_argument("--refuse-after", type=int)
    parser.add_argument("--delay-data", type=float, default=0)
    parser.add_argument("--drop-first-mail", action="store_true")
    parser.add_argument("--tags")
    parser.add_argument("--tag")
    parser.add_argument("--control")
    parser.add_argument("--held")
    parser.add_argument("--stall", type=float, default=12.0)
    parser.add_argument("--exit-on-eof", action="store_true")
    args = parser.parse_args()
    if args.raw and not args.dir:
        parser.error("--raw needs --dir")
    if args.control and not args.held:
        parser.error("--control needs --held")
    if args.dir:
        os.makedirs(args.dir, exist_ok=True)
    if args.mechanisms is None:
        args.mechanisms = "XOAUTH2,OAUTHBEARER" if args.tokens else "PLAIN,LOGIN"

    context = None
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    offered = [m for m in args.mechanisms.split(",") if m] if args.user is not None else []
    handler = Handler(args)

    def factory():
        options = dict(
            hostname="sink.test",
            enable_SMTPUTF8=args.smtputf8,
            decode_data=False,
            tls_context=context if args.mode == "starttls" else None,
            authenticator=handler.authenticator,
            auth_required=args.user is not None,
            # Without credentials nothing is offered: AUTH then only with TLS,
            # which no user of the sink asks for.
            auth_require_tls=args.user is None,
            auth_exclude_mechanism=[m for m in ALL_MECHANISMS if m not in offered],
            data_size_limit=64 * 1024 * 1024,
        )
        if args.raw:
            return RecordingSMTP(handler, args.dir, **options)
        return SinkSMTP(handler, **options)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    sock.listen(64)
    server = loop.run_until_complete(
        loop.create_server(factory, sock=sock, ssl=context if args.mode == "tls" else None)
    )
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)

    if args.exit_on_eof:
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
