# SPDX-License-Identifier: Apache-2.0

"""Reading reports back: list, data and compare, end to end."""

import os
import random

import bson
import pytest

from dbservers import psql
from korvane_run import Workdir, lines_of, md5, mismatch_finding, missing_finding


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
            assert (r.status, r.out, r.log) == (1, b"", [b"127.0.0.1:1: connection refused",
                                                         b"no reachable servers"])


def scan_order(wd, server, db_name):
    """Scans wd's tree; returns the report's identifier and its (path, digest)
    pairs in the order the scan printed them."""
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    pairs = [line.split(b" ", 1)[::-1] for line in lines_of(r.out).splitlines()]
    return str(list(server.client[db_name]["report"].find())[-1]["_id"]), pairs


def change_every(wd, pairs, step):
    for path, _ in pairs[::step]:
        with open(os.path.join(wd.path, path.decode()), "ab") as f:
            f.write(b"+")


def findings_of(out):
    """The paths of compare's "hashes don't match" findings, in order."""
    return [c.split(b"\n")[0] for c in out.split(b"\n\nERROR - hashes don't match: ")[1:]]


def test_data_and_compare_print_in_scan_order_whatever_order_the_server_keeps(
        wd, server, db_name):
    # More files than a first batch holds (101), in several directories.
    wd.numbered_tree(260, 40, lambda i: b"%d" % i)
    wd.tree({"b": b"top", "a/z/y": b"deep"})
    old, pairs = scan_order(wd, server, db_name)
    paths = [p for p, _ in pairs]
    hashes = server.client[db_name]["fileHash"]
    # The server's order becomes a shuffle of the scan's: the same documents,
    # stored again in another order.
    docs = list(hashes.find({"reportID": bson.ObjectId(old)}))
    random.Random(7).shuffle(docs)
    hashes.delete_many({"reportID": bson.ObjectId(old)})
    hashes.insert_many(docs)
    assert [d["filePath"].encode() for d in hashes.find({"reportID": bson.ObjectId(old)})] != paths

    r = wd.run("data", old)
    assert (r.status, r.err) == (0, b"")
    assert [line.rsplit(b" ", 2)[1:] for line in r.out.splitlines()] == [
        [p, d + b"}"] for p, d in pairs]

    change_every(wd, pairs, 3)
    new, new_pairs = scan_order(wd, server, db_name)
    newer = dict(new_pairs)
    r = wd.run("compare", old, new)
    assert (r.status, r.err) == (0, b"")
    assert r.out == b"".join(mismatch_finding(p, d, newer[p]) for p, d in pairs[::3])


def broken_row_at_the_end(server, database, collection, report):
    """Stores, straight into the cluster, a file hash of report that FerretDB
    cannot decode. It is larger than what any page of the table has left, so it
    lands after all the others and is read last."""
    table = psql(server, f"""SELECT _jsonb->>'table' FROM "{database}"._ferretdb_database_metadata
                             WHERE _jsonb->>'_id' = '{collection}'""").strip()
    row = ('{"$s": {"p": {"_id": {"t": "objectId"}, "reportID": {"t": "bogus"}}, '
           '"$k": ["_id", "reportID"]}, "_id": "%s", "reportID": "%s", "pad": "%s"}'
           % (bson.ObjectId(), report, "x" * 1500))
    psql(server, f"""INSERT INTO "{database}"."{table}" (_jsonb) VALUES ('{row}')""")


def test_a_read_that_fails_part_way_prints_what_it_read_and_logs_the_error(ferretdb, db_name):
    with Workdir(ferretdb.uri, db_name) as wd:
        wd.settings(path="tree")
        wd.numbered_tree(300, 100, lambda i: b"%d" % i)
        old, pairs = scan_order(wd, ferretdb, db_name)
        paths = [p for p, _ in pairs]
        change_every(wd, pairs, 1)
        new, _ = scan_order(wd, ferretdb, db_name)
        broken_row_at_the_end(ferretdb, db_name, "fileHash", old)

        for args in (["data", old], ["compare", old, new]):
            r = wd.run(*args)
            assert r.status == 1
            [line] = r.log
            assert b"MsgGetMore" in line and b"sjson.Unmarshal" in line
            if args[0] == "data":
                printed = [line.rsplit(b" ", 2)[1] for line in r.out.splitlines()]
            else:
                printed = findings_of(r.out)
            assert 0 < len(printed) < len(paths) and printed == paths[:len(printed)]
