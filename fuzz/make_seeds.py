#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpus, in the fuzz target's input
format (see fuzz_table.cpp): the probe's worked examples with their own
keys, full and wide-key tables, and the C++ interface's own calls."""
import pathlib

out = pathlib.Path(__file__).parent / "corpus"
out.mkdir(exist_ok=True)

# Opcode bits 0-1 (and 4), with bits 5-7 clear: the C functions' calls.
INSERT, INSERT_NULL, LOOKUP, REMOVE = 0, 1, 2, 3
NO_BUFFER = 0x10
# Bits 2-3: how the key is given.
SMALL, FULL, WIDE = 0, 4, 8
# Bits 5-7 set: the C++ interface's own calls, numbered by bits 0-1 and 4.
OWN = 0xE0
EMPLACE, UPDATE, PEEK, MOVE, CLEAR, PEEK_NO_BUFFER = 0, 1, 2, 3, 4, 7


def own(n):
    return OWN | (n & 3) | (n & 4) << 2


def small(code, key):
    """One call with a small-range key: the key byte is taken modulo
    2 * slots + 3, so give keys below that."""
    return bytes([code | SMALL, key])


def full(code, key):
    """One call with a key given in all 8 bytes (a 4-byte table keeps the
    low 32 bits)."""
    return bytes([code | FULL]) + key.to_bytes(8, "big")


def ops(*steps, small_below=35):
    """steps: (opcode, key): keys below small_below (2 * slots + 3; 35 for
    16 slots) as small keys, others in full."""
    return b"".join(small(c, k) if k < small_below else full(c, k) for c, k in steps)


def seed(name, bits, key_size, value_size, body, signed=False):
    shape = (1 if key_size == 8 else 0) | (2 if signed else 0)
    (out / f"seed-{name}").write_bytes(bytes([bits, shape, value_size]) + body)


# 16 slots, 4-byte keys (small keys below 35).  Home slots: 13, 34, 47, 68
# and 81 -> 0, 5 -> 1, 10 -> 2, 2 -> 3, 8 and 21 -> 15.
I, N, L, R = INSERT, INSERT_NULL, LOOKUP, REMOVE
seed("found-moved", 4, 4, 0, ops((N, 13), (N, 34), (N, 47), (R, 13), (L, 47)))
seed("relocate-cleanup", 4, 4, 0, ops((N, 13), (N, 34), (N, 47), (R, 13), (R, 34), (N, 34)))
seed("towards-home", 4, 4, 0, ops((N, 13), (N, 34), (N, 10), (N, 47), (N, 2),
                                  (R, 13), (R, 34), (R, 47), (N, 68)))
seed("run-shifts", 4, 4, 3, ops((I, 13), (I, 34), (I, 47), (I, 5), (I, 68), (R, 13), (R, 34), (I, 81)))
seed("one-slot", 0, 8, 8, ops((I, 0), (I, 1), (R, 0), (I, 1), (L, 1)))
seed("full-four", 2, 4, 4, ops(*[(I, k) for k in range(6)], (R, 2), (I, 5), (L, 3)))
seed("full-64", 6, 8, 1, ops(*[(I, k) for k in range(70)], *[(R, k) for k in range(0, 70, 3)],
                             *[(N, k) for k in range(70)], small_below=131))
seed("wide-keys", 4, 4, 4, ops((I, 1), (I, 2)) + bytes([INSERT | WIDE, 0, 1, 7, LOOKUP | WIDE, 0, 1, 7,
                                                        REMOVE | WIDE, 0, 2, 0, own(EMPLACE) | WIDE, 0, 1, 7]))
seed("full-width", 8, 8, 16, full(INSERT, 2**64 - 1) + full(LOOKUP, 2**64 - 1))

# The C++ interface's own calls.
seed("count-in-place", 6, 8, 8, ops(*[(own(EMPLACE), k) for k in (5, 9, 5, 5, 12, 9, 40, 100)],
                                    *[(own(UPDATE), k) for k in (5, 6, 100)], (own(PEEK), 5)))
seed("count-full", 2, 4, 4, ops(*[(own(EMPLACE), k) for k in (1, 2, 3, 4, 5, 1, 9)], (R, 2),
                                (own(EMPLACE), 9), (own(UPDATE), 9)))
seed("peek-behind-tombstones", 4, 4, 8, ops((I, 13), (I, 34), (I, 47), (R, 13), (R, 34),
                                           (own(PEEK), 47), (own(PEEK_NO_BUFFER), 47), (own(PEEK), 68),
                                           (L, 47), (own(PEEK), 47)))
seed("move-and-clear", 5, 8, 4, ops((I, 1), (I, 2), (own(MOVE), 0), (L, 1), (own(CLEAR), 0), (L, 1),
                                    (N, 2), (own(EMPLACE), 3), (own(MOVE), 0), (own(UPDATE), 3)))
seed("run-across-the-wrap", 4, 4, 0, ops((N, 8), (N, 21), (N, 13), (R, 8), (N, 34), (L, 13)))
seed("signed-keys-4", 4, 4, 4, ops((I, 0xFFFFFFFF), (I, 0x80000000), (I, 0x7FFFFFFF), (I, 5),
                                   (own(EMPLACE), 0xFFFFFFFF), (own(UPDATE), 0x80000000),
                                   (R, 0xFFFFFFFF), (own(PEEK), 0x80000000))
     + bytes([INSERT | WIDE, 0, 1, 7]), signed=True)
seed("signed-keys-8", 4, 8, 8, ops((I, 2**63), (I, 2**64 - 1), (I, 1), (own(EMPLACE), 2**63),
                                   (own(UPDATE), 2**64 - 1), (R, 2**63)), signed=True)
print(f"wrote {len(list(out.glob('seed-*')))} seeds to {out}")
