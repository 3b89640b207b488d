# SPDX-License-Identifier: Apache-2.0

"""korvanectl end to end: the check and its verdict, reports, diff and prune,
against live servers."""

import base64
import json
import os
import re
import struct
import subprocess
import time

import bson
import pytest

from dbservers import free_port, running_server
from korvane_run import AS_NOBODY, KORVANE, LOG_LINE, Result, Workdir, md5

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


def check(wd, server, db_name, *args, command="check", as_nobody=False):
    """Runs korvanectl check (or another command that stores a report).
    Returns (result, the new report's id)."""
    reports = server.client[db_name]["report"]
    before = {d["_id"] for d in reports.find({}, {"_id": 1})}
    r = ctl(wd, command, *args, as_nobody=as_nobody)
    new = [d["_id"] for d in reports.find({}, {"_id": 1}) if d["_id"] not in before]
    return r, (new[0] if new else None)


def init(wd, server, db_name, *args):
    """korvanectl init: the first baseline from a scan. Returns (result, its report's id)."""
    r, rid = check(wd, server, db_name, *args, command="init")
    assert (r.status, r.err) == (0, b""), r.err
    return r, rid


def verdict_lists(out):
    """{word: [path bytes]} of a text verdict, and its summary line."""
    summary, *rest = out.split(b"\n")[:-1]
    lists = {b"changed": [], b"missing": [], b"new": [], b"unreadable": []}
    for line in rest:
        word, field, *_ = line.split(b"\t")
        lists[word].append(unquote(field))
    return summary, lists


def old_id(days_ago):
    """An ObjectId made days_ago days ago, as a report stored then has."""
    return bson.ObjectId(struct.pack(">I", int(time.time()) - days_ago * 86400) + os.urandom(8))


def test_check_prints_a_verdict_after_storing_the_report_as_scan_does(wd, server, db_name):
    not_utf8 = server.kind != "jongodb"  # jongodb stores U+FFFD in their place
    base = wd.tree({"same": b"s", "changes": b"old", "goes": b"g"})

    # Without a baseline a check says how to make one, and scans nothing.
    r, none = check(wd, server, db_name)
    assert (r.status, r.out, none) == (2, b"", None)
    assert r.log == [b"no baseline for nightly $'web\\x201' tree: make one from a complete scan "
                     b"with `korvanectl init`, or from a stored report with `korvanectl init --from ID`"]
    r, first = init(wd, server, db_name)
    assert re.fullmatch(rb"report %s \S+ with 3 files is the baseline; baseline [0-9a-f]{24} of "
                        rb"nightly \$'web\\x201' tree\n" % str(first).encode(), r.out)
    # Stored as korvane scan stores: one report and one file hash per file.
    report = server.client[db_name]["report"].find_one({"_id": first})
    assert (report["reportName"], report["host"], report["path"]) == ("nightly", "web 1", "tree")
    hashes = {(d["filePath"], d["hash"]) for d in server.client[db_name]["fileHash"].find({"reportID": first})}
    assert hashes == {("tree/same", md5(b"s").decode()), ("tree/changes", md5(b"old").decode()),
                      ("tree/goes", md5(b"g").decode())}

    r, second = check(wd, server, db_name)
    assert (r.status, r.err) == (0, b"")
    assert r.out.endswith(b": 0 changed, 0 missing, 0 new, 0 unreadable\n") and r.out.count(b"\n") == 1

    with open(f"{base}/changes", "wb") as f:
        f.write(b"new")
    os.remove(f"{base}/goes")
    added = [b"tree/arrives", b"tree/line\nnew\tforged"] + ([b"tree/caf\xff"] if not_utf8 else [])
    for name in added:
        with open(os.path.join(wd.path.encode(), name), "wb") as f:
            f.write(b"a")
    # The baseline does not move: every check reports the same until accepted.
    # The root changed too: files came and went in it.
    for _ in range(2):
        r, third = check(wd, server, db_name)
        assert (r.status, r.err) == (1, b"")
        summary, lists = verdict_lists(r.out)
        assert re.fullmatch(rb"compared baseline [0-9a-f]{24} \(report %s \S+\) with %s \S+: "
                            rb"2 changed, 1 missing, %d new, 0 unreadable"
                            % (str(first).encode(), str(third).encode(), len(added)), summary)
        assert lists == {b"changed": [b"tree", b"tree/changes"], b"missing": [b"tree/goes"],
                         b"new": sorted(added), b"unreadable": []}

    r = ctl(wd, "diff", str(second), str(third), "--json")
    assert (r.status, r.err) == (1, b"")
    document = json.loads(r.out)
    assert (document["older"]["id"], document["newer"]["id"]) == (str(second), str(third))
    assert document["counts"] == {"changed": 2, "missing": 1, "new": len(added), "unreadable": 0}
    assert [unjson(e) for e in document["changed"]] == [b"tree", b"tree/changes"]
    assert [unjson(e) for e in document["missing"]] == [b"tree/goes"]
    assert [unjson(e) for e in document["new"]] == sorted(added)

    r = ctl(wd, "accept")
    assert (r.status, r.err) == (0, b"")
    r, _ = check(wd, server, db_name, "--json")
    assert r.status == 0
    assert json.loads(r.out)["counts"] == {"changed": 0, "missing": 0, "new": 0, "unreadable": 0}


