# SPDX-License-Identifier: Apache-2.0

"""The store of korvanectl's check: a report whose regular files are file
hashes with their attribute record (attrs) and whose other entries are
checkEntry documents, read back by readTreeEntries, left alone by korvane's
own commands, carried by accept and removed by prune. Until the check's scan
records attributes, store_probe (tests/probe) stores entries given as JSON
with saveCheckScan and prints what readTreeEntries and readBaselineEntries
read."""

import hashlib
import json
import os
import re
import subprocess
import tempfile
import time

import bson
import pytest

from dbproxy import proxy
from dbservers import ALL_KINDS, running_server
from korvane_run import KORVANE, Workdir, accounted_for, md5
from test_ctl import ctl, old_id

STORE_PROBE = os.environ.get("KORVANE_STORE_PROBE", os.path.join(
    os.path.dirname(os.path.abspath(KORVANE)), "tests", "store_probe"))

OBJECT_ID = re.compile(rb'ObjectId\("[0-9a-f]{24}"\)')


def entry(path, kind="file", content=None, **attrs):
    """An entry as store_probe takes it; a file's md5 and sha256 come from content."""
    e = {"path": path, "type": kind, "mode": 0o644 if kind == "file" else 0o755,
         "uid": 1000, "gid": 100, "size": 0, "mtime": [1700000000, 123456789],
         "ctime": [1700000100, 5], "inode": abs(hash(path)) % 10**9, "nlink": 1,
         "major": 0, "minor": 0, "flags": 0, "target": "", "xattrs": []}
    if content is not None:
        e.update(md5=md5(content).decode(), size=len(content),
                 sha256=hashlib.sha256(content).hexdigest())
    e.update(attrs)
    return e


def sample_entries(root="tree"):
    """One entry of every type, in walk order, the root first."""
    return [
        entry(root, "directory", nlink=3),
        entry(f"{root}/a", content=b"1", xattrs=[["security.capability", "0100000220"]],
              flags=1),
        entry(f"{root}/d", "directory"),
        entry(f"{root}/d/b", content=b"2"),
        entry(f"{root}/dev", "char-device", major=1, minor=3),
        entry(f"{root}/disk", "block-device", major=259, minor=1048575),
        entry(f"{root}/link", "symlink", target="../etc/sh\nadow"),
        entry(f"{root}/pipe", "fifo"),
        entry(f"{root}/sock", "socket", mode=0o777),
        entry(f"{root}/z", content=b""),
    ]


def probe(wd, *args, timeout=300):
    p = subprocess.run([STORE_PROBE, *args], cwd=wd.path, capture_output=True, timeout=timeout)
    return p


def save(wd, entries, report_id=None):
    """Stores entries as one check report; returns (CompletedProcess, id as ObjectId)."""
    fd, name = tempfile.mkstemp(prefix="entries-", suffix=".json", dir=wd.path)
    with os.fdopen(fd, "w") as f:
        f.writelines(json.dumps(e) + "\n" for e in entries)
    p = probe(wd, "save", name, *([str(report_id)] if report_id else []))
    rid = bson.ObjectId(p.stdout.decode().strip()) if p.stdout.strip() else None
    return p, rid


def saved(wd, entries, report_id=None):
    p, rid = save(wd, entries, report_id)
    assert (p.returncode, p.stderr) == (0, b""), p.stderr
    return rid


def read(wd, *args):
    p = probe(wd, *args)
    assert (p.returncode, p.stderr) == (0, b""), p.stderr
    return [json.loads(line) for line in p.stdout.decode().splitlines()]


def below(e, root="tree"):
    """e as readTreeEntries gives it: path below the root, "" for the root."""
    path = "" if e["path"] == root else e["path"][len(root) + 1:]
    return path, e.get("md5", "")


def decoded(e):
    """The attributes of an input entry, in the form store_probe prints them."""
    keys = ("type", "mode", "uid", "gid", "size", "mtime", "ctime", "inode", "nlink", "major",
            "minor", "flags", "target", "xattrs")
    out = {k: e[k] for k in keys}
    if "sha256" in e:
        out["sha256"] = e["sha256"]
    return out


