"""-o to a regular file leaves holes where the attribute has unstored clusters (sparse runs, and
compression units that are all zero by being sparse): the file reads back as the extracted bytes,
takes fewer blocks than its length, and has the attribute's length also when it ends in a hole
or in zeros that do not fill a piece. The zeros of an attribute without holes are written as
ever, and standard output gets every byte."""
import os
import random

from extract_support import file_md5, md5, run_suite

MIB = 1 << 20

VOLUME = """
volume-size 96M
file /sparse.bin from=holes.src sparse
file /comp.bin from=holes.src compressed
file /hole-at-end.bin from=tail.src sparse
file /allzero.bin size=4M fill=zero sparse
file /zeros.bin size=4M fill=zero
"""


def main():
    run_suite(run_all)


def holes_supported(directory):
    probe = os.path.join(directory, "probe")
    with open(probe, "wb") as f:
        f.truncate(4 * MIB)
    supported = os.stat(probe).st_blocks == 0
    os.remove(probe)
    return supported


def run_all(korvel, r, ws):
    rnd = random.Random(19)
    # Data, zeros from an unaligned place on, data, and zeros to the end.
    with open(ws.path("holes.src"), "wb") as f:
        f.write(rnd.randbytes(MIB + 100) + bytes(6 * MIB) + rnd.randbytes(MIB) + bytes(3 * MIB + 7))
    # Ends in zeros short of a whole 4 KiB piece after a hole.
    with open(ws.path("tail.src"), "wb") as f:
        f.write(rnd.randbytes(70000) + bytes(2 * MIB + 1000))
    img = ws.image("holes.img", VOLUME)
    check_blocks = holes_supported(ws.dir)

    for path, sparse in [("/sparse.bin", True), ("/comp.bin", True), ("/hole-at-end.bin", True),
                         ("/allzero.bin", True), ("/zeros.bin", False)]:
        e = img.entry(path)
        out_path = ws.path("out.bin")
        out, err, status = ws.run(["-o", "out.bin", img.name, path])
        r.expect(f"{path}: status and messages", (out, err, status), (b"", b"", 0))
        r.expect(f"{path}: length", os.path.getsize(out_path), e.size)
        r.expect(f"{path}: bytes", file_md5(out_path), e.md5)
        if check_blocks:
            stored = os.stat(out_path).st_blocks * 512
            if sparse:
                r.check(f"{path}: holes left ({stored} bytes stored of {e.size})",
                        stored + MIB <= e.size)
            else:
                r.check(f"{path}: zeros written ({stored} bytes stored of {e.size})",
                        stored >= e.size)
        os.remove(out_path)

    out, err, status = ws.run([img.name, "/sparse.bin"])
    r.expect("standard output: status", status, 0)
    r.expect("standard output: every byte", md5(out), img.entry("/sparse.bin").md5)


if __name__ == "__main__":
    main()
