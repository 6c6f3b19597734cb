"""korvel's command line: every option error, the usage and version texts, exit statuses.
Compares standard output, standard error and the status exactly."""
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

# Options that parse cleanly reach the mount; until the volume layer lands it fails.
ACCEPTED = [
    ("type name", ["-a", "DATA", DEV, "/f"]),
    ("type name with dollar", ["-a", "$DATA", DEV, "/f"]),
    ("type in hex", ["-a", "0x80", DEV, "/f"]),
    ("type in decimal", ["-a", "128", DEV, "/f"]),
    ("type 256", ["-a", "256", DEV, "/f"]),
    ("type with trailing text", ["-a", "0x90xyz", DEV, "/f"]),
    ("last table name", ["--attribute", "LOGGED_UTILITY_STREAM", DEV, "/f"]),
    ("inode with range", ["-i", "5-", DEV]),
    ("empty inode", ["-i", "", DEV]),
    ("octal inode", ["--inode", "010", DEV]),
    ("options after the arguments", [DEV, "-i", "5", "-f", "-o", "out.bin"]),
    ("attribute name", ["-n", "stream", DEV, "/f"]),
    ("log debug is no error", ["--log-debug", "--log-colour", "--log-color", "--log-trace",
                               DEV, "/f"]),
    ("quiet alone", ["-q", DEV, "/f"]),
    ("verbose alone", ["-v", "--verbose", DEV, "/f"]),
]
MOUNT_ERROR_TEXT = "Function not implemented"


def main():
    korvel = Korvel(parse_args())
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

    for name, argv in ACCEPTED:
        out, err, status = korvel.run(argv)
        want = (f"Couldn't mount device '{DEV}' : {MOUNT_ERROR_TEXT}\n"
                f"ERROR: couldn't mount volume : {MOUNT_ERROR_TEXT}\n")
        if "--log-colour" in argv:
            red, reset = "\033[01;31m", "\033[0m"
            want = "".join(f"{red}{line}\n{reset}" for line in want.splitlines())
        r.expect(f"{name}: status", status, 1)
        r.expect(f"{name}: stdout", out, b"")
        r.expect(f"{name}: stderr", err, korvel.text(want))
    if not korvel.windows:
        # The locale comes from the environment after parsing; a bad one is only reported.
        out, err, status = korvel.run(["-i", "5", DEV], env={"LC_ALL": "xx_XX.bogus"})
        r.expect("bad locale: status", status, 1)
        r.expect("bad locale: stderr", err, korvel.text(
            "Failed to set locale, using default 'C'.\n"
            f"Couldn't mount device '{DEV}' : {MOUNT_ERROR_TEXT}\n"
            f"ERROR: couldn't mount volume : {MOUNT_ERROR_TEXT}\n"))
    r.finish()


if __name__ == "__main__":
    main()
