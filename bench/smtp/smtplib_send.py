#!/usr/bin/python3
"""Python counterpart of smtp_delivery_bench: sends the same mail bytes N
times with smtplib, a new connection (EHLO, optional STARTTLS, MAIL, RCPT,
DATA, QUIT) per mail, and prints mails/s and CPU per mail.

    smtplib_send.py HOST PORT N starttls|plain MAILFILE [CAFILE]
"""
import resource
import smtplib
import ssl
import sys
import time


def cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def main():
    host, port, n, mode, mailfile = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
    cafile = sys.argv[6] if len(sys.argv) > 6 else None
    with open(mailfile, "rb") as f:
        data = f.read()
    context = ssl.create_default_context(cafile=cafile) if mode == "starttls" else None
    c0, t0 = cpu(), time.monotonic()
    for _ in range(n):
        s = smtplib.SMTP(host, port, local_hostname="localhost", timeout=10)
        if context is not None:
            s.starttls(context=context)
        s.sendmail("alerts@example.com", ["jane.doe@example.com", "security@example.com"], data)
        s.quit()
    wall, used = time.monotonic() - t0, cpu() - c0
    print(f"smtplib  {mode:<8} {n:6d} mails  {n / wall:8.1f} mails/s  {used * 1000 / n:7.3f} ms CPU/mail")


if __name__ == "__main__":
    main()
