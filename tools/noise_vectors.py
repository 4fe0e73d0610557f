#!/usr/bin/python3
"""Outside reference for the transport package's Noise code, over Debian's
python3-dissononce (Noise) and python3-cryptography (HKDF).

  noise_vectors.py write OUT.json
      Writes a Noise_NXpsk0_25519_ChaChaPoly_BLAKE2s vector in the schema of
      the public vector files (two handshake messages, then four transport
      messages, alternating initiator and responder). Its inputs are the
      usual ones of those files: the same keys, prologue, pre-shared key and
      payloads as their NKpsk0 vector.

  noise_vectors.py check VECTORS.json
      Replays every vector of a file through a dissononce initiator and
      responder: a check of this script against the published vectors.

  noise_vectors.py initiator --fd N --pattern NKpsk0|NX|NXpsk0 --prologue HEX
                             [--psk HEX] [--rs HEX] [--sizes 0,1,...]
      Runs an initiator on the connected stream socket N. Every message, of
      the handshake and after it, travels with a 2-byte big-endian length
      in front. After the handshake it seals one frame of each size, reads
      one sealed frame back for each and expects the same bytes. Prints
      "hash <hex>" and "rs <hex>" (the responder's static key it used or
      learned) and exits 0 when everything matched.

  noise_vectors.py psk SECRET_HEX LABEL ID [SECRET_HEX LABEL ID ...]
      Prints the pre-shared key of each triple, one hex line each: HKDF with
      SHA-256, salt the PSK salt label, info "<protocol>|<label>|<id>|<version>".
"""

import argparse
import json
import socket
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.NX import NXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

# The transport's fixed labels, the same on every peer.
PSK_SALT = b"ombrel-noise-psk-v1"
PROTOCOL_TAG = b"ombrel-protocol"
VERSION_TAG = b"v1"


def pattern(name):
    if name == "NKpsk0":
        return PSKPatternModifier(0).modify(NKHandshakePattern())
    if name == "NX":
        return NXHandshakePattern()
    if name == "NXpsk0":
        return PSKPatternModifier(0).modify(NXHandshakePattern())
    raise SystemExit("unknown pattern " + name)


def handshake_state(ephemeral=None):
    dh = X25519DH()
    if ephemeral is not None:
        dh = NoGenDH(dh, PrivateKey(ephemeral))
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)


def pattern_name(protocol_name):
    return protocol_name.split("_")[1]


def run_vector(v, init_eph, resp_eph):
    """Both sides of one vector's exchange; returns (messages, hash)."""
    name = pattern_name(v["protocol_name"])
    pat = pattern(name)
    resp_s = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(v["resp_static"])))
    init_psks = [bytes.fromhex(p) for p in v.get("init_psks", [])]
    resp_psks = [bytes.fromhex(p) for p in v.get("resp_psks", [])]
    init = handshake_state(init_eph)
    resp = handshake_state(resp_eph)
    init.initialize(pat, True, bytes.fromhex(v["init_prologue"]),
                    rs=resp_s.public if "K" in name[1:2] else None, psks=init_psks)
    resp.initialize(pat, False, bytes.fromhex(v["resp_prologue"]), s=resp_s, psks=resp_psks)

    payloads = [bytes.fromhex(m["payload"]) for m in v["messages"]]
    out = []
    buf = bytearray()
    init.write_message(payloads[0], buf)
    got = bytearray()
    resp.read_message(bytes(buf), got)
    assert bytes(got) == payloads[0]
    out.append(bytes(buf))
    buf = bytearray()
    resp_cs = resp.write_message(payloads[1], buf)
    got = bytearray()
    init_cs = init.read_message(bytes(buf), got)
    assert bytes(got) == payloads[1]
    out.append(bytes(buf))
    h = init.symmetricstate.get_handshake_hash()
    assert h == resp.symmetricstate.get_handshake_hash()
    # Transport: the initiator sends with the first cipher, the responder
    # with the second, turn about.
    for i, p in enumerate(payloads[2:]):
        if i % 2 == 0:
            ct = init_cs[0].encrypt_with_ad(b"", p)
            assert resp_cs[0].decrypt_with_ad(b"", ct) == p
        else:
            ct = resp_cs[1].encrypt_with_ad(b"", p)
            assert init_cs[1].decrypt_with_ad(b"", ct) == p
        out.append(ct)
    return out, h


