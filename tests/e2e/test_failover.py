# SPDX-License-Identifier: Apache-2.0

"""A central database that goes away for a while or fails over: proxies in
front of one FerretDB server cut every connection during a store, answer for
the server, or play the members of a replica set."""

import hashlib
import os
import shutil
import tempfile
import time

import pytest

from dbproxy import proxy, replica_set, silent_server
from dbservers import free_port
from korvane_run import Workdir, accounted_for, file_hashes_not_stored, finish, lines_of

FILES = 60_000
BATCH = 10_000  # file hashes in one insert command

# How some servers answer an insert that holds one document already there:
# the whole command is refused and nothing of it is stored.
REFUSED_AS_A_WHOLE = {"ok": 0.0, "code": 11000, "codeName": "DuplicateKey",
                      "errmsg": "E11000 duplicate key error"}


@pytest.fixture(scope="module")
def big_tree():
    """FILES tiny files, 1000 to a directory; yields (root, {path: digest})."""
    root = tempfile.mkdtemp(prefix="korvane-failover-")
    digests = {}
    for i in range(FILES):
        directory = os.path.join(root, f"d{i // 1000:03}")
        if i % 1000 == 0:
            os.mkdir(directory)
        content = b"%d" % i
        path = os.path.join(directory, f"f{i % 1000:03}")
        with open(path, "wb") as f:
            f.write(content)
        digests[path] = hashlib.md5(content).hexdigest()
    yield root, digests
    shutil.rmtree(root)


@pytest.fixture
def workdirs(db_name):
    made = []

    def make(uri, path):
        w = Workdir(uri, db_name)
        w.settings(path=path)
        made.append(w)
        return w

    yield make
    for w in made:
        w.cleanup()


def run_timed(wd, *args):
    """Runs korvane; returns (Result, monotonic time at its end)."""
    process = wd.start(*args)
    process.wait(timeout=300)
    ended = time.monotonic()
    return finish(process, 0), ended


def stored(server, db_name):
    """(reports, {(reportID, filePath): [hash, ...]}) as the server holds them."""
    db = server.client[db_name]
    reports = list(db["report"].find())
    hashes = {}
    for d in db["fileHash"].find({}, {"_id": 0}):
        hashes.setdefault((d["reportID"], d["filePath"]), []).append(d["hash"])
    return reports, hashes


def test_batches_stored_side_by_side_read_back_in_walk_order(ferretdb, db_name, big_tree,
                                                             workdirs):
    root, _ = big_tree
    wd = workdirs(ferretdb.uri, root)
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    [report] = stored(ferretdb, db_name)[0]
    data = wd.run("data", str(report["_id"]))
    assert (data.status, data.err) == (0, b"")
    # The batches overtake each other on the server; data prints the files
    # in the order the scan did all the same.
    assert [line.rsplit(b" ", 2)[1] for line in data.out.splitlines()] == [
        line.split(b" ", 1)[1] for line in lines_of(r.out).splitlines()]


def test_outages_of_15_seconds_during_a_store_lose_and_repeat_nothing(
        ferretdb, db_name, big_tree, workdirs):
    root, digests = big_tree
    with proxy(ferretdb.port) as p:
        wd = workdirs(p.uri, root)
        # The server takes the report, and later the third batch of file
        # hashes, but korvane never hears back: every connection is cut and
        # new ones are refused for 15 s each time.
        p.cut_at_reply("report", 1, 15)
        p.cut_at_reply("fileHash", 3, 15)
        began = time.monotonic()
        r, ended = run_timed(wd, "scan")

    assert [seconds for _, seconds in p.cuts] == [15, 15]
    assert (r.status, r.err) == (0, b""), r.err
    assert ended - began >= 30
    reports, hashes = stored(ferretdb, db_name)
    [report] = reports
    assert (report["host"], report["path"]) == ("web 1", root)
    assert {path: found for (rid, path), found in hashes.items() if rid == report["_id"]} == {
        path: [digest] for path, digest in digests.items()}
    assert len(hashes) == FILES


