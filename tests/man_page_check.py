"""A program's manual page against the program: the page renders without a warning and names the
program in its NAME line, it has the sections a reader looks for, and its OPTIONS section lists
exactly the options of the program's usage text, as a reader sees them rendered.
Usage: man_page_check.py PAGE PROGRAM"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO")
# An option where it starts a word, a bracket or an item of a list: "-a", "[-r", "-a, --attribute".
OPTION = re.compile(r"(?:^|(?<=[\s\[,|(]))(--?[A-Za-z?][A-Za-z0-9-]*)")
# The environment Debian's own page checks use, so a page that passes here passes there.
MAN_ENV = {"LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80", "PATH": os.environ["PATH"]}


def render_faults(page):
    faults = []
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", str(page)],
                       env=MAN_ENV, capture_output=True, text=True)
    if r.returncode != 0 or r.stderr:
        faults.append(f"man --warnings: status {r.returncode}\n{r.stderr}")
    r = subprocess.run(["lexgrog", str(page)], env=MAN_ENV, capture_output=True, text=True)
    program = page.stem
    if r.returncode != 0 or f'"{program} - ' not in r.stdout:
        faults.append(f"lexgrog finds no NAME line for {program}: {r.stdout}{r.stderr}")
    return faults


def rendered(page):
    # ASCII and no pager: hyphens stay "-", nothing is bold or underlined, nothing is hyphenated
    # differently from run to run.
    r = subprocess.run(["man", "-E", "ascii", "-l", str(page)], env=MAN_ENV, capture_output=True,
                       text=True, check=True)
    return re.sub(r".\x08", "", r.stdout).expandtabs()


def sections(text):
    found = {}
    name = None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            name = line.strip()
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def page_options(lines):
    """The options that OPTIONS lists as its items: the tags at the section's own indent. A short
    tag shares its line with the text, two blanks or more after it."""
    indent = min((len(l) - len(l.lstrip()) for l in lines if l.strip()), default=0)
    options = set()
    for line in lines:
        if not line.strip() or len(line) - len(line.lstrip()) != indent:
            continue
        tag = re.split(r"\s{2,}", line.strip())[0]
        if tag.startswith("-"):
            options.update(OPTION.findall(tag))
    return options


def help_text(program):
    # korvel and korvel-tree print their usage for --help; dashmire prints it when it has no
    # arguments, then finds no terminal for its dialog and ends.
    args = [] if pathlib.Path(program).stem == "dashmire" else ["--help"]
    with tempfile.TemporaryDirectory() as cwd:
        r = subprocess.run([program] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        left = os.listdir(cwd)
    if left:
        raise SystemExit(f"FAIL {program} {' '.join(args)} wrote {left}")
    return r.stdout + r.stderr


def main():
    page, program = pathlib.Path(sys.argv[1]), str(pathlib.Path(sys.argv[2]).resolve())
    faults = render_faults(page)
    text = rendered(page)
    found = sections(text)
    faults += [f"no {s} section" for s in SECTIONS if s not in found]
    listed = page_options(found.get("OPTIONS", []))
    usage = help_text(program)
    offered = set(OPTION.findall(usage))
    if not offered:
        faults.append(f"{program} printed no options:\n{usage}")
    for o in sorted(offered - listed):
        faults.append(f"{o} is in the usage text but not among the page's OPTIONS")
    for o in sorted(listed - offered):
        faults.append(f"{o} is among the page's OPTIONS but not in the usage text")
    for f in faults:
        print(f"FAIL {page.name}: {f}")
    print(f"{page.name}: {len(listed)} options, {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
