#!/usr/bin/env python3
"""Independent writer and reader of the updater's packing formats, for tests.

  crc FILE                          print the standard CRC-32 and the
                                    uncomplemented step from 0, in hex
  qvzf SOURCE OUT                   write SOURCE as a packed file
  unqvzf PACKED OUT                 unpack a packed file (checks its CRC)
  diff BASE TARGET OUT [options]    write a difference record or bundle that
                                    rebuilds TARGET from BASE (plain files)
      --lzma        compress the payload
      --trailer     carry TARGET's last 64 bytes as the trailer
      --decoys N    write a bundle with N records for other bases first
"""
import hashlib
import lzma
import random
import struct
import sys
import zlib

FILTERS = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2, "dict_size": 1 << 20}]
CHUNK = 64


def crc_update0(data):
    return (~zlib.crc32(data, 0xFFFFFFFF)) & 0xFFFFFFFF


def folded_md5(data):
    d = hashlib.md5(data).digest()
    return bytes(d[i] ^ d[i + 8] for i in range(8))


def payload(base, target):
    """Chunks of the target: found whole in the base (at a chunk boundary of
    the base) -> added against that place, seeking there; else added against
    the same offset while the base reaches; else extra bytes."""
    where = {}
    for q in range(0, len(base) - CHUNK + 1, CHUNK):
        where.setdefault(base[q:q + CHUNK], q)
    control, diff, extra = [], bytearray(), bytearray()
    old = 0
    for p in range(0, len(target), CHUNK):
        chunk = target[p:p + CHUNK]
        q = where.get(chunk)
        if q is None and p + len(chunk) <= len(base):
            q = p
        if q is None:
            control.append((0, len(chunk), 0))
            extra += chunk
            continue
        # Seek first (on the previous triple, or an empty one), then add.
        if q != old:
            control.append((0, 0, (q - old) & 0xFFFFFFFF))
        diff += bytes((c - base[q + i]) & 0xFF for i, c in enumerate(chunk))
        control.append((len(chunk), 0, 0))
        old = q + len(chunk)
    ctl = b"".join(struct.pack(">III", *t) for t in control)
    return struct.pack(">IIII", len(ctl), len(target), len(diff), len(extra)) + ctl + bytes(diff) + bytes(extra)


def record(base, target, use_lzma, trailer):
    flags = 0
    tail = b""
    if trailer:
        flags |= 8
        target, tail = target[:-64], target[-64:]
    body = payload(base, target)
    stored = body
    if use_lzma:
        flags |= 4
        stored = lzma.compress(body, format=lzma.FORMAT_RAW, filters=FILTERS)
    head = struct.pack("<HH8s8sIIII", 2, flags, folded_md5(base), folded_md5(target), len(base), len(target),
                       len(body), zlib.crc32(body))
    rest = head + tail + stored
    size = 12 + len(rest)
    after_crc = struct.pack("<I", size) + rest
    return b"DIFF" + struct.pack("<I", zlib.crc32(after_crc)) + after_crc


def bundle(records):
    sizes = b"".join(struct.pack("<I", len(r)) for r in records) + struct.pack("<I", 0xFFFFFFFF)
    total = 16 + len(sizes) + sum(len(r) for r in records)
    after_crc = struct.pack("<HHI", 1, 0, total) + sizes + b"".join(records)
    return b"BDIF" + struct.pack("<I", zlib.crc32(after_crc)) + after_crc


def main(argv):
    cmd = argv[1]
    if cmd == "crc":
        data = open(argv[2], "rb").read()
        print("%08x %08x" % (zlib.crc32(data), crc_update0(data)))
    elif cmd == "qvzf":
        data = open(argv[2], "rb").read()
        packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=FILTERS)
        head = b"QVZF" + struct.pack("<IIIB3s", len(data), len(packed), crc_update0(packed), 20, b"\0\0\0")
        open(argv[3], "wb").write(head + packed)
    elif cmd == "unqvzf":
        data = open(argv[2], "rb").read()
        assert data[:4] == b"QVZF"
        size, packed_size, crc, header = struct.unpack("<IIIB", data[4:17])
        packed = data[header:header + packed_size]
        assert crc_update0(packed) == crc
        out = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=FILTERS).decompress(packed)
        assert len(out) == size
        open(argv[3], "wb").write(out)
    elif cmd == "diff":
        base = open(argv[2], "rb").read()
        target = open(argv[3], "rb").read()
        opts = argv[5:]
        decoys = int(opts[opts.index("--decoys") + 1]) if "--decoys" in opts else 0
        mine = record(base, target, "--lzma" in opts, "--trailer" in opts)
        if decoys:
            rng = random.Random(5)
            others = []
            for _ in range(decoys):
                other = bytearray(base)
                other[rng.randrange(len(other))] ^= 0x55
                others.append(record(bytes(other), target, False, False))
            out = bundle(others + [mine])
        else:
            out = mine
        open(argv[4], "wb").write(out)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