# What the check cannot read is trouble of its own: logged in korvanectl's
# words with its path, listed as unreadable (neither changed nor missing),
# status 2, reported on every run until it can be read, and then compared.
def test_what_check_cannot_read_is_unreadable_never_changed_or_missing(wd, server, db_name):
    base = wd.tree({"a/secret": b"s", "b/unsearchable/f": b"u", "c/closed/f": b"c", "d": b"d",
                    "line\nforged": b"f"})
    init(wd, server, db_name)  # as root, which reads everything
    os.chmod(os.path.join(base, "a/secret"), 0)
    os.chmod(os.path.join(base, "b/unsearchable"), 0o644)  # may be read, not searched
    os.chmod(os.path.join(base, "c/closed"), 0o311)  # may be searched, not read
    os.chmod(os.path.join(base, "line\nforged"), 0)
    for _ in range(2):
        r, stored = check(wd, server, db_name, as_nobody=True)
        # One line of korvanectl's own per entry, in path order, none of korvane's.
        assert r.log == [
            b"cannot read file tree/a/secret: permission denied",
            b"cannot list directory tree/b/unsearchable: permission denied",
            b"cannot list directory tree/c/closed: permission denied",
            b"cannot read file $'tree/line\\nforged': permission denied",
        ]
        assert r.status == 2
        summary, lists = verdict_lists(r.out)
        assert summary.endswith(b": 0 changed, 0 missing, 0 new, 4 unreadable")
        assert lists[b"unreadable"] == [b"tree/a/secret", b"tree/b/unsearchable", b"tree/c/closed",
                                        b"tree/line\nforged"]
        assert b"unreadable\ttree/a/secret\topen: permission denied" in r.out.splitlines()
        # No digest of empty content stands for a file that could not be read.
        hashes = {(d["filePath"], d["hash"])
                  for d in server.client[db_name]["fileHash"].find({"reportID": stored})}
        assert hashes == {("tree/d", md5(b"d").decode())}
        record = server.client[db_name]["checkRecord"].find_one({"_id": stored})
        assert (record["state"], len(record["unreadable"])) == ("trouble", 4)
    # Such a report is no complete one: accept takes none by default.
    r = ctl(wd, "accept")
    assert (r.status, r.err) == (0, b"")
    assert r.out.endswith(b", the newest complete one; nothing accepted\n")
    assert server.client[db_name]["baseline"].count_documents({}) == 1
    # Edited while it could not be read, and found once it can.
    os.chmod(os.path.join(base, "a/secret"), 0o644)
    with open(os.path.join(base, "a/secret"), "wb") as f:
        f.write(b"edited")
    r, _ = check(wd, server, db_name, as_nobody=True)
    assert r.status == 2
    assert verdict_lists(r.out)[1][b"changed"] == [b"tree/a/secret"]


