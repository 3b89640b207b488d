# SPDX-License-Identifier: Apache-2.0

"""The local database of korvane's main job: FerretDB on a PostgreSQL cluster
of its own, private and durable, in which finds by reportID use an index
that every collection gets when it is created."""

import os
import pwd
import stat
import subprocess

import bson
import pytest

from dbservers import DB_SERVER, process_alive, psql, running_server, start_again, stop_server
from korvane_run import Workdir

# Documents of other reports put next to the scanned one, so that the
# planner has a table worth an index to choose for it.
OTHERS = 2000


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def ident(name):
    return '"' + name.replace('"', '""') + '"'


def report_index(server, database, collection):
    """{table, index, indexdef, same_transaction, scans} of the reportID index
    on the table that holds collection, or None."""
    out = psql(server, f"""
        SELECT t.relname, i.relname, pg_get_indexdef(i.oid), t.xmin = i.xmin,
               pg_stat_get_numscans(i.oid)
        FROM {ident(database)}._ferretdb_database_metadata AS m
        JOIN pg_class AS t ON t.relname = m._jsonb->>'table' AND t.relnamespace =
             (SELECT oid FROM pg_namespace WHERE nspname = {literal(database)})
        JOIN pg_index AS x ON x.indrelid = t.oid
        JOIN pg_class AS i ON i.oid = x.indexrelid AND i.relname LIKE 'korvane\\_reportid\\_%'
        WHERE m._jsonb->>'_id' = {literal(collection)}""")
    if not out.strip():
        return None
    [line] = out.splitlines()
    table, index, indexdef, same, scans = line.split("|")
    return dict(table=table, index=index, indexdef=indexdef, same_transaction=same == "t",
                scans=int(scans))


def plan_nodes(plan):
    yield plan
    for child in plan.get("Plans", []):
        yield from plan_nodes(child)


def scan_into(server, database, collection, files=None):
    """Scans a small tree into database.collection with korvane; returns the
    report's identifier and the working directory (the caller cleans it up)."""
    wd = Workdir(server.uri, database)
    wd.tree(files or {"a": b"1", "sub/b": b"2", "c": b"3"})
    wd.settings(path="tree", fileHashCollection=collection)
    r = wd.run("scan")
    assert (r.status, r.err) == (0, b"")
    [report] = server.client[database]["report"].find()
    return report["_id"], wd


@pytest.mark.parametrize("database, collection", [
    ("integrity", "fileHash"),
    ("Host-42_Reports", "file.hashes.2024"),
    ("d", "with space, 'single' and \"double\" quotes"),
    ("korvane_long", "h" * 200),
    ("unicode_db", "файлы"),
], ids=["defaults", "mixed-case-and-dots", "spaces-and-quotes", "long", "cyrillic"])
def test_finds_by_report_use_an_index_made_with_the_collection(ferretdb, database, collection):
    rid, wd = scan_into(ferretdb, database, collection)
    try:
        index = report_index(ferretdb, database, collection)
        assert index is not None, f"no reportID index on the table of {database}.{collection}"
        assert "USING gin" in index["indexdef"]
        assert "(_jsonb -> 'reportID'::text)" in index["indexdef"]
        # Created in the transaction that created the table: it was there
        # before the first document.
        assert index["same_transaction"]

        hashes = ferretdb.client[database][collection]
        hashes.insert_many([{"reportID": bson.ObjectId(), "filePath": f"other/{i}", "hash": "0" * 32}
                            for i in range(OTHERS)])
        # data's and compare's find, and the find per file that compare could do.
        for query in ({"reportID": rid}, {"reportID": rid, "filePath": "tree/a"}):
            explained = ferretdb.client[database].command("explain", {"find": collection,
                                                                      "filter": query})
            assert explained["filterPushdown"] is True
            nodes = list(plan_nodes(explained["queryPlanner"]["Plan"]))
            assert [n["Node Type"] for n in nodes if n.get("Index Name") == index["index"]] == \
                ["Bitmap Index Scan"], nodes

        r = wd.run("data", str(rid))
        assert (r.status, r.err, r.out.count(b"\n")) == (0, b"", 3)
    finally:
        wd.cleanup()
        ferretdb.client.drop_database(database)


def test_korvane_reads_through_the_index(ferretdb, db_name):
    rid, wd = scan_into(ferretdb, db_name, "fileHash")
    try:
        ferretdb.client[db_name]["fileHash"].insert_many(
            [{"reportID": bson.ObjectId(), "filePath": f"o/{i}", "hash": "0" * 32} for i in range(OTHERS)])
        assert wd.run("data", str(rid)).status == 0
        assert wd.run("compare", str(rid), str(rid)).status == 0
        # A backend reports its index scans when it ends, or some seconds later.
        stop_server(ferretdb)
        start_again(ferretdb)
        assert report_index(ferretdb, db_name, "fileHash")["scans"] == 3
    finally:
        wd.cleanup()


def test_tables_made_without_the_trigger_get_the_index_at_the_next_start(ferretdb, db_name):
    psql(ferretdb, "DROP EVENT TRIGGER korvane_index_new_collections")
    ferretdb.client[db_name]["later"].insert_one({"reportID": bson.ObjectId()})
    assert report_index(ferretdb, db_name, "later") is None
    stop_server(ferretdb)
    start_again(ferretdb)
    assert report_index(ferretdb, db_name, "later") is not None
    ferretdb.client[db_name]["later2"].insert_one({"reportID": bson.ObjectId()})
    assert report_index(ferretdb, db_name, "later2")["same_transaction"]