@pytest.fixture(scope="module", params=ALL_KINDS, ids=ALL_KINDS)
def any_server(request):
    """FerretDB on PostgreSQL, jongodb and FerretDB on SQLite, one at a time."""
    with running_server(request.param) as running:
        yield running


def test_entries_round_trip_through_the_store(any_server, db_name):
    with Workdir(any_server.uri, db_name) as wd:
        wd.settings(path="tree")
        entries = sample_entries()
        rid = saved(wd, entries)

        db = any_server.client[db_name]
        hashes = list(db["fileHash"].find({"reportID": rid}))
        others = list(db["checkEntry"].find({"reportID": rid}))
        # Regular files are file hashes with one more key; the rest are check entries.
        assert sorted(d["filePath"] for d in hashes) == ["tree/a", "tree/d/b", "tree/z"]
        assert all(list(d) == ["_id", "reportID", "filePath", "hash", "attrs"] for d in hashes)
        assert sorted(d["path"] for d in others) == [
            "tree", "tree/d", "tree/dev", "tree/disk", "tree/link", "tree/pipe", "tree/sock"]
        assert all(list(d) == ["_id", "reportID", "path", "attrs"] for d in others)
        assert all(isinstance(d["attrs"], bytes) for d in hashes + others)

        got = read(wd, "read", str(rid))
        want = sorted(entries, key=lambda e: below(e)[0])
        assert [(g["path"], g["hash"]) for g in got] == [below(e) for e in want]
        assert [g["entry"] for g in got] == [decoded(e) for e in want]

        # A report that korvane scan stored: its files, with no attributes.
        wd.tree({"a": b"1", "d/b": b"2"})
        r = wd.run("scan")
        assert (r.status, r.err) == (0, b"")
        [scanned] = [d["_id"] for d in db["report"].find() if d["_id"] != rid]
        got = read(wd, "read", str(scanned))
        assert got == [{"path": "a", "hash": md5(b"1").decode(), "attrs": "", "entry": None},
                       {"path": "d/b", "hash": md5(b"2").decode(), "attrs": "", "entry": None}]


def test_a_path_held_twice_keeps_the_first_and_a_root_with_a_slash(wd, server, db_name):
    wd.settings(path="tree/")
    rid = saved(wd, [entry("tree/", "directory"), entry("tree//a", content=b"1"),
                     entry("tree//a", content=b"2"), entry("tree//a", "directory")])
    got = read(wd, "read", str(rid))
    assert [(g["path"], g["hash"], g["entry"]["type"]) for g in got] == [
        ("", "", "directory"), ("a", md5(b"1").decode(), "file")]


def data_lines(wd, rid):
    """korvane data's lines with the ObjectIds blanked, and the status."""
    r = wd.run("data", str(rid))
    assert (r.status, r.err) == (0, b""), r.err
    assert all(line.startswith(b'{ObjectId("') for line in r.out.splitlines())
    return OBJECT_ID.sub(b"ID", r.out)


def test_korvane_reads_a_check_report_as_a_scan_report(wd, server, db_name):
    files = {"a": b"1", "d/b": b"2", "e": b"3"}
    wd.tree(files)
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    [scanned] = [d["_id"] for d in server.client[db_name]["report"].find()]

    # The same tree as a check stores it: directories among the files, in
    # walk order.
    def check_entries(contents):
        out = [entry("tree", "directory")]
        for name in ("a", "d", "d/b", "e"):
            if name == "d":
                out.append(entry("tree/d", "directory"))
            elif name in contents:
                out.append(entry(f"tree/{name}", content=contents[name]))
        return out

    checked = saved(wd, check_entries(files))
    # data prints exactly the regular files with their MD5s, as for a scan.
    assert data_lines(wd, checked) == data_lines(wd, scanned)
    assert data_lines(wd, checked) == b"".join(
        b"{ID ID tree/%s %s}\n" % (n.encode(), md5(c)) for n, c in files.items())
    r = wd.run("data", str(checked))
    assert all(b'ObjectId("%s")' % str(checked).encode() in line for line in r.out.splitlines())

    # list shows it as any report.
    r = wd.run("list")
    assert (r.status, r.err) == (0, b"")
    assert [re.match(rb'\{ObjectId\("([0-9a-f]{24})"\) nightly web 1 tree \S+\}$', line).group(1)
            for line in r.out.splitlines()] == [str(scanned).encode(), str(checked).encode()]

    # compare finds what it finds between two scans.
    changed = {"d/b": b"changed", "e": b"3"}
    wd.tree({"d/b": b"changed"})
    os.remove(os.path.join(wd.path, "tree", "a"))
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    [rescanned] = [d["_id"] for d in server.client[db_name]["report"].find()
                   if d["_id"] not in (scanned, checked)]
    rechecked = saved(wd, check_entries(changed))
    twin = {scanned: checked, rescanned: rechecked}
    for older, newer in ((scanned, rescanned), (rescanned, scanned)):
        want = wd.run("compare", str(older), str(newer))
        assert want.out and want.err == b""
        for a, b in ((twin[older], newer), (older, twin[newer]), (twin[older], twin[newer])):
            got = wd.run("compare", str(a), str(b))
            assert (got.status, got.out, got.err) == (want.status, want.out, want.err)
    same = wd.run("compare", str(scanned), str(checked))
    assert (same.status, same.err) == (wd.run("compare", str(scanned), str(scanned)).status, b"")
    assert same.out == wd.run("compare", str(scanned), str(scanned)).out


