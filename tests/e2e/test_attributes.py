# SPDX-License-Identifier: Apache-2.0

"""What check sees besides content: one change per row, made after the
baseline, with the exact verdict line and its JSON. Times, inodes and sizes
come from the file system, read before and after each change."""

import fcntl
import hashlib
import json
import os
import struct
import time

import pytest

from test_ctl import check, ctl, init

# Two 128-byte blocks that differ and have the same MD5 (Wang and Yu, 2004).
COLLISION = [bytes.fromhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e488832571415a"
    "085125e8f7cdc99fd91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cd"
    "a0e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70"), bytes.fromhex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e4888325f1415a"
    "085125e8f7cdc99fd91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cd"
    "a0e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70")]

# security.capability for cap_net_raw+ep (revision 2, effective).
CAP_NET_RAW = struct.pack("<IIIII", 0x02000001, 1 << 13, 0, 0, 0)

FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def stamp(ns):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ns // 10**9)) + ".%09dZ" % (ns % 10**9)


def set_immutable(path, on):
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
    finally:
        os.close(fd)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def times(before, after):
    """The mtime and ctime changes between two lstat results, as the verdict words them."""
    out = []
    if before.st_mtime_ns != after.st_mtime_ns:
        out.append(("mtime", None, stamp(before.st_mtime_ns), stamp(after.st_mtime_ns)))
    out.append(("ctime", None, stamp(before.st_ctime_ns), stamp(after.st_ctime_ns)))
    return out


def mode(before, after):
    return ("mode", None, "%04o" % (before.st_mode & 0o7777), "%04o" % (after.st_mode & 0o7777))


# Each row: the tree's files, what the change does to PATH (tree/x), and from
# the lstat results before and after, the changes the verdict lists for it in
# its order (attribute, xattr name or None, from, to); or, for a new entry,
# its marks.
def chmod_setuid(p):
    os.chmod(p, 0o4755)


def chown(p):
    os.chown(p, 1234, 1234)


def setcap(p):
    os.setxattr(p, "security.capability", CAP_NET_RAW)


def retarget(p):
    os.remove(p)
    os.symlink("/etc/shadow", p)


def to_symlink(p):
    os.remove(p)
    os.symlink("/etc/shadow", p)


def to_directory(p):
    os.remove(p)
    os.mkdir(p)


def chmod_777(p):
    os.chmod(p, 0o777)


def touch_2020(p):
    os.utime(p, (1577836800, 1577836800))


def write_more(p):
    with open(p, "ab") as f:
        f.write(b"+")


def collide(p):
    with open(p, "wb") as f:
        f.write(COLLISION[1])


ROWS = {
    "chmod u+s": ("file", 0o755, b"x", chmod_setuid,
                  lambda b, a: [mode(b, a)] + times(b, a)[-1:]),
    "chown": ("file", 0o644, b"x", chown,
              lambda b, a: [("owner", None, "0:0", "1234:1234")] + times(b, a)[-1:]),
    "setcap": ("file", 0o755, b"x", setcap,
               lambda b, a: times(b, a)[-1:] + [("xattr", "security.capability", "absent",
                                                 "0x" + CAP_NET_RAW.hex())]),
    "symlink retargeted": ("symlink", None, "/etc/passwd", retarget,
                           lambda b, a: [("mtime", None, stamp(b.st_mtime_ns), stamp(a.st_mtime_ns)),
                                         ("ctime", None, stamp(b.st_ctime_ns), stamp(a.st_ctime_ns)),
                                         *([("inode", None, str(b.st_ino), str(a.st_ino))]
                                           if b.st_ino != a.st_ino else []),
                                         ("target", None, "/etc/passwd", "/etc/shadow")]),
    "file turned into a symlink": ("file", 0o644, b"x", to_symlink,
                                   lambda b, a: [("type", None, "file", "symlink")]),
    "file turned into a directory": ("file", 0o644, b"x", to_directory,
                                     lambda b, a: [("type", None, "file", "directory")]),
    "chmod 777 on a directory": ("directory", 0o755, None, chmod_777,
                                 lambda b, a: [mode(b, a)] + times(b, a)[-1:]),
    "touch -d 2020-01-01": ("file", 0o644, b"x", touch_2020, times),
    "chattr +i": ("file", 0o644, b"x", lambda p: set_immutable(p, True),
                  lambda b, a: times(b, a)[-1:] + [("flags", None, "-", "i")]),
    "content": ("file", 0o644, b"x", write_more,
                lambda b, a: [("size", None, "1", "2")] + times(b, a)
                + [("content", "sha256", sha256(b"x"), sha256(b"x+"))]),
    "same MD5, other content": ("file", 0o644, COLLISION[0], collide,
                                lambda b, a: times(b, a) + [("content", "sha256", sha256(COLLISION[0]),
                                                             sha256(COLLISION[1]))]),
}


def make(path, kind, perms, content):
    if kind == "file":
        with open(path, "wb") as f:
            f.write(content)
    elif kind == "symlink":
        os.symlink(content, path)
    else:
        os.mkdir(path)
    if perms is not None:
        os.chmod(path, perms)


