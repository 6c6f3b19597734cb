"""One byte of an MFT record damaged, one row each, extracted by the real korvel: damage to what
the read does not use leaves the right bytes; damage korvel refuses by rule (signature, in-use
flag, attribute order, attribute and attribute-list rules, extent records) gives its refusal
and message; damage that leaves only part of a file readable gives that part and status 1,
never bytes made up with status 0."""
import struct

from extract_support import md5, run_suite

DESC = """
volume-size 16M
mft-record-size 1024
file /plain.bin size=20000 fill=random:1
file /named.bin text="main\\n"
stream "a" text="first stream\\n"
stream "b" text="second stream\\n"
file /listed.bin size=48000 fill=random:2 fragments=6 extents=3
file /init.bin size=20000 fill=random:3 init=9000
"""

RECORD = 1024
AT_STANDARD_INFORMATION = 0x10
AT_ATTRIBUTE_LIST = 0x20
AT_FILE_NAME = 0x30
AT_DATA = 0x80

OPEN_FAILED = b"ERROR: Couldn't open inode"
NOT_FOUND = b"Cannot find attribute type 0x80."
DAMAGED_SIZE = b"Attribute type 0x80 is damaged: its size"


def attributes(img, record):
    """(type, name, offset in the image, length) of each attribute record of an MFT record."""
    at = img.record_offset(record)
    with open(img.path, "rb") as f:
        f.seek(at)
        rec = f.read(RECORD)
    out = []
    pos = struct.unpack_from("<H", rec, 0x14)[0]
    while pos + 8 <= len(rec):
        t, length = struct.unpack_from("<II", rec, pos)
        if t == 0xFFFFFFFF or length == 0:
            break
        n, noff = rec[pos + 9], struct.unpack_from("<H", rec, pos + 0x0A)[0]
        name = rec[pos + noff:pos + noff + 2 * n].decode("utf-16-le")
        out.append((t, name, at + pos, length))
        pos += length
    return out


def attr(img, record, type_code, name=""):
    for t, n, offset, _ in attributes(img, record):
        if t == type_code and n == name:
            return offset
    raise KeyError(f"no attribute {type_code:#x} {name!r} in record {record}")


def read_at(img, offset, n):
    with open(img.path, "rb") as f:
        f.seek(offset)
        return f.read(n)


def list_entry(img, base, type_code):
    """Image offset of the first attribute-list entry of a type in the base record's resident
    list."""
    value = attr(img, base, AT_ATTRIBUTE_LIST)
    length, vofs = struct.unpack_from("<IH", read_at(img, value + 0x10, 6))
    data = read_at(img, value + vofs, length)
    pos = 0
    while pos + 6 <= len(data):
        t, elen = struct.unpack_from("<IH", data, pos)
        if t == type_code:
            return value + vofs + pos
        pos += elen
    raise KeyError(f"no list entry {type_code:#x}")