def test_a_root_that_cannot_be_opened_stores_nothing_and_is_no_verdict(wd, server, db_name):
    base = wd.tree({"a": b"1", "b": b"2", "c": b"3"})
    init(wd, server, db_name)
    os.rename(base, base + ".moved")
    r, new = check(wd, server, db_name)
    assert (r.status, r.out, r.log, new) == (2, b"", [b"cannot open the root tree: no such file or directory"], None)
    os.rename(base + ".moved", base)
    with open(os.path.join(base, "b"), "wb") as f:
        f.write(b"edited")
    r, _ = check(wd, server, db_name)
    assert r.status == 1
    # The moves changed the root's ctime.
    assert verdict_lists(r.out)[1] == {b"changed": [b"tree", b"tree/b"], b"missing": [], b"new": [],
                                       b"unreadable": []}

    # A path that does not exist, or names a file, makes no baseline and stores nothing.
    for path, why in (("missing", b"no such file or directory"), ("tree/a", b"not a directory")):
        wd.settings(path=path)
        r, new = check(wd, server, db_name, command="init")
        assert (r.status, r.out, r.log, new) == (2, b"", [b"cannot open the root " + path.encode() + b": " + why], None)


def test_check_against_a_pinned_report(wd, server, db_name):
    base = wd.tree({"a": b"1"})
    _, pinned = init(wd, server, db_name)
    with open(f"{base}/a", "wb") as f:
        f.write(b"2")
    r, _ = check(wd, server, db_name)
    assert r.status == 1
    assert ctl(wd, "accept").status == 0
    r, _ = check(wd, server, db_name)
    assert r.status == 0
    # A one-off comparison with another report leaves the baseline where it is.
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
    _, one = init(wd, server, db_name)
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


def add_report(server, db_name, name, host, path, date, files=(), days_ago=30):
    """A report as `korvane scan` stores it, days_ago days ago."""
    rid = old_id(days_ago)
    server.client[db_name]["report"].insert_one(
        {"_id": rid, "reportName": name, "host": host, "path": path, "date": date})
    if files:
        server.client[db_name]["fileHash"].insert_many(
            [{"reportID": rid, "filePath": f, "hash": md5(f.encode()).decode()} for f in files])
    return rid


# Reports that `korvane scan` stored have no record of korvanectl's: they come
# in the order of their identifiers, whose time is the host's, not of their
# date text.
def test_reports_of_a_group_newest_first(wd, server, db_name):
    ids = {}
    for day in (3, 1, 2):
        ids[day] = add_report(server, db_name, "nightly", "web 1", "/srv" + "/" * (day == 2),
                              f"2026-12-0{4 - day}_02:30:00", days_ago=10 - day)
    other_host = add_report(server, db_name, "nightly", "db\t2", "/srv\n", "2026-12-04_02:30:00",
                            days_ago=6)
    other_name = add_report(server, db_name, "weekly", "web 1", "/srv", "2026-12-05_02:30:00",
                            days_ago=5)

    # The path matches whatever way the report wrote it.
    r = ctl(wd, "reports", "--host", "web 1", "--name", "nightly", "--path", "/srv//")
    assert (r.status, r.err) == (0, b"")
    assert r.out == b"".join(b"%s\t2026-12-0%d_02:30:00\tnightly\tweb 1\t/srv%s\tscan\n"
                             % (str(ids[d]).encode(), 4 - d, b"/" * (d == 2)) for d in (3, 2, 1))
    r = ctl(wd, "reports", "--host", "web 1", "--last", "2")
    assert [line.split(b"\t")[0] for line in r.out.splitlines()] == [
        str(i).encode() for i in (other_name, ids[3])]
    r = ctl(wd, "reports", "--last", "1")
    assert r.out.splitlines()[0].split(b"\t")[0] == str(other_name).encode()
    r = ctl(wd, "reports", "--host", "db\t2")
    assert r.out == b"%s\t2026-12-04_02:30:00\tnightly\t$'db\\t2'\t$'/srv\\n'\tscan\n" % str(other_host).encode()
    r = ctl(wd, "reports", "--name", "weekly", "--json")
    assert json.loads(r.out) == [{"id": str(other_name), "date": "2026-12-05_02:30:00",
                                  "reportName": "weekly", "host": "web 1", "path": "/srv",
                                  "state": "scan", "baseline": False}]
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
    a = [add_report(server, db_name, "nightly", "web 1", "/srv", f"2026-12-0{d}_02:30:00", ["x", "y"],
                    days_ago=10 - d) for d in range(1, 5)]
    b = [add_report(server, db_name, "nightly", "web 2", "/srv", f"2026-12-0{d}_02:30:00", ["z"],
                    days_ago=10 - d) for d in range(1, 3)]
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
        b"deleted report %s 2026-12-02_02:30:00 nightly $'web\\x201' /srv with 2 file hashes"
        % str(a[1]).encode(),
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


