# SPDX-License-Identifier: Apache-2.0

"""Trees built to hide files or to trip the scan up."""

import os
import shutil
import subprocess

import pytest

from korvane_run import EMPTY_MD5, Result, Workdir, lines_of, md5


def test_names_that_are_hard_to_print_are_scanned_byte_for_byte(wd):
    names = [b"line\nfeed", b"\xff\xfeinvalid", b"-rf", b"n" * 255, b" space", b"tab\there"]
    base = os.path.join(wd.path, "tree").encode()
    os.makedirs(base)
    for name in names:
        with open(os.path.join(base, name), "wb") as f:
            f.write(name)
    wd.settings(path="tree")
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    want = b"".join(md5(n) + b" tree/" + n + b"\n" for n in sorted(names))
    assert lines_of(r.out) == want
    assert r.out.endswith(b"Number of files found: 6\nNumber of files checked: 6\n")


def test_a_tree_deeper_than_path_max_hides_nothing(wd):
    name = "d" * 200
    rel = "tree"
    os.makedirs(os.path.join(wd.path, rel))
    fd = os.open(os.path.join(wd.path, rel), os.O_RDONLY)
    for _ in range(25):  # about 5,000 bytes of path
        os.mkdir(name, dir_fd=fd)
        nxt = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nxt
        rel += "/" + name
    hidden = os.open("hidden", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(hidden, b"payload")
    os.close(hidden)
    os.close(fd)
    assert len(rel) > 4096
    wd.settings(path="tree")
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    assert lines_of(r.out) == md5(b"payload") + b" " + rel.encode() + b"/hidden\n"


def test_a_sparse_file_larger_than_4_gib(ferretdb, db_name):
    # Reading 5 GiB takes a while: once, on one server, is enough.
    with Workdir(ferretdb.uri, db_name) as wd:
        sparse_file_case(wd)


def sparse_file_case(wd):
    base = wd.tree({})
    path = os.path.join(base, "sparse")
    with open(path, "wb") as f:
        f.seek(5 * 2**30 - 3)
        f.write(b"end")
    want = subprocess.run(["openssl", "md5", "-r", path], capture_output=True, check=True).stdout.split()[0]
    wd.settings(path="tree")
    r = wd.run("scan", timeout=600)
    assert (r.status, r.err) == (0, b"")
    assert lines_of(r.out) == want + b" tree/sparse\n"


@pytest.fixture(scope="module")
def swap_shim(tmp_path_factory):
    """swap_shim.c built as a library to preload into korvane."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "no C compiler to build swap_shim.c"
    library = str(tmp_path_factory.mktemp("shim") / "swap_shim.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O", "-o", library,
                    os.path.join(os.path.dirname(__file__), "swap_shim.c"), "-ldl"], check=True)
    return library


def run_with_swap(wd, shim, moment, directory, target):
    env = dict(os.environ, LD_PRELOAD=shim, SWAP_AT=moment, SWAP_DIR=directory, SWAP_TARGET=target)
    if "ASAN_OPTIONS" in env:  # the sanitizers' runtime wants to come first, and need not
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    p = subprocess.run(wd.command("scan"), cwd=wd.path, env=env, capture_output=True, timeout=120)
    return Result(p.returncode, p.stdout, p.stderr)


# A directory of the tree is swapped for a link to a directory outside it,
# after the walk has seen it as a directory: once before the walk lists it,
# once while the files are digested. The scan follows the link in neither
# case: what lies outside never appears under a path of the tree.
@pytest.mark.parametrize("moment, lines, log", [
    ("walk", [], [b"open tree/b: too many levels of symbolic links"]),
    ("digest", [(EMPTY_MD5, b"tree/b/f")],
     [b"open tree/b/f: too many levels of symbolic links", b"invalid argument"]),
])
def test_a_directory_swapped_for_a_link_during_the_scan_is_not_followed(
        ferretdb, db_name, swap_shim, moment, lines, log):
    with Workdir(ferretdb.uri, db_name) as wd:
        files = {f"a/big{i:02}": bytes([i]) * 100_000 for i in range(20)}
        wd.tree({**files, "b/f": b"inside"})
        wd.tree({"f": b"outside"}, root="outside")
        wd.settings(path="tree", para_count="1")
        r = run_with_swap(wd, swap_shim, moment, os.path.join(wd.path, "tree/b"), "../outside")
        assert os.path.islink(os.path.join(wd.path, "tree/b"))  # the swap took place
        assert (r.status, r.log) == (0, log)
        want = [(md5(files[name]), b"tree/" + name.encode()) for name in sorted(files)] + lines
        assert r.out == b"ParaCount: 1" + b"".join(d + b" " + p + b"\n" for d, p in want) + (
            b"\nNumber of files found: %d\nNumber of files checked: %d\n" % (len(want), len(want)))


def can_mount():
    """Whether this user may mount in a mount namespace of its own."""
    return subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "t",
                           "/mnt"], capture_output=True).returncode == 0


# Kernel file systems mounted below the root are left out, known by their
# type: one log line each, for a directory and for a file bound over a file.
# A tmpfs is a real file system and is walked. A root that is on a kernel
# file system is scanned as asked.
def test_kernel_file_systems_below_the_root_are_left_out(ferretdb, db_name):
    if not can_mount():
        pytest.skip("mounting needs a mount namespace, which this user may not create")
    with Workdir(ferretdb.uri, db_name) as wd:
        wd.tree({"a": b"a", "proc/hidden": b"under the mount", "sys/.keep": b"", "tmp/.keep": b"",
                 "version": b"under the bound file"})
        wd.settings(path="tree")
        mounts = ("mount -t proc proc tree/proc && mount -t sysfs sysfs tree/sys && "
                  "mount -t tmpfs tmpfs tree/tmp && printf tmp > tree/tmp/x && "
                  "mount --bind /proc/version tree/version && exec \"$@\"")

        def scan(*args):
            p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", mounts, "sh",
                                *wd.command("scan", *args)], cwd=wd.path, capture_output=True, timeout=120)
            return Result(p.returncode, p.stdout, p.stderr)

        r = scan()
        assert (r.status, r.log) == (0, [b"skip tree/proc: kernel file system proc",
                                         b"skip tree/sys: kernel file system sysfs",
                                         b"skip tree/version: kernel file system proc"])
        assert lines_of(r.out) == md5(b"a") + b" tree/a\n" + md5(b"tmp") + b" tree/tmp/x\n"
        r = scan("tree/proc/sys/fs")
        with open("/proc/sys/fs/nr_open", "rb") as f:
            assert md5(f.read()) + b" tree/proc/sys/fs/nr_open\n" in r.out
        assert not any(line.startswith(b"skip ") for line in r.log)
