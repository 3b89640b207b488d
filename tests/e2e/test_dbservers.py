import socket
import subprocess

import pymongo
import pytest
from bson import ObjectId

from dbservers import ALL_KINDS, DB_SERVER, ServerStartError, process_alive, running_server


def test_a_document_inserted_is_found_through_a_new_connection(server, db_name):
    report_id = ObjectId()
    server.client[db_name]["reports"].insert_one({"_id": report_id, "reportName": "nightly"})

    with pymongo.MongoClient(server.uri, serverSelectionTimeoutMS=10000) as other:
        found = list(other[db_name]["reports"].find({"_id": report_id}))

    assert found == [{"_id": report_id, "reportName": "nightly"}]


def test_starting_a_running_data_directory_reports_the_same_server(server):
    again = subprocess.run([str(DB_SERVER), "start", server.kind, str(server.datadir)],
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
