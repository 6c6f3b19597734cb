"""korvel end to end on built images: extraction by path and by -i, to standard output and to -o,
every -a type (checked against The Sleuth Kit's icat), -n names, $MFT record by record and
$INDEX_ALLOCATION block by block with their update sequences removed, dirty volumes, and every
message and status of a failed mount, a missing file or attribute and a failed output. Every
run must leave the image's bytes and modification time as they were."""
import os

from extract_support import Tsk, md5, run_suite, unprotect

VOLUME = """
volume-size 32M
label KORVELTEST
dir /docs index-node-entries=4
file /docs/readme.txt text="hello from the volume\\n"
file /docs/named.txt text="main stream\\n"
stream Zone.Identifier text="[ZoneTransfer]\\nZoneId=3\\n"
stream second size=20K fill=random:3
file /docs/compressed.bin size=300K fill=mixed:1 compressed
file /docs/frag.bin size=100K fill=random:2 fragments=7
file /docs/listed.bin size=64K fill=text:5 fragments=8 extents=3
file /docs/secret.bin size=3000 fill=random:4 encrypted
many /docs 40 size=100 fill=text:6
file /big.bin size=1M fill=random:9
file /umlaut.txt text="unnamed"
stream "Grüße" text="a stream named beyond ASCII\\n"
"""

DIRTY = """
volume-size 16M
dirty
file /a.txt text="from a dirty volume"
"""

MFT_RECORD = 1024
INDEX_BLOCK = 4096


def main():
    run_suite(run_all)


