#!/usr/bin/env python3
"""Independent device-side encoder of fast-lane datagrams (python3-cryptography).

Prints one JSON object: the session (hex) and a list of vectors, each a datagram the desktop must
accept, the acknowledgement it must answer and the message it must decode. The labels, masks and
IV bytes below are the device application's copies of the desktop's values.
"""
import json
import math
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

AUTH_LABEL = b"korvanet sbt4 authentication"
ENC_LABEL = b"korvanet sbt4 encryption"
IV_LABEL = b"korvanet sbt4 iv"
REQUEST_MASK = {"trackpad": 0x01, "gamepad": 0x02, "touch": 0x03}
ACK_MASK = {"trackpad": 0x81, "gamepad": 0x82, "touch": 0x83}
REQUEST_DIRECTION = 0x01
IV_CLASS = {"trackpad": 0x01, "gamepad": 0x02}

SESSION_ID = bytes(range(0x10, 0x20))
SESSION_KEY = bytes((7 * i + 3) % 256 for i in range(32))
NONCE_PREFIX = bytes([0xC4, 0x01, 0x7E, 0x39])

BUTTONS = ["dpad_up", "dpad_down", "dpad_left", "dpad_right", "start", "back", "left_stick",
           "right_stick", "left_bumper", "right_bumper", "guide", "reserved", "a", "b", "x", "y"]


def hmac_sha256(key, *parts):
    h = hmac.HMAC(key, hashes.SHA256())
    for part in parts:
        h.update(part)
    return h.finalize()


def kind_class(kind):
    return {8: "gamepad", 9: "touch"}.get(kind, "trackpad")


def nonce(mask, counter_bytes):
    return bytes([NONCE_PREFIX[0] ^ mask]) + NONCE_PREFIX[1:] + counter_bytes


def header(magic, kind, counter):
    return magic + bytes([1, kind]) + SESSION_ID + struct.pack("<Q", counter)


def sbt3(kind, counter, record):
    head = header(b"SBT3", kind, counter)
    sealed = AESGCM(SESSION_KEY).encrypt(nonce(REQUEST_MASK[kind_class(kind)], head[22:30]), record, head)
    return head + sealed


def sbt4(kind, counter, record):
    head = header(b"SBT4", kind, counter)
    enc_key = hmac_sha256(SESSION_KEY, ENC_LABEL)
    iv = hmac_sha256(SESSION_KEY, IV_LABEL, NONCE_PREFIX, bytes([REQUEST_DIRECTION, IV_CLASS[kind_class(kind)]]),
                     head[22:30])[:16]
    padder = padding.PKCS7(128).padder()
    block = padder.update(record) + padder.finalize()
    encryptor = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
    body = head + encryptor.update(block) + encryptor.finalize()
    return body + hmac_sha256(hmac_sha256(SESSION_KEY, AUTH_LABEL), body)[:16]


def ack(suite, kind, counter):
    cls = kind_class(kind)
    if cls == "touch":
        tag = b"SBT5"
    elif cls == "gamepad":
        tag = b"SBG3" if suite == "SBT3" else b"SBG4"
    else:
        tag = b"SBA3" if suite == "SBT3" else b"SBA4"
    head = tag + bytes([1]) + SESSION_ID + struct.pack("<Q", counter)
    if suite == "SBT3":
        return head + AESGCM(SESSION_KEY).encrypt(nonce(ACK_MASK[cls], head[21:29]), b"", head)
    return head + hmac_sha256(hmac_sha256(SESSION_KEY, AUTH_LABEL), head)[:16]


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def pointer(x, y, a, b):
    return struct.pack("<ffBB", x, y, a, b)


