# SPDX-License-Identifier: Apache-2.0

"""The scan command, the command line and the configuration, end to end."""

import os
import random
import subprocess

import pytest

from korvane_run import EMPTY_MD5, USAGE, md5


def scan_output(para_count, lines, found, checked=None):
    checked = found if checked is None else checked
    out = b"ParaCount: " + str(para_count).encode()
    out += b"".join(d + b" " + p + b"\n" for d, p in lines)
    return out + b"\nNumber of files found: %d\nNumber of files checked: %d\n" % (found, checked)


def test_scan_prints_digests_in_walk_order_and_the_counts(wd):
    wd.tree({"b": b"bee", "a/z": b"zed", "c": b"", "Z": b"upper"})
    wd.settings(path="tree")
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    assert r.out == scan_output(
        2,
        [(md5(b"upper"), b"tree/Z"), (md5(b"zed"), b"tree/a/z"), (md5(b"bee"), b"tree/b"),
         (EMPTY_MD5, b"tree/c")],
        4,
    )


@pytest.mark.parametrize("para_count", ["1", "3", "64", "+0010", "9223372036854775807"])
def test_output_is_the_same_for_every_worker_count(wd, para_count):
    wd.tree({f"d{i % 4}/f{i:03}": bytes([i]) * (i * 37) for i in range(60)})
    wd.settings(path="tree", para_count=para_count)
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    lines = [(md5(bytes([i]) * (i * 37)), b"tree/d%d/f%03d" % (i % 4, i))
             for i in sorted(range(60), key=lambda i: (i % 4, i))]
    assert r.out == scan_output(int(para_count), lines, 60)


def test_operand_chooses_the_root(wd):
    wd.tree({"x": b"1"}, root="conf-root")
    wd.tree({"y": b"2"}, root="arg-root")
    wd.settings(path="conf-root")
    assert wd.run("scan").out == scan_output(2, [(md5(b"1"), b"conf-root/x")], 1)
    # The second operand is ignored.
    assert wd.run("scan", "arg-root", "conf-root").out == scan_output(2, [(md5(b"2"), b"arg-root/y")], 1)
    # An empty operand is a root of its own, not a fall-back to the configured path.
    r = wd.run("scan", "")
    assert r.out == scan_output(2, [], 0)
    assert r.log == [b"open : no such file or directory"]
    assert r.status == 0


def test_missing_root_and_root_that_is_a_file(wd):
    wd.tree({"f": b"x"})
    wd.settings()
    r = wd.run("scan", "nowhere")
    assert (r.status, r.out) == (0, scan_output(2, [], 0))
    assert r.log == [b"open nowhere: no such file or directory"]
    r = wd.run("scan", "tree/f")
    assert (r.status, r.out) == (0, scan_output(2, [], 0))
    assert r.log == [b"readdirent: not a directory"]


@pytest.mark.parametrize(
    "args",
    [[], ["SCAN"], ["scan "], ["lists"], ["data"], ["data", "a", "b"], ["compare", "a"],
     ["compare", "a", "b", "c"], [""]],
    ids=repr,
)
def test_a_command_line_that_does_not_fit_prints_the_usage(offline, args):
    offline.settings()
    r = offline.run(*args)
    assert (r.status, r.out, r.log) == (1, USAGE, [b"Exiting ..."])


@pytest.mark.parametrize(
    "conf, args, message",
    [
        (None, [], b"open integrity.conf: no such file or directory"),
        (None, ["scan"], b"open integrity.conf: no such file or directory"),
        ("dir", ["list"], b"read integrity.conf: is a directory"),
        ('host="h"\npath="p"\nparaCount="1"\n', [], b'integrity.conf: missing setting "reportName"'),
        ('reportName="r"\nhost="h"\npath="p"\n', ["scan"], b'integrity.conf: missing setting "paraCount"'),
        ('reportName="r"\nhost="h"\npath="p"\nparaCount="0"\n', ["scan"], b"paraCount must be at least 1, got 0"),
        ('reportName="r"\nhost="h"\npath="p"\nparaCount="many"\n', ["scan"], b"paraCount must be at least 1, got 0"),
        ('reportName="r"\nhost="h"\npath="p"\nparaCount="-5"\n', ["scan", "."], b"paraCount must be at least 1, got -5"),
    ],
)
def test_configuration_errors_end_the_run_before_anything_is_printed(offline, conf, args, message):
    if conf == "dir":
        os.mkdir(os.path.join(offline.path, "integrity.conf"))
    elif conf is not None:
        offline.conf(conf)
    r = offline.run(*args)
    assert (r.status, r.out, r.log) == (1, b"", [message])


def test_unreadable_integrity_conf(offline):
    offline.settings()
    os.chmod(os.path.join(offline.path, "integrity.conf"), 0)
    r = offline.run("scan", as_nobody=True)
    assert (r.status, r.out, r.log) == (1, b"", [b"open integrity.conf: permission denied"])