def run_all(korvel, r, ws):
    img = ws.image("main.img", VOLUME)
    dev = img.name
    t = korvel.text

    def expect_run(name, argv, out=b"", err="", status=0):
        got_out, got_err, got_status = ws.run(argv)
        r.expect(f"{name}: status", got_status, status)
        r.expect(f"{name}: stderr", got_err, t(err))
        if out is not None:
            r.expect(f"{name}: stdout", got_out, out)
        return got_out

    # By path and by record number, to standard output and to a file.
    for path in ["/docs/readme.txt", "/docs/frag.bin", "/docs/listed.bin", "/docs/f000017",
                 "/docs/compressed.bin", "/big.bin"]:
        e = img.entry(path)
        out = expect_run(f"{path} to stdout", [dev, path], out=None)
        r.expect(f"{path} to stdout: md5", md5(out), e.md5)
        out = expect_run(f"-i {e.record}", ["-i", str(e.record), dev], out=None)
        r.expect(f"-i {e.record}: md5", md5(out), e.md5)
    e = img.entry("/docs/frag.bin")
    expect_run("-o", ["-o", "frag.out", dev, "/docs/frag.bin"])
    with open(ws.path("frag.out"), "rb") as f:
        r.expect("-o: file contents", md5(f.read()), e.md5)
    expect_run("-o after the arguments, the last -o wins",
               [dev, "/docs/frag.bin", "-o", "first.out", "--output-file", "last.out"])
    r.check("the first -o is not created", not os.path.exists(ws.path("first.out")))
    with open(ws.path("last.out"), "rb") as f:
        r.expect("the last -o: file contents", md5(f.read()), e.md5)

    # The same type in every spelling.
    readme = img.entry("/docs/readme.txt")
    for spelling in ["DATA", "$DATA", "0x80", "128", "0200", "0x80 and text"]:
        out = expect_run(f"-a {spelling}", ["-a", spelling, dev, "/docs/readme.txt"], out=None)
        r.expect(f"-a {spelling}: md5", md5(out), readme.md5)
    index_root = expect_run("-a INDEX_ROOT", ["-a", "INDEX_ROOT", dev, "/docs"], out=None)
    expect_run("-a 0x90xyz: the number before the text", ["-a", "0x90xyz", dev, "/docs"],
               out=index_root)
    # The inode number in every base, and as the first end of a range.
    for spelling in [f"0{readme.record:o}", f"{readme.record:#x}", f"{readme.record:#X}",
                     f"{readme.record}-", f"{readme.record}-3"]:
        out = expect_run(f"-i {spelling}", ["-i", spelling, dev], out=None)
        r.expect(f"-i {spelling}: md5", md5(out), readme.md5)

    # Named streams; without -n the first $DATA in attribute order, the unnamed one.
    for stream in ["Zone.Identifier", "second"]:
        e = img.entry("/docs/named.txt", stream)
        out = expect_run(f"-n {stream}", ["-n", stream, dev, "/docs/named.txt"], out=None)
        r.expect(f"-n {stream}: md5", md5(out), e.md5)
    out = expect_run("--attribute-name", ["--attribute-name", "Zone.Identifier", "-a", "DATA",
                                          dev, "/docs/named.txt"], out=None)
    r.expect("--attribute-name: md5", md5(out), img.entry("/docs/named.txt", "Zone.Identifier").md5)
    out = expect_run("no -n: the unnamed stream", [dev, "/docs/named.txt"], out=None)
    r.expect("no -n: md5", md5(out), img.entry("/docs/named.txt").md5)
    # A name beyond ASCII is converted before the locale is set, through the environment's
    # character set (the system code page on Windows).
    out, err, status = ws.run(["-n", "Grüße", dev, "/umlaut.txt"], env={"LC_ALL": "C.UTF-8"})
    r.expect("-n beyond ASCII: status", status, 0)
    r.expect("-n beyond ASCII: stderr", err, b"")
    r.expect("-n beyond ASCII: md5", md5(out), img.entry("/umlaut.txt", "Grüße").md5)

    check_types(korvel, r, ws, img, expect_run)

    # A missing attribute: its message, status 1, and the output file left empty.
    for name, argv, type_text in [
        ("no such type in the file", ["-a", "INDEX_ROOT", "-o", "missing.out", dev,
                                       "/docs/readme.txt"], "0x90"),
        ("no such stream", ["-n", "nosuch", "-o", "missing.out", dev, "/docs/named.txt"], "0x80"),
        ("a name of another case", ["-n", "zone.identifier", "-o", "missing.out", dev,
                                    "/docs/named.txt"], "0x80"),
        ("no $INDEX_ALLOCATION in a small file", ["-a", "0xA0", "-o", "missing.out", dev,
                                                   "/docs/readme.txt"], "0xa0"),
        ("no $SECURITY_DESCRIPTOR", ["-a", "SECURITY_DESCRIPTOR", "-o", "missing.out", dev,
                                     "/docs/readme.txt"], "0x50"),
        ("no $OBJECT_ID", ["-a", "$OBJECT_ID", "-o", "missing.out", dev, "/docs"], "0x40"),
        ("the last type of the table", ["-a", "256", "-o", "missing.out", dev, "/docs"],
         "0x100"),
        ("a type without a name", ["-a", "0x85", "-o", "missing.out", dev, "/docs/readme.txt"],
         "0x85"),
    ]:
        expect_run(name, argv, err=f"Cannot find attribute type {type_text}.\n", status=1)
        r.expect(f"{name}: empty output left", os.path.getsize(ws.path("missing.out")), 0)
        os.remove(ws.path("missing.out"))

    # Files that cannot be opened.
    no_inode = "ERROR: Couldn't open inode : No such file or directory\n"
    for name, path in [("missing file", "/docs/nosuch.txt"),
                       ("missing middle component", "/nosuch/readme.txt")]:
        expect_run(name, [dev, path], err=no_inode, status=1)
    # The lookup in a file finds no index root and says so.
    expect_run("a file given as a directory", [dev, "/docs/readme.txt/x"],
               err=f"Index root attribute missing in directory inode {readme.record:#x} : "
                   f"No such file or directory\n" + no_inode, status=1)
    # Win32 names match ignoring case; repeated and trailing '/' are skipped.
    out = expect_run("path in another case", [dev, "//DOCS//README.TXT/"], out=None)
    r.expect("path in another case: md5", md5(out), readme.md5)
    expect_run("record past the end of $MFT", ["-i", "999999", dev],
               err="ERROR: Couldn't open inode : Illegal seek\n", status=1)

    # Devices that cannot be mounted.
    enoent = "No such file or directory"
    expect_run("no such device", ["nosuch.img", "/a"],
               err=f"Error opening partition device : {enoent}\n"
                   f"Failed to startup volume : {enoent}\n"
                   f"Couldn't mount device 'nosuch.img' : {enoent}\n"
                   f"ERROR: couldn't mount volume : {enoent}\n", status=1)
    with open(ws.path("zeros.img"), "wb") as f:
        f.write(bytes(1 << 20))
    einval = "Invalid argument"
    expect_run("not NTFS", ["zeros.img", "/a"],
               err=f"Failed to startup volume : {einval}\n"
                   f"Couldn't mount device 'zeros.img' : {einval}\n"
                   f"ERROR: couldn't mount volume : {einval}\n", status=1)

    # Dirty volumes are refused unless forced.
    dirty = ws.image("dirty.img", DIRTY)
    out, err, status = ws.run([dirty.name, "/a.txt"])
    r.expect("dirty: status", status, 1)
    r.expect("dirty: stdout", out, b"")
    r.check("dirty: refused", err.startswith(t(
        "Volume is dirty.\nRun chkdsk and try again, or use the force option.\n"
        "ERROR: couldn't mount volume : ")), repr(err))
    for force in ["-f", "--force"]:
        expect_run(f"dirty with {force}", [force, dirty.name, "/a.txt"],
                   out=b"from a dirty volume",
                   err="Volume is dirty.\nForced to continue.\n")

    # An index block size korvel cannot copy block by block is refused like a missing attribute.
    bad = ws.image("badblock.img", VOLUME)
    docs = tsk_record(bad, "/docs")
    if docs is not None:
        size_at = bad.attribute_value_offset(docs, 0x90) + 8
        r.check("index block size field away from a sector end", size_at % 512 < 508)
        for size in [1000, 256, 131072]:
            bad.patch(size_at, size.to_bytes(4, "little"))
            expect_run(f"index block size {size}", ["-a", "INDEX_ALLOCATION", "-o", "bad.out",
                                                    bad.name, "/docs"],
                       err=f"Unsupported block size {size} (not a power of two from 512 to "
                           "65536 bytes).\n", status=1)
            r.expect(f"index block size {size}: empty output",
                     os.path.getsize(ws.path("bad.out")), 0)

    if not korvel.windows:
        # A locale that cannot be set is only reported; the copy goes on.
        out, err, status = ws.run([dev, "/docs/readme.txt"], env={"LC_ALL": "xx_XX.bogus"})
        r.expect("bad locale: status", status, 0)
        r.expect("bad locale: stderr", err, t("Failed to set locale, using default 'C'.\n"))
        r.expect("bad locale: md5", md5(out), readme.md5)

    # An output file that cannot be created: status 1 and no message.
    expect_run("output in a missing directory", ["-o", os.path.join("nodir", "x.out"), dev,
                                                  "/docs/readme.txt"], status=1)

    # A copy cut short ends with status 1 after its message; what was read stays written.
    eacces = "ERROR: Couldn't read file : Permission denied\n"
    expect_run("encrypted file", [dev, "/docs/secret.bin"], err=eacces, status=1)
    expect_run("encrypted file to -o", ["-o", "secret.out", dev, "/docs/secret.bin"],
               err=eacces, status=1)
    r.expect("encrypted file to -o: empty output", os.path.getsize(ws.path("secret.out")), 0)
    if not korvel.windows:
        expect_run("full output device", ["-o", "/dev/full", dev, "/big.bin"],
                   err="ERROR: Couldn't output all data! : No space left on device\n", status=1)


