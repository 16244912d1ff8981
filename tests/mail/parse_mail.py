#!/usr/bin/python3
"""Reads a mail as a mail program would (Python's email package) and prints
what it found, one item a line, every value as hex of its UTF-8 (or raw) bytes:

  defects N                       problems the parser noticed in the whole mail
  header NAME VALUE               Subject, From and To, decoded
  text CHARSET VALUE              each text part, decoded with its declared charset
  file NAME TYPE PAYLOAD SOUND    each attachment: the bytes, and for a WAV
                                  file the A-law samples sox reads from it
                                  ("-" when sox cannot read it)
"""
import email
import email.policy
import os
import subprocess
import sys
import tempfile


def hexed(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    return value.hex() or "-"


def sound(payload):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.wav")
        dst = os.path.join(tmp, "out.al")
        with open(src, "wb") as f:
            f.write(payload)
        run = subprocess.run(["sox", "-t", "wav", src, "-t", "al", dst], capture_output=True)
        if run.returncode != 0:
            return "-"
        with open(dst, "rb") as f:
            return hexed(f.read())


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = list(msg.defects)
    for part in msg.walk():
        defects += part.defects
    print("defects", len(defects))
    for name in ("Subject", "From", "To"):
        if msg[name] is not None:
            print("header", name, hexed(str(msg[name])))
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_filename() is None and part.get_content_maintype() == "text":
            print("text", part.get_content_charset() or "-", hexed(part.get_content()))
            continue
        payload = part.get_payload(decode=True)
        wav = part.get_content_type() == "audio/x-wav"
        print("file", hexed(part.get_filename() or ""), part.get_content_type(), hexed(payload),
              sound(payload) if wav else "-")


if __name__ == "__main__":
    main()
