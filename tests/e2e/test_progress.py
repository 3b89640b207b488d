# SPDX-License-Identifier: Apache-2.0

"""The progress line: drawn only on a terminal, and gone from what stays on it."""

import fcntl
import os
import pty
import re
import struct
import subprocess
import termios

import pyte
import pytest

from korvane_run import TIMESTAMP, Workdir

COLUMNS, ROWS = 160, 60
STAMP = re.compile(TIMESTAMP)


@pytest.fixture(params=[20, 3000], ids=["fits-the-screen", "scrolls"])
def wd(request, server, db_name):
    """A working directory with a tree of request.param files and a directory no one may
    read."""
    with Workdir(server.uri, db_name) as w:
        w.count = request.param
        w.tree({f"d{i % 20:02}/f{i:05}": bytes([i % 251]) * (i % 3000) for i in range(w.count)})
        os.makedirs(os.path.join(w.path, "tree/closed/inner"))
        os.chmod(os.path.join(w.path, "tree/closed"), 0)
        w.settings(path="tree")
        yield w


def open_terminal():
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    return leader, follower


def run_on_terminal(wd, stdout_on_terminal):
    """Runs a scan with standard error (and maybe standard output) on a new
    terminal; returns (what the terminal received, standard output if piped)."""
    leader, follower = open_terminal()
    p = subprocess.Popen(wd.command("scan", as_nobody=True), cwd=wd.path,
                         stdin=subprocess.DEVNULL,
                         stdout=follower if stdout_on_terminal else subprocess.PIPE, stderr=follower)
    os.close(follower)
    received = bytearray()
    piped = b""
    if not stdout_on_terminal:
        piped = p.stdout.read()
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:  # the terminal closes when the program has ended
            break
        if not chunk:
            break
        received += chunk
    assert p.wait(timeout=120) == 0
    os.close(leader)
    return bytes(received), piped


def screen_of(data):
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    stream.feed(data)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def plain_run(wd):
    """stdout and stderr of the same scan on pipes, merged in order."""
    r = wd.run("scan", as_nobody=True, stderr=subprocess.STDOUT)
    assert r.status == 0
    return r.out


def mask(text):
    return STAMP.sub(b"STAMP", text)


def test_no_progress_without_a_terminal(wd):
    out = plain_run(wd)
    assert b"\r" not in out and b"\x1b" not in out
    assert out.startswith(b"ParaCount: 2")


def test_on_a_terminal_the_screen_keeps_only_the_output(wd):
    received, _ = run_on_terminal(wd, stdout_on_terminal=True)
    assert b"files found" in received or b"digesting:" in received
    want = mask(plain_run(wd)).decode("latin-1").split("\n")
    while want and not want[-1]:
        want.pop()
    got = [mask(line.encode("latin-1")).decode("latin-1") for line in screen_of(received)]
    # The screen shows the last ROWS lines of the output.
    if len(want) < ROWS:
        assert got == want
    else:
        assert got == want[-len(got):]


def test_with_output_piped_the_terminal_keeps_only_the_log(wd):
    received, piped = run_on_terminal(wd, stdout_on_terminal=False)
    assert b"digesting:" in received or b"files found" in received
    assert [mask(l.encode()) for l in screen_of(received)] == [
        b"STAMP open tree/closed: permission denied"]
    assert b"\x1b" not in piped and b"\r" not in piped
    assert piped.startswith(b"ParaCount: 2")
    assert piped.endswith(b"Number of files found: %d\nNumber of files checked: %d\n" % (wd.count, wd.count))
