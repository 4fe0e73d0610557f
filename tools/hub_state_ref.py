#!/usr/bin/env python3
"""Outside references for the hub's stored state and control texts.

    x25519-public HEX   the X25519 public key (hex) of the private key HEX,
                        derived by the cryptography package
    toml FILE           the TOML file read by tomllib, printed as JSON with
                        sorted keys (compact)
    json-redump         standard input: UTF-8 JSON texts separated by NUL
                        bytes; each is parsed (members keep their order) and
                        written back with separators=(",", ":") and
                        ensure_ascii=False, NUL-separated, on standard output

A failure ends the run with status 1 and its reason on standard error.
"""
import json
import sys


def x25519_public(hex_private: str) -> str:
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives import serialization

    key = X25519PrivateKey.from_private_bytes(bytes.fromhex(hex_private))
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw.hex()


def toml_as_json(path: str) -> str:
    import tomllib

    with open(path, "rb") as f:
        value = tomllib.load(f)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def json_redump() -> bytes:
    texts = sys.stdin.buffer.read().split(b"\0")
    if texts and texts[-1] == b"":
        texts.pop()
    out = []
    for number, text in enumerate(texts, 1):
        try:
            value = json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            raise SystemExit(f"text {number}: {err}")
        out.append(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
    return b"".join(t + b"\0" for t in out)


def main() -> int:
    args = sys.argv[1:]
    try:
        if len(args) == 2 and args[0] == "x25519-public":
            print(x25519_public(args[1]), end="")
        elif len(args) == 2 and args[0] == "toml":
            print(toml_as_json(args[1]), end="")
        elif args == ["json-redump"]:
            sys.stdout.buffer.write(json_redump())
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except SystemExit:
        raise
    except Exception as err:  # the reason goes to the test's failure message
        print(f"{type(err).__name__}: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