def trackpad_message(kind, x, y, a, b, seq):
    x, y = f32(x), f32(y)
    if kind == 1:
        return {"type": "trackpad.event", "event": "contact", "active": a != 0, "fingers": a, "dx": x, "dy": y,
                "seq": seq}
    if kind == 2:
        return {"type": "trackpad.event", "event": "move", "dx": x, "dy": y, "fingers": a, "natural": None,
                "seq": seq}
    if kind == 3:
        return {"type": "trackpad.event", "event": "scroll", "dx": x, "dy": y, "fingers": a,
                "natural": {0: None, 1: True, 2: False}[b], "seq": seq}
    gesture = "space_left" if x < 0 else "space_right"
    return {"type": "trackpad.event", "event": "system_gesture", "gesture": gesture, "seq": seq}


def axis(v):
    return v / 32768 if v < 0 else v / 32767


def gamepad(buttons, lx, ly, rx, ry, lt, rt, seq):
    record = struct.pack("<HhhhhBB", buttons, lx, ly, rx, ry, lt, rt)
    message = {"type": "gamepad.state", "seq": seq, "buttons": [BUTTONS[i] for i in range(16) if buttons >> i & 1],
               "leftX": axis(lx), "leftY": axis(ly), "rightX": axis(rx), "rightY": axis(ry),
               "leftTrigger": lt / 255, "rightTrigger": rt / 255}
    return record, message


def touch(x, y, pressure, action, seq):
    message = {"type": "touch.input", "action": ["down", "move", "up", "cancel"][action], "seq": seq,
               "touches": [{"id": 0, "x": f32(x), "y": f32(y), "pressure": pressure / 255}]}
    return pointer(x, y, pressure, action), message


def main():
    vectors = []

    def add(name, suite, kind, counter, record, message):
        datagram = (sbt3 if suite == "SBT3" else sbt4)(kind, counter, record)
        assert not any(isinstance(v, float) and math.isnan(v) for v in message.values())
        vectors.append({"name": name, "datagram": datagram.hex(), "ack": ack(suite, kind, counter).hex(),
                        "message": message})

    for suite in ("SBT3", "SBT4"):
        base = 0 if suite == "SBT3" else 1000
        trackpad = [(1, 12.5, -3.25, 2, 0), (2, 0.1, 9999.5, 1, 0), (3, -40.75, 0.0, 2, 1), (3, 1.0, 2.0, 3, 2),
                    (3, 5.0, 5.0, 2, 0), (7, -0.5, 0.0, 0, 0), (7, 0.0, 0.0, 0, 0)]
        for i, (kind, x, y, a, b) in enumerate(trackpad):
            counter = base + i
            add(f"{suite} trackpad kind {kind} #{i}", suite, kind, counter, pointer(x, y, a, b),
                trackpad_message(kind, x, y, a, b, counter))
        for i, values in enumerate([(0x1001, -32768, 32767, 0, -1, 0, 255), (0xFFFF, 100, -100, 16384, -16384, 128, 1),
                                    (0, 0, 0, 0, 0, 0, 0)]):
            record, message = gamepad(*values, base + i)
            add(f"{suite} gamepad #{i}", suite, 8, base + i, record, message)
    for i, values in enumerate([(1.0, 0.0, 255, 0), (0.25, 0.75, 128, 1), (0.0, 1.0, 0, 2), (0.5, 0.5, 7, 3)]):
        record, message = touch(*values, i)
        add(f"SBT3 touch #{i}", "SBT3", 9, i, record, message)

    # Counters beyond 32 bits, last because they leave the older counters behind the window.
    for i, suite in enumerate(("SBT3", "SBT4")):
        counter = 2**40 + 5 + i
        add(f"{suite} large counter", suite, 2, counter, pointer(1.5, 2.5, 1, 0),
            trackpad_message(2, 1.5, 2.5, 1, 0, counter))

    json.dump({"session": {"id": SESSION_ID.hex(), "key": SESSION_KEY.hex(), "noncePrefix": NONCE_PREFIX.hex()},
               "vectors": vectors}, sys.stdout)


if __name__ == "__main__":
    main()