def test_prune_leaves_a_report_whose_id_is_no_objectid_alone(wd, server, db_name):
    older, newer = [add_report(server, db_name, "nightly", "web 1", "/srv", f"2026-12-0{d}_02:30:00", ["x"],
                               days_ago=10 - d) for d in (1, 2)]
    # Twelve bytes, as many as an ObjectId holds; its file hashes name it the same way.
    foreign = "abcdefghijkl"
    server.client[db_name]["report"].insert_one(
        {"_id": foreign, "reportName": "nightly", "host": "web 1", "path": "/srv",
         "date": "2026-11-30_02:30:00"})
    hashes = server.client[db_name]["fileHash"]
    hashes.insert_many([{"reportID": foreign, "filePath": f, "hash": md5(b"").decode()} for f in "fg"])
    # No report has the ObjectId of those twelve bytes: its file hash is an orphan.
    hashes.insert_one({"reportID": bson.ObjectId(foreign.encode()), "filePath": "h",
                       "hash": md5(b"").decode()})

    r = ctl(wd, "prune", "--keep", "1")
    assert (r.status, r.err) == (0, b"")
    assert sorted(r.out.splitlines()) == sorted([
        b"deleted report %s 2026-12-01_02:30:00 nightly $'web\\x201' /srv with 1 file hash" % str(older).encode(),
        b"left alone report abcdefghijkl 2026-11-30_02:30:00 nightly $'web\\x201' /srv: "
        b"its _id is a string, not an ObjectId",
        b"deleted 1 file hash of report %s, which is not stored" % foreign.encode().hex().encode(),
        b"deleted 1 report and 2 file hashes; kept 2 reports",
    ])
    reports, hashes = stored(server, db_name)
    assert reports == {newer, foreign} == set(hashes)
    assert hashes[foreign] == {"f", "g"}


@pytest.fixture(scope="module")
def auth_server():
    with running_server("ferretdb", auth=("alice", "Hush-0123")) as running:
        yield running


def test_a_password_that_others_can_read_is_warned_of(auth_server, offline):
    login = f"alice:Hush-0123@127.0.0.1:{auth_server.port}/?authSource=admin"
    # The key file is named at once as missing, before any server is asked.
    key_password = "127.0.0.1:1/?tlsCertificateKeyFile=/nonexistent.pem&tlsCertificateKeyFilePassword=Hush-0123"
    warning = b"integrity.conf holds a password and can be read by its group or others: " \
              b"run chmod 600 integrity.conf"
    conf = os.path.join(offline.path, "integrity.conf")
    for database_host, mode, status, warned in [
        (login, 0o644, 0, True),
        (login, 0o640, 0, True),
        (login, 0o600, 0, False),
        (key_password, 0o604, 2, True),
        (f"127.0.0.1:{auth_server.port}", 0o644, 2, False),
    ]:
        offline.settings(databaseHost=database_host, database="admin")
        os.chmod(conf, mode)
        r = ctl(offline, "reports")
        assert r.status == status, (database_host, mode, r.err)
        assert (warning in r.log) == warned, (database_host, mode, r.err)
        assert b"Hush" not in r.err and b"Hush" not in r.out
        if status == 0:
            assert r.log == ([warning] if warned else [])