def test_prune_deletes_check_entries_with_their_report_and_as_orphans(wd, server, db_name):
    wd.settings(path="tree")
    db = server.client[db_name]
    first = saved(wd, sample_entries(), old_id(3))
    second = saved(wd, sample_entries(), old_id(2))
    newest = saved(wd, sample_entries(), old_id(1))
    # A prune cut short: the report is gone, its documents are left.
    cut = saved(wd, [entry("tree", "directory"), entry("tree/d", "directory")], old_id(4))
    db["report"].delete_one({"_id": cut})
    # Check entries that name no report by an ObjectId are no prune's.
    db["checkEntry"].insert_one({"reportID": "not an id", "path": "x", "attrs": b""})

    def counts():
        return {rid: (db["fileHash"].count_documents({"reportID": rid}),
                      db["checkEntry"].count_documents({"reportID": rid}))
                for rid in (first, second, newest, cut)}

    dates = {rid: db["report"].find_one({"_id": rid})["date"].encode() for rid in (first, second)}
    before = counts()
    assert before == {first: (3, 7), second: (3, 7), newest: (3, 7), cut: (0, 2)}
    r = ctl(wd, "prune", "--keep", "1", "--dry-run")
    assert (r.status, r.err) == (0, b""), r.err
    assert counts() == before
    assert r.out.splitlines()[-1] == (b"would delete 2 reports, 6 file hashes and 16 other "
                                      b"entries; kept 1 report")

    r = ctl(wd, "prune", "--keep", "1")
    assert (r.status, r.err) == (0, b""), r.err
    words = b"nightly $'web\\x201' tree with 3 file hashes and 7 other entries"
    lines = r.out.splitlines()
    assert sorted(lines) == sorted([
        b"deleted report %s %s %s" % (str(rid).encode(), dates[rid], words)
        for rid in (second, first)] + [
        b"deleted 2 other entries of report %s, which is not stored" % str(cut).encode(),
        b"deleted 2 reports, 6 file hashes and 16 other entries; kept 1 report"])
    assert counts() == {first: (0, 0), second: (0, 0), newest: (3, 7), cut: (0, 0)}
    assert db["checkEntry"].count_documents({"reportID": "not an id"}) == 1

    # Nothing more to delete: the line of a prune of reports without entries.
    r = ctl(wd, "prune", "--keep", "1")
    assert r.out.splitlines() == [b"deleted 0 reports and 0 file hashes; kept 1 report"]


