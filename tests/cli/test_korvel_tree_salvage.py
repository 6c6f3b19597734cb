"""korvel-tree's salvage roads, the real binary (the .exe under Wine for the Windows build): one
damage per row on builder volumes, each with what must come back byte for byte; deleted files
under [deleted] with their states; a skip map never read and the bad map it leads to. Every image
is unchanged (bytes and modification time) around every run."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
from extract_support import Entry, Tsk, file_md5, run_suite, unprotect  # noqa: E402

FILES = """
volume-size 24M
dir /docs index-node-entries=4
file /docs/a.txt text="hello salvage\\n"
file /docs/big.bin size=600K fill=random:2
file /docs/comp.txt size=300K fill=mixed:3 compressed
file /docs/frag.bin size=200K fill=random:4 fragments=6 backward
file /docs/sparse.bin size=500K fill=mixed:5 sparse
file /docs/split.bin size=120K fill=text:6 fragments=8 extents=3
dir /docs/deep
many /docs/deep 25 size=3000 fill=text:7
file /gone.bin size=40K fill=random:8
file /taken.bin size=20K fill=random:9
"""


class Geometry:
    """What the damage needs of a volume, read from its sound boot sector."""

    def __init__(self, img):
        with open(img.path, "rb") as f:
            boot = f.read(512)
        self.sector = int.from_bytes(boot[0x0B:0x0D], "little")
        self.cluster = self.sector * boot[0x0D]
        self.mft = int.from_bytes(boot[0x30:0x38], "little") * self.cluster
        self.mirror = int.from_bytes(boot[0x38:0x40], "little") * self.cluster
        code = int.from_bytes(boot[0x40:0x41], "little", signed=True)
        self.record = self.cluster * code if code > 0 else 1 << -code
        self.size = os.path.getsize(img.path)

    def record_bytes(self, img, rec):
        with open(img.path, "rb") as f:
            f.seek(self.mft + rec * self.record)
            return unprotect(f.read(self.record), self.record)

    def runs(self, img, rec):
        """The runs (lcn, length) of the first non-resident unnamed $DATA of a record."""
        r = self.record_bytes(img, rec)
        pos = int.from_bytes(r[0x14:0x16], "little")
        while pos + 16 <= len(r):
            t = int.from_bytes(r[pos:pos + 4], "little")
            length = int.from_bytes(r[pos + 4:pos + 8], "little")
            if t == 0xFFFFFFFF or length == 0:
                break
            if t == 0x80 and r[pos + 8] and r[pos + 9] == 0:
                mp = pos + int.from_bytes(r[pos + 0x20:pos + 0x22], "little")
                out, lcn = [], 0
                while r[mp]:
                    fl, fo = r[mp] & 15, r[mp] >> 4
                    n = int.from_bytes(r[mp + 1:mp + 1 + fl], "little")
                    if fo:
                        lcn += int.from_bytes(r[mp + 1 + fl:mp + 1 + fl + fo], "little", signed=True)
                        out.append((lcn, n))
                    mp += 1 + fl + fo
                return out
            pos += length
        raise KeyError(f"record {rec} has no non-resident $DATA")

    def set_bitmap(self, img, runs, used):
        """Sets or clears the $Bitmap bits of runs, as a deletion or a new owner leaves them."""
        (bm_lcn, _), = self.runs(img, 6)
        for lcn, n in runs:
            for c in range(lcn, lcn + n):
                at = bm_lcn * self.cluster + c // 8
                with open(img.path, "rb") as f:
                    f.seek(at)
                    b = f.read(1)[0]
                b = b | (1 << (c & 7)) if used else b & ~(1 << (c & 7))
                img.patch(at, bytes([b]))

    def clear_in_use(self, img, rec):
        at = self.mft + rec * self.record + 0x16
        with open(img.path, "rb") as f:
            f.seek(at)
            flags = f.read(1)[0]
        img.patch(at, bytes([flags & ~1]))


def tear(img, offset, unit):
    """The update sequence word of 512-byte unit `unit` of the structure at offset no longer
    matches."""
    at = offset + (unit + 1) * 512 - 2
    with open(img.path, "rb") as f:
        f.seek(at)
        b = f.read(2)
    img.patch(at, bytes([b[0] ^ 0xFF, b[1]]))


def zero(img, offset, n):
    img.patch(offset, bytes(n))


def expect_files(r, name, out, img, skip=()):
    for e in img.entries:
        if e.stream or e.path in skip:
            continue
        path = out + e.path
        ok = os.path.exists(path) and file_md5(path) == e.md5
        r.check(f"{name}: {e.path} copied byte for byte", ok)


def run_all(korvel, r, ws):
    exe = "korvel-tree.exe" if korvel.windows else "korvel-tree"
    ws.korvel.path = os.path.join(korvel.bindir, "tree", exe)

    # One damage per row: (name, damage, options, status, stderr texts, files that come back).
    rows = [
        ("first sector zeroed", lambda img, g: zero(img, 0, 512), ["--salvage"], 0,
         ["using the backup in the last 512-byte sector"], "all"),
        ("first sector wrong", lambda img, g: img.patch(0x0D, b"\x03"), ["--salvage"], 0,
         ["using the backup"], "all"),
        ("first sector wrong, no --salvage", lambda img, g: img.patch(0x0D, b"\x03"), [], 1,
         ["--salvage looks for its backup copies"], "none"),
        ("both boot sectors zeroed",
         lambda img, g: (zero(img, 0, 512), zero(img, g.size - 512, 512)), ["--salvage"], 1,
         ["no sound boot sector: tried the first sector", "the last 512-byte sector",
          "the last 4096-byte sector", "a search of the last", "--salvage --scan"], "none"),
        ("both boot sectors zeroed, scanned",
         lambda img, g: (zero(img, 0, 512), zero(img, g.size - 512, 512)),
         ["--salvage", "--scan"], 0, ["cluster size 4096 bytes, inferred from"], "all"),
        ("$MFT record 0 torn", lambda img, g: tear(img, g.mft, 1), ["--salvage"], 0,
         ["record 0 ($MFT): damaged in $MFT, using its $MFTMirr copy"], "all"),
        ("$MFTMirr record 3 torn", lambda img, g: tear(img, g.mirror + 3 * g.record, 0),
         ["--salvage"], 0, ["record 3 ($Volume): damaged in $MFTMirr, using its $MFT copy"], "all"),
        ("$MFTMirr record torn in both copies",
         lambda img, g: (tear(img, g.mft + g.record, 0), tear(img, g.mirror + g.record, 0)),
         ["--salvage"], 0, ["damaged in both", "reading the records through the runs of $MFT"],
         "all"),
        ("$Volume record torn in both copies",
         lambda img, g: (tear(img, g.mft + 3 * g.record, 1), tear(img, g.mirror + 3 * g.record, 1)),
         ["--salvage"], 0, ["record 3 ($Volume): damaged in both"], "all"),
        ("$UpCase record zeroed", lambda img, g: zero(img, g.mft + 10 * g.record, g.record),
         ["--salvage"], 0, ["reading the records through the runs of $MFT"], "all"),
        ("$MFT record 0 and its mirror destroyed, no --scan",
         lambda img, g: (zero(img, g.mft, g.record), zero(img, g.mirror, g.record)),
         ["--salvage"], 1, ["--salvage --scan finds the records on the whole device"], "none"),
        ("$MFT record 0 and its mirror destroyed",
         lambda img, g: (zero(img, g.mft, g.record), zero(img, g.mirror, g.record)),
         ["--salvage", "--scan"], 0,
         ["damaged in both $MFT and $MFTMirr", "cluster size 4096 bytes, from the boot sector"],
         "all"),
        # The root's record lost with its neighbours: the mount fails, the records read through
        # $MFT's runs still name record 5 as their parent.
        ("root directory record zeroed", lambda img, g: zero(img, g.mft + 4 * g.record, 4 * g.record),
         ["--salvage"], 0, ["reading the records through the runs of $MFT"], "all"),
    ]
    for i, (name, damage, opts, status, texts, back) in enumerate(rows):
        img = ws.image(f"row{i}.img", FILES)
        g = Geometry(img)
        damage(img, g)
        img.snapshot()
        out = f"row{i}.out"
        _, err, got = ws.run(opts + ["-x", out, img.name])
        r.expect(f"{name}: status", got, status)
        for t in texts:
            r.check(f"{name}: stderr says '{t}'", t.encode() in err, err.decode(errors="replace"))
        if back == "all":
            expect_files(r, name, ws.path(out), img)
        else:
            r.check(f"{name}: nothing copied", not os.path.exists(ws.path(out + "/docs/a.txt")))
        shutil.rmtree(ws.path(out), ignore_errors=True)

    # $MFT's run list spread over extent records, one of them torn: the read through $MFT's own
    # runs would stop at the gap, so the scan of the whole device takes over.
    img = ws.image("extents.img", "volume-size 24M\nmft-fragments 3\nmft-extents 3\n"
                   "dir /d\nmany /d 300 size=2000 fill=text:9\n")
    g = Geometry(img)
    tear(img, g.mft + 16 * g.record, 1)
    _, err, status = ws.run(["--salvage", "-x", "extents.out", img.name])
    r.expect("$MFT extent torn: status without --scan", status, 1)
    r.check("$MFT extent torn: names --scan", b"--salvage --scan finds the records" in err,
            err.decode(errors="replace"))
    _, err, status = ws.run(["--salvage", "--scan", "-x", "extents.scan", img.name])
    r.expect("$MFT extent torn: status with --scan", status, 0)
    expect_files(r, "$MFT extent torn", ws.path("extents.scan"), img)

    # Deleted files: /gone.bin deleted as a deletion leaves it (record free, clusters free),
    # /taken.bin with its clusters still allocated (taken by another file, as far as $Bitmap
    # says), /docs/a.txt resident.
    img = ws.image("deleted.img", FILES)
    g = Geometry(img)
    gone, taken, small = (img.entry(p).record for p in ["/gone.bin", "/taken.bin", "/docs/a.txt"])
    for rec in (gone, taken, small):
        g.clear_in_use(img, rec)
    g.set_bitmap(img, g.runs(img, gone), False)
    out, err, status = ws.run(["--deleted", "-l", img.name])
    lines = out.decode(errors="replace").replace("\r", "").splitlines()
    for path, state in [("/gone.bin", "recoverable"), ("/taken.bin", "overwritten"),
                        ("/docs/a.txt", "recoverable")]:
        r.check(f"deleted: {path} listed as {state}",
                any(line.endswith(f"/[deleted]{path}  ({state})") for line in lines),
                "\n".join(line for line in lines if "[deleted]" in line))
    r.check("deleted: live files listed at their paths", any(line.endswith(" /docs/big.bin")
                                                            for line in lines))
    r.check("deleted: summary counts states",
            b"deleted files: 2 recoverable, 0 partly overwritten, 1 overwritten" in err,
            err.decode(errors="replace"))
    out, _, _ = ws.run(["--deleted", "--json", img.name, "/[deleted]/gone.bin"])
    r.check("deleted: --json names the state", b'"state":"recoverable"' in out, out.decode())

    _, err, status = ws.run(["--deleted", "-x", "del.out", img.name])
    r.expect("deleted: status (one overwritten file not copied)", status, 1)
    for path in ["/gone.bin", "/docs/a.txt"]:
        p = ws.path("del.out/[deleted]" + path)
        r.check(f"deleted: {path} recovered byte for byte",
                os.path.exists(p) and file_md5(p) == img.entry(path).md5)
    r.check("deleted: overwritten file not copied without -f",
            not os.path.exists(ws.path("del.out/[deleted]/taken.bin")))
    r.check("deleted: summary", b"1 overwritten (not copied)" in err, err.decode(errors="replace"))
    expect_files(r, "deleted", ws.path("del.out"), img, skip=("/gone.bin", "/taken.bin", "/docs/a.txt"))
    _, err, status = ws.run(["--deleted", "-f", "-x", "del.f.out", img.name, "/[deleted]"])
    p = ws.path("del.f.out/[deleted]/taken.bin")
    r.check("deleted: -f copies the overwritten file with its taken ranges as zeros",
            os.path.exists(p) and open(p, "rb").read() == bytes(img.entry("/taken.bin").size),
            err.decode(errors="replace"))

    # Deleted by the builder as the file system deletes (record, index entry and clusters freed),
    # then clusters taken by later files: all, two of them, none.
    img = ws.image("reuse.img", """
