"""Where platform code may live, checked over the sources: the operating system shows only in
platform/ and in the library modules that reach it (win32_io, unistr's text conversion, logging's
system log), never in the programs (korvel, the scanner); public headers read the same whatever was included before them; the little-endian
loads and the power-of-two test have one definition. Usage: structure_check.py SOURCE_DIR"""
import pathlib
import re
import sys

PLATFORM_MODULES = {"lib/win32_io.cpp", "lib/unistr.cpp", "lib/logging.cpp"}
SHARED_HELPERS = re.compile(
    r"^\s*(?:static\s+|inline\s+|constexpr\s+)*(?:bool|u?int\d+_t)\s+"
    r"(le16_at|le32_at|le64_at|sle64_at|is_power_of_two|le16|le32|le64s|power_of_two)\s*\(",
    re.M)


def sources(root, *dirs):
    for d in dirs:
        for p in sorted((root / d).rglob("*")):
            if p.suffix in (".cpp", ".h"):
                yield p.relative_to(root).as_posix(), p.read_text(errors="replace")


def main():
    root = pathlib.Path(sys.argv[1])
    faults = []
    for name, text in sources(root, "tool", "tree", "scanner", "lib", "include"):
        if re.search(r"\b_WIN32\b", text) and name not in PLATFORM_MODULES:
            faults.append(f"{name}: tests _WIN32 outside platform/ and the platform modules")
        if re.search(r"#\s*include\s*<windows\.h>", text):
            faults.append(f"{name}: includes <windows.h> itself instead of platform/win32.h")
    for name, text in sources(root, "include"):
        if re.search(r"KORVEL_PLATFORM_\w+_H|__has_include|#\s*include\s*\"win32\.h\"", text):
            faults.append(f"{name}: a public header that depends on the platform headers or on "
                          "what was included before it")
    for name, text in sources(root, "tool", "lib", "platform", "include"):
        if name == "include/ntfs/bitops.h":
            continue
        for m in SHARED_HELPERS.finditer(text):
            faults.append(f"{name}: own copy of {m.group(1)} (include/ntfs/bitops.h has it)")
    for f in faults:
        print(f"FAIL {f}")
    print(f"{len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
