"""korvel-tree on whole disks, the real binary (the .exe under Wine for the Windows build): one row
per partition table form (MBR primaries, an extended partition's logical chain, GPT on 512- and
4096-byte sectors), each listed with every NTFS partition at its start, each partition picked by
its number and read right, numbers the listing does not show refused; a GPT whose primary header
is damaged read through its backup, and a looping chain of logical partitions listed up to the
loop. Every image is unchanged around every run."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from extract_support import file_md5, run_suite  # noqa: E402

G512 = "sector-size 512\ncluster-size 4096\n"
G4K = "sector-size 4096\ncluster-size 4096\nmft-record-size 4096\n"
MIB = 1 << 20

# name, disk-table statement, geometry, volumes, their numbers, type shown, numbers refused
FORMS = [
    ("mbr", "", G512, 2, [1, 2], "0x07 NTFS/exFAT", [3]),
    ("extended", "disk-table extended\n", G512, 5, [1, 5, 6, 7, 8], "0x07 NTFS/exFAT", [2, 9]),
    ("gpt512", "disk-table gpt\n", G512, 3, [1, 2, 3], "Microsoft basic data", [4]),
    ("gpt4096", "disk-table gpt\n", G4K, 3, [1, 2, 3], "Microsoft basic data", [4]),
]


def disk_desc(table, geom, volumes):
    desc = table
    for k in range(1, volumes + 1):
        desc += (f"partition\n{geom}volume-size 12M\nfile /v{k}.txt text=\"volume {k}\"\n"
                 f"dir /d{k}\nfile /d{k}/data.bin size=50K fill=random:{k}\n")
    return desc


def listing(out):
    """The rows of a partition listing: (number, start, type, NTFS)."""
    rows = []
    for line in out.decode().replace("\r", "").splitlines()[1:]:
        w = line.split()
        rows.append((int(w[0]), int(w[1]), " ".join(w[3:-1]), w[-1]))
    return rows


def run_all(korvel, r, ws):
    exe = "korvel-tree.exe" if korvel.windows else "korvel-tree"
    ws.korvel.path = os.path.join(korvel.bindir, "tree", exe)

    for name, table, geom, volumes, numbers, type_text, refused in FORMS:
        img = ws.image(name + ".img", disk_desc(table, geom, volumes))
        r.expect(f"{name}: the builder's volumes", len(img.partitions), volumes)
        out, err, status = ws.run([img.name])
        r.expect(f"{name}: partitions listed, status", status, 1)
        r.expect(f"{name}: every partition at its start, NTFS", listing(out),
                 [(n, at, type_text, "yes") for n, at in zip(numbers, img.partitions)])
        r.check(f"{name}: no warning on a sound table", b"damaged" not in err, err)
        for k, n in enumerate(numbers, 1):
            out, _, status = ws.run(["--partition", str(n), img.name])
            r.expect(f"{name}: partition {n} holds volume {k}",
                     (out.decode().replace("\r", "").splitlines(), status),
                     ([f"/d{k}/", f"/d{k}/data.bin", f"/v{k}.txt"], 0))
        last = numbers[-1]
        _, _, status = ws.run(["-x", name + ".out", "--partition", str(last), img.name])
        r.expect(f"{name}: partition {last} copied, status", status, 0)
        got = ws.path(f"{name}.out/d{volumes}/data.bin")
        r.check(f"{name}: partition {last} copied byte for byte",
                os.path.exists(got) and file_md5(got) == img.entry(f"/d{volumes}/data.bin").md5)
        for n in refused:
            out, err, status = ws.run(["--partition", str(n), img.name])
            r.expect(f"{name}: no partition {n}, status", status, 1)
            r.check(f"{name}: no partition {n} named", f"no partition {n}".encode() in err, err)

    # The primary GPT header's checksum fails: the backup at the disk's end stands in.
    for name, geom, ss in [("gpt512-damaged", G512, 512), ("gpt4096-damaged", G4K, 4096)]:
        img = ws.image(name + ".img", disk_desc("disk-table gpt\n", geom, 2))
        img.patch(ss + 60, b"\xA5")  # inside the disk GUID
        out, err, status = ws.run([img.name])
        r.expect(f"{name}: partitions listed, status", status, 1)
        r.expect(f"{name}: listed from the backup", [row[:2] for row in listing(out)],
                 [(1, img.partitions[0]), (2, img.partitions[1])])
        r.check(f"{name}: the damage said", b"primary GPT header is damaged" in err, err)
        out, err, status = ws.run(["--partition", "2", img.name])
        r.expect(f"{name}: partition 2 read", (out.decode().replace("\r", "").splitlines(), status),
                 (["/d2/", "/d2/data.bin", "/v2.txt"], 0))
        r.check(f"{name}: the damage said when a partition is picked",
                b"primary GPT header is damaged" in err, err)

    # The EBR of partition 7 links back to that of partition 6: listed up to the loop, no hang.
    img = ws.image("loop.img", disk_desc("disk-table extended\n", G512, 5))
    ext = img.partitions[1] - MIB  # each logical volume's EBR is a MiB before it
    ebr6, ebr7 = img.partitions[2] - MIB, img.partitions[3] - MIB
    img.patch(ebr7 + 0x1CE + 8, ((ebr6 - ext) // 512).to_bytes(4, "little"))
    out, err, status = ws.run([img.name])
    r.expect("loop: partitions listed, status", status, 1)
    r.expect("loop: the partitions before the loop", [row[:2] for row in listing(out)],
             list(zip([1, 5, 6, 7], img.partitions[:4])))
    r.check("loop: the loop said", b"loops back" in err, err)
    _, _, status = ws.run(["--partition", "8", img.name])
    r.expect("loop: partition 8 beyond the loop refused", status, 1)


if __name__ == "__main__":
    run_suite(run_all)