def tsk_record(img, path):
    """The record number The Sleuth Kit lists for a path; None without it."""
    if not Tsk.available():
        return None
    return int(Tsk(img).addresses()[path].split("-")[0])


def check_types(korvel, r, ws, img, expect_run):
    """Every -a type korvel can meet on this volume, against icat's copy of the attribute."""
    if not Tsk.available():
        r.check("The Sleuth Kit (fls, icat) is needed for the attribute cross-checks", False)
        return
    tsk = Tsk(img)
    dev = img.name
    rec = {p: img.entry(p).record for p in ["/docs/readme.txt", "/docs/listed.bin"]}
    docs = int(tsk.addresses()["/docs"].split("-")[0])
    cases = [
        # (what, korvel arguments, icat address, block size)
        ("$STANDARD_INFORMATION", ["-a", "STANDARD_INFORMATION", dev, "/docs/readme.txt"],
         f"{rec['/docs/readme.txt']}-16", 0),
        ("$FILE_NAME", ["-a", "$FILE_NAME", dev, "/docs/readme.txt"],
         f"{rec['/docs/readme.txt']}-48", 0),
        ("$ATTRIBUTE_LIST", ["-a", "0x20", dev, "/docs/listed.bin"],
         f"{rec['/docs/listed.bin']}-32", 0),
        ("$VOLUME_NAME", ["-a", "VOLUME_NAME", "-i", "3", dev], "3-96", 0),
        ("$VOLUME_INFORMATION", ["-a", "112", "-i", "3", dev], "3-112", 0),
        ("$INDEX_ROOT", ["-a", "INDEX_ROOT", dev, "/docs"], f"{docs}-144", 0),
        ("$BITMAP of a directory", ["-a", "BITMAP", dev, "/docs"], f"{docs}-176", 0),
        ("$BITMAP of $MFT", ["-a", "$BITMAP", "-i", "0", dev], "0-176", 0),
        ("$MFT record by record", ["-i", "0", dev], "0-128", MFT_RECORD),
        ("$MFTMirr record by record", ["-i", "1", dev], "1-128", MFT_RECORD),
        ("$INDEX_ALLOCATION block by block", ["-a", "INDEX_ALLOCATION", dev, "/docs"],
         f"{docs}-160", INDEX_BLOCK),
        ("$INDEX_ALLOCATION named $I30", ["-a", "0xa0", "-n", "$I30", dev, "/docs"],
         f"{docs}-160", INDEX_BLOCK),
    ]
    for what, argv, addr, block in cases:
        want = tsk.cat(addr)
        if want is None or not want:
            r.check(f"{what}: icat {addr} gave nothing", False)
            continue
        if block:
            r.expect(f"{what}: whole blocks", len(want) % block, 0)
            want = unprotect(want, block)
        out = expect_run(what, argv, out=None)
        r.expect(f"{what}: size", len(out), len(want))
        r.check(f"{what}: bytes", out == want)
    # The update sequence really was removed: the raw $MFT differs from what korvel wrote.
    raw = tsk.cat("0-128")
    out, _, _ = ws.run(["-i", "0", dev])
    r.check("$MFT: sector ends restored", raw is not None and raw != out)
    r.expect("$MFT: every record begins with FILE",
             {out[i:i + 4] for i in range(0, len(out), MFT_RECORD)}, {b"FILE"})


if __name__ == "__main__":
    main()