def change_text(change):
    attribute, name, old, new = change
    return " ".join(w for w in (attribute, name, old, "->", new) if w is not None)


def change_json(change):
    attribute, name, old, new = change
    return {"attribute": attribute, **({"name": name} if name else {}), "from": old, "to": new}


@pytest.mark.parametrize("row", sorted(ROWS))
def test_each_change_is_named_from_what_to_what(wd, server, db_name, row):
    assert hashlib.md5(COLLISION[0]).digest() == hashlib.md5(COLLISION[1]).digest() != b""
    kind, perms, content, change, expected = ROWS[row]
    base = wd.tree({"keep": b"k"})
    path = os.path.join(base, "x")
    make(path, kind, perms, content)
    init(wd, server, db_name)
    before = os.lstat(path)
    try:
        change(path)
        after = os.lstat(path)
        r, _ = check(wd, server, db_name)
        rj, _ = check(wd, server, db_name, "--json")
    finally:
        if row == "chattr +i":
            set_immutable(path, False)
    assert (r.status, r.err) == (1, b""), r.err
    changes = expected(before, after)
    line = "\t".join(["changed", "tree/x"] + [change_text(c) for c in changes]).encode()
    lines = r.out.splitlines()[1:]
    assert line in lines
    # Nothing else changed but the root, where an entry was replaced.
    assert {l.split(b"\t")[1] for l in lines} <= {b"tree", b"tree/x"}
    document = json.loads(rj.out)
    [details] = [d for d in document["details"] if d["path"] == "tree/x"]
    assert details["changes"] == [change_json(c) for c in changes]


def test_new_entries_carry_their_notable_attributes(wd, server, db_name):
    base = wd.tree({"keep": b"k"})
    init(wd, server, db_name)
    os.mkfifo(os.path.join(base, "fifo"))
    os.mknod(os.path.join(base, "null"), 0o666 | 0o020000, os.makedev(1, 3))
    os.chmod(os.path.join(base, "null"), 0o666)
    with open(os.path.join(base, "su"), "wb") as f:
        f.write(b"#!/bin/sh\n")
    os.chmod(os.path.join(base, "su"), 0o4755)
    os.mkdir(os.path.join(base, "open"))
    os.chmod(os.path.join(base, "open"), 0o777)
    with open(os.path.join(base, "ping"), "wb") as f:
        f.write(b"x")
    os.setxattr(os.path.join(base, "ping"), "security.capability", CAP_NET_RAW)
    r, _ = check(wd, server, db_name)
    assert (r.status, r.err) == (1, b"")
    new = sorted(l for l in r.out.splitlines() if l.startswith(b"new\t"))
    assert new == [b"new\ttree/fifo\tfifo",
                   b"new\ttree/null\tchar-device\tworld-writable\tdevice-outside-dev",
                   b"new\ttree/open\tdirectory\tworld-writable",
                   b"new\ttree/ping\tcapabilities",
                   b"new\ttree/su\tsetuid"]
    r, _ = check(wd, server, db_name, "--json")
    notable = {n["path"]: n["marks"] for n in json.loads(r.out)["notable"]}
    assert notable["tree/su"] == ["setuid"] and notable["tree/fifo"] == ["fifo"]


def test_a_report_of_korvane_scan_gives_a_content_only_verdict(wd, server, db_name):
    base = wd.tree({"a": b"1", "b": b"2"})
    r = wd.run("scan")
    assert r.status == 0, r.err
    [scanned] = [d["_id"] for d in server.client[db_name]["report"].find()]
    r = ctl(wd, "init", "--from", str(scanned))
    assert (r.status, r.err) == (0, b"")
    os.chmod(os.path.join(base, "a"), 0o4755)
    os.mkfifo(os.path.join(base, "fifo"))
    with open(os.path.join(base, "b"), "wb") as f:
        f.write(b"changed")
    r, _ = check(wd, server, db_name)
    assert r.status == 1
    assert r.out.splitlines()[1:] == [b"changed\ttree/b"]


def test_excluded_paths_are_neither_read_nor_compared(wd, server, db_name):
    base = wd.tree({"keep": b"k", "cache/a": b"1", "logs/app.log": b"line\n"})
    with open(os.path.join(wd.path, "korvanectl.conf"), "w") as f:
        f.write('[select]\nexclude = ["/**/cache"]\n'
                '[[select.rule]]\npaths = ["/**/logs/*.log"]\nignore = ["growing"]\n')
    # An absolute root, as the patterns name absolute paths.
    wd.settings(path=base)
    init(wd, server, db_name)
    with open(os.path.join(base, "cache", "b"), "wb"):
        pass
    with open(os.path.join(base, "logs", "app.log"), "ab") as f:
        f.write(b"more\n")
    r, report = check(wd, server, db_name)
    assert (r.status, r.err, r.out.count(b"\n")) == (0, b"", 1), r.out
    stored = [d["filePath"] for d in server.client[db_name]["fileHash"].find({"reportID": report})]
    assert not [p for p in stored if "/cache" in p] and len(stored) == 2