def test_accept_takes_entries_whole_with_their_attributes(wd, server, db_name):
    wd.settings(path="tree")
    db = server.client[db_name]
    entries = sample_entries()
    first = saved(wd, entries, old_id(2))
    r = ctl(wd, "init", "--from", str(first))
    assert (r.status, r.err) == (0, b""), r.err
    base = read(wd, "baseline")
    assert base == read(wd, "read", str(first))

    # The newer report: a's mode changed (same content), d/b gone and d
    # touched, a new symlink, the root touched.
    changed = [dict(e) for e in entries if e["path"] != "tree/d/b"]
    by_path = {e["path"]: e for e in changed}
    by_path["tree/a"]["mode"] = 0o4755
    by_path["tree/d"]["mtime"] = [1800000000, 0]
    by_path["tree"]["mtime"] = [1800000000, 1]
    changed.append(entry("tree/new", "symlink", target="a"))
    second = saved(wd, changed, old_id(1))
    newer = {g["path"]: g for g in read(wd, "read", str(second))}

    r = ctl(wd, "accept", str(second), "--path", "tree/a", "--path", "d")
    assert (r.status, r.err) == (0, b""), r.err
    assert r.out.splitlines()[:3] == [b"accepted\ttree/a", b"accepted\ttree/d",
                                      b"accepted gone\ttree/d/b"]
    assert r.out.splitlines()[3].startswith(b"accepted 3 paths of report %s" % str(second).encode())
    [stored] = db["baseline"].find({"how": "accept PATH"})
    assert [(e["path"], e["hash"], e.get("attrs")) for e in stored["entries"]] == [
        ("a", newer["a"]["hash"], bytes.fromhex(newer["a"]["attrs"])),
        ("d", "", bytes.fromhex(newer["d"]["attrs"])),
        ("d/b", None, None)]
    after = {g["path"]: g for g in read(wd, "baseline")}
    older = {g["path"]: g for g in base}
    assert after["a"] == newer["a"] and after["d"] == newer["d"]
    assert "d/b" not in after
    # What was not accepted keeps the baseline's values.
    assert after[""] == older[""] and "new" not in after
    assert set(after) == set(older) - {"d/b"}

    # The root itself: --path of the group's path accepts the whole tree.
    r = ctl(wd, "accept", str(second), "--path", "tree")
    assert (r.status, r.err) == (0, b""), r.err
    assert r.out.splitlines()[:2] == [b"accepted\ttree", b"accepted\ttree/new"]
    assert read(wd, "baseline") == read(wd, "read", str(second))


def test_accept_moves_between_old_content_only_reports_and_check_reports(wd, server, db_name):
    wd.tree({"a": b"1", "d/b": b"2"})
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    [scanned] = [d["_id"] for d in server.client[db_name]["report"].find()]
    r = ctl(wd, "init", "--from", str(scanned))
    assert (r.status, r.err) == (0, b""), r.err
    checked = saved(wd, [entry("tree", "directory"), entry("tree/a", content=b"1"),
                         entry("tree/d", "directory"), entry("tree/d/b", content=b"changed")],
                    old_id(0))
    # The same content, now with attributes: every path of the selection
    # differs from the baseline, which recorded none.
    r = ctl(wd, "accept", str(checked), "--path", "tree/d")
    assert (r.status, r.err) == (0, b""), r.err
    assert r.out.splitlines()[:2] == [b"accepted\ttree/d", b"accepted\ttree/d/b"]
    base = {g["path"]: g for g in read(wd, "baseline")}
    assert set(base) == {"a", "d", "d/b"}
    assert base["a"]["attrs"] == "" and base["d/b"]["hash"] == md5(b"changed").decode()
    assert base["d"]["entry"]["type"] == "directory"

    # A baseline document written before attributes were kept still reads.
    db = server.client[db_name]
    [current] = db["baseline"].find({"how": "accept PATH"})
    db["baseline"].update_one({"_id": current["_id"]}, {"$set": {"entries": [
        {"path": "a", "hash": md5(b"old").decode()}, {"path": "d/b", "hash": None}]}})
    assert [(g["path"], g["hash"], g["attrs"]) for g in read(wd, "baseline")] == [
        ("a", md5(b"old").decode(), "")]

    # The whole check report, then back to the scan's.
    r = ctl(wd, "accept", str(checked))
    assert (r.status, r.err) == (0, b""), r.err
    assert read(wd, "baseline") == read(wd, "read", str(checked))
    r = ctl(wd, "accept", str(scanned))
    assert (r.status, r.err) == (0, b""), r.err
    assert read(wd, "baseline") == read(wd, "read", str(scanned))


# ------------------------------------------------------------- failover

FILES = 25_000
OTHERS = 15_000
BATCH = 10_000


@pytest.fixture(scope="module")
def many_entries():
    """The root, OTHERS - 1 directories and FILES regular files in them."""
    dirs = [entry(f"tree/d{d:05}", "directory") for d in range(OTHERS - 1)]
    files = [entry(f"tree/d{i % (OTHERS - 1):05}/f{i:05}", content=b"%d" % i)
             for i in range(FILES)]
    return [entry("tree", "directory")] + dirs + files


