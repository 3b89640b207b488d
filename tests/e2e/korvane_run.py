"""Runs the built korvane binary in a working directory of its own."""

import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

KORVANE = os.environ.get("KORVANE_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/korvane"))

USAGE = (
    b"\nUsage:\n    korvane scan <path>\n    korvane list\n    korvane data <ID>\n"
    b"    korvane compare <ID> <ID>\n\n"
    b"    scan - This will take a checksum of every file in the specified directory.\n"
    b"           This is done for all files recursively.  The results are written\n"
    b"           to the database.\n\n"
    b"    list - This will list out all reports in the database.\n\n"
    b"    data - This will dump all of the data entries from a given report.  The\n"
    b"           data consists of path / checksum pairs.\n\n"
    b"    compare - This will compare the checksum for each file in two different\n"
    b"              reports.  If a checksum has changed, it will be shown.  If a\n"
    b"              file is missing, it will be shown.  The ID for the older report\n"
    b"              is listed first, then the ID for the newer report.\n\n\n\n\t"
)

LOG_LINE = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

EMPTY_MD5 = b"d41d8cd98f00b204e9800998ecf8427e"


@dataclass
class Result:
    status: int
    out: bytes
    err: bytes

    @property
    def log(self):
        """The log messages without their timestamps; fails on a malformed line."""
        messages = []
        for line in self.err.split(b"\n")[:-1]:
            m = LOG_LINE.match(line)
            assert m, f"not a log line: {line!r}"
            messages.append(m.group(1))
        assert self.err == b"" or self.err.endswith(b"\n")
        return messages


class Workdir:
    """A world-readable temporary directory holding integrity.conf and a copy
    of the binary, so that an unprivileged user can run korvane there too."""

    def __init__(self, database_host=None, database=None):
        self.database_host = database_host
        self.database = database
        self.path = tempfile.mkdtemp(prefix="korvane-e2e-")
        os.chmod(self.path, 0o755)
        self.binary = os.path.join(self.path, "korvane")
        shutil.copy2(KORVANE, self.binary)
        os.chmod(self.binary, 0o755)

    def conf(self, text):
        with open(os.path.join(self.path, "integrity.conf"), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def settings(self, path=".", para_count="2", extra="", **db):
        """Writes integrity.conf; database settings default to the workdir's own."""
        text = f'reportName="nightly"\nhost="web 1"\npath="{path}"\nparaCount="{para_count}"\n'
        db.setdefault("databaseHost", self.database_host)
        db.setdefault("database", self.database)
        for key, value in db.items():
            if value is not None:
                text += f'{key}="{value}"\n'
        self.conf(text + extra)

    def run(self, *args, as_nobody=False, user=None, limits=(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=120):
        """Runs korvane here. as_nobody, or user (a name or number), runs it as that
        unprivileged user; limits are prlimit options, such as "--nofile=20:20"."""
        cmd = [self.binary, *args]
        user = "nobody" if as_nobody else user
        if user is not None:
            cmd = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups", *cmd]
        if limits:
            cmd = ["prlimit", *limits, *cmd]
        p = subprocess.run(cmd, cwd=self.path, stdout=stdout, stderr=stderr, timeout=timeout)
        return Result(p.returncode, p.stdout or b"", p.stderr or b"")

    def tree(self, files, root="tree"):
        """Creates files ({relative path: bytes}) under path/root; returns its path."""
        base = os.path.join(self.path, root)
        os.makedirs(base, exist_ok=True)
        os.chmod(base, 0o755)
        for name, content in files.items():
            full = os.path.join(base, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
        return base

    def cleanup(self):
        # chmod and rm by the tools: tests take permissions away, and some
        # trees are deeper than a path can name.
        subprocess.run(["chmod", "-R", "u+rwx", self.path], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.path], check=True)
