#!/usr/bin/python3
"""Writes vectors.json: compact JWE tokens checked by the reference library (python3-jwcrypto).

Run with Debian's interpreter: /usr/bin/python3 tests/data/agentkit_jwe/generate.py

Each case names "alg" and "enc" and holds:
- "reference_token": a token the reference library made (random IV and key), which our test-side
  reader must open;
- "random": the bytes our encoder draws, in order (content key for a key wrap, then the key-wrap
  IV for an AES-GCM key wrap, then the content IV), hex;
- "expected_token": the token those draws give, built here step by step with the primitives of
  python3-cryptography and then opened by the reference library, so the encoder must match it
  byte for byte.
"""
import base64
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
from cryptography.hazmat.primitives import padding
from jwcrypto import jwe, jwk
from jwcrypto.common import base64url_encode

SECRET = "agentkit-shared-secret-\u00e9\u00e8-0123456789abcdefghijklmnopqrstuvwxyz"
PLAINTEXT = json.dumps({"sub": "user-1", "team": "caf\u00e9", "iat": 1700000000, "iss": "agentkit",
                        "exp": 1700003600}).encode("utf-8")

CONTENT = {"A128GCM": 16, "A192GCM": 24, "A256GCM": 32,
           "A128CBC-HS256": 32, "A192CBC-HS384": 48, "A256CBC-HS512": 64}
WRAP = {"A128KW": 16, "A192KW": 24, "A256KW": 32, "A128GCMKW": 16, "A192GCMKW": 24, "A256GCMKW": 32}

CASES = [("dir", enc) for enc in CONTENT] + [(alg, enc) for alg in WRAP for enc in ("A256GCM", "A128CBC-HS256")]


def derived_key(length):
    raw = SECRET.encode("utf-8")[:length]
    return raw + b"\x00" * (length - len(raw))


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def pattern(count, seed):
    return bytes((seed + 7 * i) % 256 for i in range(count))


def seal(enc, cek, iv, aad, plaintext):
    if "GCM" in enc:
        sealed = AESGCM(cek).encrypt(iv, plaintext, aad)
        return sealed[:-16], sealed[-16:]
    half = len(cek) // 2
    mac_key, enc_key = cek[:half], cek[half:]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    digest = {16: hashlib.sha256, 24: hashlib.sha384, 32: hashlib.sha512}[half]
    mac = hmac.new(mac_key, aad + iv + ciphertext + struct.pack(">Q", len(aad) * 8), digest).digest()
    return ciphertext, mac[:half]


def expected(alg, enc, key):
    header = {"alg": alg, "enc": enc}
    draws = []
    encrypted_key = b""
    if alg == "dir":
        cek = key
    else:
        cek = pattern(CONTENT[enc], 11)
        draws.append(cek)
        if alg.endswith("GCMKW"):
            wrap_iv = pattern(12, 101)
            draws.append(wrap_iv)
            sealed = AESGCM(key).encrypt(wrap_iv, cek, None)
            encrypted_key = sealed[:-16]
            header["iv"] = b64(wrap_iv)
            header["tag"] = b64(sealed[-16:])
        else:
            encrypted_key = aes_key_wrap(key, cek)
    iv = pattern(12 if "GCM" in enc else 16, 53)
    draws.append(iv)
    encoded_header = b64(json.dumps(header).encode("utf-8"))
    ciphertext, tag = seal(enc, cek, iv, encoded_header.encode("ascii"), PLAINTEXT)
    token = ".".join([encoded_header, b64(encrypted_key), b64(iv), b64(ciphertext), b64(tag)])
    return token, draws


def open_with_reference(token, key):
    opened = jwe.JWE()
    opened.deserialize(token, key=jwk.JWK(kty="oct", k=base64url_encode(key)))
    return opened.payload


def main():
    cases = []
    for alg, enc in CASES:
        key = derived_key(CONTENT[enc] if alg == "dir" else WRAP[alg])
        reference = jwe.JWE(PLAINTEXT, protected=json.dumps({"alg": alg, "enc": enc}))
        reference.add_recipient(jwk.JWK(kty="oct", k=base64url_encode(key)))
        reference_token = reference.serialize(compact=True)
        token, draws = expected(alg, enc, key)
        assert open_with_reference(token, key) == PLAINTEXT, (alg, enc)
        assert open_with_reference(reference_token, key) == PLAINTEXT, (alg, enc)
        cases.append({"alg": alg, "enc": enc, "key_hex": key.hex(), "reference_token": reference_token,
                      "random": [draw.hex() for draw in draws], "expected_token": token})
    out = {"secret": SECRET, "plaintext": PLAINTEXT.decode("utf-8"), "cases": cases}
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.json")
    with open(path, "w", encoding="utf-8") as handle:
        json.dump(out, handle, indent=1)
        handle.write("\n")


if __name__ == "__main__":
    main()
