"""korvel's command line: every option error, the usage and version texts, exit statuses.
Compares standard output, standard error and the status exactly."""
import os
import tempfile

from korvel_run import Korvel, Results, parse_args

USAGE = (
    "\nUsage: korvel [options] device [file]\n\n"
    "    -a, --attribute TYPE       Display this attribute type\n"
    "    -n, --attribute-name NAME  Display this attribute name\n"
    "    -i, --inode NUM            Display this inode\n\n"
    "    -f, --force                Use less caution\n"
    "    -h, --help                 Print this help\n"
    "    -o, --output-file FILE     Output file\n"
    "    -q, --quiet                Less output\n"
    "    -V, --version              Version information\n"
    "    -v, --verbose              More output\n\n"
    "Developers' email address: (none)\n\n"
)
VERSION = (
    "\nkorvel v1.13.1 (libmerrow 9:0:0) - Concatenate files and print on the standard output.\n\n"
    "Copyright (c) 2026 The korvel developers\n"
    "Written by the korvel team: the command line and the extraction driver,\n"
    "the read-only NTFS library libmerrow and its LZNT1 decoder,\n"
    "and the damage scanner dashmire that runs korvel.\n"
    "\nkorvel is distributed under the terms of its licence; see https://korvel.invalid/licence\n"
    "Developers' email address: (none)\n\n"
)
DEV = "nosuch.img"
NEEDS_FILE = "You must specify a file or inode with the -i option.\n"
QV = "You may not use --quiet and --verbose at the same time.\n"

# (name, arguments, standard error before the usage text, usage follows)
OPTION_ERRORS = [
    ("no arguments", [], "You must specify a device.\n"),
    ("help", ["-h"], ""),
    ("long help", ["--help"], ""),
    ("question mark", ["-?"], ""),
    ("help skips the checks", ["-h", "-q", "-v"], ""),
    ("unknown letter", ["-x", DEV, "/f"], ""),
    ("unknown letter in a cluster", ["--log-debug", "-xv", DEV, "/f"], ""),
    # -? asks for help wherever it stands, also in a cluster after a --log- option.
    ("question mark first in a cluster", ["--log-debug", "-?v", DEV, "/f"], ""),
    ("question mark last in a cluster", ["--log-debug", "-v?", DEV, "/f"], ""),
    ("question mark after quiet", ["--log-quiet", "-q?", DEV, "/f"], ""),
    ("question mark after a log option", ["--log-debug", "-?", DEV, "/f"], ""),
    ("question mark mid-cluster", ["--log-trace", "-f?v", DEV, "/f"], ""),
    ("unknown long option", ["--bogus", DEV, "/f"], ""),
    ("missing argument", [DEV, "/f", "-i"], ""),
    ("device only", [DEV], NEEDS_FILE),
    ("file and inode", [DEV, "/f", "-i", "5"], "You can't specify both a file and inode.\n"),
    ("three arguments", [DEV, "/a", "/b"], "You must specify exactly one file.\n"),
    ("four arguments", [DEV, "/a", "/b", "/c"], "You must specify exactly one file.\n" * 2),
    ("lowercase type name", ["-a", "data", DEV, "/f"], "Couldn't parse attribute.\n"),
    ("type 257", ["-a", "257", DEV, "/f"], "Couldn't parse attribute.\n"),
    ("type 0", ["-a", "0", DEV, "/f"], "Couldn't parse attribute.\n"),
    ("negative type", ["-a", "-16", DEV, "/f"], "Couldn't parse attribute.\n"),
    ("second type, same value", ["-a", "0x80", "-a", "0x80", DEV, "/f"],
     "You must specify exactly one attribute.\n"),
    ("second inode, same value", ["-i", "5", "-i", "5", DEV],
     "You must specify exactly one inode.\n"),
    ("inode with junk", ["-i", "12abc", DEV],
     "Invalid number '12a'.\nCouldn't parse inode number.\n" + NEEDS_FILE),
    ("negative inode", ["-i", "-5", DEV],
     "Invalid size '-5'.\nCouldn't parse inode number.\n" + NEEDS_FILE),
    ("inode out of range", ["-i", "99999999999999999999", DEV],
     "Invalid size '99999999999999999999'.\nCouldn't parse inode number.\n" + NEEDS_FILE),
    ("quiet and verbose", ["-q", "-v", "-i", "5", DEV], QV),
    ("log-quiet and verbose", ["--log-quiet", "-v", "-i", "5", DEV], QV),
    ("quiet and log-verbose", ["-q", "--log-verbose", "-i", "5", DEV], QV),
    ("no device, quiet and verbose", ["-q", "-v"], "You must specify a device.\n" + QV),
    ("unknown log option", ["--log-bogus", "-i", "5", DEV], ""),
    ("log option with a suffix", ["--log-debug=1", "-i", "5", DEV], ""),
    ("log option in another case", ["--LOG-DEBUG", "-i", "5", DEV], ""),
    ("unknown log option seen with debug", ["--log-debug", "--log-bogus"],
     "Unknown logging option '--log-bogus'\nYou must specify a device.\n"),
    ("empty attribute name", ["-n", "", DEV, "/f"],
     "Invalid attribute name '' : File name too long\n"),
    ("debug shows the inode parse", ["--log-debug", "-i", "0x1F"],
     "Parsing size '0x1F'.\nParsed size = 31.\nYou must specify a device.\n"),
    ("debug shows an empty inode", ["--log-debug", "-i", ""],
     "Parsing size ''.\nParsed size = 0.\nYou must specify a device.\n"),
    ("debug shows a range end", ["--log-debug", "-i", "5-9"],
     "Parsing size '5-9'.\nParsed size = 5.\nYou must specify a device.\n"),
]

