"""Database faults: a server that dies during a scan, is down, or restarts."""

import hashlib
import os
import re
import signal
import subprocess
import tempfile
import time

import bson
import pytest

from dbservers import process_alive, running_server, start_again, stop_server
from korvane_run import Result, Workdir


@pytest.fixture
def ferretdb():
    with running_server("ferretdb") as running:
        yield running


@pytest.fixture
def wd(ferretdb, db_name):
    w = Workdir(ferretdb.uri, db_name)
    w.settings(path="tree")
    yield w
    w.cleanup()


def kill_server(server):
    server.client.close()
    os.kill(server.pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while process_alive(server.pid):
        assert time.monotonic() < deadline, f"server pid {server.pid} outlived SIGKILL"
        time.sleep(0.01)


def wide_tree(wd, count):
    """count tiny files, 1000 to a directory; returns {path as stored: digest}."""
    digests = {}
    for i in range(count):
        rel = f"d{i // 1000:03}/f{i % 1000:03}"
        if i % 1000 == 0:
            os.makedirs(os.path.join(wd.path, "tree", rel.split("/")[0]))
        content = b"%d" % i
        with open(os.path.join(wd.path, "tree", rel), "wb") as f:
            f.write(content)
        digests[f"tree/{rel}"] = hashlib.md5(content).hexdigest()
    return digests


def start(wd, *args):
    """Starts korvane in the background; its output goes to unnamed files,
    which, unlike a pipe nobody reads yet, never hold the run up."""
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    process = subprocess.Popen([wd.binary, *args], cwd=wd.path, stdout=out, stderr=err)
    process.outputs = (out, err)
    return process


def finish(process, timeout):
    process.wait(timeout=timeout)
    streams = []
    for f in process.outputs:
        f.seek(0)
        streams.append(f.read())
        f.close()
    return Result(process.returncode, *streams)


FILES = 100_000
# "N of M", or "N to K of M" when the server went away with a batch in flight.
NOT_STORED = re.compile(rb"insert fileHash: (\d+)(?: to (\d+))? of %d file hashes not stored: "
                        rb"no reachable servers" % FILES)


def test_a_server_killed_while_a_scan_is_stored(wd, ferretdb, db_name):
    digests = wide_tree(wd, FILES)
    hashes = ferretdb.client[db_name]["fileHash"]
    process = start(wd, "scan")
    try:
        deadline = time.monotonic() + 60
        while hashes.find_one({}, {"_id": 1}) is None:
            assert process.poll() is None, "the scan ended before any file hash was stored"
            assert time.monotonic() < deadline, "no file hash stored within 60 s"
            time.sleep(0.02)
        # Part of the way in, when a batch or two may have been confirmed.
        time.sleep(0.5)
        assert process.poll() is None, "the scan was stored before the server was killed"
        kill_server(ferretdb)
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
    assert r.status == 1
    assert r.out.endswith(b"\nNumber of files found: %d\nNumber of files checked: %d\n"
                          % (FILES, FILES))
    [line] = r.log
    missing = NOT_STORED.fullmatch(line)
    assert missing, line
    low, high = int(missing.group(1)), int(missing.group(2) or missing.group(1))

    ferretdb = start_again(ferretdb)
    [report] = ferretdb.client[db_name]["report"].find()
    assert (report["host"], report["path"]) == ("web 1", "tree")
    stored = list(ferretdb.client[db_name]["fileHash"].find())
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


def test_read_commands_against_a_stopped_server(wd, ferretdb, db_name):
    wd.tree({"a": b"1"})
    assert wd.run("scan").status == 0
    rid = str(ferretdb.client[db_name]["report"].find_one()["_id"])
    stop_server(ferretdb)

    began = time.monotonic()
    runs = {name: start(wd, *args)
            for name, args in [("list", ["list"]), ("data", ["data", rid]),
                               ("compare", ["compare", rid, rid])]}
    for name, process in runs.items():
        r = finish(process, timeout=60)
        took = time.monotonic() - began
        assert (r.status, r.out, r.log) == (1, b"", [b"no reachable servers"]), name
        assert 9 <= took < 30, f"{name} gave up after {took:.1f} s"


@pytest.mark.parametrize("down", [stop_server, kill_server], ids=["stopped", "killed"])
def test_a_server_restarted_between_commands(wd, ferretdb, db_name, down):
    base = wd.tree({"same": b"s", "changes": b"old"})
    assert wd.run("scan").status == 0
    [old] = ferretdb.client[db_name]["report"].find()

    down(ferretdb)
    ferretdb = start_again(ferretdb)
    r = wd.run("list")
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(b'{ObjectId("%s") nightly web 1 tree ' % str(old["_id"]).encode())
    assert r.out.count(b"\n") == 1

    with open(f"{base}/changes", "wb") as f:
        f.write(b"new")
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    new = ferretdb.client[db_name]["report"].find_one({"_id": {"$ne": old["_id"]}})
    assert isinstance(new["_id"], bson.ObjectId)

    r = wd.run("compare", str(old["_id"]), str(new["_id"]))
    assert (r.status, r.err) == (0, b"")
    assert r.out == (b"\n\nERROR - hashes don't match: tree/changes\n"
                     + hashlib.md5(b"old").hexdigest().encode() + b"\n"
                     + hashlib.md5(b"new").hexdigest().encode() + b"\n\n")
