#!/usr/bin/env python3
"""Test-side key files and signed packages, made independently of the
program's own tools: Python integers and the openssl command.

  pkgtool.py keyfile PEM...            key-file text for the keys' public halves
  pkgtool.py sign IN OUT PEM [EXTRA]   signed package; EXTRA comment bytes
                                       before the signature (default 0)
"""
import subprocess
import sys


def modulus(pem):
    out = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip().split("=", 1)[1], 16)


def key_text(pem):
    n = modulus(pem)
    words = lambda v: ",".join(str((v >> (32 * i)) & 0xffffffff) for i in range(64))
    n0inv = (-pow(n, -1, 1 << 32)) % (1 << 32)
    rr = pow(2, 4096, n)
    return "{64,0x%x,{%s},{%s}}" % (n0inv, words(n), words(rr))


def sign(src, dst, pem, extra=0):
    data = open(src, "rb").read()
    if data[-22:-18] != b"PK\x05\x06" or data[-2:] != b"\0\0":
        sys.exit("not a zip without comment")
    signed = data[:-2]
    sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", pem],
                         input=signed, check=True, capture_output=True).stdout
    assert len(sig) == 256
    comment_size = extra + 256 + 6
    footer = (262).to_bytes(2, "little") + b"\xff\xff" + comment_size.to_bytes(2, "little")
    with open(dst, "wb") as f:
        f.write(signed + comment_size.to_bytes(2, "little") + b"\0" * extra + sig + footer)


if __name__ == "__main__":
    if sys.argv[1] == "keyfile":
        print(",\n".join(key_text(p) for p in sys.argv[2:]))
    elif sys.argv[1] == "sign":
        sign(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0)
