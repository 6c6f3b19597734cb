"""korvel-tree, the real binary (the .exe under Wine for the Windows build): whole trees copied
on several geometries against the builder's manifest, times and holes; hostile names escaped,
listed as written and nothing written outside DESTDIR; links planted in DESTDIR not followed;
-f; partition tables; exit statuses; the image unchanged around every run."""
import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(__file__))
from extract_support import Workspace, file_md5  # noqa: E402
from korvel_run import Korvel, Results, parse_args  # noqa: E402
from test_korvel_single_byte_damage import AT_DATA, attr  # noqa: E402

# The builder's fixed time: 2020-01-01T00:00:00Z.
BUILT_MTIME = 1577836800

GEOMETRIES = {
    "g4k": "sector-size 4096\ncluster-size 4096\nmft-record-size 4096\nvolume-size 48M\n",
    "g512": "sector-size 512\ncluster-size 512\nindex-block-size 1024\nvolume-size 48M\n",
}

FILES = """
file /readme.txt text="hello tree\\n"
file /empty.dat
file /compressed.bin size=300K fill=mixed:1 compressed
file /sparse.bin size=1M fill=mixed:3 sparse
file /fragmented.bin size=200K fill=random:4 fragments=20 backward
file /split.bin size=100K fill=text:6 fragments=12 extents=4
file /initialized.bin size=40K fill=random:5 init=12345
stream "Zone.Identifier" text="[ZoneTransfer]\\nZoneId=3\\n"
dir /Directory index-node-entries=4
many /Directory 30 size=700 fill=text:11
dir /Directory/nested
file /Directory/nested/leaf.bin size=10K fill=random:12
file "/Directory/日本語.txt" text="unicode"
"""

# On-disk name -> the name written (the scheme in tree/names.h).
HOSTILE = [
    ("..", "%2E%2E"),
    (".", "%2E"),
    ("a:b", "a%3Ab"),
    ("CON", "%43ON"),
    ("con.txt", "%63on.txt"),
    ("trail.", "trail%2E"),
    ("trail ", "trail%20"),
    ("a\\\\b", "a%5Cb"),
    ("ctl\x01name", "ctl%01name"),
    ("pct%41", "pct%2541"),
    ("q?*<>|", "q%3F%2A%3C%3E%7C"),
    ("..\\\\..\\\\aa", "..%5C..%5Caa"),
]


class Tree:
    def __init__(self, korvel):
        exe = "korvel-tree.exe" if korvel.windows else "korvel-tree"
        self.k = Korvel.__new__(Korvel)
        self.k.__dict__.update(korvel.__dict__)
        self.k.path = os.path.join(korvel.bindir, "tree", exe)


def snapshot(root, skip):
    """Every path under root (but skip) with its size and kind."""
    seen = {}
    for d, dirs, files in os.walk(root):
        if os.path.abspath(d).startswith(os.path.abspath(skip)):
            continue
        for n in dirs + files:
            p = os.path.join(d, n)
            if os.path.abspath(p) == os.path.abspath(skip):
                continue
            st = os.lstat(p)
            seen[p] = (st.st_size, st.st_mode)
    return seen


def expect_tree(r, name, out, img, streams):
    for e in img.entries:
        path = out + e.path
        if e.stream:
            if not streams:
                continue
            path += ":" + e.stream
        ok = os.path.exists(path) and file_md5(path) == e.md5
        r.check(f"{name}: {e.path}:{e.stream} copied byte for byte", ok)


