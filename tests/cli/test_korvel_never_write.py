"""korvel never writes to the volume it reads. Around every run, on sound, dirty and damaged
images, with every kind of request (by path and record number, every output, streams, -f, missing
files and attributes, failing reads): the image's bytes (MD5) and modification time are compared,
and a read lease is held on the image file, which the kernel breaks as soon as any process opens
the file for writing, so a read-write open is caught even when nothing is written. An output that
is the image itself, by any name or link, is refused before it is opened. On the Windows
build the lease watches the file Wine opens for the program."""
import errno
import fcntl
import os
import signal
import subprocess
import sys

from extract_support import file_md5, run_suite

VOLUME = """
volume-size 16M
dir /docs index-node-entries=2
file /docs/readme.txt text="hello\\n"
stream Zone.Identifier text="[ZoneTransfer]\\n"
file /docs/comp.bin size=200K fill=mixed:1 compressed
file /docs/frag.bin size=60K fill=random:2 fragments=5
file /docs/listed.bin size=40K fill=random:3 fragments=6 extents=3
file /docs/secret.bin size=3000 fill=random:4 encrypted
file /top.txt text="top\\n"
"""

DIRTY = """
volume-size 8M
dirty
file /a.txt text="from a dirty volume"
"""


class Lease:
    """A read lease on a file; broken() tells whether anyone opened it for writing since."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY)
        self.broke = False
        self.supported = True
        signal.signal(signal.SIGIO, self._on_break)
        try:
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        except OSError as e:
            if e.errno not in (errno.EINVAL, errno.EAGAIN, errno.EACCES):
                raise
            self.supported = False

    def _on_break(self, signum, frame):
        # Let the opener go on at once; the break is what the test looks for.
        self.broke = True
        fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)

    def held(self):
        return fcntl.fcntl(self.fd, fcntl.F_GETLEASE) == fcntl.F_RDLCK

    def close(self):
        if self.supported and self.held():
            fcntl.fcntl(self.fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        os.close(self.fd)


def main():
    run_suite(run_all)


def run_all(korvel, r, ws):
    good = ws.image("good.img", VOLUME)
    dirty = ws.image("dirty.img", DIRTY)
    damaged = ws.image("damaged.img", VOLUME)
    # The damaged copy: /docs/readme.txt's record gets a wrong magic, /docs/frag.bin's first run
    # header a zero length field, and the second unit of /docs/comp.bin a garbled stream.
    damaged.patch(damaged.record_offset(damaged.entry("/docs/readme.txt").record), b"FILX")
    frag = damaged.record_offset(damaged.entry("/docs/frag.bin").record)
    with open(damaged.path, "rb") as f:
        f.seek(frag)
        rec = f.read(1024)
    pos = int.from_bytes(rec[0x14:0x16], "little")
    while int.from_bytes(rec[pos:pos + 4], "little") != 0x80:
        pos += int.from_bytes(rec[pos + 4:pos + 8], "little")
    mp = int.from_bytes(rec[pos + 0x20:pos + 0x22], "little")
    damaged.patch(frag + pos + mp, b"\x30")

    runs = []
    for img in (good, damaged):
        d = img.name
        for path in ["/docs/readme.txt", "/docs/comp.bin", "/docs/frag.bin", "/docs/listed.bin",
                     "/docs/secret.bin", "/top.txt", "/docs/missing"]:
            runs.append((img, [d, path]))
        runs += [
            (img, ["-i", "5", d]),
            (img, ["-i", "0", d]),
            (img, ["-i", "999999", d]),
            (img, ["-o", "out.bin", d, "/docs/comp.bin"]),
            (img, ["-n", "Zone.Identifier", d, "/docs/readme.txt"]),
            (img, ["-a", "INDEX_ALLOCATION", "-n", "$I30", d, "/docs"]),
            (img, ["-a", "0x30", d, "/top.txt"]),
        ]
    runs += [(dirty, [dirty.name, "/a.txt"]), (dirty, ["-f", dirty.name, "/a.txt"])]

    for img, argv in runs:
        before_md5, before_mtime = file_md5(img.path), os.stat(img.path).st_mtime_ns
        lease = Lease(img.path)
        try:
            ws.run(argv)
            if lease.supported:
                r.check(f"korvel {argv}: opened {img.name} read-only", lease.held() and not lease.broke)
        finally:
            lease.close()
        r.expect(f"korvel {argv}: bytes of {img.name}", file_md5(img.path), before_md5)
        r.expect(f"korvel {argv}: modification time of {img.name}", os.stat(img.path).st_mtime_ns,
                 before_mtime)

    # -o naming the device itself, under its own name, another spelling, a hard link or a
    # symbolic link (and the device named through a link): refused before the output is opened,
    # so nothing is truncated.
    os.link(good.path, ws.path("hard.img"))
    os.symlink(good.name, ws.path("soft.img"))
    t = korvel.text
    for out_name, device in [(good.name, good.name), ("./" + good.name, good.name),
                             ("hard.img", good.name), ("soft.img", good.name),
                             (good.name, "hard.img")]:
        for path in ["/docs/readme.txt", "/docs/comp.bin"]:
            argv = ["-o", out_name, device, path]
            lease = Lease(good.path)
            try:
                out, err, status = ws.run(argv)
                if lease.supported:
                    r.check(f"korvel {argv}: no open for writing", lease.held() and not lease.broke)
            finally:
                lease.close()
            r.expect(f"korvel {argv}: refused", (out, err, status),
                     (b"", t(f"Refusing to write to '{out_name}': it is the device '{device}' "
                             "itself.\n"), 1))
            r.expect(f"korvel {argv}: bytes of {good.name}", file_md5(good.path), good.md5)
    # Another file on the same file system is written as ever.
    out, err, status = ws.run(["-o", "other.bin", "hard.img", "/docs/readme.txt"])
    r.expect("-o beside the device: status", (err, status), (b"", 0))
    with open(ws.path("other.bin"), "rb") as f:
        r.expect("-o beside the device: contents", f.read(), b"hello\n")

    # The lease itself notices a read-write open, so the checks above can fail.
    lease = Lease(good.path)
    if lease.supported:
        subprocess.run([sys.executable, "-c", "import os, sys; os.close(os.open(sys.argv[1], os.O_RDWR))",
                        good.path], timeout=120)
        r.check("a read-write open breaks the lease", lease.broke)
    lease.close()


if __name__ == "__main__":
    main()
