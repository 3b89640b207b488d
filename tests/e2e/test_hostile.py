"""Trees built to hide files or to trip the scan up."""

import os
import subprocess

from korvane_run import Workdir, lines_of, md5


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