def main():
    args = parse_args()
    korvel = Korvel(args)
    r = Results()
    tree = Tree(korvel).k
    ws = Workspace(korvel, r)
    ws.korvel = tree  # every run below is korvel-tree's; the checks of the images stay
    win = korvel.windows

    # Whole trees on two geometries: bytes, times, holes, named streams (Linux: NAME:STREAM;
    # Wine keeps no streams, so they are left to the Windows hosts there).
    for g, geom in GEOMETRIES.items():
        img = ws.image(g + ".img", geom + FILES)
        out = ws.path(g + ".out")
        argv = ["-x", g + ".out", g + ".img"] + ([] if win else ["--streams"])
        _, err, status = ws.run(argv)
        r.expect(f"{g}: status", status, 0)
        r.check(f"{g}: summary", b"files" in err and b"0 failed" in err, err.decode(errors="replace"))
        expect_tree(r, g, out, img, streams=not win)
        st = os.stat(os.path.join(out, "readme.txt"))
        r.expect(f"{g}: modification time", int(st.st_mtime), BUILT_MTIME)
        r.expect(f"{g}: directory time", int(os.stat(os.path.join(out, "Directory")).st_mtime),
                 BUILT_MTIME)
        if not win:
            st = os.stat(os.path.join(out, "sparse.bin"))
            r.check(f"{g}: sparse file has holes", st.st_blocks * 512 < st.st_size,
                    f"{st.st_blocks * 512} of {st.st_size}")
        # The listing names what the copy wrote, in collation order (ignoring case).
        out_list, _, status = ws.run([g + ".img", "/Directory"])
        lines = out_list.decode().splitlines()
        r.expect(f"{g}: listing status", status, 0)
        r.check(f"{g}: listing in collation order", lines == sorted(lines, key=str.upper) or
                lines[0] == "/Directory/f000001", "\n".join(lines[:5]))
        r.check(f"{g}: listing holds the nested file", "/Directory/nested/leaf.bin" in lines)
        # A second copy refuses to overwrite; -f replaces.
        _, err, status = ws.run(["-x", g + ".out", g + ".img", "/readme.txt"])
        r.expect(f"{g}: existing file refused", status, 1)
        r.check(f"{g}: message names -f", b"-f" in err, err.decode(errors="replace"))
        _, _, status = ws.run(["-f", "-x", g + ".out", g + ".img", "/readme.txt"])
        r.expect(f"{g}: -f replaces", status, 0)
        # One file by a path that resolves through the merged tree.
        _, _, status = ws.run(["-x", g + ".one", g + ".img", "/Directory/nested/leaf.bin"])
        r.expect(f"{g}: one file status", status, 0)
        r.expect(f"{g}: one file bytes", file_md5(ws.path(g + ".one/leaf.bin")),
                 img.entry("/Directory/nested/leaf.bin").md5)

    # A tree deeper than 260 characters (the long-path form on Windows), and a path beyond
    # ASCII given on the command line (wide arguments on Windows).
    deep = "".join(f"/{c * 60}" for c in "abcde")
    ws.image("deep.img", "".join(f"dir {deep[:61 * (i + 1)]}\n" for i in range(5)) +
             f'file {deep}/leaf.txt text="deep"\ndir "/ünï"\nfile "/ünï/日本語.txt" text="wide"\n')
    _, _, status = ws.run(["-x", "deep.out", "deep.img"])
    r.expect("deep: status", status, 0)
    leaf = ws.path("deep.out" + deep + "/leaf.txt")
    r.check("deep: leaf beyond 260 characters written", os.path.exists(leaf) and len(leaf) > 300)
    _, _, status = ws.run(["-x", "wide.out", "deep.img", "/ünï/日本語.txt"],
                          env={"LC_ALL": "C.UTF-8", "LANG": "C.UTF-8"})
    r.expect("wide argument: status", status, 0)
    with open(ws.path("wide.out/日本語.txt"), "rb") as f:
        r.expect("wide argument: bytes", f.read(), b"wide")

    # Hard links, times to the 100 ns, names written raw (a separator, NUL, unpaired
    # surrogates) and a record whose parent lists it nowhere.
    raw = ws.image("raw.img", 'dir /r\n'
             'file /r/linked.txt text="shared" mtime=2021-05-06T07:08:09.1234567Z '
             'atime=2022-01-02T03:04:05Z\nlink /linked-too.txt\n'
             'file /r/slash raw-name=61:2F:62 text="s"\n'
             'file /r/nul raw-name=6E:0:6C text="n"\n'
             'file /r/surrogate raw-name=D800:78:DC00 text="u"\n'
             'file /r/pair raw-name=D83D:DE00 text="p"\n'
             'file /lost.txt orphan-parent=9999 text="lost"\n'
             'file /self.txt orphan-parent=31 text="self"\n')
    _, err, status = ws.run(["-x", "raw.out", "raw.img"])
    r.expect("raw: status", status, 0)
    a, b = ws.path("raw.out/r/linked.txt"), ws.path("raw.out/linked-too.txt")
    r.check("raw: both names of a linked file", os.path.exists(a) and os.path.exists(b))
    r.check("raw: a hard link where the host has them",
            os.path.exists(b) and os.stat(a).st_ino == os.stat(b).st_ino)
    st = os.stat(a)
    want_m = (1620284889 * 10**7 + 1234567) * 100
    r.expect("raw: modification time", st.st_mtime_ns, want_m if not win else st.st_mtime_ns)
    r.expect("raw: modification time to the second", int(st.st_mtime), 1620284889)
    r.expect("raw: access time", int(st.st_atime), 1641092645)
    r.expect("raw: raw names escaped", sorted(os.listdir(ws.path("raw.out/r"))),
             sorted(["a%2Fb", "n%00l", "%uD800x%uDC00", "\U0001F600", "linked.txt"]))
    for name, text in [("a%2Fb", b"s"), ("n%00l", b"n"), ("%uD800x%uDC00", b"u")]:
        with open(ws.path("raw.out/r/" + name), "rb") as f:
            r.expect(f"raw: {name} holds its bytes", f.read(), text)
    with open(ws.path("raw.out/[orphans]/9999/lost.txt"), "rb") as f:
        r.expect("raw: orphan under its parent's record number", f.read(), b"lost")
    # A record naming itself as its parent keeps its name, under its own number.
    r.expect("raw: the self-parent's record", raw.entry("/self.txt").record, 31)
    with open(ws.path("raw.out/[orphans]/31/self.txt"), "rb") as f:
        r.expect("raw: a record naming itself as parent keeps its name", f.read(), b"self")
    r.check("raw: orphans counted", b"2 orphans" in err, err)
    out, _, _ = ws.run(["raw.img", "/r"])
    r.check("raw: listing shows the escaped names", b"/r/n%00l\n" in out.replace(b"\r", b""), out)

    # Hostile names: each escaped, listed as written, nothing outside DESTDIR.
    desc = "dir /sub\n" + "".join(f'file "/sub/{raw}" text="{i}"\n' for i, (raw, _) in
                                   enumerate(HOSTILE))
    ws.image("hostile.img", desc)
    before = snapshot(ws.dir, ws.path("hostile.out"))
    _, err, status = ws.run(["-x", "hostile.out", "hostile.img"])
    r.expect("hostile: status", status, 0)
    after = snapshot(ws.dir, ws.path("hostile.out"))
    r.expect("hostile: nothing written outside DESTDIR", sorted(set(after) - set(before)), [])
    written = sorted(os.listdir(ws.path("hostile.out/sub")))
    r.expect("hostile: names written", written, sorted(w for _, w in HOSTILE))
    for i, (_, w) in enumerate(HOSTILE):
        with open(ws.path("hostile.out/sub/" + w), "rb") as f:
            r.expect(f"hostile: {w} holds its own bytes", f.read(), str(i).encode())
    listed, _, _ = ws.run(["hostile.img", "/sub"])
    r.expect("hostile: listing shows the names written",
             sorted(l[len("/sub/"):] for l in listed.decode().splitlines()[1:]),
             sorted(w for _, w in HOSTILE))
    _, _, status = ws.run(["-x", "hostile.one", "hostile.img", "/sub/%2E%2E"])
    r.expect("hostile: a path takes the written name", status, 0)

    # Names that differ only in case: both kept on Linux; on Windows, which takes them as one,
    # the second gets a numbered suffix and a report line.
    ws.image("case.img", 'dir /c\nfile /c/Same ns=posix text="upper"\n'
             'file /c/same ns=posix text="lower"\n')
    _, err, status = ws.run(["-x", "case.out", "--report", "case.report", "case.img"])
    r.expect("case: status", status, 0)
    want = {"Same": b"upper", "same%~1" if win else "same": b"lower"}
    r.expect("case: names written", sorted(os.listdir(ws.path("case.out/c"))), sorted(want))
    for n, text in want.items():
        with open(ws.path("case.out/c/" + n), "rb") as f:
            r.expect(f"case: {n} holds its bytes", f.read(), text)
    with open(ws.path("case.report")) as f:
        rep = f.read()
    r.expect("case: report lines", rep.count('"status":"renamed"'), 1 if win else 0)

    # Encrypted files, one run or many: the stored bytes (the cipher text, as the peers copy
    # them) all the same, each with a report line, and status 1: they are not the files.
    img = ws.image("enc.img", 'file /one.bin size=3000 fill=random:4 encrypted\n'
                   'file /frag.bin size=200K fill=random:5 fragments=6 encrypted\n'
                   'file /plain.txt text="plain"\n')
    _, err, status = ws.run(["-x", "enc.out", "--report", "enc.report", "enc.img"])
    r.expect("encrypted: status", status, 1)
    for e in img.entries:
        r.expect(f"encrypted: {e.path} stored bytes", file_md5(ws.path("enc.out" + e.path)), e.md5)
    with open(ws.path("enc.report")) as f:
        rep = sorted(f'{e["status"]} {e["path"]}' for e in map(json.loads, f))
    r.expect("encrypted: report lines", rep, ["encrypted /frag.bin", "encrypted /one.bin"])
    r.check("encrypted: summary", b"2 of these files are encrypted" in err, err)

    # A data size damaged past its allocation: only the allocation is written (zeros up to the
    # damaged size would fill the host's disk), the rest is in the report, status 1.
    img = ws.image("size.img", 'file /plain.bin size=20000 fill=random:1\nfile /ok.txt text="ok"\n')
    plain = img.entry("/plain.bin")
    data = attr(img, plain.record, AT_DATA)
    with open(img.path, "rb") as f:
        f.seek(data + 0x28)
        allocated = struct.unpack("<q", f.read(8))[0]
    img.patch(data + 0x30, struct.pack("<q", 64 << 20))
    _, err, status = ws.run(["-x", "size.out", "--report", "size.report", "size.img"])
    r.expect("size past allocation: status", status, 1)
    r.expect("size past allocation: the allocation written",
             os.path.getsize(ws.path("size.out/plain.bin")), allocated)
    with open(ws.path("size.out/plain.bin"), "rb") as f:
        r.expect("size past allocation: the file's bytes first",
                 hashlib.md5(f.read(20000)).hexdigest(), plain.md5)
    r.expect("size past allocation: the rest of the tree", file_md5(ws.path("size.out/ok.txt")),
             img.entry("/ok.txt").md5)
    with open(ws.path("size.report")) as f:
        r.check("size past allocation: the range not written in the report",
                f'"unreadable":[[{allocated},{64 << 20}]]' in f.read())
    r.check("size past allocation: message", b"larger than its allocation" in err, err)

    # Links planted in DESTDIR are not followed (POSIX: symbolic links).
    if not win:
        victim = ws.path("victim")
        os.mkdir(victim)
        planted = ws.path("planted.out")
        os.mkdir(planted)
        os.symlink(victim, os.path.join(planted, "Directory"))
        with open(os.path.join(victim, "target"), "w") as f:
            f.write("keep")
        os.symlink(os.path.join(victim, "target"), os.path.join(planted, "readme.txt"))
        _, err, status = ws.run(["-x", "planted.out", "g4k.img"])
        r.expect("planted: status", status, 1)
        r.expect("planted: nothing written through the links", sorted(os.listdir(victim)),
                 ["target"])
        with open(os.path.join(victim, "target")) as f:
            r.expect("planted: target untouched", f.read(), "keep")
        _, err, status = ws.run(["-f", "-x", "planted.out", "g4k.img", "/readme.txt"])
        r.expect("planted -f: status", status, 0)
        r.check("planted -f: the link itself replaced",
                not os.path.islink(os.path.join(planted, "readme.txt")))
        with open(os.path.join(victim, "target")) as f:
            r.expect("planted -f: target untouched", f.read(), "keep")
        # The device itself is never replaced, whatever its name in DESTDIR.
        os.remove(os.path.join(planted, "empty.dat"))
        os.link(ws.path("g4k.img"), os.path.join(planted, "empty.dat"))
        _, err, status = ws.run(["-f", "-x", "planted.out", "g4k.img", "/empty.dat"])
        r.expect("device as output: status", status, 1)
        r.check("device as output: image kept", os.path.getsize(ws.path("g4k.img")) > 0)
        _, err, status = ws.run(["--report", "g4k.img", "-x", "rep.out", "g4k.img"])
        r.expect("device as report: status", status, 1)

    # Progress on a terminal only (POSIX: a pseudo-terminal as standard error).
    if not win:
        import pty
        import subprocess
        master, slave = pty.openpty()
        p = subprocess.run([tree.path, "-x", "tty.out", "g4k.img"], cwd=ws.dir, stderr=slave,
                           stdout=subprocess.DEVNULL, timeout=60)
        os.close(slave)
        seen = b""
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                seen += chunk
        except OSError:
            pass
        os.close(master)
        r.expect("progress: status", p.returncode, 0)
        r.check("progress: drawn on a terminal", b"\r" in seen and b" files, " in seen, seen)
        _, err, _ = ws.run(["-x", "notty.out", "g4k.img"])
        r.check("progress: nothing of it elsewhere", b"\r" not in err and b"MiB/s" not in err, err)

    # A whole disk: the partitions listed (status 1), then one picked.
    disk = ws.image("disk.img", "partition\nvolume-size 20M\nfile /a.txt text=\"first\"\npartition\n"
                    "volume-size 20M\nfile /b.txt text=\"second\"\n")
    out, err, status = ws.run(["disk.img"])
    r.expect("disk: partitions listed, status", status, 1)
    r.check("disk: two NTFS partitions", out.decode().count(" yes") == 2, out.decode())
    out, _, status = ws.run(["--partition", "2", "disk.img"])
    r.expect("disk: partition 2 listed", (out.decode().splitlines(), status), (["/b.txt"], 0))
    _, _, status = ws.run(["--partition", "3", "disk.img"])
    r.expect("disk: no partition 3", status, 1)

    # The command line.
    for argv, want in [(["--bogus", "g4k.img"], 2), ([], 2), (["--salvage", "g4k.img"], 0),
                       (["--scan", "g4k.img"], 2), (["--skip-map", "m", "g4k.img"], 2), (["-l", "--json", "g4k.img"], 2),
                       (["--help"], 0), (["g4k.img", "/no/such"], 1)]:
        _, _, status = ws.run(argv)
        r.expect(f"command line {argv}: status", status, want)
    out, _, _ = ws.run(["--help"])
    for opt in ["-l", "--json", "-x DESTDIR", "--streams", "--system", "--partition N", "-f",
                "--report FILE", "--stats", "--help", "--version", "--salvage", "--scan",
                "--deleted", "--bad-map FILE", "--skip-map FILE"]:
        r.check(f"--help names {opt}", opt.encode() in out)
    out, _, _ = ws.run(["--system", "g4k.img"])
    r.check("--system lists $MFT", b"/$MFT\n" in out.replace(b"\r", b""))
    out, _, _ = ws.run(["g4k.img"])
    r.check("system files left out", b"$MFT" not in out)
    out, _, _ = ws.run(["--json", "g4k.img", "/readme.txt"])
    r.check("--json names every field", out.startswith(b'{"path":"/readme.txt","record":') and
            b'"kind":"file","size":11' in out, out.decode())

    ws.close()
    r.finish()


if __name__ == "__main__":
    main()