def test_an_outage_longer_than_the_wait_counts_what_was_not_stored(
        ferretdb, db_name, big_tree, workdirs):
    root, digests = big_tree
    with proxy(ferretdb.port) as p:
        wd = workdirs(p.uri, root)
        # The server takes the third insert of file hashes, whose answer is
        # lost in a short outage. A batch sent again is refused as a whole,
        # so korvane sends it in groups; a later answer is lost in an outage
        # that outlasts the wait. Batches are in flight on several
        # connections, so which batch each fault meets may vary.
        p.cut_at_reply("fileHash", 3, 5)
        p.answer_insert("fileHash", 4, REFUSED_AS_A_WHOLE)
        p.cut_at_reply("fileHash", 6, 70)
        r, ended = run_timed(wd, "scan")
        [_, (cut, _)] = p.cuts
        p.wait_until_back(timeout=120)

    low, high, why = file_hashes_not_stored(r, FILES)
    # korvane waited 60 s for the server, then gave up.
    assert 59 <= ended - cut < 75, ended - cut
    assert why == b"no reachable servers"

    reports, hashes = stored(ferretdb, db_name)
    [report] = reports
    assert all(rid == report["_id"] for rid, _ in hashes)
    assert all(found == [digests[path]] for (_, path), found in hashes.items())
    # Some batches were never sent, and some were confirmed before the cut.
    assert 0 < low and len(hashes) > 0
    accounted_for(low, high, [path for (_, path), found in hashes.items() for _ in found], FILES)


def test_an_outage_during_the_report_insert_is_waited_out_once(ferretdb, db_name, big_tree,
                                                               workdirs):
    root, _ = big_tree
    with proxy(ferretdb.port) as p:
        wd = workdirs(p.uri, root)
        # The server takes the report, korvane never hears of it, and the
        # server stays away for longer than two waits.
        p.cut_at_reply("report", 1, 135)
        r, ended = run_timed(wd, "scan")
        [(cut, _)] = p.cuts

    # One wait of 60 s for the whole outage: the connection for the file
    # hashes looks once more and does not wait again.
    assert 59 <= ended - cut < 75, ended - cut
    assert r.status == 1
    assert r.log == [b"no reachable servers", b"%s: connection refused" % p.address.encode(),
                     b"insert fileHash: %d of %d file hashes not stored: no reachable servers"
                     % (FILES, FILES)]
    reports, hashes = stored(ferretdb, db_name)
    assert (len(reports), hashes) == (1, {})


@pytest.fixture(scope="module")
def one_batch_tree():
    """As many tiny files as one batch holds, so they go on one connection;
    yields (root, {path: digest})."""
    root = tempfile.mkdtemp(prefix="korvane-failover-")
    digests = {}
    for i in range(BATCH):
        path = os.path.join(root, f"f{i:05}")
        with open(path, "wb") as f:
            f.write(b"%d" % i)
        digests[path] = hashlib.md5(b"%d" % i).hexdigest()
    yield root, digests
    shutil.rmtree(root)


def test_a_second_outage_in_one_batch_gets_a_wait_of_its_own(ferretdb, db_name, one_batch_tree,
                                                             workdirs):
    root, digests = one_batch_tree
    with proxy(ferretdb.port) as p:
        wd = workdirs(p.uri, root)
        # The answer to the first batch is lost in an outage of 10 s; sent
        # again, the batch is refused as a whole and goes in groups. The
        # second group's answer comes more than a minute after the first
        # outage began, and is lost in a second outage.
        p.cut_at_reply("fileHash", 1, 10)
        p.answer_insert("fileHash", 2, REFUSED_AS_A_WHOLE)
        p.cut_at_reply("fileHash", 4, 3, hold=52)
        r, _ = run_timed(wd, "scan")
        [(first, _), (second, _)] = p.cuts

    assert second - first > 60
    assert (r.status, r.err) == (0, b"")
    reports, hashes = stored(ferretdb, db_name)
    [report] = reports
    assert hashes == {(report["_id"], path): [digest] for path, digest in digests.items()}


