# SPDX-License-Identifier: Apache-2.0

"""Looking after the local database: a backup that only its maker can read,
a restore that leaves one reportID index per table, an upgrade of the
cluster to the newest PostgreSQL (here from 15 to 15, which pg_upgrade
accepts) that keeps every report, and a server.log that a run of korvane
does not fill with warnings. Reports are stored and read back through the
real korvane binary."""

import glob
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pymongo
import pytest

from dbservers import DB_SERVER, DBServer, process_alive, psql, server_paths
from korvane_run import Workdir

TIMEOUT = 300
# Each table's indexes on the reportID expression, named or not like ours.
REPORT_INDEXES = """
SELECT t.relname, count(*) FROM pg_index AS i
JOIN pg_class AS t ON t.oid = i.indrelid JOIN pg_namespace AS n ON n.oid = t.relnamespace
WHERE n.nspname = 'integrity' AND pg_get_indexdef(i.indexrelid) LIKE '%''reportID''%'
GROUP BY 1 ORDER BY 1
"""


# A FerretDB that refuses to start while an upgrade keeps the old cluster aside.
WRAPPER = """#!/bin/sh
for arg; do case $arg in --state-dir=*) dir=${{arg#--state-dir=}} ;; esac; done
if [ -e "$dir/postgresql.old-{version}" ]; then
  echo "refusing to start beside postgresql.old-{version}" >&2
  exit 1
fi
exec {real} "$@"
"""


def pg_program(name):
    return sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))[-1]


def db_server(*args, check=True, **kwargs):
    done = subprocess.run([str(DB_SERVER), *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT, **kwargs)
    assert not check or done.returncode == 0, done.stderr
    return done


@pytest.fixture
def base():
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvane-care-"))
    base.chmod(0o755)  # korvane runs root's cluster
    yield base
    for datadir in base.iterdir():
        if datadir.is_dir():
            db_server("stop", datadir, check=False)
    shutil.rmtree(base)


def start(datadir):
    db_server("start", "ferretdb", datadir)
    return db_server("uri", datadir).stdout.strip()


def cluster_sql(datadir, sql):
    return psql(DBServer("ferretdb", datadir, None, 0, "", None), sql)


class Reports:
    """Two scans of a small tree stored through korvane, and what korvane
    reads back of them."""

    def __init__(self, uri):
        self.work = Workdir(uri, "integrity")
        self.work.settings(path="tree")
        self.work.tree({"a": b"1", "b": b"2", "dir/c": b"3"})
        assert self.work.run("scan").status == 0
        os.unlink(os.path.join(self.work.path, "tree", "b"))
        assert self.work.run("scan").status == 0

    def read(self, uri):
        """(list, data of each report) as korvane prints them from uri."""
        self.work.database_host = uri
        self.work.settings(path="tree")
        listed = self.work.run("list")
        assert listed.status == 0, listed.err
        ids = [line.split()[0].decode() for line in listed.out.splitlines() if line.strip()]
        assert len(ids) == 2, listed.out
        return listed.out, [self.work.run("data", i).out for i in ids]


def test_a_backup_is_its_makers_alone_and_a_restore_keeps_one_report_index_per_table(base):
    uri = start(base / "old")
    reports = Reports(uri)
    before = reports.read(uri)
    tables = cluster_sql(base / "old", REPORT_INDEXES)
    assert tables.count("|1\n") == len(tables.splitlines()) >= 2, tables

    dump = base / "dump"
    made = db_server("backup", base / "old", dump)
    assert made.stdout == f"backed up {base}/old/postgresql into {dump}\n"
    info = os.stat(dump)
    assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o600, os.geteuid())
    # It never writes over a file that is there.
    again = db_server("backup", base / "old", dump, check=False)
    assert (again.returncode, again.stderr) == (1, f"db-server: cannot create {dump}: File exists\n")
    assert os.stat(dump).st_size == info.st_size

    start(base / "new")
    restored = db_server("restore", base / "new", dump)
    assert "restart its server" in restored.stdout
    db_server("stop", base / "new")
    new_uri = start(base / "new")
    assert cluster_sql(base / "new", REPORT_INDEXES) == tables
    assert reports.read(new_uri) == before
    reports.work.cleanup()


