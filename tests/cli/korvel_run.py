"""Runs the real korvel binary (the .exe under Wine for the Windows build) for the CLI tests."""
import argparse
import os
import subprocess
import sys
import tempfile


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--korvel", required=True)
    p.add_argument("--bindir", required=True)
    p.add_argument("--windows", default="0")
    p.add_argument("--emulator", default="")
    return p.parse_args()


class Korvel:
    def __init__(self, args):
        self.path = args.korvel
        self.bindir = args.bindir
        self.windows = args.windows == "1"
        self.emulator = [e for e in args.emulator.split(";") if e]

    def run(self, argv, env=None, cwd=None, stdout_path=None):
        """Returns (stdout bytes, stderr bytes, status). With stdout_path, standard output goes
        to that file (such as /dev/full) and comes back empty."""
        full_env = dict(os.environ)
        full_env.setdefault("WINEDEBUG", "-all")
        full_env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        if env:
            full_env.update(env)
        cmd = self.emulator + [self.path] + list(argv)
        # Files rather than pipes: Wine starts a program many times slower on pipes.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            target = open(stdout_path, "wb") if stdout_path else out
            try:
                p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=target, stderr=err,
                                   env=full_env, cwd=cwd, timeout=300)
            finally:
                if stdout_path:
                    target.close()
            out.seek(0)
            err.seek(0)
            return out.read(), err.read(), p.returncode

    def text(self, s):
        """The bytes a message text becomes on this target's standard error (text mode)."""
        b = s.encode()
        return b.replace(b"\n", b"\r\n") if self.windows else b


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name}\n{detail}")

    def expect(self, name, got, want):
        self.check(name, got == want, f"  want: {want!r}\n  got:  {got!r}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)
