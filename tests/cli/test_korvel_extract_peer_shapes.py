"""Shapes other readers get wrong, extracted by the real korvel: a $DATA whose run list spans
more than 256 extent records (with 1 KiB and 4 KiB records), and uncompressed sparse files whose
compression unit field is 0 and 4. Each result is compared with the builder's manifest. A copy
whose run list cannot be followed past a damaged extent record stops exactly where that extent
starts, with its messages once and a failed read: korvel reads large windows on trial, and
what it writes and says must be what reads of 4096 bytes a pass give."""
import struct

from extract_support import md5, run_suite

CLUSTER = 4096
EXTENTS = 300  # past the 256 extent records after which one reader drops the runs

LISTED = f"""
volume-size 64M
mft-record-size {{record}}
file /listed.bin size={2 * EXTENTS * CLUSTER + 1234} fill=random:7 fragments={2 * EXTENTS} extents={EXTENTS}
"""

SPARSE = """
volume-size 32M
file /sparse-u0.bin size=2M fill=mixed:3 sparse unit=0
file /sparse-u4.bin size=2M fill=mixed:4 sparse
file /sparse-tail.bin size=1000000 fill=mixed:5 sparse
"""

AT_DATA = 0x80
ATTR_FLAG_SPARSE = 0x8000


def list_entries(data):
    """(type, lowest VCN, record number) of each attribute list entry."""
    out = []
    pos = 0
    while pos + 0x1A <= len(data):
        t, length = struct.unpack_from("<IH", data, pos)
        if length < 0x1A:
            break
        vcn, ref = struct.unpack_from("<qQ", data, pos + 8)
        out.append((t, vcn, ref & 0xFFFFFFFFFFFF))
        pos += length
    return out


def data_attribute_offset(img, record, record_size):
    """Byte offset of the first $DATA attribute record in an MFT record."""
    at = img.record_offset(record)
    with open(img.path, "rb") as f:
        f.seek(at)
        rec = f.read(record_size)
    pos = struct.unpack_from("<H", rec, 0x14)[0]
    while pos + 8 <= len(rec):
        t, length = struct.unpack_from("<II", rec, pos)
        if t == 0xFFFFFFFF or length == 0:
            break
        if t == AT_DATA:
            return at + pos
        pos += length
    raise KeyError(f"no $DATA in record {record}")


def check_many_extents(r, ws, record_size):
    name = f"listed-{record_size}"
    img = ws.image(name + ".img", LISTED.format(record=record_size))
    e = img.entry("/listed.bin")
    out, err, status = ws.run([img.name, "/listed.bin"])
    r.expect(f"{name}: status", status, 0)
    r.expect(f"{name}: stderr", err, b"")
    r.expect(f"{name}: size", len(out), e.size)
    r.expect(f"{name}: md5", md5(out), e.md5)
    by_inode, _, status = ws.run(["-i", str(e.record), img.name])
    r.check(f"{name}: by -i", status == 0 and md5(by_inode) == e.md5)

    listing, _, status = ws.run(["-a", "ATTRIBUTE_LIST", img.name, "/listed.bin"])
    extents = [x for x in list_entries(listing) if x[0] == AT_DATA]
    r.check(f"{name}: the run list spans more than 256 extent records",
            status == 0 and len(extents) > 256, f"{len(extents)} $DATA entries")
    if len(extents) < 3:
        return out

    # A damaged extent record in the middle: everything before its first VCN, then the failure.
    rec = extents[len(extents) // 2][2]
    # The record may hold several extents: the copy stops at the first of them.
    vcn = min(v for _, v, x in extents if x == rec)
    at = img.record_offset(rec)
    with open(img.path, "rb") as f:
        f.seek(at)
        magic = f.read(4)
    r.expect(f"{name}: extent record {rec} is a record", magic, b"FILE")
    img.patch(at, b"XILE")
    cut, err, status = ws.run([img.name, "/listed.bin"])
    r.expect(f"{name}, extent {rec} damaged: status", status, 1)
    r.expect(f"{name}, extent {rec} damaged: bytes before its VCN {vcn}", cut, out[:vcn * CLUSTER])
    lines = err.decode(errors="replace").splitlines()
    r.check(f"{name}, extent {rec} damaged: the read failure is the last message",
            bool(lines) and lines[-1].startswith("ERROR: Couldn't read file"), err)
    r.check(f"{name}, extent {rec} damaged: no message twice over",
            len(set(lines)) == len(lines), err)
    img.patch(at, magic)
    return out


def check_sparse(r, ws):
    img = ws.image("sparse.img", SPARSE)
    # The builder writes unit 4 by default, as Windows does, and 0 when asked.
    for path, unit in (("/sparse-u0.bin", 0), ("/sparse-u4.bin", 4)):
        offset = data_attribute_offset(img, img.entry(path).record, 1024)
        with open(img.path, "rb") as f:
            f.seek(offset)
            header = f.read(0x48)
        flags = struct.unpack_from("<H", header, 0x0C)[0]
        r.check(f"{path}: a sparse, non-resident $DATA",
                header[8] == 1 and flags & ATTR_FLAG_SPARSE, header.hex())
        r.expect(f"{path}: compression unit as built", header[0x22], unit)
    for path in ("/sparse-u0.bin", "/sparse-u4.bin", "/sparse-tail.bin"):
        e = img.entry(path)
        out, err, status = ws.run([img.name, path])
        r.expect(f"{path}: status", status, 0)
        r.expect(f"{path}: stderr", err, b"")
        r.expect(f"{path}: size", len(out), e.size)
        r.expect(f"{path}: md5", md5(out), e.md5)
        r.check(f"{path}: holes read as zeros", out.count(bytes(65536)) > 0)


def run_all(korvel, r, ws):
    for record_size in (1024, 4096):
        check_many_extents(r, ws, record_size)
    check_sparse(r, ws)


def main():
    run_suite(run_all)


if __name__ == "__main__":
    main()