def test_an_upgrade_keeps_every_report_and_a_failed_one_leaves_the_old_cluster(base):
    datadir = base / "db"
    uri = start(datadir)
    reports = Reports(uri)
    before = reports.read(uri)
    refused = db_server("upgrade", datadir, check=False)
    assert refused.returncode == 1
    assert f"the servers of {datadir} run; stop them first with db-server stop {datadir}" in \
        refused.stderr

    # A cluster that was not shut down cleanly is one pg_upgrade refuses.
    pid = int((datadir / "server.pid").read_text())
    os.kill(pid, signal.SIGTERM)
    while process_alive(pid):
        time.sleep(0.05)
    cluster = datadir / "postgresql"
    owner = os.stat(cluster)
    subprocess.run(["setpriv", f"--reuid={owner.st_uid}", f"--regid={owner.st_gid}",
                    "--clear-groups", pg_program("pg_ctl"), "stop", "-s", "-m", "immediate",
                    "-D", str(cluster)], cwd=cluster, check=True, timeout=TIMEOUT)
    failed = db_server("upgrade", datadir, check=False)
    assert failed.returncode == 1
    assert f"db-server: pg_upgrade failed; {datadir}/postgresql stays as it was\n" in failed.stderr
    assert sorted(p.name for p in datadir.glob("postgresql*")) == ["postgresql"]
    assert reports.read(start(datadir)) == before

    # A FerretDB that does not start on the new cluster: the old one comes
    # back and starts.
    db_server("stop", datadir)
    version = (datadir / "postgresql" / "PG_VERSION").read_text().strip()
    wrapper = base / "ferretdb"
    wrapper.write_text(WRAPPER.format(version=version, real=server_paths.ferretdb_bin()))
    wrapper.chmod(0o755)
    failed = db_server("upgrade", datadir, check=False, env={**os.environ,
                                                               "KORVANE_FERRETDB": str(wrapper)})
    assert failed.returncode == 1
    assert f"FerretDB did not answer on PostgreSQL {version}; the old cluster goes back" in \
        failed.stderr
    assert failed.stderr.endswith(f"db-server: upgrade of {datadir}/postgresql failed; it runs on "
                                  f"PostgreSQL {version} again\n")
    assert sorted(p.name for p in datadir.glob("postgresql*")) == ["postgresql"]
    assert reports.read(db_server("uri", datadir).stdout.strip()) == before

    db_server("stop", datadir)
    done = db_server("upgrade", datadir)
    assert done.stdout.endswith(f"upgraded {datadir}/postgresql to PostgreSQL {version}; start it "
                                f"with db-server start ferretdb {datadir}\n")
    assert sorted(p.name for p in datadir.glob("postgresql*")) == ["postgresql"]
    assert not (datadir / "server.pid").exists()
    new_uri = start(datadir)
    assert reports.read(new_uri) == before
    assert cluster_sql(datadir, "SELECT evtname FROM pg_event_trigger ORDER BY 1").split() == [
        "korvane_index_new_collections", "korvane_keep_one_report_index",
        "korvane_store_new_indexes"]
    reports.work.cleanup()


def test_a_run_of_korvane_leaves_no_end_sessions_warning_and_a_real_warning_still_shows(base):
    uri = start(base / "db")
    log = base / "db" / "server.log"
    reports = Reports(uri)
    reports.read(uri)
    text = log.read_text()
    assert "endSessions" not in text
    assert "WARN" not in text

    with pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000) as client:
        with pytest.raises(pymongo.errors.OperationFailure):
            client.admin.command("noSuchCommand")
    assert "no such command: 'noSuchCommand'" in log.read_text()
    reports.work.cleanup()
