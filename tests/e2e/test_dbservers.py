# SPDX-License-Identifier: Apache-2.0

import os
import socket
import stat
import subprocess
import urllib.parse

import pymongo
import pytest
from bson import ObjectId

from dbservers import (ALL_KINDS, DB_SERVER, ServerStartError, kill_server, listening_tcp_ports,
                       process_alive, running_server, start_again)
from korvane_run import AS_NOBODY


def test_a_document_inserted_is_found_through_a_new_connection(server, db_name):
    report_id = ObjectId()
    server.client[db_name]["reports"].insert_one({"_id": report_id, "reportName": "nightly"})

    with pymongo.MongoClient(server.uri, serverSelectionTimeoutMS=10000) as other:
        found = list(other[db_name]["reports"].find({"_id": report_id}))

    assert found == [{"_id": report_id, "reportName": "nightly"}]


def db_server(*args):
    return subprocess.run([str(DB_SERVER), *args], capture_output=True, text=True, timeout=120)


def test_starting_a_running_data_directory_reports_the_same_server(server):
    again = subprocess.run([str(DB_SERVER), "start", server.kind, str(server.datadir), str(server.port)],
                           capture_output=True, text=True, check=True)
    uri = subprocess.run([str(DB_SERVER), "uri", str(server.datadir)],
                         capture_output=True, text=True, check=True)

    assert again.stdout == f"{server.kind} already running: pid {server.pid}, {server.uri}\n"
    assert uri.stdout == server.uri + "\n"
    server.client.admin.command("ping")


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_leaving_the_block_by_an_error_stops_the_server(kind):
    with pytest.raises(ZeroDivisionError):
        with running_server(kind) as started:
            assert process_alive(started.pid)
            1 / 0

    assert not process_alive(started.pid)
    assert not started.datadir.exists()


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_a_server_that_cannot_listen_fails_with_its_log(kind):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        with pytest.raises(ServerStartError, match="(?i)address already in use"):
            with running_server(kind, port=taken.getsockname()[1]):
                pass


def test_ferretdb_without_a_port_listens_on_its_socket_for_its_owner_only():
    with running_server("ferretdb-sqlite", unix=True) as started:
        sock = started.datadir / "ferretdb.sock"
        assert started.uri == "mongodb://" + urllib.parse.quote(str(sock), safe="")
        assert not (started.datadir / "server.port").exists()
        assert listening_tcp_ports(started.pid) == set()
        info, directory = os.stat(sock), os.stat(started.datadir)
        assert stat.S_ISSOCK(info.st_mode)
        assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o700, os.geteuid())
        assert (stat.S_IMODE(directory.st_mode), directory.st_uid) == (0o700, os.geteuid())
        refused = subprocess.run([*AS_NOBODY, "/usr/bin/python3", "-c",
                                  "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])",
                                  str(sock)], capture_output=True, text=True, timeout=30)
        assert "PermissionError: [Errno 13] Permission denied" in refused.stderr

        # Asked for TCP, or for another port, a socket server is refused,
        # not taken for what was asked.
        for port in ("0", "27217"):
            again = db_server("start", "ferretdb-sqlite", str(started.datadir), port)
            assert again.returncode == 1
            assert f"listening on {sock}, not on" in again.stderr
        # A server that was killed leaves its socket file, which the next start replaces.
        kill_server(started)
        assert sock.is_socket()
        started = start_again(started)
        started.client.admin.command("ping")
    assert not sock.exists()


def test_a_tcp_server_is_not_taken_for_a_socket_or_another_port(server):
    for listen in ([], [str(server.port + 1)]):
        again = db_server("start", server.kind, str(server.datadir), *listen)
        if server.kind == "jongodb" and not listen:
            assert again.returncode == 0, again.stderr  # jongodb has no socket
            continue
        assert again.returncode == 1
        assert f"listening on 127.0.0.1:{server.port}, not on" in again.stderr