@pytest.fixture
def proxied(ferretdb, db_name):
    workdirs = []

    def make(uri):
        w = Workdir(uri, db_name)
        w.settings(path="tree")
        workdirs.append(w)
        return w

    yield make
    for w in workdirs:
        w.cleanup()


def stored_documents(ferretdb, db_name):
    db = ferretdb.client[db_name]
    hashes = [d["filePath"] for d in db["fileHash"].find({}, {"filePath": 1})]
    others = [d["path"] for d in db["checkEntry"].find({}, {"path": 1})]
    return hashes, others


def not_stored(line, label, noun, total):
    m = re.fullmatch(rb"insert %s: (\d+)(?: to (\d+))? of %d %s not stored: (.+)"
                     % (label, total, noun), line)
    assert m, line
    return int(m.group(1)), int(m.group(2) or m.group(1)), m.group(3)


def test_a_short_outage_in_each_collection_loses_and_repeats_nothing(ferretdb, db_name,
                                                                     many_entries, proxied):
    with proxy(ferretdb.port) as p:
        wd = proxied(p.uri)
        p.cut_at_reply("fileHash", 2, 5)
        p.cut_at_reply("checkEntry", 1, 5)
        proc, rid = save(wd, many_entries)
    assert len(p.cuts) == 2
    assert (proc.returncode, proc.stderr) == (0, b""), proc.stderr
    hashes, others = stored_documents(ferretdb, db_name)
    assert sorted(hashes) == sorted(e["path"] for e in many_entries if e["type"] == "file")
    assert sorted(others) == sorted(e["path"] for e in many_entries if e["type"] != "file")


def test_an_outage_longer_than_the_wait_counts_both_collections(ferretdb, db_name, many_entries,
                                                               proxied):
    with proxy(ferretdb.port) as p:
        wd = proxied(p.uri)
        # The server takes the second batch of file hashes; korvanectl never
        # hears of it, and the server stays away longer than the wait.
        p.cut_at_reply("fileHash", 2, 70)
        began = time.monotonic()
        proc, _ = save(wd, many_entries)
        ended = time.monotonic()
        [(cut, _)] = p.cuts
        p.wait_until_back(timeout=120)
    assert proc.returncode == 1
    assert 59 <= ended - cut < 75, ended - cut
    lines = [line.split(b" ", 2)[2] for line in proc.stderr.splitlines()]
    assert len(lines) == 2, proc.stderr
    low, high, why = not_stored(lines[0], b"fileHash", b"file hashes", FILES)
    assert why == b"no reachable servers"
    # The check entries were never sent: the outage had been waited out.
    assert not_stored(lines[1], b"checkEntry", b"entries", OTHERS) == (
        OTHERS, OTHERS, b"no reachable servers")
    hashes, others = stored_documents(ferretdb, db_name)
    # The second insert (one of the batches, the smallest holding
    # FILES - 2 * BATCH) reached the server; the batch in flight beside it
    # may have been answered before the cut.
    assert len(hashes) >= FILES - 2 * BATCH and others == []
    accounted_for(low, high, hashes, FILES)
    assert began < cut


def test_an_outage_among_the_check_entries_counts_them(ferretdb, db_name, many_entries, proxied):
    with proxy(ferretdb.port) as p:
        wd = proxied(p.uri)
        p.cut_at_reply("checkEntry", 1, 70)
        proc, _ = save(wd, many_entries)
        p.wait_until_back(timeout=120)
    assert proc.returncode == 1
    [line] = [line.split(b" ", 2)[2] for line in proc.stderr.splitlines()]
    low, high, why = not_stored(line, b"checkEntry", b"entries", OTHERS)
    assert why == b"no reachable servers"
    hashes, others = stored_documents(ferretdb, db_name)
    # Every file hash was stored, and the first insert of entries (either
    # batch) reached the server; the batch beside it may have been answered
    # before the cut.
    assert (len(hashes), len(set(hashes))) == (FILES, FILES)
    assert len(others) >= OTHERS - BATCH
    accounted_for(low, high, others, OTHERS)
