#!/usr/bin/python3
# Reads one delivered mail as a mail reader does (Python's email package,
# its default policy) and writes what it found into a directory:
# header-NAME (the value as the parser gives it), decoded-NAME (the raw
# value's encoded-words decoded by email.header, which drops the blanks
# between adjacent words as RFC 2047 section 6.2 says; the parser's address
# lists keep them), defects-NAME (the defects the parser found in that
# field, one class name a line), addresses-NAME (display name, a tab and
# addr-spec a line) for From, To, Cc and Subject, and part-N-SUBTYPE (each
# body part's decoded bytes, in order).
import email
import email.header
import email.policy
import pathlib
import sys

mail, out = sys.argv[1], pathlib.Path(sys.argv[2])
out.mkdir(parents=True, exist_ok=True)
with open(mail, "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
for name in ("From", "To", "Cc", "Subject"):
    field = message[name]
    if field is None:
        continue
    (out / f"header-{name}").write_text(str(field), encoding="utf-8")
    raw = dict(message.raw_items())[name].replace("\r\n", "").replace("\n", "")
    decoded = str(email.header.make_header(email.header.decode_header(raw)))
    (out / f"decoded-{name}").write_text(decoded, encoding="utf-8")
    (out / f"defects-{name}").write_text("".join(type(d).__name__ + "\n" for d in field.defects))
    if name != "Subject":
        (out / f"addresses-{name}").write_text(
            "".join(f"{a.display_name}\t{a.addr_spec}\n" for a in field.addresses), encoding="utf-8")
parts = list(message.iter_parts()) if message.is_multipart() else [message]
for n, part in enumerate(parts):
    (out / f"part-{n}-{part.get_content_subtype()}").write_bytes(part.get_payload(decode=True))
