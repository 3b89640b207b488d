# SPDX-License-Identifier: Apache-2.0

"""Saving a scan: the documents that one run of `korvane scan` stores."""

import datetime
import os
import re
import subprocess
import time

import bson
import pytest

from dbservers import free_port
from korvane_run import KORVANE, Result, finish, lines_of


def raw_documents(client, db_name, collection):
    """Documents as stored, with their keys in stored order."""
    opts = bson.codec_options.CodecOptions(document_class=bson.son.SON)
    return list(client[db_name].get_collection(collection, codec_options=opts).find())


def printed_pairs(out):
    """{(path, digest)} of a scan's output."""
    return {tuple(reversed(line.split(b" ", 1))) for line in lines_of(out).split(b"\n") if line}


def test_a_scan_stores_one_report_and_one_document_per_file(wd, server, db_name):
    wd.tree({"a": b"1", "sub/b": b"22", "sub/c": b""})
    wd.settings(path="tree")
    before = datetime.datetime.now().replace(microsecond=0)
    r = wd.run("scan")
    after = datetime.datetime.now()
    assert (r.status, r.err) == (0, b"")

    [report] = raw_documents(server.client, db_name, "report")
    assert list(report.keys()) == ["_id", "reportName", "host", "path", "date"]
    assert isinstance(report["_id"], bson.ObjectId)
    assert (report["reportName"], report["host"], report["path"]) == ("nightly", "web 1", "tree")
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}_\d{2}:\d{2}:\d{2}", report["date"])
    assert before <= datetime.datetime.strptime(report["date"], "%Y-%m-%d_%H:%M:%S") <= after

    hashes = raw_documents(server.client, db_name, "fileHash")
    assert len(hashes) == 3
    for doc in hashes:
        assert list(doc.keys()) == ["_id", "reportID", "filePath", "hash"]
        assert isinstance(doc["_id"], bson.ObjectId)
        assert doc["reportID"] == report["_id"]
    stored = {(d["filePath"].encode(), d["hash"].encode()) for d in hashes}
    assert stored == printed_pairs(r.out)


def test_the_stored_path_is_the_root_that_was_scanned(wd, server, db_name):
    wd.tree({"x": b"1"}, root="configured")
    wd.tree({"y": b"2"}, root="given")
    wd.settings(path="configured")
    assert wd.run("scan").status == 0
    assert wd.run("scan", "given", "ignored").status == 0
    reports = raw_documents(server.client, db_name, "report")
    assert [d["path"] for d in reports] == ["configured", "given"]
    assert reports[0]["_id"] != reports[1]["_id"]
    paths = {d["filePath"]: d["reportID"] for d in raw_documents(server.client, db_name, "fileHash")}
    assert paths == {"configured/x": reports[0]["_id"], "given/y": reports[1]["_id"]}


def test_an_empty_tree_stores_a_report_without_file_hashes(wd, server, db_name):
    wd.settings()
    assert wd.run("scan", "missing-root").status == 0
    assert len(raw_documents(server.client, db_name, "report")) == 1
    assert raw_documents(server.client, db_name, "fileHash") == []


def test_collections_come_from_the_configuration(wd, server, db_name):
    wd.tree({"f": b"x"})
    wd.settings(path="tree", reportCollection="reports", fileHashCollection="hashes")
    assert wd.run("scan").status == 0
    assert len(raw_documents(server.client, db_name, "reports")) == 1
    assert len(raw_documents(server.client, db_name, "hashes")) == 1
    assert raw_documents(server.client, db_name, "report") == []


@pytest.mark.parametrize("names_database", [True, False], ids=["named", "unnamed"])
def test_an_empty_database_setting(wd, server, db_name, names_database):
    wd.tree({"f": b"x"})
    host = f"{server.uri}/{db_name}" if names_database else server.uri
    target = db_name if names_database else "test"
    server.client[target]["report"].delete_many({})
    wd.settings(path="tree", databaseHost=host, database="")
    assert wd.run("scan").status == 0
    [report] = raw_documents(server.client, target, "report")
    assert report["path"] == "tree"
    server.client[target]["report"].delete_many({})
    server.client[target]["fileHash"].delete_many({})


