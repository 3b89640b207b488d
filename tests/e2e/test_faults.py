# SPDX-License-Identifier: Apache-2.0

"""Database faults: a server that dies during a scan, is down, or restarts."""

import time

import bson
import pytest

from dbservers import kill_server, start_again, stop_server
from korvane_run import Workdir, file_hashes_not_stored, finish, md5, mismatch_finding


@pytest.fixture
def wd(own_ferretdb, db_name):
    """A working directory on the test's own server."""
    with Workdir(own_ferretdb.uri, db_name) as w:
        w.settings(path="tree")
        yield w


FILES = 100_000


def test_a_server_killed_while_a_scan_is_stored(wd, own_ferretdb, db_name):
    digests = wd.numbered_tree(FILES, 1000, lambda i: b"%d" % i)
    hashes = own_ferretdb.client[db_name]["fileHash"]
    process = wd.start("scan")
    try:
        deadline = time.monotonic() + 60
        while hashes.find_one({}, {"_id": 1}) is None:
            assert process.poll() is None, "the scan ended before any file hash was stored"
            assert time.monotonic() < deadline, "no file hash stored within 60 s"
            time.sleep(0.02)
        # Part of the way in, when a batch or two may have been confirmed.
        time.sleep(0.5)
        assert process.poll() is None, "the scan was stored before the server was killed"
        kill_server(own_ferretdb)
        killed = time.monotonic()
        r = finish(process, timeout=120)
        took = time.monotonic() - killed
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()

    assert process.returncode >= 0, f"korvane ended by signal {-process.returncode}"
    # It waited a minute for the server to come back.
    assert 55 <= took < 75, f"korvane took {took:.1f} s to end after the server died"
    low, high, why = file_hashes_not_stored(r, FILES)
    assert why == b"no reachable servers"

    own_ferretdb = start_again(own_ferretdb)
    [report] = own_ferretdb.client[db_name]["report"].find()
    assert (report["host"], report["path"]) == ("web 1", "tree")
    stored = list(own_ferretdb.client[db_name]["fileHash"].find())
    # What the server confirmed survived the kill, what it never got is
    # missing, and nothing was stored twice.
    assert 0 < len(stored) < FILES
    assert FILES - high <= len(stored) <= FILES - low
    assert all(d["reportID"] == report["_id"] for d in stored)
    assert len({d["filePath"] for d in stored}) == len(stored)
    assert all(digests[d["filePath"]] == d["hash"] for d in stored)

    # The partial report reads back like any other.
    r = wd.run("data", str(report["_id"]))
    assert (r.status, r.err) == (0, b"")
    assert r.out.count(b"\n") == len(stored)


def test_read_commands_against_a_stopped_server(wd, own_ferretdb, db_name):
    wd.tree({"a": b"1"})
    assert wd.run("scan").status == 0
    rid = str(own_ferretdb.client[db_name]["report"].find_one()["_id"])
    stop_server(own_ferretdb)

    began = time.monotonic()
    runs = {name: wd.start(*args)
            for name, args in [("list", ["list"]), ("data", ["data", rid]),
                               ("compare", ["compare", rid, rid])]}
    for name, process in runs.items():
        r = finish(process, timeout=60)
        took = time.monotonic() - began
        refused = b"127.0.0.1:%d: connection refused" % own_ferretdb.port
        assert (r.status, r.out, r.log) == (1, b"", [refused, b"no reachable servers"]), name
        assert 9 <= took < 30, f"{name} gave up after {took:.1f} s"


@pytest.mark.parametrize("down", [stop_server, kill_server], ids=["stopped", "killed"])
def test_a_server_restarted_between_commands(wd, own_ferretdb, db_name, down):
    base = wd.tree({"same": b"s", "changes": b"old"})
    assert wd.run("scan").status == 0
    [old] = own_ferretdb.client[db_name]["report"].find()

    down(own_ferretdb)
    own_ferretdb = start_again(own_ferretdb)
    r = wd.run("list")
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(b'{ObjectId("%s") nightly web 1 tree ' % str(old["_id"]).encode())
    assert r.out.count(b"\n") == 1

    with open(f"{base}/changes", "wb") as f:
        f.write(b"new")
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    new = own_ferretdb.client[db_name]["report"].find_one({"_id": {"$ne": old["_id"]}})
    assert isinstance(new["_id"], bson.ObjectId)

    r = wd.run("compare", str(old["_id"]), str(new["_id"]))
    assert (r.status, r.err) == (0, b"")
    assert r.out == mismatch_finding(b"tree/changes", md5(b"old"), md5(b"new"))
