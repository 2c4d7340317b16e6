#!/usr/bin/env python3
"""Test-side key files and signed packages, made independently of the
program's own tools: Python integers and the openssl command.

  pkgtool.py keyfile KEY...            key-file text for the keys' public halves
  pkgtool.py sign IN OUT PEM [EXTRA [HASH]]
                                       signed package; EXTRA comment bytes
                                       before the signature (default 0); HASH
                                       sha1 (default) or sha256

A KEY is a PEM file: an RSA-2048 key with exponent 3 gives an old-form entry,
any other RSA or EC P-256 key the entry of its kind; "sha256:PEM" gives an
RSA-2048/3 key's rsa-sha256 entry. A SHA-1 signature is 256 bytes at the end
of the signature block, as the old form has it; a SHA-256 one (RSA or DER
ECDSA) is the whole block.
"""
import subprocess
import sys


def modulus(pem):
    out = subprocess.run(["openssl", "rsa", "-in", pem, "-noout", "-modulus"],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip().split("=", 1)[1], 16)


def openssl(*args, **kw):
    return subprocess.run(["openssl"] + list(args), check=True, capture_output=True, **kw).stdout


def is_ec(pem):
    text = subprocess.run(["openssl", "pkey", "-in", pem, "-noout", "-text"], capture_output=True, text=True).stdout
    if not text:
        text = openssl("pkey", "-pubin", "-in", pem, "-noout", "-text", text=True)
    return "ASN1 OID:" in text


def exponent(pem):
    text = openssl("rsa", "-in", pem, "-noout", "-text", text=True)
    line = [l for l in text.splitlines() if l.startswith("publicExponent")][0]
    return int(line.split()[1])


def key_text(spec):
    sha256, pem = (True, spec[7:]) if spec.startswith("sha256:") else (False, spec)
    if is_ec(pem):
        der = openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")
        point = der[-65:]
        assert point[0] == 4
        return "ecdsa-p256-sha256 {0x%s}" % point.hex()
    n, e = modulus(pem), exponent(pem)
    bits = n.bit_length()
    if sha256 or bits != 2048 or e != 3:
        return "rsa-sha256 {%d,%d,0x%s}" % (bits, e, n.to_bytes(bits // 8, "big").hex())
    return old_key_text(pem)


def old_key_text(pem):
    n = modulus(pem)
    words = lambda v: ",".join(str((v >> (32 * i)) & 0xffffffff) for i in range(64))
    n0inv = (-pow(n, -1, 1 << 32)) % (1 << 32)
    rr = pow(2, 4096, n)
    return "{64,0x%x,{%s},{%s}}" % (n0inv, words(n), words(rr))


def sign(src, dst, pem, extra=0, digest="sha1"):
    data = open(src, "rb").read()
    if data[-22:-18] != b"PK\x05\x06" or data[-2:] != b"\0\0":
        sys.exit("not a zip without comment")
    signed = data[:-2]
    for _ in range(16):  # ECDSA signatures are random: one without the end marker
        sig = subprocess.run(["openssl", "dgst", "-" + digest, "-sign", pem],
                             input=signed, check=True, capture_output=True).stdout
        if b"PK\x05\x06" not in sig:
            break
    comment_size = extra + len(sig) + 6
    footer = (len(sig) + 6).to_bytes(2, "little") + b"\xff\xff" + comment_size.to_bytes(2, "little")
    with open(dst, "wb") as f:
        f.write(signed + comment_size.to_bytes(2, "little") + b"\0" * extra + sig + footer)


if __name__ == "__main__":
    if sys.argv[1] == "keyfile":
        print(",\n".join(key_text(p) for p in sys.argv[2:]))
    elif sys.argv[1] == "sign":
        sign(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 0,
             sys.argv[6] if len(sys.argv) > 6 else "sha1")
