# SPDX-License-Identifier: Apache-2.0

"""Moving the reports of the main job's old database, FerretDB on SQLite,
into FerretDB on PostgreSQL with scripts/db-migrate: everything arrives
byte for byte, or nothing moves."""

import datetime
import json
import pathlib
import shutil
import subprocess
import tempfile

import bson
import pymongo
import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument

from dbservers import DB_SERVER, process_alive, psql, DBServer
from korvane_run import Workdir

DB_MIGRATE = DB_SERVER.parent / "db-migrate"
RAW = CodecOptions(document_class=RawBSONDocument)


def db_server(*args, check=True):
    done = subprocess.run([str(DB_SERVER), *args], capture_output=True, text=True, timeout=120)
    assert not check or done.returncode == 0, done.stderr
    return done


def migrate(old, new):
    return subprocess.run([str(DB_MIGRATE), str(old), str(new)], capture_output=True, text=True,
                          timeout=300)


def contents(uri):
    """{database.collection: sorted raw documents}, and {database.collection: index names}."""
    docs, indexes = {}, {}
    with pymongo.MongoClient(uri) as client:
        for db_name in client.list_database_names():
            for name in client[db_name].list_collection_names():
                coll = client[db_name].get_collection(name, codec_options=RAW)
                docs[f"{db_name}.{name}"] = sorted(d.raw for d in coll.find())
                indexes[f"{db_name}.{name}"] = sorted(i["name"] for i in coll.list_indexes())
    return docs, indexes


def korvane_views(wd):
    """What list and data print for every report."""
    listed = wd.run("list")
    assert listed.status == 0
    views = {"list": listed.out}
    for line in listed.out.splitlines():
        rid = line[len(b'{ObjectId("'):][:24].decode()
        views[rid] = wd.run("data", rid).out
    return views


@pytest.fixture
def place():
    """A directory for the old and the new data directory; every server
    started in it is stopped at the end."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvane-migrate-"))
    base.chmod(0o755)
    yield base
    for d in base.iterdir():
        if (d / "server.pid").exists() or (d / "postgresql").exists():
            db_server("stop", str(d), check=False)
    shutil.rmtree(base)


@pytest.fixture
def old(place):
    """A running FerretDB/SQLite data directory with two scans and a database
    of other documents in it; returns it and a working directory on it."""
    d = place / "ferretdb"
    # On TCP, as the main job ran it then.
    db_server("start", "ferretdb-sqlite", str(d), "0")
    uri = db_server("uri", str(d)).stdout.strip()
    wd = Workdir(uri, "integrity")
    base = wd.tree({"a": b"1", "sub/b": b"2"})
    with open(f"{base}/not-utf8-\xff".encode("utf-8", "surrogateescape"), "wb") as f:
        f.write(b"x")
    wd.settings(path="tree")
    assert wd.run("scan").status == 0
    assert wd.run("scan").status == 0
    with pymongo.MongoClient(uri) as client:
        other = client["other"]
        other["hashes x"].insert_many([{"reportID": i, "n": i * 0.5, "when": datetime.datetime(2024, 1, 2),
                                        "bin": bson.Binary(b"\x00\xff"), "big": bson.Int64(2**40),
                                        "nested": {"a": [1, "two", None]}} for i in range(3000)])
        other["hashes x"].create_index([("reportID", 1)], name="by_report")
        other.create_collection("empty")
    yield d, wd
    wd.cleanup()


def test_every_document_arrives_byte_for_byte_and_the_old_directory_is_left_behind(place, old):
    old_dir, wd = old
    before_docs, before_indexes = contents(db_server("uri", str(old_dir)).stdout.strip())
    before_views = korvane_views(wd)
    old_pid = int((old_dir / "server.pid").read_text())
    new_dir = place / "db"

    done = migrate(old_dir, new_dir)
    assert done.returncode == 0, done.stderr
    assert "checked 3,008 documents in 4 collections, byte for byte" in done.stderr
    assert not process_alive(old_pid)
    retired = place / "ferretdb.migrated"
    assert sorted(p.name for p in place.iterdir()) == ["db", "ferretdb.migrated"]
    assert json.loads((new_dir / "migrated-from.json").read_text())["from"] == str(old_dir)

    db_server("start", "ferretdb", str(new_dir))
    new_uri = db_server("uri", str(new_dir)).stdout.strip()
    after_docs, after_indexes = contents(new_uri)
    assert after_docs == before_docs
    assert after_indexes == before_indexes
    wd.settings(path="tree", databaseHost=new_uri)
    assert korvane_views(wd) == before_views
    server = DBServer("ferretdb", new_dir, 0, 0, new_uri, None)
    assert psql(server, "SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'korvane_reportid_%'"
                ).strip() == "4"

    # A run that ended after the copy was in place but before the old
    # directory was renamed: the next one only renames it.
    db_server("stop", str(new_dir))
    retired.rename(old_dir)
    done = migrate(old_dir, new_dir)
    assert (done.returncode, sorted(p.name for p in place.iterdir())) == (0, ["db", "ferretdb.migrated"])


def test_nothing_moves_when_postgresql_refuses_a_document(place, old):
    old_dir, _wd = old
    uri = db_server("uri", str(old_dir)).stdout.strip()
    # PostgreSQL's jsonb has no NUL character; SQLite keeps it.
    with pymongo.MongoClient(uri) as client:
        client["other"]["nul"].insert_one({"s": "a\x00b"})
    before_docs, _ = contents(uri)

    done = migrate(old_dir, place / "db")
    assert done.returncode == 1
    assert "unsupported Unicode escape sequence" in done.stderr
    assert sorted(p.name for p in place.iterdir()) == ["ferretdb"]
    db_server("start", "ferretdb-sqlite", str(old_dir))
    assert contents(db_server("uri", str(old_dir)).stdout.strip())[0] == before_docs


def test_a_new_directory_that_exists_or_an_old_one_as_postgresql_is_refused(place, old):
    old_dir, _wd = old
    (place / "db").mkdir()
    done = migrate(old_dir, place / "db")
    assert done.returncode == 1
    assert f"{place / 'db'} exists already; {old_dir} was not moved" in done.stderr
    assert any(old_dir.glob("*.sqlite"))

    db_server("stop", str(old_dir))
    started = db_server("start", "ferretdb", str(old_dir), check=False)
    assert started.returncode == 1
    assert "holds FerretDB's SQLite files" in started.stderr
    assert not (old_dir / "postgresql").exists()
