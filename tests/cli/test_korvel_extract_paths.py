"""Paths given to korvel: names in large directories of two and of many levels, names that sort
between, before and after the keys, the case rules of the Win32, DOS and POSIX name spaces, two
POSIX names that differ only in case, missing components, a file given as a directory, the root
directory itself, and (natively) names beyond ASCII in a UTF-8 environment and in the C and POSIX
locales, and bytes that are no character there."""
from extract_support import Tsk, md5, run_suite

BIG = 3000
DEEP = 400

VOLUME = f"""
volume-size 64M
dir /big
many /big {BIG} size=40 fill=text:1
dir /deep index-node-entries=3
many /deep {DEEP} size=40 fill=text:2
dir /names
file /names/README.TXT ns=win32 text="win32"
file /names/posix ns=posix text="lower"
file /names/POSIX ns=posix text="upper"
file "/names/A file with a long name.txt" dos=AFILEW~1.TXT text="long"
file "/names/Grüße ☃ 日本語.txt" text="unicode"
file /names/plain.txt text="plain"
dir /names/sub
file /names/sub/inner.txt text="inner"
"""

NOT_FOUND = "ERROR: Couldn't open inode : No such file or directory\n"


def main():
    run_suite(run_all)


def run_all(korvel, r, ws):
    img = ws.image("paths.img", VOLUME)
    t = korvel.text

    def found(path, want_path, env=None):
        out, err, status = ws.run([img.name, path], env=env)
        r.expect(f"{path}: status", status, 0)
        r.expect(f"{path}: stderr", err, b"")
        r.expect(f"{path}: contents", md5(out), img.entry(want_path).md5)

    def missing(path, err=NOT_FOUND):
        out, got_err, status = ws.run([img.name, path])
        r.expect(f"{path}: status", status, 1)
        r.expect(f"{path}: stdout", out, b"")
        r.expect(f"{path}: stderr", got_err, t(err))

    # Large directories: a sample across the whole range, and names that are not there.
    for d, count in [("/big", BIG), ("/deep", DEEP)]:
        for i in sorted({1, 2, count // 2, count - 1, count} | set(range(1, count + 1, count // 12))):
            found(f"{d}/f{i:06d}", f"{d}/f{i:06d}")
        found(f"{d.upper()}/F{count // 3:06d}", f"{d}/f{count // 3:06d}")
        for name in ["f000000", f"f{count + 1:06d}", f"f{count // 2:06d}a", "f00001", "e", "zzz"]:
            missing(f"{d}/{name}")

    # Name spaces: Win32 and DOS names match ignoring case, POSIX names only exactly.
    for path, want in [
        ("/names/README.TXT", "/names/README.TXT"),
        ("/names/readme.txt", "/names/README.TXT"),
        ("/names/posix", "/names/posix"),
        ("/names/POSIX", "/names/POSIX"),
        ("/names/a file with a LONG name.txt", "/names/A file with a long name.txt"),
        ("/names/AFILEW~1.TXT", "/names/A file with a long name.txt"),
        ("/names/afilew~1.txt", "/names/A file with a long name.txt"),
        ("/names/sub/inner.txt", "/names/sub/inner.txt"),
        ("names//SUB///inner.txt/", "/names/sub/inner.txt"),
    ]:
        found(path, want)
    for path in ["/names/Posix", "/names/posiX", "/names/AFILEW~2.TXT", "/names/nosub/inner.txt",
                 "/nosuch/sub/inner.txt"]:
        missing(path)
    plain = img.entry("/names/plain.txt").record
    missing("/names/plain.txt/inner.txt",
            f"Index root attribute missing in directory inode {plain:#x} : "
            "No such file or directory\n" + NOT_FOUND)

    # The path "/" (and the empty path) is the root directory, which has no $DATA but an index.
    for path in ["/", "", "///"]:
        out, err, status = ws.run([img.name, path])
        r.expect(f"root {path!r}: status", status, 1)
        r.expect(f"root {path!r}: stderr", err, t("Cannot find attribute type 0x80.\n"))
    if Tsk.available():
        out, err, status = ws.run(["-a", "INDEX_ROOT", img.name, "/"])
        r.expect("root index: status", status, 0)
        r.check("root index: same bytes as icat", out == Tsk(img).cat("5-144"))

    if not korvel.windows:
        # Components convert through the environment's multibyte text.
        utf8 = {"LC_ALL": "C.UTF-8"}
        found("/names/Grüße ☃ 日本語.txt", "/names/Grüße ☃ 日本語.txt", env=utf8)
        found("/names/GRÜßE ☃ 日本語.TXT", "/names/Grüße ☃ 日本語.txt", env=utf8)
        # The C and POSIX locales hold nothing beyond ASCII: they read as UTF-8.
        for name in ("C", "POSIX"):
            found("/names/Grüße ☃ 日本語.txt", "/names/Grüße ☃ 日本語.txt", env={"LC_ALL": name})
        # Bytes that are no UTF-8 name nothing: said so, not looked up.
        bad = b"/names/Gr\xfc\xdfe.txt"
        for env in (utf8, {"LC_ALL": "C"}):
            out, err, status = ws.run([img.name, bad], env=env)
            r.expect(f"invalid UTF-8 under {env}: status", (out, status), (b"", 1))
            r.expect(f"invalid UTF-8 under {env}: stderr", err,
                     b"ERROR: Couldn't convert '" + bad + b"' to Unicode : "
                     b"Invalid or incomplete multibyte or wide character\n")


if __name__ == "__main__":
    main()
