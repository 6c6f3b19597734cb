"""dashmire's command line run as a program: the usage text and the dialog's -1 without a
terminal, the log file's lines and line ends, the flag order, the failure to create the log, and
on POSIX the terminal dialog driven over a pseudo-terminal in both languages."""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from korvel_run import Results, parse_args

USAGE = (
    "Usage: dashmire [-a] [-d] [-e] [-r [-f] [-s [-n]]] path\n\nOptions:\n\t-a\tScan all files including "
    "uncompressed files.\n\t-d\tReport compression directories.\n\t-e\tExact mode.\n\t-f\tForce rename "
    "and overwrite.\n\t-n\tNo backup file.\n\t-r\tTry to rescue files.\n\t-s\tSwap rescued file for "
    "original.\n"
)
REPORT = "# size=000001C01 compressed=000001C01 status=[Repeated data] repcode=41 \n"


def damaged_file(path):
    """7169 bytes (a tail of 3073) whose last 512 bytes are all 0x41."""
    with open(path, "wb") as f:
        f.write(bytes((1 + i * 7) % 251 + 1 for i in range(7169 - 512)) + b"A" * 512)


class Dashmire:
    def __init__(self, args):
        self.windows = args.windows == "1"
        self.path = os.path.join(args.bindir, "scanner", "dashmire" + (".exe" if self.windows else ""))
        self.emulator = [e for e in args.emulator.split(";") if e]
        self.sep = "\\" if self.windows else "/"

    def run(self, argv, cwd):
        env = dict(os.environ)
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        env.pop("DISPLAY", None)  # no display: the Windows dialog cannot be shown either
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run(self.emulator + [self.path] + argv, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=err, env=env, cwd=cwd, timeout=300)
            out.seek(0)
            err.seek(0)
            return out.read(), err.read(), p.returncode

    def text(self, s):
        b = s.encode()
        return b.replace(b"\n", b"\r\n") if self.windows else b


def log_of(cwd):
    with open(os.path.join(cwd, "00check.log"), "rb") as f:
        return f.read()


def command_line_tests(d, r):
    with tempfile.TemporaryDirectory() as cwd:
        out, err, status = d.run([], cwd)
        r.expect("no arguments: usage", out, d.text(USAGE))
        r.expect("no arguments: the dialog cannot be shown", status, 255)
        r.expect("no arguments: no log", os.path.exists(os.path.join(cwd, "00check.log")), False)

        out, err, status = d.run(["-a"], cwd)
        r.expect("options alone: status", (out, err, status), (b"", b"", 0))
        r.expect("options alone: an empty log", log_of(cwd), b"")

        os.mkdir(os.path.join(cwd, "d"))
        damaged_file(os.path.join(cwd, "d", "f"))
        # Without -a the uncompressed file is not examined; the flag applies to the second path.
        out, err, status = d.run(["d", "-a", "d", "-e"], cwd)
        path = "d" + d.sep + "f"
        r.expect("flag order: status", status, 0)
        r.expect("flag order: log lines in text mode", log_of(cwd), d.text(path + "\n" + REPORT))
        r.expect("flag order: console names the file off a terminal", out,
                 d.text(path + "\n\n" + REPORT + "\n"))
        r.expect("flag order: no progress line off a terminal", b"Scanning" in out, False)

        # Exact mode looks for 0xDF: the same file is good.
        out, err, status = d.run(["-e", "-a", "d"], cwd)
        r.expect("exact mode: nothing reported", (log_of(cwd), out, status), (b"", b"", 0))

        os.remove(os.path.join(cwd, "00check.log"))
        os.mkdir(os.path.join(cwd, "00check.log"))
        out, err, status = d.run(["-a", "d"], cwd)
        r.expect("log cannot be created: status", status, 2)
        r.expect("log cannot be created: nothing scanned", out, b"")
        r.check("log cannot be created: said on standard error",
                err.startswith(d.text("Cannot create 00check.log : ")), repr(err))


def pty_session(d, cwd, lang, keys):
    """Runs dashmire without arguments on a pseudo-terminal, sending each key once the screen
    shows its cue; returns everything the terminal received and the status."""
    import pty
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "LANG": lang}
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve(d.path, [d.path], env)
    screen = b""
    deadline = time.monotonic() + 60

    def wait_for(cue):
        nonlocal screen
        while cue not in screen and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                screen += chunk
        return cue in screen

    for cue, key in keys:
        if not wait_for(cue):
            break
        os.write(fd, key)
    wait_for(b"\0never")  # drain to the end
    done, status = os.waitpid(pid, os.WNOHANG)
    if done == 0:  # still waiting for a key that never came: no hang, a failure
        os.kill(pid, 9)
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    return screen, os.waitstatus_to_exitcode(status)


def terminal_dialog_tests(d, r):
    with tempfile.TemporaryDirectory() as cwd:
        cwd = os.path.realpath(cwd)
        damaged_file(os.path.join(cwd, "f"))
        # Path, Select, 104 (space), 105, 106, 109, Start (Enter); then OK in the message box.
        screen, status = pty_session(d, cwd, "C", [
            (b"[ ] Swap rescued file for original", b"\t\t "),  # the dialog, not the usage text
            (b"[X] Scan all files", b"\t\t\t\t"),
            (b"\033[?25l", b"\r"),
            (b"Push OK to exit.", b"\r"),
        ])
        text = screen.decode("utf-8", "replace")
        r.expect("terminal dialog: status after Start", status, 0)
        r.check("terminal dialog: usage first", text.replace("\r\n", "\n").startswith(USAGE), text[:200])
        r.check("terminal dialog: summary", ("\nSearch path: %s\nOptions: -a \n\n" % cwd)
                in text.replace("\r\n", "\n"), text[-600:])
        r.expect("terminal dialog: the scan ran", log_of(cwd), (cwd + "/f\n" + REPORT).encode())

    with tempfile.TemporaryDirectory() as cwd:
        screen, status = pty_session(d, cwd, "ja_JP.UTF-8", [
            (b"\xe7\xb5\x82\xe4\xba\x86", b"\033"),  # 終了 drawn: Escape
        ])
        text = screen.decode("utf-8", "replace")
        r.expect("terminal dialog in Japanese: Exit", status, 1)
        r.expect("terminal dialog Exit: no log", os.path.exists(os.path.join(cwd, "00check.log")), False)
        for t in ["検索パス", "オプション", "非圧縮ファイルも検査する", "救出したファイルを元のファイルと入れ替える",
                  "参照", "開始", "終了"]:
            r.check("terminal dialog in Japanese: " + t, t in text, "")


def main():
    args = parse_args()
    d = Dashmire(args)
    r = Results()
    command_line_tests(d, r)
    if not d.windows:
        terminal_dialog_tests(d, r)
    r.finish()


if __name__ == "__main__":
    main()