def cmd_check(path):
    with open(path) as f:
        vectors = json.load(f)["vectors"]
    for v in vectors:
        msgs, h = run_vector(v, bytes.fromhex(v["init_ephemeral"]),
                             bytes.fromhex(v["resp_ephemeral"]))
        for i, (m, want) in enumerate(zip(msgs, v["messages"])):
            if m.hex() != want["ciphertext"]:
                raise SystemExit("%s: message %d differs" % (v["protocol_name"], i))
        if "handshake_hash" in v and h.hex() != v["handshake_hash"]:
            raise SystemExit("%s: handshake hash differs" % v["protocol_name"])
        print("ok", v["protocol_name"])


def cmd_write(path):
    # The inputs of the public files' NKpsk0 vector, on NXpsk0.
    v = {
        "protocol_name": "Noise_NXpsk0_25519_ChaChaPoly_BLAKE2s",
        "init_prologue": "4a6f686e2047616c74",
        "init_psks": ["54686973206973206d7920417573747269616e20706572737065637469766521"],
        "init_ephemeral": "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
        "resp_prologue": "4a6f686e2047616c74",
        "resp_psks": ["54686973206973206d7920417573747269616e20706572737065637469766521"],
        "resp_static": "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
        "resp_ephemeral": "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    }
    payloads = ["4c756477696720766f6e204d69736573", "4d757272617920526f746862617264",
                "462e20412e20486179656b", "4361726c204d656e676572",
                "4a65616e2d426170746973746520536179",
                "457567656e2042f6686d20766f6e2042617765726b"]
    v["messages"] = [{"payload": p} for p in payloads]
    msgs, h = run_vector(v, bytes.fromhex(v["init_ephemeral"]), bytes.fromhex(v["resp_ephemeral"]))
    v["handshake_hash"] = h.hex()
    for m, ct in zip(v["messages"], msgs):
        m["ciphertext"] = ct.hex()
    doc = {
        "source": "written by tools/noise_vectors.py with python3-dissononce "
                  "(PSKPatternModifier(0) on NX, X25519, ChaChaPoly, BLAKE2s)",
        "vectors": [v],
    }
    with open(path, "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise SystemExit("the responder closed the connection")
        data += chunk
    return bytes(data)


def send_msg(sock, data):
    sock.sendall(len(data).to_bytes(2, "big") + data)


def recv_msg(sock):
    return recv_exact(sock, int.from_bytes(recv_exact(sock, 2), "big"))


def cmd_initiator(args):
    sock = socket.socket(fileno=args.fd)
    pat = pattern(args.pattern)
    hs = handshake_state()
    rs = X25519DH().create_public(bytes.fromhex(args.rs)) if args.rs else None
    psks = [bytes.fromhex(args.psk)] if args.psk else []
    hs.initialize(pat, True, bytes.fromhex(args.prologue), rs=rs, psks=psks)
    buf = bytearray()
    hs.write_message(b"", buf)
    send_msg(sock, bytes(buf))
    payload = bytearray()
    cs = hs.read_message(recv_msg(sock), payload)
    if cs is None or payload:
        raise SystemExit("the handshake did not finish with an empty payload")
    print("hash", hs.symmetricstate.get_handshake_hash().hex())
    print("rs", hs.rs.data.hex())
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else []
    for n in sizes:
        frame = bytes((i * 7 + n) % 251 for i in range(n))
        send_msg(sock, cs[0].encrypt_with_ad(b"", frame))
        back = cs[1].decrypt_with_ad(b"", recv_msg(sock))
        if back != frame:
            raise SystemExit("frame of %d bytes came back changed" % n)
    print("ok")
    sys.stdout.flush()
    sock.close()


def cmd_psk(argv):
    if len(argv) % 3 != 0:
        raise SystemExit("psk takes triples: SECRET_HEX LABEL ID")
    for i in range(0, len(argv), 3):
        secret, label, ident = bytes.fromhex(argv[i]), argv[i + 1], argv[i + 2]
        info = b"|".join([PROTOCOL_TAG, label.encode(), ident.encode(), VERSION_TAG])
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=PSK_SALT, info=info).derive(secret)
        print(key.hex())


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "psk":
        return cmd_psk(sys.argv[2:])
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("write")
    w.add_argument("out")
    c = sub.add_parser("check")
    c.add_argument("vectors")
    i = sub.add_parser("initiator")
    i.add_argument("--fd", type=int, required=True)
    i.add_argument("--pattern", required=True)
    i.add_argument("--prologue", default="")
    i.add_argument("--psk")
    i.add_argument("--rs")
    i.add_argument("--sizes", default="")
    args = p.parse_args()
    if args.cmd == "write":
        cmd_write(args.out)
    elif args.cmd == "check":
        cmd_check(args.vectors)
    else:
        cmd_initiator(args)


if __name__ == "__main__":
    main()
