#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpus: the probe's worked examples
and a few full and wide-key tables, in the fuzz target's input format."""
import pathlib

out = pathlib.Path(__file__).parent / "corpus"
out.mkdir(exist_ok=True)

INSERT, INSERT_NULL, LOOKUP, REMOVE = 0, 1, 2, 3
SMALL, FULL, WIDE = 0, 4, 8


def ops(*steps):
    """steps: (opcode, key) with small-range keys (key % (2 * slots + 3))."""
    return bytes(b for code, key in steps for b in (code | SMALL, key))


def seed(name, bits, key_size, value_size, body):
    (out / f"seed-{name}").write_bytes(bytes([bits, 1 if key_size == 8 else 0, value_size]) + body)


# 16 slots, 4-byte keys: keys 13 and 34 home at slot 0, 10 at 2, 2 at 3, 5 at 1.
I, N, L, R = INSERT, INSERT_NULL, LOOKUP, REMOVE
seed("found-moved", 4, 4, 0, ops((N, 13), (N, 34), (N, 1), (R, 13), (L, 1)))
seed("relocate-cleanup", 4, 4, 0, ops((N, 13), (N, 34), (N, 0), (R, 13), (R, 34), (N, 34)))
seed("towards-home", 4, 4, 0, ops((N, 13), (N, 34), (N, 10), (N, 0), (N, 2), (R, 13), (R, 34), (R, 0), (N, 1)))
seed("run-shifts", 4, 4, 3, ops((I, 13), (I, 34), (I, 0), (I, 5), (I, 1), (R, 13), (R, 34), (I, 30)))
seed("one-slot", 0, 8, 8, ops((I, 0), (I, 1), (R, 0), (I, 1), (L, 1)))
seed("full-four", 2, 4, 4, ops(*[(I, k) for k in range(6)], (R, 2), (I, 5), (L, 3)))
seed("full-64", 6, 8, 1, ops(*[(I, k) for k in range(70)], *[(R, k) for k in range(0, 70, 3)], *[(N, k) for k in range(70)]))
seed("wide-keys", 4, 4, 4, ops((I, 1), (I, 2)) + bytes([INSERT | WIDE, 0, 1, 7, LOOKUP | WIDE, 0, 1, 7, REMOVE | WIDE, 0, 2, 0]))
seed("full-width", 8, 8, 16, bytes([INSERT | FULL]) + (2**64 - 1).to_bytes(8, "big") + bytes([LOOKUP | FULL]) + (2**64 - 1).to_bytes(8, "big"))
print(f"wrote {len(list(out.glob('seed-*')))} seeds to {out}")
