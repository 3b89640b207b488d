"""korvanectl end to end: the check and its verdict, reports, diff and prune,
against live servers."""

import base64
import datetime
import itertools
import json
import os
import re
import subprocess

import bson
import pytest

from dbservers import free_port
from korvane_run import AS_NOBODY, KORVANE, Result, Workdir, md5

KORVANECTL = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")

ESCAPES = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"\\": b"\\", b"'": b"'"}


def unquote(field):
    """A field of korvanectl's text output back to its bytes (the $'...' form)."""
    if not (field.startswith(b"$'") and field.endswith(b"'")):
        return field
    body, out, i = field[2:-1], b"", 0
    while i < len(body):
        if body[i:i + 1] == b"\\":
            if body[i + 1:i + 2] == b"x":
                out += bytes([int(body[i + 2:i + 4], 16)])
                i += 4
            else:
                out += ESCAPES[body[i + 1:i + 2]]
                i += 2
        else:
            out += body[i:i + 1]
            i += 1
    return out


def unjson(entry):
    """A name of the JSON output back to its bytes."""
    return base64.b64decode(entry["base64"]) if isinstance(entry, dict) else entry.encode()


def ctl(wd, *args, timeout=120, as_nobody=False):
    p = subprocess.run([*(AS_NOBODY if as_nobody else []), KORVANECTL, *args], cwd=wd.path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return Result(p.returncode, p.stdout, p.stderr)


# Checks in a test follow each other within a second, and reports of the same
# second have no order; each check's report is dated a day after the last.
DAYS = itertools.count(1)


def check(wd, server, db_name, *args, as_nobody=False):
    """Runs korvanectl check; dates the report it stored a day after the others.
    Returns (result, the new report's id)."""
    reports = server.client[db_name]["report"]
    before = {d["_id"] for d in reports.find({}, {"_id": 1})}
    r = ctl(wd, "check", *args, as_nobody=as_nobody)
    new = [d["_id"] for d in reports.find({}, {"_id": 1}) if d["_id"] not in before]
    for rid in new:
        day = datetime.date(2026, 1, 1) + datetime.timedelta(days=next(DAYS))
        reports.update_one({"_id": rid}, {"$set": {"date": day.strftime("%Y-%m-%d_02:30:00")}})
    return r, (new[0] if new else None)


def verdict_lists(out):
    """{word: [path bytes]} of a text verdict, and its summary line."""
    summary, *rest = out.split(b"\n")[:-1]
    lists = {b"changed": [], b"missing": [], b"new": []}
    for line in rest:
        word, field = line.split(b"\t")
        lists[word].append(unquote(field))
    return summary, lists


def test_check_prints_a_verdict_after_storing_the_report_as_scan_does(wd, server, db_name):
    not_utf8 = server.kind != "jongodb"  # jongodb stores U+FFFD in their place
    base = wd.tree({"same": b"s", "changes": b"old", "goes": b"g"})

    r, first = check(wd, server, db_name)
    assert (r.status, r.err) == (0, b"")
    assert re.fullmatch(rb"nothing to compare with: %s \S+ is the first report of its name, host and path\n"
                        % str(first).encode(), r.out)
    # Stored as korvane scan stores: one report and one file hash per file.
    report = server.client[db_name]["report"].find_one({"_id": first})
    assert (report["reportName"], report["host"], report["path"]) == ("nightly", "web 1", "tree")
    hashes = {(d["filePath"], d["hash"]) for d in server.client[db_name]["fileHash"].find({"reportID": first})}
    assert hashes == {("tree/same", md5(b"s").decode()), ("tree/changes", md5(b"old").decode()),
                      ("tree/goes", md5(b"g").decode())}

    r, second = check(wd, server, db_name)
    assert (r.status, r.err) == (0, b"")
    assert r.out.endswith(b": 0 changed, 0 missing, 0 new\n") and r.out.count(b"\n") == 1

    with open(f"{base}/changes", "wb") as f:
        f.write(b"new")
    os.remove(f"{base}/goes")
    added = [b"tree/arrives", b"tree/line\nnew\tforged"] + ([b"tree/caf\xff"] if not_utf8 else [])
    for name in added:
        with open(os.path.join(wd.path.encode(), name), "wb") as f:
            f.write(b"a")
    r, third = check(wd, server, db_name)
    assert (r.status, r.err) == (1, b"")
    summary, lists = verdict_lists(r.out)
    assert re.fullmatch(rb"compared %s \S+ with %s \S+: 1 changed, 1 missing, %d new"
                        % (str(second).encode(), str(third).encode(), len(added)), summary)
    assert lists == {b"changed": [b"tree/changes"], b"missing": [b"tree/goes"], b"new": sorted(added)}

    r = ctl(wd, "diff", str(second), str(third), "--json")
    assert (r.status, r.err) == (1, b"")
    document = json.loads(r.out)
    assert (document["older"]["id"], document["newer"]["id"]) == (str(second), str(third))
    assert document["counts"] == {"changed": 1, "missing": 1, "new": len(added)}
    assert [unjson(e) for e in document["changed"]] == [b"tree/changes"]
    assert [unjson(e) for e in document["missing"]] == [b"tree/goes"]
    assert [unjson(e) for e in document["new"]] == sorted(added)

    r, _ = check(wd, server, db_name, "--json")
    assert r.status == 0
    assert json.loads(r.out)["counts"] == {"changed": 0, "missing": 0, "new": 0}


def test_check_logs_what_it_cannot_read_with_its_path_and_stores_none_of_it(wd, server, db_name):
    base = wd.tree({"a/secret": b"s", "b/unsearchable/f": b"u", "c/closed/f": b"c", "d": b"d",
                    "line\nforged": b"f"})
    os.chmod(os.path.join(base, "a/secret"), 0)
    os.chmod(os.path.join(base, "b/unsearchable"), 0o644)  # may be read, not searched
    os.chmod(os.path.join(base, "c/closed"), 0o311)  # may be searched, not read
    os.chmod(os.path.join(base, "line\nforged"), 0)
    r, first = check(wd, server, db_name, as_nobody=True)  # root reads everything
    # One line of korvanectl's own per entry, in path order, none of korvane's.
    assert r.log == [
        b"cannot read file tree/a/secret: permission denied",
        b"cannot list directory tree/b/unsearchable: permission denied",
        b"cannot list directory tree/c/closed: permission denied",
        b"cannot read file $'tree/line\\nforged': permission denied",
    ]
    # No digest of empty content stands for a file that could not be read.
    hashes = {(d["filePath"], d["hash"]) for d in server.client[db_name]["fileHash"].find({"reportID": first})}
    assert hashes == {("tree/d", md5(b"d").decode())}


def test_check_of_a_root_that_cannot_be_opened_stores_nothing(wd, server, db_name):
    wd.tree({"file": b"x"})
    for path, why in (("missing", b"no such file or directory"), ("tree/file", b"not a directory")):
        wd.settings(path=path)
        r, new = check(wd, server, db_name)
        assert (r.status, r.out, r.log) == (2, b"", [b"cannot open the root " + path.encode() + b": " + why])
        assert new is None


def test_check_against_a_pinned_report(wd, server, db_name):
    base = wd.tree({"a": b"1"})
    _, pinned = check(wd, server, db_name)
    with open(f"{base}/a", "wb") as f:
        f.write(b"2")
    r, _ = check(wd, server, db_name)
    assert r.status == 1
    # The change is accepted by the next check...
    r, _ = check(wd, server, db_name)
    assert r.status == 0
    # ...but not against the pinned baseline.
    r, latest = check(wd, server, db_name, "--against", str(pinned))
    assert r.status == 1
    summary, lists = verdict_lists(r.out)
    assert summary.startswith(b"compared %s " % str(pinned).encode())
    assert lists[b"changed"] == [b"tree/a"]

    missing = str(bson.ObjectId())
    r, stored = check(wd, server, db_name, "--against", missing)
    assert (r.status, r.out, stored) == (2, b"", None)
    assert r.log == [b"no report " + missing.encode()]


def test_diff_of_reports_and_what_it_refuses(wd, server, db_name):
    wd.tree({"a": b"1"})
    _, one = check(wd, server, db_name)
    _, two = check(wd, server, db_name)
    r = ctl(wd, "diff", str(one), str(two))
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(b"compared %s " % str(one).encode())
    missing = str(bson.ObjectId())
    r = ctl(wd, "diff", str(one), missing)
    assert (r.status, r.out, r.log) == (2, b"", [b"no report " + missing.encode()])
    r = ctl(wd, "diff", "zz", str(two))
    assert (r.status, r.out) == (2, b"")
    assert r.log == [b'invalid report ID "zz": must be 24 hexadecimal digits']


def add_report(server, db_name, name, host, path, date, files=()):
    rid = bson.ObjectId()
    server.client[db_name]["report"].insert_one(
        {"_id": rid, "reportName": name, "host": host, "path": path, "date": date})
    if files:
        server.client[db_name]["fileHash"].insert_many(
            [{"reportID": rid, "filePath": f, "hash": md5(f.encode()).decode()} for f in files])
    return rid


def test_reports_of_a_group_newest_first(wd, server, db_name):
    ids = {}
    for day in (3, 1, 2):
        ids[day] = add_report(server, db_name, "nightly", "web 1", "/srv", f"2026-12-0{day}_02:30:00")
    other_host = add_report(server, db_name, "nightly", "db\t2", "/srv\n", "2026-12-04_02:30:00")
    other_name = add_report(server, db_name, "weekly", "web 1", "/srv", "2026-12-05_02:30:00")

    r = ctl(wd, "reports", "--host", "web 1", "--name", "nightly", "--path", "/srv")
    assert (r.status, r.err) == (0, b"")
    assert r.out == b"".join(b"%s\t2026-12-0%d_02:30:00\tnightly\tweb 1\t/srv\n" % (str(ids[d]).encode(), d)
                             for d in (3, 2, 1))
    r = ctl(wd, "reports", "--host", "web 1", "--last", "2")
    assert [line.split(b"\t")[0] for line in r.out.splitlines()] == [
        str(i).encode() for i in (other_name, ids[3])]
    r = ctl(wd, "reports", "--last", "1")
    assert r.out.splitlines()[0].split(b"\t")[0] == str(other_name).encode()
    r = ctl(wd, "reports", "--host", "db\t2")
    assert r.out == b"%s\t2026-12-04_02:30:00\tnightly\t$'db\\t2'\t$'/srv\\n'\n" % str(other_host).encode()
    r = ctl(wd, "reports", "--name", "weekly", "--json")
    assert json.loads(r.out) == [{"id": str(other_name), "date": "2026-12-05_02:30:00",
                                  "reportName": "weekly", "host": "web 1", "path": "/srv"}]
    r = ctl(wd, "reports", "--name", "none")
    assert (r.status, r.out) == (0, b"")
    r = ctl(wd, "reports", "--last", "0")
    assert r.status == 2


def stored(server, db_name):
    reports = {d["_id"] for d in server.client[db_name]["report"].find()}
    hashes = {}
    for d in server.client[db_name]["fileHash"].find():
        hashes.setdefault(d["reportID"], set()).add(d["filePath"])
    return reports, hashes


def test_prune_keeps_the_newest_of_each_group_and_leaves_no_orphans(wd, server, db_name):
    a = [add_report(server, db_name, "nightly", "web 1", "/srv", f"2026-12-0{d}_02:30:00", ["x", "y"])
         for d in range(1, 5)]
    b = [add_report(server, db_name, "nightly", "web 2", "/srv", f"2026-12-0{d}_02:30:00", ["z"])
         for d in range(1, 3)]
    # A prune cut short between its two steps: the report's document is gone,
    # its file hashes are left.
    cut = add_report(server, db_name, "nightly", "web 3", "/srv", "2026-12-01_02:30:00", ["w"])
    server.client[db_name]["report"].delete_one({"_id": cut})
    before = stored(server, db_name)

    r = ctl(wd, "prune", "--keep", "2", "--also-keep", str(a[0]), "--dry-run")
    assert (r.status, r.err) == (0, b"")
    assert stored(server, db_name) == before
    assert r.out.splitlines()[-1] == b"would delete 1 report and 3 file hashes; kept 5 reports"

    r = ctl(wd, "prune", "--keep", "2", "--also-keep", str(a[0]))
    assert (r.status, r.err) == (0, b"")
    assert sorted(r.out.splitlines()) == sorted([
        b"deleted report %s 2026-12-02_02:30:00 nightly web 1 /srv with 2 file hashes" % str(a[1]).encode(),
        b"deleted 1 file hash of report %s, which is not stored" % str(cut).encode(),
        b"deleted 1 report and 3 file hashes; kept 5 reports",
    ])
    reports, hashes = stored(server, db_name)
    kept = {a[0], a[2], a[3], b[0], b[1]}
    assert reports == kept and set(hashes) == kept
    assert hashes[a[0]] == {"x", "y"}

    r = ctl(wd, "prune", "--keep", "1")
    assert r.status == 0
    reports, hashes = stored(server, db_name)
    assert reports == {a[3], b[1]} == set(hashes)
    assert r.out.splitlines()[-1] == b"deleted 3 reports and 5 file hashes; kept 2 reports"


def test_trouble_ends_with_status_2(offline):
    offline.settings(path="tree", databaseHost=f"127.0.0.1:{free_port()}")
    # Each operation connects the same way; one wait of 10 s shows it.
    r = ctl(offline, "check")
    assert (r.status, r.out, r.log) == (2, b"", [b"no reachable servers"])
    os.remove(os.path.join(offline.path, "integrity.conf"))
    r = ctl(offline, "reports")
    assert (r.status, r.log) == (2, [b"open integrity.conf: no such file or directory"])


def test_command_line(offline):
    offline.settings()
    assert ctl(offline, "--version").out == b"korvanectl 0.1.0\n"
    r = ctl(offline, "--help")
    assert r.status == 0 and all(w in r.out for w in (b"check", b"reports", b"diff", b"prune"))
    for args in ([], ["nothing"], ["diff", "a" * 24], ["prune"], ["check", "--bogus"]):
        r = ctl(offline, *args)
        assert (r.status, r.out) == (2, b""), args
    r = ctl(offline, "-C", "/nonexistent", "reports")
    assert (r.status, r.log) == (2, [b"chdir /nonexistent: no such file or directory"])


def test_a_report_not_stored_in_full_is_trouble_without_a_verdict(server):
    if server.kind == "jongodb":
        pytest.skip("jongodb accepts any database name")
    # FerretDB refuses every insert into a database of that name, after the
    # connection and the scan went well.
    with Workdir(server.uri, "bad$name") as w:
        w.settings(path="tree")
        w.tree({"a": b"1", "b": b"2"})
        r = ctl(w, "check")
    assert (r.status, r.out) == (2, b"")
    assert r.log[-2].startswith(b"insert fileHash: 2 of 2 file hashes not stored: ")
    assert r.log[-1] == b"check: the new report was not stored in full; no verdict"
