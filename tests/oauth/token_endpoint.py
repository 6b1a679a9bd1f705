#!/usr/bin/python3
"""A scripted OAuth 2.0 token endpoint on loopback over TLS, for tests.

    token_endpoint.py --cert F --key F --tokens FILE [--expires-in S]
        [--client-id ID --client-secret SECRET]
        [--public-key PEM --iss EMAIL --scope SCOPE --sub MAILBOX]
        [--grant-limit N] [--log FILE]

POST / takes the client credentials grant (RFC 6749 section 4.4) when
--client-id is given: client_id, client_secret and scope must match. With
--public-key it takes the JWT bearer grant (RFC 7523): the assertion's RS256
signature is verified with the key, and its iss, scope, aud (the URL asked
for), sub and exp (in the future, at most an hour ahead) checked. A granted
token ("tok-N-RANDOM", N from 1) is appended to --tokens as "TOKEN ISSUED
EXPIRES_IN"; after --grant-limit tokens every request gets 400
invalid_grant. Each request appends one line to --log: "granted" or the
error. Writes "port N" on standard output once it listens; runs until
SIGTERM.
"""
import argparse
import base64
import http.server
import json
import secrets
import ssl
import sys
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tokens", required=True)
    parser.add_argument("--expires-in", type=int, default=3600)
    parser.add_argument("--client-id")
    parser.add_argument("--client-secret")
    parser.add_argument("--public-key")
    parser.add_argument("--iss")
    parser.add_argument("--scope")
    parser.add_argument("--sub")
    parser.add_argument("--grant-limit", type=int)
    parser.add_argument("--log")
    args = parser.parse_args()
    public = None
    if args.public_key:
        with open(args.public_key, "rb") as f:
            public = serialization.load_pem_public_key(f.read())
    state = {"granted": 0}

    def check(form, url):
        if args.grant_limit is not None and state["granted"] >= args.grant_limit:
            return "invalid_grant", "AADSTS70000: the grant was revoked"
        if args.client_id is not None:
            if form.get("grant_type") != "client_credentials":
                return "unsupported_grant_type", "client_credentials expected"
            if form.get("client_id") != args.client_id or form.get("client_secret") != args.client_secret:
                return "invalid_client", "AADSTS7000215: Invalid client secret provided."
            if form.get("scope") != args.scope:
                return "invalid_scope", "wrong scope"
            return None
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return "unsupported_grant_type", "jwt-bearer expected"
        try:
            head, body, signature = form.get("assertion", "").split(".")
            public.verify(unb64(signature), f"{head}.{body}".encode(), padding.PKCS1v15(), hashes.SHA256())
            header, claims = json.loads(unb64(head)), json.loads(unb64(body))
        except (ValueError, InvalidSignature):
            return "invalid_grant", "Invalid JWT Signature."
        now = time.time()
        if header.get("alg") != "RS256":
            return "invalid_grant", "alg"
        for claim, want in (("iss", args.iss), ("scope", args.scope), ("aud", url), ("sub", args.sub)):
            if claims.get(claim) != want:
                return "invalid_grant", f"bad {claim}"
        if not now < claims.get("exp", 0) <= now + 3660:
            return "invalid_grant", "Invalid JWT: exp"
        return None

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def answer(self, status, document):
            data = json.dumps(document).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
            url = f"https://localhost:{self.server.server_port}{self.path}"
            refused = check(form, url)
            if args.log:
                with open(args.log, "a") as f:
                    f.write(("granted" if refused is None else refused[0]) + "\n")
            if refused is not None:
                self.answer(400 if refused[0] != "invalid_client" else 401,
                            {"error": refused[0], "error_description": refused[1]})
                return
            state["granted"] += 1
            token = f"tok-{state['granted']}-{secrets.token_hex(8)}"
            with open(args.tokens, "a") as f:
                f.write(f"{token} {time.time()} {args.expires_in}\n")
            self.answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": args.expires_in})

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
