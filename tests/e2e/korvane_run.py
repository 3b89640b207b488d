# SPDX-License-Identifier: Apache-2.0

"""Runs the built korvane binary in a working directory of its own, and the
helpers that build its input and read its output."""

import hashlib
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

# The local time at the start of every log line.
TIMESTAMP = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
LOG_LINE = re.compile(rb"^" + TIMESTAMP + rb" (.*)$")

EMPTY_MD5 = b"d41d8cd98f00b204e9800998ecf8427e"

# Runs a command as an unprivileged user: root reads files whatever their mode.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def md5(data):
    """The MD5 digest of data in hexadecimal, as bytes like korvane's output."""
    return hashlib.md5(data).hexdigest().encode()


def lines_of(out):
    """The "digest path" lines of a scan's output (run with paraCount 2), each with
    its line feed."""
    assert out.startswith(b"ParaCount: 2"), out[:80]
    body = out.split(b"\n\nNumber of files found")[0][len(b"ParaCount: 2"):]
    return body + b"\n" if body else body


def missing_finding(path):
    """What compare prints for a file of the older report that the newer one lacks."""
    return b"\n\nERROR - missing file: " + path + b"\n\n"


def mismatch_finding(path, old, new):
    """What compare prints for a file whose digest changed from old to new."""
    return b"\n\nERROR - hashes don't match: " + path + b"\n" + old + b"\n" + new + b"\n\n"


def file_hashes_not_stored(result, files):
    """For a scan of `files` files whose store was cut short: checks that every file
    was checked and that the one log line says how many file hashes were not
    stored. Returns (at least, at most, why): "N of M" gives N twice, "N to K of M",
    written when the server went away with a batch in flight, gives N and K."""
    assert result.status == 1
    assert result.out.endswith(b"\nNumber of files found: %d\nNumber of files checked: %d\n"
                               % (files, files))
    [line] = result.log
    counts = re.fullmatch(rb"insert fileHash: (\d+)(?: to (\d+))? of %d file hashes not stored: "
                          rb"(.+)" % files, line)
    assert counts, line
    return int(counts.group(1)), int(counts.group(2) or counts.group(1)), counts.group(3)


def accounted_for(low, high, stored, total):
    """What a store cut short still owes its user: nothing stored twice (stored
    lists the keys of the documents the server holds, read through the
    driver), and every one of `total` documents either stored or counted in
    the log's "not stored" line, which said that between low and high of them
    are missing."""
    assert len(set(stored)) == len(stored), "a document was stored twice"
    assert low <= total - len(stored) <= high, (low, high, total - len(stored))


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
    of the binary, so that an unprivileged user can run korvane there too.
    As a context manager it removes itself at the end of the block."""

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

    def command(self, *args, as_nobody=False, user=None, limits=()):
        """The argument vector that runs this directory's korvane with args: as_nobody,
        or user (a name or number), runs it as that unprivileged user; limits are
        prlimit options, such as "--nofile=20:20"."""
        cmd = [self.binary, *args]
        if as_nobody:
            cmd = [*AS_NOBODY, *cmd]
        elif user is not None:
            cmd = ["setpriv", f"--reuid={user}", "--regid=nogroup", "--clear-groups", *cmd]
        return ["prlimit", *limits, *cmd] if limits else cmd

    def run(self, *args, as_nobody=False, user=None, limits=(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=120):
        p = subprocess.run(self.command(*args, as_nobody=as_nobody, user=user, limits=limits),
                           cwd=self.path, stdout=stdout, stderr=stderr, timeout=timeout)
        return Result(p.returncode, p.stdout or b"", p.stderr or b"")

    def start(self, *args):
        """Starts korvane in the background; returns its Popen for finish(). Its
        output goes to unnamed files, which, unlike a pipe nobody reads yet, never
        hold the run up."""
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        process = subprocess.Popen(self.command(*args), cwd=self.path, stdout=out, stderr=err)
        process.outputs = (out, err)
        return process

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

    def numbered_tree(self, count, per_dir, content):
        """Creates count files under path/tree, per_dir to a directory, named dNN/fNN by
        number with as many digits as per_dir - 1 has; file i holds content(i).
        Returns {path as korvane stores it: MD5 digest as a string}."""
        width = len(str(per_dir - 1))
        digests = {}
        for i in range(count):
            rel = f"d{i // per_dir:0{width}}/f{i % per_dir:0{width}}"
            if i % per_dir == 0:
                os.makedirs(os.path.join(self.path, "tree", rel.split("/")[0]))
            data = content(i)
            with open(os.path.join(self.path, "tree", rel), "wb") as f:
                f.write(data)
            digests[f"tree/{rel}"] = md5(data).decode()
        return digests

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        # chmod and rm by the tools: tests take permissions away, and some
        # trees are deeper than a path can name.
        subprocess.run(["chmod", "-R", "u+rwx", self.path], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.path], check=True)


def finish(process, timeout):
    """Waits for a run that Workdir.start began; returns its Result."""
    process.wait(timeout=timeout)
    streams = []
    for f in process.outputs:
        f.seek(0)
        streams.append(f.read())
        f.close()
    return Result(process.returncode, *streams)
