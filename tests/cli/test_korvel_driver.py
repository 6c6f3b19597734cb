"""korvel's extraction driver over a stand-in for the volume layers (korvel_fake; see
tests/cli/fake_library.cpp for what a "fake:" device name holds): what is copied, block by block
or 4096 bytes at a time, every failure road with its message and status, and that everything
acquired is released in order. Compares standard output, standard error and the status exactly."""
import os
import tempfile

from korvel_run import Korvel, Results, parse_args

MOUNTED = "fake: mounted, flags 0x1\n"
PATH = "fake: open path '/f'\n"
DATA = "fake: open attribute 0x80 without a name (length 0)\n"
RELEASED = "fake: attribute released\n"
CLOSED = "fake: inode closed\n"
UNMOUNTED = "fake: unmounted\n"
RELEASE = RELEASED + CLOSED + UNMOUNTED
EIO_TEXT = "Input/output error"
ENOENT_TEXT = "No such file or directory"
ENOSPC_TEXT = "No space left on device"
READ_FAILED = f"ERROR: Couldn't read file : {EIO_TEXT}\n"
OUTPUT_FAILED = f"ERROR: Couldn't output all data! : {ENOSPC_TEXT}\n"


def data(n):
    """The first n bytes of every fake attribute."""
    return bytes(i % 251 for i in range(n))


def inode(n):
    return f"fake: open inode {n}\n"


def attr(t):
    return f"fake: open attribute 0x{t:x} without a name (length 0)\n"


def bad_block(size):
    return f"Unsupported block size {size} (not a power of two from 512 to 65536 bytes).\n"


# (name, arguments, standard output, standard error, status)
COPIES = [
    ("plain copy, 4096 bytes a pass", ["fake:size=10000", "/f"], data(10000),
     MOUNTED + PATH + DATA + RELEASE, 0),
    ("empty attribute", ["fake:size=0", "/f"], b"", MOUNTED + PATH + DATA + RELEASE, 0),
    # $DATA of the MFT and its mirror goes record by record; a short tail is not written.
    ("MFT record by record", ["-i", "0", "fake:size=3000,record=1024"], data(2048),
     MOUNTED + inode(0) + DATA + RELEASE, 0),
    ("mirror record by record", ["-i", "1", "fake:size=3000,record=512"], data(2560),
     MOUNTED + inode(1) + DATA + RELEASE, 0),
    ("largest record size", ["-i", "0", "fake:size=140000,record=65536"], data(131072),
     MOUNTED + inode(0) + DATA + RELEASE, 0),
    ("another attribute of the MFT is plain", ["-i", "0", "-a", "0xB0",
                                               "fake:size=3000,record=1024"],
     data(3000), MOUNTED + inode(0) + attr(0xB0) + RELEASE, 0),
    ("index allocation by index block", ["-a", "INDEX_ALLOCATION",
                                         "fake:size=10000,index=4096", "/f"],
     data(8192), MOUNTED + PATH + attr(0xA0) + RELEASE, 0),
    ("smallest index block", ["-a", "0xA0", "fake:size=1300,index=512", "/f"], data(1024),
     MOUNTED + PATH + attr(0xA0) + RELEASE, 0),
    ("index allocation without an index root is plain", ["-a", "0xA0", "fake:size=5000", "/f"],
     data(5000), MOUNTED + PATH + attr(0xA0) + RELEASE, 0),
    ("index block size 0 is plain", ["-a", "0xA0", "fake:size=5000,index=0", "/f"],
     data(5000), MOUNTED + PATH + attr(0xA0) + RELEASE, 0),
    # Failures.
    ("file missing", ["fake:noinode", "/f"], b"",
     MOUNTED + PATH + f"ERROR: Couldn't open inode : {ENOENT_TEXT}\n" + UNMOUNTED, 1),
    ("inode missing", ["-i", "77", "fake:noinode"], b"",
     MOUNTED + inode(77) + f"ERROR: Couldn't open inode : {ENOENT_TEXT}\n" + UNMOUNTED, 1),
    ("attribute missing", ["fake:noattr", "/f"], b"",
     MOUNTED + PATH + DATA + "Cannot find attribute type 0x80.\n" + CLOSED + UNMOUNTED, 1),
    # What was read before a failure stays written, and the status says the copy is not whole.
    ("read failure", ["fake:size=10000,readfail=8192", "/f"], data(8192),
     MOUNTED + PATH + DATA + READ_FAILED + RELEASE, 1),
    ("read failure at the start", ["fake:size=10000,readfail=0", "/f"], b"",
     MOUNTED + PATH + DATA + READ_FAILED + RELEASE, 1),
    ("block read failure", ["-i", "0", "fake:size=4096,record=1024,readfail=2500"], data(2048),
     MOUNTED + inode(0) + DATA + READ_FAILED + RELEASE, 1),
]