def test_a_write_concern_error_leaves_the_documents_unconfirmed(ferretdb, db_name, small_tree):
    make, digests = small_tree
    # The server stored the documents, but not as durably as asked: with
    # w=majority an election may still roll them back.
    failed = {"writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",
                                    "errmsg": "waiting for replication timed out",
                                    "errInfo": {"wtimeout": True}}}
    with proxy(ferretdb.port) as p:
        wd = make(p.uri)
        p.amend_reply("report", 1, failed)
        p.amend_reply("fileHash", 1, failed)
        r = wd.run("scan")

    assert r.status == 1
    assert r.log == [b"waiting for replication timed out",
                     b"insert fileHash: 0 to 3 of 3 file hashes not stored: "
                     b"waiting for replication timed out"]
    assert p.inserts == {"report": 1, "fileHash": 1}
    reports, hashes = stored(ferretdb, db_name)
    [report] = reports
    assert hashes == {(report["_id"], path): [digest] for path, digest in digests.items()}


@pytest.fixture
def small_tree(workdirs):
    """A workdir factory for a tree of three files; yields (factory, digests)."""
    root = tempfile.mkdtemp(prefix="korvane-replica-")
    digests = {}
    for name in ("a", "b", "c"):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(name.encode())
        digests[path] = hashlib.md5(name.encode()).hexdigest()
    yield (lambda uri: workdirs(uri, root)), digests
    shutil.rmtree(root)


@pytest.mark.parametrize("seeds, options, through", [
    ("secondary", "", "primary"),
    ("secondary", "?replicaSet=rs0", "primary"),
    ("secondary,primary", "?connect=direct", "primary"),
    ("secondary", "?connect=direct", None),
    # The primary is only named by the secondary, not listed.
    ("closed,secondary", "?connect=direct", None),
    # A server that hangs does not use up the time of those listed after it.
    ("silent,secondary,primary", "?connect=direct", "primary"),
], ids=["secondary-seed", "secondary-seed-replicaSet", "direct-both", "direct-to-secondary",
        "direct-to-secondary-and-a-closed-port", "direct-silent-secondary-primary"])
def test_writes_go_to_the_primary_of_a_replica_set(ferretdb, db_name, small_tree, seeds, options,
                                                    through):
    make, digests = small_tree
    with replica_set(ferretdb.port) as (secondary, primary), silent_server() as silent:
        addresses = {"secondary": secondary.address, "primary": primary.address,
                     "closed": f"127.0.0.1:{free_port()}", "silent": silent}
        uri = "mongodb://" + ",".join(addresses[m] for m in seeds.split(",")) + "/" + options
        wd = make(uri)
        r = wd.run("scan")
        listed = wd.run("list")

    reports, hashes = stored(ferretdb, db_name)
    if through is None:
        # Only the secondary is used, and it takes no writes.
        assert r.status == 1
        assert r.log == [b"not primary", b"insert fileHash: 3 of 3 file hashes not stored: "
                         b"not primary"]
        assert (reports, hashes) == ([], {})
        assert "insert" not in primary.forwarded
        assert (listed.status, listed.out) == (0, b"")
        return
    assert (r.status, r.err) == (0, b"")
    [report] = reports
    assert hashes == {(report["_id"], path): [digest] for path, digest in digests.items()}
    assert primary.inserts == {"report": 1, "fileHash": 1}
    assert "insert" not in secondary.forwarded
    assert (listed.status, listed.err) == (0, b"")
    assert listed.out.startswith(b'{ObjectId("%s") nightly web 1 ' % str(report["_id"]).encode())


def test_a_primary_that_steps_down_during_a_store(ferretdb, db_name, big_tree, workdirs):
    root, digests = big_tree
    with replica_set(ferretdb.port) as (secondary, primary):
        wd = workdirs(f"mongodb://{primary.address}/", root)
        # An election: the third batch reaches the primary just as it steps
        # down and the secondary takes over.
        primary.step_down_at("fileHash", 3)
        r, _ = run_timed(wd, "scan")

    assert (r.status, r.err) == (0, b"")
    reports, hashes = stored(ferretdb, db_name)
    [report] = reports
    assert hashes == {(report["_id"], path): [digest] for path, digest in digests.items()}
    # The primary took the report and the first file hashes; the secondary
    # took over from the insert that met the election on.
    assert primary.inserts["report"] == 1
    assert primary.inserts["fileHash"] >= 3
    assert secondary.inserts["fileHash"] >= 1