def test_files_and_directories_that_cannot_be_read(wd):
    base = wd.tree({"a/secret": b"s", "b/unsearchable/f": b"u", "c/closed/f": b"c", "d": b"d"})
    os.chmod(os.path.join(base, "a/secret"), 0)
    os.chmod(os.path.join(base, "b/unsearchable"), 0o644)  # may be read, not searched
    os.chmod(os.path.join(base, "c/closed"), 0o311)  # may be searched, not read
    wd.settings(path="tree")
    r = wd.run("scan", as_nobody=True)
    assert r.status == 0
    assert r.out == scan_output(2, [(EMPTY_MD5, b"tree/a/secret"), (md5(b"d"), b"tree/d")], 2)
    assert r.log == [
        b"lstat tree/b/unsearchable/f: permission denied",
        b"open tree/c/closed: permission denied",
        b"open tree/a/secret: permission denied",
        b"invalid argument",
    ]


def test_special_files_and_links_are_left_out(wd):
    base = wd.tree({"real/f": b"x"})
    os.symlink("real/f", os.path.join(base, "file-link"))
    os.symlink("real", os.path.join(base, "dir-link"))
    os.mkfifo(os.path.join(base, "fifo"))
    wd.settings()
    r = wd.run("scan", "tree")
    assert (r.status, r.err) == (0, b"")
    assert r.out == scan_output(2, [(md5(b"x"), b"tree/real/f")], 1)
    # A root that is a link to a directory is walked through the link.
    r = wd.run("scan", "tree/dir-link")
    assert r.out == scan_output(2, [(md5(b"x"), b"tree/dir-link/f")], 1)


def test_log_lines_and_output_keep_their_order_in_one_stream(wd):
    wd.tree({"a": b"1", "b/x": b"2"})
    os.chmod(os.path.join(wd.path, "tree/b"), 0)
    wd.settings(path="tree")
    r = wd.run("scan", as_nobody=True, stderr=subprocess.STDOUT)
    assert r.status == 0
    # "ParaCount: 2" is printed before the walk, so the walk's log line comes
    # after it on the same line, then the results.
    assert r.out.startswith(b"ParaCount: 2")
    assert r.out.index(b"open tree/b: permission denied") < r.out.index(md5(b"1") + b" tree/a")


def test_a_failed_write_of_the_output_is_not_success(wd):
    wd.tree({"a": b"1"})
    wd.settings(path="tree")
    with open("/dev/full", "wb") as full:
        r = wd.run("scan", stdout=full)
    assert r.status == 1
    assert r.log == [b"write standard output: no space left on device"]


def many_files(wd, count=300):
    """A tree of count files, every third one of 256 KiB; returns its scan lines in walk order."""
    rng = random.Random(13)
    files = {f"d{i % 3}/f{i:03}": rng.randbytes(256 * 1024 if i % 3 == 0 else rng.randint(0, 5000))
             for i in range(count)}
    wd.tree(files)
    return [(md5(files[name]), b"tree/" + name.encode()) for name in sorted(files)]


# The sanitizer builds (their test preset sets ASAN_OPTIONS) bring a runtime
# that needs descriptors and a thread of its own.
SANITIZED = "ASAN_OPTIONS" in os.environ


# Many workers, few descriptors: the workers wait for each other's files to
# close instead of failing to open theirs, down to two free descriptors, one
# for the root, which every directory and file below it is opened from, and
# one for a directory or file. At the lowest limit at which the program loads
# at all (one free descriptor) the root cannot be held and listed at once, and
# the store finds no descriptor left for its connection: both say so.
@pytest.mark.parametrize("nofile, status, log", [
    (4, 1, [b"open tree: too many open files", b"127.0.0.1:{port}: connection error",
            b"no reachable servers"]),
    (5, 0, []),
    (20, 0, []),
    (48, 0, []),
])
def test_a_low_open_file_limit_costs_no_digest(wd, server, nofile, status, log):
    if SANITIZED and nofile <= 5:
        # UBSan reads /proc/self/maps as a thread starts, and finds no descriptor.
        pytest.skip("the sanitizers' runtime opens descriptors of its own")
    lines = many_files(wd)
    wd.settings(path="tree", para_count="64")
    r = wd.run("scan", limits=[f"--nofile={nofile}:{nofile}"])
    assert (r.status, r.log) == (status, [line.replace(b"{port}", b"%d" % server.port)
                                          for line in log])
    assert r.out == scan_output(64, lines if status == 0 else [], len(lines) if status == 0 else 0)


# A process limit that refuses every thread, or all but two: the scan goes on
# with the threads it has, down to the main thread alone. The limit counts the
# user's processes, so the run takes a user id that nothing else uses.
@pytest.mark.parametrize("nproc", [1, 3])
def test_threads_that_cannot_start_leave_the_work_to_the_others(wd, nproc, monkeypatch):
    if SANITIZED:
        # LeakSanitizer checks at exit from a thread of its own.
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"] + ":detect_leaks=0")
    lines = many_files(wd, count=60)
    wd.settings(path="tree", para_count="8")
    r = wd.run("scan", user="64101", limits=[f"--nproc={nproc}"])
    assert (r.status, r.err) == (0, b"")
    assert r.out == scan_output(8, lines, len(lines))