# Options that parse cleanly reach the driver. They run in korvel_fake (korvel's own driver over
# a stand-in for the volume layers, tests/cli/fake_library.cpp), which logs what the driver asks
# for, so each row shows the value parsed: (name, arguments, what is opened, attribute asked for,
# environment). FAKE is an empty volume.
FAKE = "fake:"


def opened_path(p):
    return f"fake: open path '{p}'\n"


def opened_inode(n):
    return f"fake: open inode {n}\n"


def unnamed(t):
    return f"fake: open attribute 0x{t:x} without a name (length 0)\n"


def named(t, units):
    return f"fake: open attribute 0x{t:x} named {units}\n"


UTF8 = {"LC_ALL": "C.UTF-8"}
ACCEPTED = [
    ("no type is $DATA", [FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type name", ["-a", "DATA", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type name with dollar", ["-a", "$DATA", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type in hex", ["-a", "0x80", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type in decimal", ["-a", "128", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type in octal", ["-a", "0200", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("type 256", ["-a", "256", FAKE, "/f"], opened_path("/f"), unnamed(0x100), None),
    ("type 1", ["-a", "1", FAKE, "/f"], opened_path("/f"), unnamed(0x1), None),
    ("type with trailing text", ["-a", "0x90xyz", FAKE, "/f"], opened_path("/f"), unnamed(0x90),
     None),
    ("first table name", ["-a", "STANDARD_INFORMATION", FAKE, "/f"], opened_path("/f"),
     unnamed(0x10), None),
    ("last table name", ["--attribute", "LOGGED_UTILITY_STREAM", FAKE, "/f"], opened_path("/f"),
     unnamed(0x100), None),
    ("inode with range", ["-i", "5-", FAKE], opened_inode(5), unnamed(0x80), None),
    ("empty inode", ["-i", "", FAKE], opened_inode(0), unnamed(0x80), None),
    ("octal inode", ["--inode", "010", FAKE], opened_inode(8), unnamed(0x80), None),
    ("hex inode", ["-i", "0x1F", FAKE], opened_inode(31), unnamed(0x80), None),
    ("largest inode", ["-i", "0x7fffffffffffffff", FAKE], opened_inode(0x7fffffffffffffff),
     unnamed(0x80), None),
    ("options after the arguments", [FAKE, "-i", "5", "-f", "-o", "out.bin"], opened_inode(5),
     unnamed(0x80), None),
    ("file path as given", [FAKE, "/a dir/b.txt"], opened_path("/a dir/b.txt"), unnamed(0x80),
     None),
    ("attribute name", ["-n", "stream", FAKE, "/f"], opened_path("/f"),
     named(0x80, "0073 0074 0072 0065 0061 006d"), None),
    ("later attribute name wins", ["-n", "one", "--attribute-name", "ab", FAKE, "/f"],
     opened_path("/f"), named(0x80, "0061 0062"), None),
    ("type and name", ["-a", "INDEX_ROOT", "-n", "$I30", FAKE, "/f"], opened_path("/f"),
     named(0x90, "0024 0049 0033 0030"), None),
    # Converted before the locale is set, through the environment's character set.
    ("non-ASCII attribute name", ["-n", "\u00e9t\u00e9", FAKE, "/f"], opened_path("/f"),
     named(0x80, "00e9 0074 00e9"), UTF8),
    ("log debug is no error", ["--log-debug", "--log-colour", "--log-color", "--log-trace",
                               FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("quiet alone", ["-q", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
    ("verbose alone", ["-v", "--verbose", FAKE, "/f"], opened_path("/f"), unnamed(0x80), None),
]
MOUNTED = "fake: mounted, flags 0x1\n"
RELEASE = "fake: attribute released\nfake: inode closed\nfake: unmounted\n"
MOUNT_ERROR_TEXT = "No such file or directory"
MOUNT_FAILED = [
    f"Error opening partition device : {MOUNT_ERROR_TEXT}\n",
    f"Failed to startup volume : {MOUNT_ERROR_TEXT}\n",
    f"Couldn't mount device '{DEV}' : {MOUNT_ERROR_TEXT}\n",
    f"ERROR: couldn't mount volume : {MOUNT_ERROR_TEXT}\n",
]


def main():
    args = parse_args()
    korvel = Korvel(args)
    r = Results()
    for name, argv, before in OPTION_ERRORS:
        out, err, status = korvel.run(argv)
        r.expect(f"{name}: status", status, 1)
        r.expect(f"{name}: stdout", out, b"")
        r.expect(f"{name}: stderr", err, korvel.text(before + USAGE))

    for name, argv, want in [
        ("version", ["-V"], VERSION),
        ("long version", ["--version"], VERSION),
        ("version with an option error", ["-V", "-a", "nope"],
         "Couldn't parse attribute.\n" + VERSION + USAGE),
        ("version and help", ["--version", "-h"], VERSION + USAGE),
    ]:
        out, err, status = korvel.run(argv)
        r.expect(f"{name}: status", status, 1)
        r.expect(f"{name}: stdout", out, b"")
        r.expect(f"{name}: stderr", err, korvel.text(want))

    fake = Korvel(args)
    fake.path = os.path.join(os.path.abspath(args.bindir), "tests",
                             "korvel_fake.exe" if korvel.windows else "korvel_fake")
    with tempfile.TemporaryDirectory() as tmp:
        for name, argv, opened, attribute, env in ACCEPTED:
            out, err, status = fake.run(argv, env=env, cwd=tmp)
            r.expect(f"{name}: status", status, 0)
            r.expect(f"{name}: stdout", out, b"")
            r.expect(f"{name}: stderr", err, korvel.text(MOUNTED + opened + attribute + RELEASE))

    # The real binary: a device that does not mount.
    out, err, status = korvel.run(["-i", "5", DEV])
    r.expect("mount fails: status", status, 1)
    r.expect("mount fails: stdout", out, b"")
    r.expect("mount fails: stderr", err, korvel.text("".join(MOUNT_FAILED)))
    out, err, status = korvel.run(["--log-colour", "-i", "5", DEV])
    red, reset = "\033[01;31m", "\033[0m"
    r.expect("mount fails in colour: stderr", err,
             korvel.text("".join(f"{red}{line}{reset}" for line in MOUNT_FAILED)))
    if not korvel.windows:
        # The locale comes from the environment after parsing; a bad one is only reported.
        out, err, status = korvel.run(["-i", "5", DEV], env={"LC_ALL": "xx_XX.bogus"})
        r.expect("bad locale: status", status, 1)
        r.expect("bad locale: stderr", err, korvel.text(
            "Failed to set locale, using default 'C'.\n" + "".join(MOUNT_FAILED)))
    r.finish()


if __name__ == "__main__":
    main()