def run_rows(r, ws, img):
    plain = img.entry("/plain.bin")
    named = img.entry("/named.bin")
    named_b = img.entry("/named.bin", "b")
    listed = img.entry("/listed.bin")
    init = img.entry("/init.bin")
    rec = img.record_offset

    def data_of(e):
        return attr(img, e.record, AT_DATA, e.stream)

    allocated = struct.unpack_from("<q", read_at(img, data_of(plain) + 0x28, 8))[0]
    # What the allocation of /plain.bin holds: the file, then zeros to its last cluster.
    plain_out, _, _ = ws.run([img.name, "/plain.bin"])
    plain_allocation = plain_out + bytes(allocated - len(plain_out))

    # (what, entry, korvel's file arguments, offset of the byte, its new value, outcome)
    # outcome: "ok" (the right bytes, status 0, nothing said), ("refused", message) or
    # ("partial", expected bytes, message).
    rows = [
        # Attributes the search only steps over.
        ("$FILE_NAME value past its attribute", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_FILE_NAME) + 0x10, lambda b: b + 0x20, "ok"),
        ("$FILE_NAME claims to be non-resident", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_FILE_NAME) + 0x08, lambda b: 1, "ok"),
        ("$FILE_NAME name length past its record", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_FILE_NAME) + 0x09, lambda b: 0xF0, "ok"),
        ("another named stream's value past the record", named_b, ["-n", "b", "/named.bin"],
         lambda: attr(img, named_b.record, AT_DATA, "a") + 0x11, lambda b: 0x40, "ok"),
        ("another named stream claims to be non-resident", named_b, ["-n", "b", "/named.bin"],
         lambda: attr(img, named_b.record, AT_DATA, "a") + 0x08, lambda b: 1, "ok"),
        # Attribute-list entries walked over: their names are not read.
        ("$FILE_NAME list entry's name offset past the entry", listed, ["/listed.bin"],
         lambda: list_entry(img, listed.record, AT_FILE_NAME) + 0x07, lambda b: 0xFF, "ok"),
        ("$FILE_NAME list entry's name length past the list", listed, ["/listed.bin"],
         lambda: list_entry(img, listed.record, AT_FILE_NAME) + 0x06, lambda b: 0xF0, "ok"),
        # A resident value past its attribute: what its attribute record holds, then status 1.
        ("resident $DATA value past its attribute", named, ["/named.bin"],
         lambda: attr(img, named.record, AT_DATA) + 0x10, lambda b: b + 0x40,
         ("partial", lambda: resident_bytes(img, attr(img, named.record, AT_DATA)),
          b"ERROR: Couldn't read file : Input/output error")),
        # $STANDARD_INFORMATION whose value runs past its attribute, inside the record.
        ("$STANDARD_INFORMATION value past its attribute", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_STANDARD_INFORMATION) + 0x10, lambda b: 0xA0, "ok"),
        ("$STANDARD_INFORMATION value shorter than its fields", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_STANDARD_INFORMATION) + 0x10, lambda b: 0x20,
         ("refused", OPEN_FAILED)),
        # Header sizes past the record: the record is read at the volume's record size.
        ("bytes_allocated above the record size", plain, ["/plain.bin"],
         lambda: rec(plain.record) + 0x1E, lambda b: 1, "ok"),
        ("bytes_in_use above the record size", plain, ["/plain.bin"],
         lambda: rec(plain.record) + 0x1A, lambda b: 1, "ok"),
        # The attribute found: its length need not be a multiple of 8, nor as short as can be.
        ("$DATA length not a multiple of 8", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_DATA) + 0x04, lambda b: b + 4, "ok"),
        ("$DATA length longer than it needs", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_DATA) + 0x04, lambda b: b + 0x40, "ok"),
        # A negative initialized size: its other bytes give it, capped at the data size.
        ("$DATA initialized size negative", plain, ["/plain.bin"],
         lambda: data_of(plain) + 0x3F, lambda b: 0x80, "ok"),
        ("partly initialized $DATA, initialized size negative", init, ["/init.bin"],
         lambda: data_of(init) + 0x3F, lambda b: 0x80, "ok"),
        # A data size past the allocation: the allocation, then status 1 naming the damage.
        ("$DATA size past its allocation", plain, ["/plain.bin"],
         lambda: data_of(plain) + 0x35, lambda b: 1,
         ("partial", lambda: plain_allocation, DAMAGED_SIZE)),
        # An update sequence that cannot be applied: refused as a torn record.
        ("usa_ofs odd", plain, ["/plain.bin"],
         lambda: rec(plain.record) + 0x04, lambda b: b | 1, ("refused", OPEN_FAILED)),
        ("usa_count for more sectors than the record", plain, ["/plain.bin"],
         lambda: rec(plain.record) + 0x06, lambda b: b + 1, ("refused", OPEN_FAILED)),
        # Guards: the refusals that stay, whatever a peer makes of the damage.
        ("signature", plain, ["/plain.bin"],
         lambda: rec(plain.record), lambda b: ord("X"), ("refused", OPEN_FAILED)),
        ("in-use flag clear", plain, ["-i", str(plain.record)],
         lambda: rec(plain.record) + 0x16, lambda b: b & ~1,
         ("refused", b"No such file or directory")),
        ("$FILE_NAME sorting after $DATA", plain, ["-i", str(plain.record)],
         lambda: attr(img, plain.record, AT_FILE_NAME), lambda b: 0x90, ("refused", NOT_FOUND)),
        ("length 0 of an attribute stepped over", plain, ["/plain.bin"],
         lambda: attr(img, plain.record, AT_FILE_NAME) + 0x04, lambda b: 0,
         ("refused", OPEN_FAILED)),
        ("list entry of length 0", listed, ["/listed.bin"],
         lambda: list_entry(img, listed.record, AT_FILE_NAME) + 0x04, lambda b: 0,
         ("refused", OPEN_FAILED)),
        ("extent record naming another base", listed, ["/listed.bin"],
         lambda: rec(max(x for x in extent_records(img, listed))) + 0x20, lambda b: b ^ 1,
         ("partial", None, b"ERROR: Couldn't read file")),
    ]
    clean = {}
    for what, e, args, where, change, outcome in rows:
        if tuple(args) not in clean:
            clean[tuple(args)] = ws.run([img.name] + args)[0]
        offset = where()
        if len(outcome) == 3 and callable(outcome[1]):
            outcome = (outcome[0], outcome[1](), outcome[2])
        old = read_at(img, offset, 1)
        img.patch(offset, bytes([change(old[0]) & 0xFF]))
        try:
            out, err, status = ws.run([img.name] + args)
        finally:
            img.patch(offset, old)
        if outcome == "ok":
            r.expect(f"{what}: status", status, 0)
            r.expect(f"{what}: stderr", err, b"")
            r.expect(f"{what}: md5", md5(out), e.md5)
            continue
        kind, want, message = outcome if len(outcome) == 3 else (outcome[0], b"", outcome[1])
        r.expect(f"{what}: status", status, 1)
        r.check(f"{what}: message", message in err, err.decode(errors="replace"))
        if kind == "refused":
            r.expect(f"{what}: no output", out, b"")
        elif want is not None:
            r.expect(f"{what}: the allocated bytes", md5(out), md5(want))
        else:
            # Stops where the damaged extent starts: a true prefix, short of the whole.
            full = clean[tuple(args)]
            r.check(f"{what}: a true prefix, short of the whole",
                    len(out) < e.size and full[:len(out)] == out, f"{len(out)} bytes")


def resident_bytes(img, offset):
    """The bytes of a resident attribute record from its value to its end."""
    length = struct.unpack_from("<I", read_at(img, offset + 4, 4))[0]
    vofs = struct.unpack_from("<H", read_at(img, offset + 0x14, 2))[0]
    return read_at(img, offset + vofs, length - vofs)


def extent_records(img, e):
    """Record numbers the attribute list of a file names besides its base."""
    value = attr(img, e.record, AT_ATTRIBUTE_LIST)
    length, vofs = struct.unpack_from("<IH", read_at(img, value + 0x10, 6))
    data = read_at(img, value + vofs, length)
    out = set()
    pos = 0
    while pos + 0x1A <= len(data):
        elen = struct.unpack_from("<H", data, pos + 4)[0]
        ref = struct.unpack_from("<Q", data, pos + 0x10)[0] & 0xFFFFFFFFFFFF
        if ref != e.record:
            out.add(ref)
        pos += elen
    return out


def run_all(korvel, r, ws):
    img = ws.image("damage.img", DESC)
    run_rows(r, ws, img)


def main():
    run_suite(run_all)


if __name__ == "__main__":
    main()