volume-size 24M
file /keep.txt text="kept"
dir /old
file /old/gone.bin size=40K fill=random:21 deleted
file /old/half.bin size=40K fill=random:22 deleted
file /old/taken.bin size=40K fill=random:23 deleted
file /new1.bin size=40K fill=random:24 reuse-clusters=/old/taken.bin
file /new2.bin size=8K fill=random:25 reuse-clusters=/old/half.bin:2
""")
    deleted = {}  # the manifest's rows of deleted files: "#deleted" and the stream row
    with open(img.path + ".manifest") as f:
        for line in f.read().splitlines():
            if line.startswith("#deleted\t"):
                e = Entry(line[len("#deleted\t"):])
                deleted[e.path] = e
    out, err, status = ws.run(["--deleted", "-l", img.name, "/[deleted]"])
    lines = out.decode(errors="replace").replace("\r", "").splitlines()
    for path, state in [("/old/gone.bin", "recoverable"), ("/old/half.bin", "partly overwritten"),
                        ("/old/taken.bin", "overwritten")]:
        r.check(f"builder deletion: {path} listed as {state}",
                any(line.endswith(f"/[deleted]{path}  ({state})") for line in lines),
                "\n".join(lines))
    _, err, status = ws.run(["--deleted", "-x", "reuse.out", img.name])
    r.expect("builder deletion: status", status, 1)
    p = ws.path("reuse.out/[deleted]/old/gone.bin")
    r.check("builder deletion: the recoverable file byte for byte",
            os.path.exists(p) and file_md5(p) == deleted["/old/gone.bin"].md5)
    for path in ["/old/half.bin", "/old/taken.bin"]:
        r.check(f"builder deletion: {path} not copied without -f",
                not os.path.exists(ws.path("reuse.out/[deleted]" + path)))
    for path in ["/keep.txt", "/new1.bin", "/new2.bin"]:
        p = ws.path("reuse.out" + path)
        r.check(f"builder deletion: live {path} byte for byte",
                os.path.exists(p) and file_md5(p) == img.entry(path).md5)
    _, _, status = ws.run(["--deleted", "-f", "-x", "reuse.f.out", img.name, "/[deleted]"])
    with open(ws.path("reuse.f.out/[deleted]/old/half.bin"), "rb") as f:
        half = f.read()
    r.check("builder deletion: -f writes the two taken clusters as zeros",
            len(half) == 40 * 1024 and half[:8192] == bytes(8192) and half[8192:] != bytes(len(half) - 8192))
    if Tsk.available():
        raw = Tsk(img).cat(str(deleted["/old/half.bin"].record))
        r.check("builder deletion: the rest of the partly overwritten file as an independent "
                "reader has it", raw is not None and raw[8192:] == half[8192:])

    # A skip map: its range is never read, comes back as zeros and in the report with its
    # device offset, and the bad map lists it with the others sorted and merged.
    img = ws.image("skip.img", FILES)
    g = Geometry(img)
    big = img.entry("/docs/big.bin")
    (lcn, _), = g.runs(img, big.record)
    bad = lcn * g.cluster + 3 * g.cluster + 512
    with open(ws.path("skip.map"), "w") as f:
        f.write(f"# a later run\n{bad + 1024} 512\n{bad:#x} 1024\n")
    _, err, status = ws.run(["--salvage", "--skip-map", "skip.map", "--bad-map", "bad.map",
                             "--report", "skip.report", "-x", "skip.out", img.name])
    r.expect("skip map: status", status, 1)
    with open(ws.path("bad.map")) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("#")]
    r.expect("skip map: bad map sorted and merged", lines, [f"{bad:#x} {1536:#x}"])
    with open(ws.path("skip.report")) as f:
        rep = f.read()
    start = 3 * g.cluster + 512
    r.check("skip map: report names the file, its bytes and the device offset",
            f'"path":"/docs/big.bin"' in rep and f"[{start},{start + 1536},{bad}]" in rep, rep)
    with open(ws.path("skip.out/docs/big.bin"), "rb") as f:
        data = f.read()
    r.check("skip map: the range is zeros", data[start:start + 1536] == bytes(1536))
    r.check("skip map: summary shows the attempts bound", b"at most 4 attempts per sector" in err,
            err.decode(errors="replace"))
    expect_files(r, "skip map", ws.path("skip.out"), img, skip=("/docs/big.bin",))


if __name__ == "__main__":
    run_suite(run_all)
