"""Shared pieces of the extraction tests: images from the builder's front end (mkimage), The Sleuth
Kit as an independent reader, update sequence removal for block-wise output, and the check that
korvel never changes the image it reads (bytes and modification time)."""
import hashlib
import os
import shutil
import subprocess
import tempfile

class Entry:
    """One line of the builder's manifest: a stream and the MD5 of the bytes a reader returns."""

    def __init__(self, line):
        path, record, stream, size, md5 = line.split("\t")
        self.path = path
        self.record = int(record)
        self.stream = stream
        self.size = int(size)
        self.md5 = md5


def md5(data):
    return hashlib.md5(data).hexdigest()


def file_md5(path):
    h = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class Image:
    """An image built from a description, with its manifest and a snapshot of its bytes."""

    def __init__(self, ws, name, desc):
        self.ws = ws
        self.name = name  # relative to the workspace, which is every program's directory
        self.path = os.path.join(ws.dir, name)
        with open(os.path.join(ws.dir, name + ".desc"), "w") as f:
            f.write(desc)
        manifest = name + ".manifest"
        cmd = ws.korvel.emulator + [ws.mkimage, "-f", name + ".desc", "-m", manifest, name]
        p = subprocess.run(cmd, cwd=ws.dir, capture_output=True, timeout=600)
        if p.returncode != 0:
            raise RuntimeError(f"mkimage {name}: {p.stderr.decode(errors='replace')}")
        self.entries = []
        self.partitions = []  # byte offsets of the volumes of a disk image
        with open(os.path.join(ws.dir, manifest)) as f:
            for line in f.read().splitlines():
                if line.startswith("# partition"):
                    self.partitions.append(int(line.split()[-1]))
                elif line.startswith("#"):
                    continue  # what records are beyond their streams: links, times, deletion
                elif line:
                    self.entries.append(Entry(line))
        self.snapshot()

    def snapshot(self):
        """What korvel must leave as it is; taken again after a test damages the image."""
        self.md5 = file_md5(self.path)
        self.mtime = os.stat(self.path).st_mtime_ns

    def record_offset(self, record):
        """Byte offset of an MFT record, for a volume whose $MFT is one run."""
        with open(self.path, "rb") as f:
            boot = f.read(512)
        sector = int.from_bytes(boot[0x0B:0x0D], "little")
        cluster = sector * boot[0x0D]
        mft_lcn = int.from_bytes(boot[0x30:0x38], "little")
        code = int.from_bytes(boot[0x40:0x41], "little", signed=True)
        size = cluster * code if code > 0 else 1 << -code
        return mft_lcn * cluster + record * size

    def attribute_value_offset(self, record, type_code):
        """Byte offset of the value of the first resident attribute of a type in a record."""
        at = self.record_offset(record)
        with open(self.path, "rb") as f:
            f.seek(at)
            rec = f.read(1024)
        pos = int.from_bytes(rec[0x14:0x16], "little")
        while pos + 8 <= len(rec):
            t = int.from_bytes(rec[pos:pos + 4], "little")
            length = int.from_bytes(rec[pos + 4:pos + 8], "little")
            if t == 0xFFFFFFFF or length == 0:
                break
            if t == type_code:
                return at + pos + int.from_bytes(rec[pos + 0x14:pos + 0x16], "little")
            pos += length
        raise KeyError(f"no attribute {type_code:#x} in record {record}")

    def patch(self, offset, data):
        with open(self.path, "r+b") as f:
            f.seek(offset)
            f.write(data)
        self.snapshot()

    def entry(self, path, stream=""):
        for e in self.entries:
            if e.path == path and e.stream == stream:
                return e
        raise KeyError(f"{path}:{stream} not in the manifest of {self.name}")

    def mtime_unchanged(self):
        return os.stat(self.path).st_mtime_ns == self.mtime

    def unchanged(self):
        return self.mtime_unchanged() and file_md5(self.path) == self.md5


class Workspace:
    """A directory of images for one test file; every korvel run starts in it."""

    def __init__(self, korvel, results):
        self.korvel = korvel
        self.r = results
        self.dir = tempfile.mkdtemp(prefix="korvel-extract-")
        exe = "mkimage.exe" if korvel.windows else "mkimage"
        self.mkimage = os.path.join(korvel.bindir, "tools", exe)
        self.images = []

    def image(self, name, desc):
        img = Image(self, name, desc)
        self.images.append(img)
        return img

    def path(self, name):
        return os.path.join(self.dir, name)

    def run(self, argv, env=None):
        """Runs korvel; checks afterwards that no image's modification time moved."""
        out, err, status = self.korvel.run(argv, env=env, cwd=self.dir)
        for img in self.images:
            self.r.check(f"{img.name}: modification time unchanged after korvel {argv}",
                         img.mtime_unchanged())
        return out, err, status

    def close(self):
        for img in self.images:
            self.r.check(f"{img.name}: bytes and modification time unchanged", img.unchanged())
        shutil.rmtree(self.dir, ignore_errors=True)


def unprotect(data, block):
    """Removes the update sequence protection of every whole block of `block` bytes, as korvel
    does for $MFT records and index blocks; None when a block fails its check."""
    out = bytearray(data)
    for start in range(0, len(out) - block + 1, block):
        usa = int.from_bytes(out[start + 4:start + 6], "little")
        count = int.from_bytes(out[start + 6:start + 8], "little")
        usn = out[start + usa:start + usa + 2]
        for i in range(1, count):
            end = start + i * 512
            if out[end - 2:end] != usn:
                return None
            out[end - 2:end] = out[start + usa + 2 * i:start + usa + 2 * i + 2]
    return bytes(out)


class Tsk:
    """The Sleuth Kit over one image: addresses from fls, contents from icat."""

    def __init__(self, image, offset=0, sector_size=512):
        self.image = image
        self.args = []
        if offset:
            self.args = ["-o", str(offset // 512)]
            if sector_size != 512:
                self.args += ["-b", str(sector_size)]
        self._addr = None

    @staticmethod
    def available():
        return shutil.which("fls") is not None and shutil.which("icat") is not None

    def addresses(self):
        """"/path" or "/path:stream" -> the address icat takes."""
        if self._addr is None:
            p = subprocess.run(["fls", "-r", "-p"] + self.args + [self.image.path],
                               capture_output=True, timeout=300)
            self._addr = {}
            for line in p.stdout.decode("utf-8", errors="replace").splitlines():
                if ":\t" not in line or " " not in line:
                    continue
                head, name = line.split(":\t", 1)
                addr = head.split(" ", 1)[1]
                if addr.startswith("*"):
                    continue
                self._addr["/" + name] = addr
        return self._addr

    def cat(self, addr):
        p = subprocess.run(["icat"] + self.args + [self.image.path, addr], capture_output=True,
                           timeout=300)
        return p.stdout if p.returncode == 0 else None

    def cat_entry(self, e):
        key = e.path + (":" + e.stream if e.stream else "")
        addr = self.addresses().get(key)
        return None if addr is None else self.cat(addr)


def run_suite(run_all):
    """Runs run_all(korvel, results, workspace) on the command line's korvel, removes the
    workspace whatever happens, then reports and exits with the results' status."""
    from korvel_run import Korvel, Results, parse_args
    korvel = Korvel(parse_args())
    r = Results()
    ws = Workspace(korvel, r)
    try:
        run_all(korvel, r, ws)
    finally:
        ws.close()
    r.finish()