# Block sizes from the volume that no copy buffer is grown for: (arguments, size).
BAD_BLOCKS = [
    (["-i", "0", "fake:size=4096,record=3"], 3),
    (["-i", "0", "fake:size=4096,record=256"], 256),
    (["-i", "1", "fake:size=4096,record=1000"], 1000),
    (["-i", "0", "fake:size=4096,record=131072"], 131072),
    (["-i", "0", "fake:size=4096,record=0x80000000"], 0x80000000),
    (["-a", "0xA0", "fake:size=4096,index=0xFFFFFFFF", "/f"], 0xFFFFFFFF),
    (["-a", "0xA0", "fake:size=4096,index=0x7FFFFFFF", "/f"], 0x7FFFFFFF),
    (["-a", "0xA0", "fake:size=4096,index=768", "/f"], 768),
    (["-a", "0xA0", "fake:size=4096,index=100000", "/f"], 100000),
    (["-a", "0xA0", "fake:size=4096,index=1", "/f"], 1),
]


def main():
    args = parse_args()
    korvel = Korvel(args)
    korvel.path = os.path.join(os.path.abspath(args.bindir), "tests",
                               "korvel_fake.exe" if korvel.windows else "korvel_fake")
    r = Results()

    def expect_run(name, argv, out_want, err_want, status_want, **kw):
        out, err, status = korvel.run(argv, **kw)
        r.expect(f"{name}: status", status, status_want)
        r.expect(f"{name}: stdout", out, out_want)
        r.expect(f"{name}: stderr", err, korvel.text(err_want))

    for name, argv, out_want, err_want, status_want in COPIES:
        expect_run(name, argv, out_want, err_want, status_want)

    for argv, size in BAD_BLOCKS:
        opened = inode(argv[1]) + DATA if argv[0] == "-i" else PATH + attr(0xA0)
        expect_run(f"block size {size}", argv, b"", MOUNTED + opened + bad_block(size) + RELEASE, 1)

    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, "out.bin")
        expect_run("output file", ["-o", out_file, "fake:size=5000", "/f"], b"",
                   MOUNTED + PATH + DATA + RELEASE, 0)
        with open(out_file, "rb") as f:
            r.expect("output file: contents", f.read(), data(5000))
        # A missing attribute leaves the output file behind, empty.
        expect_run("output file, attribute missing", ["-o", out_file, "fake:noattr", "/f"], b"",
                   MOUNTED + PATH + DATA + "Cannot find attribute type 0x80.\n" + CLOSED +
                   UNMOUNTED, 1)
        r.expect("output file, attribute missing: size", os.path.getsize(out_file), 0)
        expect_run("output file that cannot be created",
                   ["-o", os.path.join(tmp, "no", "such", "dir"), "fake:size=5000", "/f"], b"",
                   MOUNTED + PATH + CLOSED + UNMOUNTED, 1)

    # A full disk: the data is lost when the loop writes it, or only when the output is closed
    # or standard output flushed at the end (a small copy the C runtime buffers; the Windows one
    # may write it at once). Either way it is reported once, and the status is 1.
    in_loop = MOUNTED + PATH + DATA + OUTPUT_FAILED + RELEASE
    at_close = MOUNTED + PATH + DATA + RELEASED + OUTPUT_FAILED + CLOSED + UNMOUNTED
    if os.path.exists("/dev/full"):
        for size, allowed in [(10000, [in_loop]), (100, [at_close, in_loop])]:
            runs = [(f"standard output full, {size} bytes", [f"fake:size={size}", "/f"],
                     {"stdout_path": "/dev/full"})]
            if not korvel.windows:
                runs.append((f"output file full, {size} bytes",
                             ["-o", "/dev/full", f"fake:size={size}", "/f"], {}))
            for name, argv, kw in runs:
                out, err, status = korvel.run(argv, **kw)
                r.expect(f"{name}: status", status, 1)
                r.expect(f"{name}: stdout", out, b"")
                r.check(f"{name}: stderr", err in [korvel.text(a) for a in allowed],
                        f"  want one of: {allowed!r}\n  got:  {err!r}")
    r.finish()


if __name__ == "__main__":
    main()