def test_the_cluster_is_private_and_durable(ferretdb):
    settings = {}
    for name in ("listen_addresses", "unix_socket_permissions", "fsync", "synchronous_commit",
                 "full_page_writes", "data_checksums", "server_encoding", "plan_cache_mode"):
        settings[name] = psql(ferretdb, f"SHOW {name}").strip()
    assert settings == {
        "listen_addresses": "", "unix_socket_permissions": "0700", "fsync": "on",
        "synchronous_commit": "on", "full_page_writes": "on", "data_checksums": "on",
        "server_encoding": "SQL_ASCII", "plan_cache_mode": "force_custom_plan"}

    cluster = ferretdb.datadir / "postgresql"
    socket = os.stat(cluster / ".s.PGSQL.5432")
    postmaster = int((cluster / "postmaster.pid").read_text().split()[0])
    owner = pwd.getpwnam("korvane").pw_uid if os.geteuid() == 0 else os.geteuid()
    assert stat.S_IMODE(socket.st_mode) == 0o700
    assert socket.st_uid == os.stat(cluster).st_uid == os.stat(f"/proc/{postmaster}").st_uid == owner
    assert stat.S_IMODE(os.stat(cluster).st_mode) == 0o700


def test_stopping_the_server_stops_its_cluster():
    with running_server("ferretdb") as started:
        cluster = started.datadir / "postgresql"
        postmaster = int((cluster / "postmaster.pid").read_text().split()[0])
        assert process_alive(postmaster)
    assert not process_alive(postmaster)


@pytest.mark.skipif(os.geteuid() != 0, reason="only root hands the cluster to the account korvane")
def test_a_data_directory_the_korvane_account_cannot_reach_is_refused(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o700)
    started = subprocess.run([str(DB_SERVER), "start", "ferretdb", str(locked / "db")],
                             capture_output=True, text=True, timeout=60)
    assert started.returncode == 1
    assert f"the account korvane, which runs PostgreSQL for root, cannot reach {locked / 'db'}" \
        in started.stderr
    assert not (locked / "db" / "postgresql").exists()


def index_storage(server, database, collection):
    """{"reportID": options, "_id": options} of the two indexes on the table
    of collection, each its pg_class.reloptions as text, with the number of
    entries in the reportID index's pending list under "pending"."""
    psql(server, "CREATE EXTENSION IF NOT EXISTS pgstattuple")
    out = psql(server, f"""
        SELECT CASE WHEN i.relname LIKE 'korvane\\_reportid\\_%' THEN 'reportID'
                    WHEN x.indisunique THEN '_id' END,
               coalesce(array_to_string(i.reloptions, ','), ''),
               CASE WHEN i.relname LIKE 'korvane\\_reportid\\_%'
                    THEN (SELECT pending_tuples FROM pgstatginindex(i.oid)) END
        FROM {ident(database)}._ferretdb_database_metadata AS m
        JOIN pg_class AS t ON t.relname = m._jsonb->>'table' AND t.relnamespace =
             (SELECT oid FROM pg_namespace WHERE nspname = {literal(database)})
        JOIN pg_index AS x ON x.indrelid = t.oid
        JOIN pg_class AS i ON i.oid = x.indexrelid
        WHERE m._jsonb->>'_id' = {literal(collection)}""")
    found = {}
    for line in out.splitlines():
        kind, options, pending = line.split("|")
        found[kind] = options
        if pending:
            found["pending"] = int(pending)
    return found


def test_a_collections_indexes_get_their_storage_settings_new_at_once_older_at_the_next_start(
        ferretdb, db_name):
    settled = {"reportID": "fastupdate=off", "_id": "fillfactor=100", "pending": 0}
    hashes = ferretdb.client[db_name]["fileHash"]
    rid = bson.ObjectId()
    hashes.insert_one({"reportID": rid, "filePath": "first", "hash": "0" * 32})
    assert index_storage(ferretdb, db_name, "fileHash") == settled

    # A table from before the settings: its indexes as PostgreSQL makes them,
    # and documents waiting in the reportID index's pending list.
    psql(ferretdb, "DROP EVENT TRIGGER korvane_store_new_indexes")
    older = ferretdb.client[db_name]["older"]
    older.insert_one({"reportID": rid})
    psql(ferretdb, f"""
        DO $$ DECLARE idx regclass; BEGIN
          FOR idx IN SELECT x.indexrelid::regclass FROM {ident(db_name)}._ferretdb_database_metadata AS m
                     JOIN pg_class AS t ON t.relname = m._jsonb->>'table'
                       AND t.relnamespace = {literal(db_name)}::regnamespace
                     JOIN pg_index AS x ON x.indrelid = t.oid WHERE m._jsonb->>'_id' = 'older'
          LOOP EXECUTE format('ALTER INDEX %s RESET (fastupdate, fillfactor)', idx); END LOOP;
        END $$""")
    older.insert_many([{"reportID": rid, "filePath": f"f{i}"} for i in range(100)])
    before = index_storage(ferretdb, db_name, "older")
    assert (before["reportID"], before["_id"], before["pending"]) == ("", "", 100)

    stop_server(ferretdb)
    start_again(ferretdb)
    assert index_storage(ferretdb, db_name, "older") == settled
    assert older.count_documents({"reportID": rid}) == 101
    later = ferretdb.client[db_name]["later"]
    later.insert_one({"reportID": rid})
    assert index_storage(ferretdb, db_name, "later") == settled