def test_trouble_ends_with_status_2(offline):
    port = free_port()
    offline.settings(path="tree", databaseHost=f"127.0.0.1:{port}")
    # Each operation connects the same way; one wait of 10 s shows it.
    r = ctl(offline, "check")
    assert (r.status, r.out, r.log) == (2, b"", [b"127.0.0.1:%d: connection refused" % port,
                                                 b"no reachable servers"])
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
    # A count below 1 is named with the option, not as a floating-point range.
    for args, message in [
        (["prune", "--keep", "0"], b"--keep must be at least 1, got 0"),
        (["prune", "--keep", "-3", "--dry-run"], b"--keep must be at least 1, got -3"),
        (["reports", "--last", "0"], b"--last must be at least 1, got 0"),
    ]:
        r = ctl(offline, *args)
        assert (r.status, r.out, r.err.split(b"\n")[0]) == (2, b"", message), args


@pytest.mark.parametrize("para_count, message", [
    ("abc", b'paraCount must be a whole number, got "abc"'),
    ("4.0", b'paraCount must be a whole number, got "4.0"'),
    ("", b"paraCount must be a whole number, got $''"),
    (" 4", b"paraCount must be a whole number, got $' 4'"),
    ("\x1b[2J", b"paraCount must be a whole number, got $'\\x1b[2J'"),
    ("0", b"paraCount must be at least 1, got 0"),
    ("-5", b"paraCount must be at least 1, got -5"),
])
def test_a_para_count_that_cannot_run_a_scan_is_refused_as_written(ferretdb, db_name, para_count,
                                                                   message):
    with Workdir(ferretdb.uri, db_name) as w:
        w.settings(path="tree", para_count=para_count)
        w.tree({"a": b"1"})
        for command in ("check", "init"):
            r = ctl(w, command)
            assert (r.status, r.out, r.log) == (2, b"", [message]), command
    assert ferretdb.client[db_name]["report"].count_documents({}) == 0


def test_a_database_that_refuses_its_name_ends_init_before_the_scan(server):
    if server.kind == "jongodb":
        pytest.skip("jongodb accepts any database name")
    # FerretDB refuses every insert into a database of that name, after the
    # connection and the scan went well.
    # The first command to name it is the find of one report, before anything
    # is scanned.
    with Workdir(server.uri, "bad$name") as w:
        w.settings(path="tree")
        w.tree({"a": b"1", "b": b"2"})
        r = ctl(w, "init")
    assert (r.status, r.out) == (2, b"")
    assert r.log == [b"find report: Invalid namespace specified 'bad$name.report'"]


# A stand-in for sendmail: records each call's arguments and standard input
# as one JSON line in "calls" beside itself, says something on its standard
# output (which must not reach korvanectl's) and exits with the number in
# "status" beside itself, or 0 without one.
STAND_IN = """#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls"), "a") as f:
    f.write(json.dumps({"argv": sys.argv, "stdin": sys.stdin.read()}) + "\\n")
print("sendmail chatter")
status = os.path.join(here, "status")
sys.exit(int(open(status).read()) if os.path.exists(status) else 0)
"""


