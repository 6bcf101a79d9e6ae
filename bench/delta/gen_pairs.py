#!/usr/bin/env python3
"""Generates the file pairs of the delta benchmark.

  gen_pairs.py text <size-MiB> <orig> <updated>    compressible text, ~1% of it edited
  gen_pairs.py mixed <size-MiB> <orig> <updated>   text and random data, edits and moved blocks
  gen_pairs.py tree <folder>                       edits a copy of a source tree in place

Everything is reproducible from fixed seeds; nothing is downloaded.
"""
import os
import random
import sys

MiB = 1048576


def text_bytes(rng, n):
    words = [w.encode() for w in (
        "int return if else struct const char void while for size_t count offset buffer data length "
        "static unsigned long error status result value index pointer header stream block page cache "
        "= + - * { } ( ) ; , -> == != <= >= 0 1 2 NULL true false #include #define /* */ //").split()]
    parts = []
    total = 0
    chunk = 1 << 16
    while total < n:
        ws = rng.choices(words, k=chunk)
        seps = rng.choices([b" ", b" ", b" ", b" ", b" ", b"\n", b"\n    "], k=chunk)
        piece = b"".join(w + s for w, s in zip(ws, seps))
        parts.append(piece)
        total += len(piece)
    return b"".join(parts)[:n]


def random_bytes(rng, n):
    return rng.randbytes(n)


def scattered_edits(rng, data, fraction, max_edit=64):
    """Replaces, inserts or deletes short runs until about `fraction` of the bytes are touched."""
    budget = int(len(data) * fraction)
    # Edit points sorted, so the result is assembled in one pass.
    points = []
    touched = 0
    while touched < budget:
        n = rng.randint(1, max_edit)
        points.append((rng.randrange(len(data)), rng.choice("rid"), n))
        touched += n
    points.sort()
    out = []
    at = 0
    for pos, kind, n in points:
        if pos < at:
            continue
        out.append(data[at:pos])
        if kind == "r":
            out.append(rng.randbytes(n))
            at = pos + n
        elif kind == "i":
            out.append(rng.randbytes(n))
            at = pos
        else:
            at = pos + n
    out.append(data[at:])
    return b"".join(out)


def move_blocks(rng, data, count, size):
    """Cuts `count` blocks of about `size` bytes and puts them back elsewhere."""
    for _ in range(count):
        n = rng.randint(size // 2, size)
        src = rng.randrange(len(data) - n)
        block = data[src:src + n]
        rest = data[:src] + data[src + n:]
        dst = rng.randrange(len(rest))
        data = rest[:dst] + block + rest[dst:]
    return data


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) >= 5 and argv[1] in ("text", "mixed"):
        size = int(argv[2]) * MiB
        rng = random.Random(20240517 + size)
        if argv[1] == "text":
            orig = text_bytes(rng, size)
            upd = scattered_edits(rng, orig, 0.01)
        else:
            parts = []
            while sum(len(p) for p in parts) < size:
                n = rng.randint(MiB // 4, 4 * MiB)
                parts.append(text_bytes(rng, n) if rng.random() < 0.5 else random_bytes(rng, n))
            orig = b"".join(parts)[:size]
            upd = scattered_edits(rng, orig, 0.01)
            upd = move_blocks(rng, upd, 20, 4 * MiB)
        write(argv[3], orig)
        write(argv[4], upd)
        return 0
    if len(argv) == 3 and argv[1] == "tree":
        rng = random.Random(7)
        files = []
        for root, _dirs, names in os.walk(argv[2]):
            for name in names:
                p = os.path.join(root, name)
                if os.path.isfile(p) and not os.path.islink(p):
                    files.append(p)
        files.sort()
        # A new release: a tenth of the files edited, a few removed, a few added.
        for p in rng.sample(files, len(files) // 10):
            with open(p, "rb") as f:
                data = f.read()
            if data:
                data = scattered_edits(rng, data, 0.02, max_edit=40)
            write(p, data)
        for p in rng.sample(files, len(files) // 100):
            if os.path.exists(p):
                os.remove(p)
        for i in range(len(files) // 100):
            write(os.path.join(argv[2], "added_%04d.h" % i), text_bytes(rng, rng.randint(200, 20000)))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
