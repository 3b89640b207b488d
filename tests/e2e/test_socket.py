# SPDX-License-Identifier: Apache-2.0

"""Reaching the server through a Unix socket: the connection string names the
socket's path, percent-encoded, in place of a host."""

import os
import tempfile
import urllib.parse

import pytest

from dbservers import running_server

USER, PASSWORD = "carol", "s0ck/et+p@ss"
PASSWORD_WRITTEN = urllib.parse.quote(PASSWORD, safe="")


@pytest.fixture(scope="module")
def server():
    """A FerretDB that requires a login and listens on a socket besides its
    loopback port; .socket is the socket's path."""
    with tempfile.TemporaryDirectory(prefix="korvane-sock-") as sockdir:
        # Run by root, the server runs as the account korvane (which its
        # first start makes), and must be able to make its socket there.
        if os.geteuid() == 0:
            os.chmod(sockdir, 0o1733)
        socket_path = os.path.join(sockdir, "ferretdb.sock")
        with running_server("ferretdb", auth=(USER, PASSWORD),
                            env={"FERRETDB_LISTEN_UNIX": socket_path}) as running:
            running.socket = socket_path
            yield running


def socket_uri(server, rest="", user=True):
    """A connection string with the server's socket as its only server."""
    credentials = f"{USER}:{PASSWORD_WRITTEN}@" if user else ""
    return f"mongodb://{credentials}{urllib.parse.quote(server.socket, safe='')}{rest}"


@pytest.mark.parametrize("uri", [
    "{sock}/{db}?authSource=admin",
    # Among other servers: with connect=direct the one that answers is used.
    "{sock},127.0.0.1:1/{db}?authSource=admin&connect=direct",
], ids=["alone", "among-others"])
def test_every_command_runs_through_the_socket(offline, server, db_name, uri):
    offline.tree({"a": b"1", "sub/b": b"2"})
    sock = socket_uri(server)[len("mongodb://"):]
    offline.settings(path="tree", database="", databaseHost=uri.format(sock=sock, db=db_name))

    r = offline.run("scan")
    assert (r.status, r.err) == (0, b"")
    [report] = server.client[db_name]["report"].find()
    stored = server.client[db_name]["fileHash"].find({"reportID": report["_id"]})
    assert sorted(h["filePath"] for h in stored) == ["tree/a", "tree/sub/b"]

    rid = str(report["_id"])
    for args, lines in ((["list"], 1), (["data", rid], 2), (["compare", rid, rid], 0)):
        r = offline.run(*args)
        assert (r.status, r.err, r.out.count(b"\n")) == (0, b"", lines), args
    for secret in (PASSWORD, PASSWORD_WRITTEN):
        assert secret.encode() not in r.out + r.err


def test_a_wrong_password_through_the_socket_stores_nothing(offline, server, db_name):
    offline.tree({"a": b"1"})
    wrong = socket_uri(server, user=False).replace("mongodb://", f"mongodb://{USER}:nope@")
    offline.settings(path="tree", database=db_name, databaseHost=wrong + "/?authSource=admin")
    r = offline.run("scan")
    assert (r.status, r.log) == (1, [b"Authentication failed."])
    assert db_name not in server.client.list_database_names()