def test_an_unreachable_server_fails_the_run(offline):
    offline.tree({"f": b"x"})
    offline.settings(path="tree", databaseHost="mongodb://127.0.0.1:1")
    start = time.monotonic()
    r = offline.run("scan")
    took = time.monotonic() - start
    assert r.status == 1
    assert r.out.endswith(b"\nNumber of files found: 1\nNumber of files checked: 1\n")
    assert r.log == [b"127.0.0.1:1: connection refused", b"no reachable servers"]
    assert 9 <= took < 30


# Each server of the connection string, in its order, with why it did not
# answer; then the line that says none did. korvane and korvanectl connect
# the same way and keep their exit statuses.
@pytest.mark.parametrize("host, lines", [
    ("127.0.0.1:{port}", [b"127.0.0.1:{port}: connection refused"]),
    ("%2F{dir}%2Fferretdb.sock", [b"/{dir}/ferretdb.sock: no such file"]),
    ("nonexistent.invalid", [b"nonexistent.invalid:27017: name not resolved"]),
    ("nonexistent.invalid:7,127.0.0.1:{port},%2F{dir}%2Fferretdb.sock/?connect=direct",
     [b"nonexistent.invalid:7: name not resolved", b"127.0.0.1:{port}: connection refused",
      b"/{dir}/ferretdb.sock: no such file"]),
], ids=["refused", "no-socket", "no-name", "each-in-order"])
def test_an_unreachable_server_is_named_with_its_cause(offline, host, lines):
    port = free_port()
    # The socket would be in the working directory, which has none.
    sockdir = offline.path.strip("/")

    def fill(text, directory):
        return text.replace("{port}", str(port)).replace("{dir}", directory)

    offline.tree({"f": b"x"})
    offline.settings(path="tree", databaseHost=fill(host, sockdir.replace("/", "%2F")))
    expected = [fill(line.decode(), sockdir).encode() for line in lines] + [b"no reachable servers"]
    korvanectl = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")
    started = time.monotonic()
    runs = {("list",): (offline.start("list"), 1)}
    for args in (["check"], ["reports"]):
        runs[tuple(args)] = (subprocess.Popen([korvanectl, *args], cwd=offline.path,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE), 2)
    for args, (process, status) in runs.items():
        if args == ("list",):
            r = finish(process, timeout=60)
        else:
            out, err = process.communicate(timeout=60)
            r = Result(process.returncode, out, err)
        assert (r.status, r.out, r.log) == (status, b"", expected), args
    assert time.monotonic() - started < 30


@pytest.mark.parametrize(
    "host, message",
    [
        ("mongodb://127.0.0.1:1/?w=majority", b"unsupported connection URL option: w=majority"),
        ("127.0.0.1:1/?connect=indirect", b"unsupported connection URL option: connect=indirect"),
        ("127.0.0.1:1/?maxPoolSize=ten", b"bad value for maxPoolSize: ten"),
        ("127.0.0.1:1/?novalue", b"connection option must be key=value: novalue"),
        (":secret@127.0.0.1:1", b"credentials must be provided as user:pass@host"),
        ("us%zzer:pw@127.0.0.1:1", b'cannot unescape username in URL: "us%zzer"'),
        ("user:p%zz@127.0.0.1:1", b"cannot unescape password in URL"),
    ],
)
def test_a_malformed_connection_string_fails_at_once(offline, host, message):
    offline.settings(databaseHost=host)
    start = time.monotonic()
    r = offline.run("scan", "nothing-here")
    assert time.monotonic() - start < 5
    assert (r.status, r.log) == (1, [b"open nothing-here: no such file or directory", message])
