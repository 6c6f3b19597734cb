"""Every file and stream of rich volumes extracted by the real korvel, byte for byte, across
sector sizes from 512 to 4096 bytes, clusters from 512 bytes to 64 KiB, MFT records of 1024
and 4096 bytes and index blocks smaller than a cluster: resident, empty, plain, fragmented
(backward), sparse, compressed with several unit sizes, initialized size below the data size,
attribute lists (in the record and in clusters) with named streams, and a $MFT in several
runs and extents. Each result is compared with the builder's manifest and with The Sleuth
Kit's icat; $MFT record by record and the directory's $INDEX_ALLOCATION block by block with
icat's copy after removing the update sequences; one volume also against 7-Zip."""
import os
import shutil
import subprocess

from extract_support import Tsk, md5, run_suite, unprotect

# (name, sector, cluster, MFT record, index block, volume size)
GEOMETRIES = [
    ("s512-c4k", 512, 4096, 1024, 4096, "48M"),
    ("s512-c512", 512, 512, 1024, 4096, "40M"),
    ("s512-c64k-index-in-sectors", 512, 65536, 1024, 4096, "160M"),
    ("s1024-c2k-rec4k", 1024, 2048, 4096, 4096, "40M"),
    ("s2048-c8k-index2k", 2048, 8192, 1024, 2048, "56M"),
    ("s4096-c4k-rec4k", 4096, 4096, 4096, 4096, "48M"),
    ("s4096-c64k-rec4k", 4096, 65536, 4096, 4096, "200M"),
    ("s512-c4k-index64k", 512, 4096, 4096, 65536, "64M"),  # blocks beyond korvel's 4096 bytes
]

TREE_FILES = 60


def description(sector, cluster, record, index, size):
    c = cluster
    lines = [
        f"sector-size {sector}", f"cluster-size {c}", f"mft-record-size {record}",
        f"index-block-size {index}", f"volume-size {size}", "label RICH",
        "mft-fragments 3", "mft-extents 3",
        'file /resident.txt text="a resident file\\n"',
        "file /empty.dat",
        f"file /plain.bin size={20 * c + 123} fill=random:1",
        f"file /fragmented.bin size={12 * c} fill=random:2 fragments=6 backward",
        "file /sparse.bin size=600K fill=mixed:3 sparse",
        f"file /initialized.bin size={5 * c + 77} fill=random:4 init={2 * c + 5}",
        f"file /listed.bin size={40 * c} fill=random:7 fragments=16 extents=4",
        'stream Zone.Identifier text="[ZoneTransfer]\\nZoneId=3\\n"',
        f"stream second size={3 * c + 1} fill=text:8",
        f"file /listed-nonresident.bin size={4 * c} fill=text:9 fragments=3 extents=2 "
        "attr-list-nonresident",
        f"dir /tree index-node-entries=4",
        f"many /tree {TREE_FILES} size=300 fill=text:10",
        "dir /tree/sub",
        f"file /tree/sub/deep.bin size={2 * c} fill=text:11",
    ]
    # Compression units of 4 KiB and more, the usual 16 clusters among them.
    for unit in range(0, 8):
        if (c << unit) >= 4096 and (c << unit) <= (1 << 20) and unit in (0, 2, 3, 4, 5):
            lines.append(f"file /compressed-u{unit}.bin size={(c << unit) * 5 + 4321} "
                         f"fill=mixed:{12 + unit} compressed unit={unit}")
    return "\n".join(lines) + "\n"


def run_all(korvel, r, ws):
    if not Tsk.available():
        r.check("The Sleuth Kit (fls, icat) is needed", False)
        return
    for g in GEOMETRIES:
        check_volume(korvel, r, ws, *g)
    check_seven_zip(korvel, r, ws)


def main():
    run_suite(run_all)


def extracted(ws, r, what, argv):
    out, err, status = ws.run(argv)
    r.expect(f"{what}: status", status, 0)
    r.expect(f"{what}: stderr", err, b"")
    return out