def stand_in(wd):
    """Writes the stand-in sendmail into wd; returns (its path, a function that
    returns the calls recorded so far)."""
    folder = os.path.join(wd.path, "mailer")
    os.makedirs(folder)
    program = os.path.join(folder, "sendmail")
    with open(program, "w") as f:
        f.write(STAND_IN)
    os.chmod(program, 0o755)

    def calls():
        try:
            with open(os.path.join(folder, "calls")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
    return program, calls


def ctl_conf(wd, text):
    with open(os.path.join(wd.path, "korvanectl.conf"), "w") as f:
        f.write(text)


def log_lines(err):
    """The log messages of a run whose standard error also holds other lines."""
    return [m.group(1) for m in map(LOG_LINE.match, err.split(b"\n")) if m]


def summary_counts(out):
    """(changed, missing, new) of a text verdict's summary line, or None."""
    m = re.search(rb": (\d+) changed, (\d+) missing, (\d+) new, \d+ unreadable\n",
                  out.split(b"\n")[0] + b"\n")
    return tuple(int(n) for n in m.groups()) if m else None


def test_check_mails_its_verdict_on_status_1_or_2_or_on_every_run(wd, server, db_name):
    program, calls = stand_in(wd)
    conf = f'[mail]\nto = "ops@example.org"\nsendmail = "{program}"\nmax_lines = 2\n'
    ctl_conf(wd, conf)
    base = wd.tree({"a": b"1", "b": b"2", "c": b"3"})
    init(wd, server, db_name)
    statuses = []

    def run_check():
        before = len(calls())
        r, _ = check(wd, server, db_name)
        statuses.append(r.status)
        assert b"sendmail chatter" not in r.out
        new = calls()[before:]
        return r, new

    for _ in range(2):
        r, new = run_check()
        assert r.status == 0 or new  # every status but 0 is mailed
        if r.status == 0:
            assert new == []
    for name in ("a", "b", "c"):
        with open(f"{base}/{name}", "wb") as f:
            f.write(b"changed")
    with open(f"{base}/d", "wb") as f:
        f.write(b"4")
    r, new = run_check()
    assert r.status == 1
    assert b"sendmail chatter\n" in r.err
    [call] = new
    assert call["argv"] == [program, "-oi", "--", "ops@example.org"]
    headers, body = call["stdin"].split("\n\n", 1)
    changed, missing, added = summary_counts(r.out)
    assert headers.split("\n") == [
        "To: ops@example.org",
        f"Subject: korvanectl check nightly on web 1: {changed} changed, {missing} missing, "
        f"{added} new, 0 unreadable (status 1)",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
    ]
    # The printed verdict, capped at its summary line and two more.
    printed = r.out.decode().split("\n")[:-1]
    assert len(printed) == 6  # the root, three changed files and a new one
    assert body == "\n".join(printed[:3]) + "\n... and 3 more lines left out\n"
    assert 0 in statuses

    ctl_conf(wd, conf + "every_run = true\n")
    r, new = run_check()
    [call] = new
    assert call["stdin"].split("\n")[1].endswith(f"(status {r.status})")


def test_trouble_without_a_verdict_is_mailed_with_its_log_lines(wd, server, db_name):
    program, calls = stand_in(wd)
    ctl_conf(wd, f'[mail]\nto = "ops@example.org"\nsendmail = "{program}"\n')
    wd.tree({"a": b"1"})
    missing = str(bson.ObjectId())
    r = ctl(wd, "check", "--against", missing)
    assert (r.status, r.out) == (2, b"")
    [call] = calls()
    headers, body = call["stdin"].split("\n\n", 1)
    assert "Subject: korvanectl check nightly on web 1: no verdict (status 2)" in headers.split("\n")
    assert body.endswith(f"\nlog lines of this run:\nno report {missing}\n")


def test_a_mail_that_fails_is_logged_and_leaves_the_status(wd, server, db_name):
    program, calls = stand_in(wd)
    base = wd.tree({"a": b"1"})
    init(wd, server, db_name)
    with open(f"{base}/a", "wb") as f:
        f.write(b"2")
    gone = os.path.join(wd.path, "no", "sendmail")
    ctl_conf(wd, f'[mail]\nto = "ops@example.org"\nsendmail = "{gone}"\n')
    r, _ = check(wd, server, db_name)
    assert r.status == 1 and summary_counts(r.out) is not None
    assert r.log == [f"mail to ops@example.org: verdict not mailed: run {gone}: "
                     "no such file or directory".encode()]

    with open(os.path.join(os.path.dirname(program), "status"), "w") as f:
        f.write("75")
    ctl_conf(wd, f'[mail]\nto = "ops@example.org"\nsendmail = "{program}"\nevery_run = true\n')
    r, _ = check(wd, server, db_name)
    assert r.status in (0, 1) and summary_counts(r.out) is not None
    assert len(calls()) == 1
    assert log_lines(r.err) == [
        f"mail to ops@example.org: verdict not mailed: {program} exited with status 75".encode()]


def metrics_of(text):
    """{(name, class or None): value} of a metrics file, checking its labels."""
    samples = {}
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        m = re.fullmatch(r'(\w+)\{host="web 1",name="nightly",path="tree"(?:,class="(\w+)")?\} (\S+)',
                         line)
        assert m, line
        samples[(m.group(1), m.group(2))] = float(m.group(3))
    return samples


def test_check_writes_the_metrics_file_whole(wd, server, db_name):
    folder = os.path.join(wd.path, "textfile")
    os.makedirs(folder)
    prom = os.path.join(folder, "korvane.prom")
    ctl_conf(wd, f'[metrics]\nfile = "{prom}"\n')
    base = wd.tree({"a": b"1", "b": b"2"})
    init(wd, server, db_name)
    check(wd, server, db_name)
    # A second name of the old file keeps the old text: the new one is renamed
    # over it, not written into it.
    os.link(prom, prom + ".old")
    old = open(prom).read()
    with open(f"{base}/a", "wb") as f:
        f.write(b"changed")
    before = time.time()
    r, _ = check(wd, server, db_name, "--metrics", prom)
    after = time.time()
    assert open(prom + ".old").read() == old
    assert sorted(os.listdir(folder)) == ["korvane.prom", "korvane.prom.old"]
    assert os.stat(prom).st_mode & 0o7777 == 0o644
    text = open(prom).read()
    assert "# TYPE korvane_check_status gauge\n" in text
    samples = metrics_of(text)
    changed, missing, added = summary_counts(r.out)
    assert samples[("korvane_check_status", None)] == r.status == 1
    assert before - 1 <= samples[("korvane_check_last_run_timestamp_seconds", None)] <= after
    assert 0 <= samples[("korvane_check_duration_seconds", None)] <= after - before
    assert samples[("korvane_check_files", None)] == 2
    assert {k[1]: v for k, v in samples.items() if k[0] == "korvane_check_findings"} == {
        "changed": changed, "missing": missing, "new": added, "unreadable": 0}


def test_ndjson_one_object_per_finding_then_a_summary(wd, server, db_name):
    base = wd.tree({"a": b"1", "b": b"2"})
    _, first = init(wd, server, db_name)
    with open(f"{base}/a", "wb") as f:
        f.write(b"changed")
    r, second = check(wd, server, db_name, "--ndjson")
    assert r.status == 1
    lines = [json.loads(line) for line in r.out.decode().splitlines()]
    *findings, summary = lines
    assert {"class": "changed", "path": "tree/a", "report": str(second), "host": "web 1"}.items() \
        <= findings[0].items()
    assert summary["class"] == "summary" and summary["status"] == 1
    assert summary["counts"]["changed"] == len([f for f in findings if f["class"] == "changed"])

    r = ctl(wd, "diff", str(first), str(second), "--ndjson")
    assert r.status == 1
    assert [json.loads(line)["class"] for line in r.out.decode().splitlines()] == ["changed", "summary"]
    r = ctl(wd, "diff", str(first), str(second), "--ndjson", "--json")
    assert (r.status, r.out) == (2, b"")
    # The setting makes NDJSON the default; --json still chooses JSON.
    ctl_conf(wd, "[output]\nndjson = true\n")
    r = ctl(wd, "diff", str(first), str(second))
    assert json.loads(r.out.decode().splitlines()[-1])["class"] == "summary"
    r = ctl(wd, "diff", str(first), str(second), "--json")
    assert json.loads(r.out)["counts"]["changed"] == 1


def test_a_settings_file_that_cannot_be_used_ends_every_command_with_status_2(offline):
    offline.settings()
    for text, line in [
        ('[mail]\nto = "ops@example.org"\nevry_run = true\n',
         b"korvanectl.conf:3: unknown setting mail.evry_run"),
        ('[mail]\nevery_run = "yes"\n',
         b"korvanectl.conf:2: mail.every_run: expected true or false, got a string"),
        ("[mail\n", b"korvanectl.conf:1: malformed TOML: "),
    ]:
        ctl_conf(offline, text)
        for command in ("check", "reports"):
            r = ctl(offline, command)
            assert (r.status, r.out) == (2, b""), (text, command)
            [logged] = r.log
            assert logged.startswith(line), logged
