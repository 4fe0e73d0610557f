#!/usr/bin/python3
"""Outside reference for the pairing blocks, over python3-cryptography.

    pair_reference.py HASH_HEX RUNNER_NONCE_HEX HUB_NONCE_HEX MODE ID

Prints four lines: the prologue, the commitment (hex), the pairing code's
number before the modulo, and the code ("ddd-ddd").
"""

import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

COMMIT_LABEL = b"ombrel-pair-commit-v1"
CODE_LABEL = b"ombrel-pair-code-v1"


def main():
    h, n_r, n_h = (bytes.fromhex(a) for a in sys.argv[1:4])
    mode, rid = sys.argv[4], sys.argv[5]
    print(f"ombrel-protocol|pair|{mode}|{rid}|v1")
    digest = hashes.Hash(hashes.SHA256())
    digest.update(COMMIT_LABEL + h + n_r)
    print(digest.finalize().hex())
    okm = HKDF(algorithm=hashes.SHA256(), length=8, salt=h, info=CODE_LABEL).derive(n_r + n_h)
    number = int.from_bytes(okm, "big")
    print(number)
    n = number % 1_000_000
    print(f"{n // 1000:03d}-{n % 1000:03d}")


if __name__ == "__main__":
    main()
