"""Reading reports back: list, data and compare, end to end."""

import os

import bson
import pytest

from korvane_run import Workdir, md5, mismatch_finding, missing_finding


def oid_form(oid):
    return f'ObjectId("{oid}")'.encode() if oid else b'ObjectId("")'


def test_list_prints_each_report_in_display_form(wd, server, db_name):
    assert (wd.run("list").status, wd.run("list").out) == (0, b"")
    reports = server.client[db_name]["report"]
    full = bson.ObjectId()
    reports.insert_one({"_id": full, "reportName": "nightly", "host": "web 1", "path": "/srv data",
                        "date": "2026-12-15_05:40:30", "extra": "not shown"})
    sparse = bson.ObjectId()
    reports.insert_one({"_id": sparse, "host": "h", "path": 42})
    r = wd.run("list", "ignored", "operands")
    assert (r.status, r.err) == (0, b"")
    assert r.out == (
        b"{" + oid_form(full) + b" nightly web 1 /srv data 2026-12-15_05:40:30}\n"
        b"{" + oid_form(sparse) + b"  h  }\n"
    )


def test_data_prints_the_file_hashes_of_one_report(wd, server, db_name):
    wd.tree({"a": b"1", "b": b"2"})
    assert wd.run("scan").status == 0
    [report] = server.client[db_name]["report"].find()
    rid = report["_id"]
    docs = list(server.client[db_name]["fileHash"].find())
    want = b"".join(
        b"{" + oid_form(d["_id"]) + b" " + oid_form(rid) + b" " + d["filePath"].encode() + b" "
        + d["hash"].encode() + b"}\n"
        for d in docs
    )
    for typed in (str(rid), str(rid).upper()):
        r = wd.run("data", typed)
        assert (r.status, r.err, r.out) == (0, b"", want)
    r = wd.run("data", str(bson.ObjectId()))
    assert (r.status, r.out) == (0, b"")


@pytest.mark.parametrize("bad", ["", "zz", "5f1d" * 5, "5f1d" * 6 + "0", "g" * 24, " " + "a" * 23])
def test_an_identifier_that_is_not_24_hex_digits_is_refused(wd, bad):
    for args in (["data", bad], ["compare", bad, "a" * 24]):
        r = wd.run(*args)
        assert (r.status, r.out) == (1, b"")
        assert r.log == [f'invalid report ID "{bad}": must be 24 hexadecimal digits'.encode()]


def scan_report(wd, server, db_name):
    assert wd.run("scan").status == 0
    return str(list(server.client[db_name]["report"].find())[-1]["_id"])


def test_compare_reports_changed_and_missing_files(wd, server, db_name):
    base = wd.tree({"same": b"s", "changes": b"old", "goes": b"g"})
    old = scan_report(wd, server, db_name)
    with open(f"{base}/changes", "wb") as f:
        f.write(b"new")
    os.remove(f"{base}/goes")
    with open(f"{base}/arrives", "wb") as f:
        f.write(b"a")
    new = scan_report(wd, server, db_name)

    r = wd.run("compare", old, new)
    assert (r.status, r.err) == (0, b"")
    findings = {
        missing_finding(b"tree/goes"),
        mismatch_finding(b"tree/changes", md5(b"old"), md5(b"new")),
    }
    assert len(r.out) == sum(map(len, findings))
    assert all(f in r.out for f in findings)

    r = wd.run("compare", new, old)
    swapped = {
        missing_finding(b"tree/arrives"),
        mismatch_finding(b"tree/changes", md5(b"new"), md5(b"old")),
    }
    assert len(r.out) == sum(map(len, swapped))
    assert all(f in r.out for f in swapped)

    for rid in (old, new):
        r = wd.run("compare", rid, rid)
        assert (r.status, r.out, r.err) == (0, b"", b"")


def test_compare_follows_the_older_reports_stored_order(wd, server, db_name):
    hashes = server.client[db_name]["fileHash"]
    old, new = bson.ObjectId(), bson.ObjectId()
    paths = ["m", "z", "a", "q"]
    hashes.insert_many([{"reportID": old, "filePath": p, "hash": "1"} for p in paths])
    # Only the first of two newer records for a path counts; a path stored as
    # something other than a string matches no string path.
    hashes.insert_many([
        {"reportID": new, "filePath": "z", "hash": "1"},
        {"reportID": new, "filePath": "z", "hash": "2"},
        {"reportID": new, "filePath": "q", "hash": "2"},
        {"reportID": new, "filePath": "q", "hash": "1"},
        {"reportID": new, "filePath": bson.Binary(b"a"), "hash": "1"},
    ])
    r = wd.run("compare", str(old), str(new))
    assert (r.status, r.err) == (0, b"")
    assert r.out == (
        b"\n\nERROR - missing file: m\n\n"
        b"\n\nERROR - missing file: a\n\n"
        b"\n\nERROR - hashes don't match: q\n1\n2\n\n"
    )


def test_compare_with_an_empty_older_report_looks_no_further(wd, server, db_name):
    hashes = server.client[db_name]["fileHash"]
    new = bson.ObjectId()
    hashes.insert_one({"reportID": new, "filePath": "f", "hash": "1"})
    for second in (str(new), "not an identifier"):
        r = wd.run("compare", str(bson.ObjectId()), second)
        assert (r.status, r.out, r.err) == (0, b"", b"")
    # With file hashes in the older report the newer identifier must be valid.
    r = wd.run("compare", str(new), "not an identifier")
    assert (r.status, r.out) == (1, b"")
    assert r.log == [b'invalid report ID "not an identifier": must be 24 hexadecimal digits']


def test_a_server_that_is_down_fails_the_read_commands():
    with Workdir("mongodb://127.0.0.1:1", "x") as w:
        w.settings()
        rid = "a" * 24
        for args in (["list"], ["data", rid], ["compare", rid, rid]):
            r = w.run(*args)
            assert (r.status, r.out, r.log) == (1, b"", [b"no reachable servers"])