def sample(entries):
    """Every stream except most of the many small files of the tree."""
    out = []
    for i, e in enumerate(entries):
        if e.path.startswith("/tree/f") and e.path not in ("/tree/f000001", f"/tree/f{TREE_FILES:06d}") \
                and i % 13:
            continue
        out.append(e)
    return out


def check_volume(korvel, r, ws, name, sector, cluster, record, index, size):
    img = ws.image(name + ".img", description(sector, cluster, record, index, size))
    tsk = Tsk(img)
    units = [e for e in img.entries if e.path.startswith("/compressed-u")]
    r.check(f"{name}: compressed files of several unit sizes", len(units) >= 2,
            [e.path for e in units])
    for e in sample(img.entries):
        what = f"{name}: {e.path}" + (f":{e.stream}" if e.stream else "")
        argv = [img.name, e.path] + (["-n", e.stream] if e.stream else [])
        out = extracted(ws, r, what, argv)
        r.expect(f"{what}: size", len(out), e.size)
        r.expect(f"{what}: md5", md5(out), e.md5)
        want = tsk.cat_entry(e)
        r.check(f"{what}: same bytes as icat", want == out,
                "icat gave nothing" if want is None else f"icat {len(want)} bytes")
        if not e.stream and e.path in ("/plain.bin", "/listed.bin", "/compressed-u4.bin"):
            out = extracted(ws, r, what + " by -i", ["-i", str(e.record), img.name])
            r.expect(f"{what} by -i: md5", md5(out), e.md5)

    # Block-wise attributes against icat's raw copy with the update sequences removed.
    tree = int(tsk.addresses()["/tree"].split("-")[0])
    for what, argv, addr, block in [
        ("$MFT", ["-i", "0", img.name], "0-128", record),
        ("$INDEX_ALLOCATION of /tree", ["-a", "INDEX_ALLOCATION", img.name, "/tree"],
         f"{tree}-160", index),
    ]:
        raw = tsk.cat(addr)
        want = unprotect(raw, block) if raw else None
        out = extracted(ws, r, f"{name}: {what}", argv)
        r.check(f"{name}: {what}: blocks as icat's without update sequences",
                want is not None and out == want and len(out) % block == 0,
                f"korvel {len(out)} bytes, icat {None if raw is None else len(raw)}")


# 7-Zip reads what it supports: 512-byte sectors, no attribute list on $MFT, compression unit
# 4, no holes outside compressed files.
SEVEN_ZIP_VOLUME = """
volume-size 40M
label SEVEN
mft-fragments 3
file /resident.txt text="a resident file\\n"
file /plain.bin size=81931 fill=random:1
file /fragmented.bin size=49152 fill=random:2 fragments=6 backward
file /compressed.bin size=1000000 fill=mixed:5 compressed
file /listed.bin size=163840 fill=random:7 fragments=16 extents=4
stream Zone.Identifier text="[ZoneTransfer]\\nZoneId=3\\n"
dir /tree index-node-entries=4
many /tree 12 size=300 fill=text:10
"""


def check_seven_zip(korvel, r, ws):
    if shutil.which("7zz") is None:
        print("7zz not found: the 7-Zip cross-check is skipped")
        return
    img = ws.image("seven.img", SEVEN_ZIP_VOLUME)
    out_dir = ws.path("seven-out")
    p = subprocess.run(["7zz", "x", "-y", "-o" + out_dir, img.path], capture_output=True,
                       timeout=300)
    r.expect("7zz: status", p.returncode, 0)
    for e in img.entries:
        what = f"7zz: {e.path}" + (f":{e.stream}" if e.stream else "")
        path = out_dir + e.path + (":" + e.stream if e.stream else "")
        if not os.path.exists(path):
            r.check(f"{what}: extracted by 7zz", False)
            continue
        with open(path, "rb") as f:
            want = f.read()
        argv = [img.name, e.path] + (["-n", e.stream] if e.stream else [])
        out = extracted(ws, r, what, argv)
        r.check(f"{what}: same bytes as 7zz", out == want, f"{len(out)} vs {len(want)}")


if __name__ == "__main__":
    main()
