# SPDX-License-Identifier: Apache-2.0
"""The PostgreSQL cluster of a ferretdb data directory, DATADIR/postgresql:
made, started, stopped and queried as the cluster's owner (the caller, or
for root the account that owns its files, never root: PostgreSQL refuses it)."""

import os
import re
import subprocess
import sys
from typing import List, Optional

from . import paths
from .state import Owner, die, owner_of, read_file_as, run_as, warn

START_TIMEOUT = float(os.environ.get("KORVANE_START_TIMEOUT") or 60)
STOP_TIMEOUT = 20
VERSION = re.compile(r"[0-9]+(\.[0-9]+)?")

# The settings every cluster gets after initdb. Only the socket, in the
# cluster's own directory, and only for its owner (root, as ever, gets in
# too). The durability settings are the defaults, written out so that nobody
# turns them off unawares. FerretDB sends every query with the field name as
# a parameter; only a plan made for the actual values can use an index on
# (_jsonb -> 'reportID'). Compiling a query to machine code (jit) pays only
# for long computations over many rows; FerretDB's queries fetch rows and
# leave the work to FerretDB, and the read of a report of a million files
# costs enough to be compiled.
SETTINGS = """
# Set by korvane's scripts/db-server.
listen_addresses = ''
unix_socket_directories = '.'
unix_socket_permissions = 0700
fsync = on
synchronous_commit = on
full_page_writes = on
plan_cache_mode = force_custom_plan
jit = off
"""

# The index that serves finds by reportID. An event trigger adds it to every
# table FerretDB creates for a collection, in the transaction that creates
# the table, so it exists before the first document; tables made before the
# trigger existed get it here too. FerretDB pushes a filter {reportID: X} down
# as (_jsonb -> 'reportID') @> X; a GIN index on that expression serves it
# (a B-tree, which createIndexes would make, cannot). The metadata table of
# each FerretDB database is left alone. A restore brings each table's index
# along: the trigger leaves pg_restore's tables alone, and a second trigger
# drops an index of ours that a later one of ours on the same table (a plain
# SQL dump's, run through psql) replaces, so that each table keeps one.
#
# Storage settings of the two indexes every collection has (what they save
# per stored file hash: docs/PERFORMANCE.md, "Bytes per file"). The reportID
# index has no pending list (fastupdate = off): with one, each new document's
# entry goes to an unsorted list of about 20 bytes per document that a read
# of any report scans whole until a vacuum merges it, where the index proper
# holds a report's entries in about 2 bytes per document. FerretDB's _id
# index is filled to the brim (fillfactor 100): korvane's ObjectIds grow, so
# its pages are split on the right and never written again. The settings
# reach a new collection's indexes in the transaction that creates them, and
# an older table's at the next start, where its pending list is merged too;
# they change how pages are filled from then on, not the pages already
# written (REINDEX rewrites those). The documents themselves stay as
# FerretDB wrote them: PostgreSQL compresses a row only above about 2 kB
# (toast_tuple_target cannot lower that), and a file hash takes about 430.
SETUP_SQL = r"""
SET client_min_messages TO warning;

CREATE OR REPLACE FUNCTION public.korvane_is_collection(rel oid) RETURNS boolean
LANGUAGE sql STABLE AS $fn$
  SELECT c.relkind = 'r' AND c.relname <> '_ferretdb_database_metadata'
    AND EXISTS (SELECT FROM pg_attribute AS a
                WHERE a.attrelid = c.oid AND a.attname = '_jsonb'
                  AND a.atttypid = 'jsonb'::regtype AND NOT a.attisdropped)
  FROM pg_class AS c WHERE c.oid = rel
$fn$;

CREATE OR REPLACE FUNCTION public.korvane_index_report_id(rel regclass) RETURNS void
LANGUAGE plpgsql AS $fn$
BEGIN
  IF EXISTS (SELECT FROM pg_index AS i JOIN pg_class AS x ON x.oid = i.indexrelid
             WHERE i.indrelid = rel AND x.relname LIKE 'korvane\_reportid\_%') THEN
    RETURN;
  END IF;
  EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %s USING gin ((_jsonb -> %L) jsonb_path_ops) '
                 'WITH (fastupdate = off)', 'korvane_reportid_' || rel::oid, rel, 'reportID');
END
$fn$;

CREATE OR REPLACE FUNCTION public.korvane_set_index_storage(rel regclass) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  idx record;
BEGIN
  FOR idx IN SELECT x.oid::regclass AS name, x.relname, coalesce(x.reloptions, '{}') AS options,
                    i.indisunique AND pg_get_expr(i.indexprs, i.indrelid) = $$(_jsonb -> '_id'::text)$$
                      AND x.relam = (SELECT oid FROM pg_am WHERE amname = 'btree') AS is_id
             FROM pg_index AS i JOIN pg_class AS x ON x.oid = i.indexrelid
             WHERE i.indrelid = rel
  LOOP
    IF idx.relname LIKE 'korvane\_reportid\_%' AND NOT 'fastupdate=off' = ANY (idx.options) THEN
      EXECUTE format('ALTER INDEX %s SET (fastupdate = off)', idx.name);
      PERFORM gin_clean_pending_list(idx.name);
    ELSIF idx.is_id AND NOT 'fillfactor=100' = ANY (idx.options) THEN
      EXECUTE format('ALTER INDEX %s SET (fillfactor = 100)', idx.name);
    END IF;
  END LOOP;
END
$fn$;

CREATE OR REPLACE FUNCTION public.korvane_index_new_collections() RETURNS event_trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  cmd record;
BEGIN
  -- A restore brings the index with the table's dump.
  IF current_setting('application_name') = 'pg_restore' THEN
    RETURN;
  END IF;
  FOR cmd IN SELECT objid FROM pg_event_trigger_ddl_commands()
             WHERE command_tag = 'CREATE TABLE' AND object_type = 'table'
  LOOP
    IF public.korvane_is_collection(cmd.objid) THEN
      PERFORM public.korvane_index_report_id(cmd.objid);
    END IF;
  END LOOP;
END
$fn$;

-- Keeps one reportID index per table: a new one named like ours (a
-- restore's) replaces the one already there.
CREATE OR REPLACE FUNCTION public.korvane_keep_one_report_index() RETURNS event_trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  cmd record;
  old record;
BEGIN
  FOR cmd IN SELECT objid FROM pg_event_trigger_ddl_commands()
             WHERE command_tag = 'CREATE INDEX' AND object_type = 'index'
  LOOP
    FOR old IN SELECT x.oid FROM pg_index AS n
               JOIN pg_class AS nx ON nx.oid = n.indexrelid
               JOIN pg_index AS i ON i.indrelid = n.indrelid AND i.indexrelid <> n.indexrelid
               JOIN pg_class AS x ON x.oid = i.indexrelid
               WHERE n.indexrelid = cmd.objid AND nx.relname LIKE 'korvane\_reportid\_%'
                 AND x.relname LIKE 'korvane\_reportid\_%'
    LOOP
      EXECUTE format('DROP INDEX %s', old.oid::regclass);
    END LOOP;
  END LOOP;
END
$fn$;

CREATE OR REPLACE FUNCTION public.korvane_store_new_indexes() RETURNS event_trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  cmd record;
BEGIN
  FOR cmd IN SELECT i.indrelid FROM pg_event_trigger_ddl_commands() AS c
             JOIN pg_index AS i ON i.indexrelid = c.objid
             WHERE c.command_tag = 'CREATE INDEX' AND c.object_type = 'index'
  LOOP
    IF public.korvane_is_collection(cmd.indrelid) THEN
      PERFORM public.korvane_set_index_storage(cmd.indrelid);
    END IF;
  END LOOP;
END
$fn$;

DO $do$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_event_trigger WHERE evtname = 'korvane_index_new_collections') THEN
    CREATE EVENT TRIGGER korvane_index_new_collections ON ddl_command_end
      WHEN TAG IN ('CREATE TABLE') EXECUTE FUNCTION public.korvane_index_new_collections();
  END IF;
  IF NOT EXISTS (SELECT FROM pg_event_trigger WHERE evtname = 'korvane_keep_one_report_index') THEN
    CREATE EVENT TRIGGER korvane_keep_one_report_index ON ddl_command_end
      WHEN TAG IN ('CREATE INDEX') EXECUTE FUNCTION public.korvane_keep_one_report_index();
  END IF;
  IF NOT EXISTS (SELECT FROM pg_event_trigger WHERE evtname = 'korvane_store_new_indexes') THEN
    CREATE EVENT TRIGGER korvane_store_new_indexes ON ddl_command_end
      WHEN TAG IN ('CREATE INDEX') EXECUTE FUNCTION public.korvane_store_new_indexes();
  END IF;
  PERFORM public.korvane_index_report_id(c.oid), public.korvane_set_index_storage(c.oid)
  FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace
  WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND public.korvane_is_collection(c.oid);
END
$do$;
"""


class Cluster:
    """The cluster of datadir: where it is, who owns it, and its programs."""

    def __init__(self, datadir: str, pgdata: Optional[str] = None):
        self.datadir = datadir
        self.pgdata = pgdata or os.path.join(datadir, "postgresql")
        self.owner: Owner = owner_of(self.pgdata)
        self._bin: Optional[str] = None

    @property
    def bin(self) -> str:
        if self._bin is None:
            self._bin = pg_bin(self.pgdata, self.owner, self.datadir)
        return self._bin

    def exists(self) -> bool:
        return os.path.exists(os.path.join(self.pgdata, "PG_VERSION"))

    def run(self, program: str, *args: str, cwd: Optional[str] = None, **kwargs):
        """Runs one of the cluster's programs as its owner, in cwd (default:
        the cluster's directory, which that owner can enter)."""
        return run_as(self.owner, [os.path.join(self.bin, program), *args],
                      cwd=cwd or self.pgdata, **kwargs)

    def running(self) -> bool:
        if not os.path.exists(os.path.join(self.pgdata, "postmaster.pid")):
            return False
        done = self.run("pg_ctl", "status", "-D", self.pgdata, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        return done.returncode == 0

    def postmaster(self) -> Optional[int]:
        """The postmaster's pid, from postmaster.pid read as the owner."""
        data = read_file_as(self.owner, os.path.join(self.pgdata, "postmaster.pid"))
        first = (data or b"").split(b"\n", 1)[0]
        return int(first) if re.fullmatch(rb"[0-9]{1,9}", first) else None

    def sql(self, *args: str, capture: bool = True) -> str:
        """Runs psql on the cluster's database (or the one a -d among args
        names); returns its output, refuses with its errors."""
        done = self.run("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", self.pgdata,
                        "-U", paths.PG_ROLE, "-d", paths.PG_DATABASE, *args,
                        stdout=subprocess.PIPE if capture else None, stderr=subprocess.PIPE)
        if done.returncode != 0:
            die(f"psql failed on {self.pgdata}: {os.fsdecode(done.stderr).strip()}")
        return os.fsdecode(done.stdout or b"")


def installed_versions() -> List[str]:
    """The PostgreSQL versions under /usr/lib/postgresql that have a server, oldest first."""
    try:
        names = os.listdir(paths.PG_ROOT)
    except OSError:
        return []
    found = [n for n in names if VERSION.fullmatch(n)
             and os.access(paths.PG_ROOT / n / "bin" / "postgres", os.X_OK)]
    return sorted(found, key=lambda v: [int(p) for p in v.split(".")])


def newest_version() -> Optional[str]:
    versions = installed_versions()
    return versions[-1] if versions else None


def cluster_version(pgdata: str, owner: Owner) -> Optional[str]:
    """The version in pgdata/PG_VERSION, read as owner; None when there is
    no cluster. Only a version number is taken from it: a path there would
    have root run another program."""
    path = os.path.join(pgdata, "PG_VERSION")
    if not os.path.lexists(path):
        return None
    data = read_file_as(owner, path)
    if data is None:
        die(f"cannot read {path}")
    version = os.fsdecode(data.rstrip(b"\n"))
    if not VERSION.fullmatch(version):
        die(f"{path} holds no PostgreSQL version number; refusing to use it")
    return version


def version_bin(version: str) -> str:
    """The programs' directory of version, which must stay under /usr/lib/postgresql."""
    directory = os.path.realpath(paths.PG_ROOT / version / "bin")
    if not directory.startswith(f"{paths.PG_ROOT}/"):
        die(f"{paths.PG_ROOT}/{version}/bin leads out of {paths.PG_ROOT}")
    return directory


def pg_bin(pgdata: str, owner: Owner, datadir: str) -> str:
    """The directory of the PostgreSQL programs: those of the version that
    made the cluster, or of the newest installed one for a new cluster."""
    override = os.environ.get("KORVANE_PG_BINDIR")
    if override:
        return override
    version = cluster_version(pgdata, owner)
    if version is None:
        version = newest_version()
        if version is None:
            die(f"no PostgreSQL server in {paths.PG_ROOT}; run scripts/install-servers")
    elif not os.access(paths.PG_ROOT / version / "bin" / "postgres", os.X_OK):
        newest = newest_version()
        die(f"the cluster in {pgdata} was made by PostgreSQL {version}, whose programs are not in "
            f"{paths.PG_ROOT}/{version}/bin: install them (apt-get install postgresql-{version})"
            + (f", then move it to PostgreSQL {newest} with: db-server upgrade {datadir}"
               if newest else ""))
    return version_bin(version)


def check_socket_length(datadir: str) -> None:
    sock = paths.pg_socket_path(datadir)
    if not paths.socket_fits(sock):
        die(f"data directory path too long for PostgreSQL's socket ({sock}, at most "
            f"{paths.SOCKET_PATH_MAX} bytes)")


def write_as(owner: Owner, path: str, text: str, append: bool = False) -> None:
    run_as(owner, ["sh", "-c", f'cat {">>" if append else ">"}"$1"', "sh", path],
           input=text.encode(), check=True)


def admit_account(pgdata: str, owner: Owner) -> None:
    """Lets the account alone into root's cluster: peer authentication on
    its socket, as the role that FerretDB uses, and nothing else (no trust,
    no TCP). Written as the cluster's owner."""
    write_as(owner, os.path.join(pgdata, "pg_hba.conf"),
             f"# Set by korvane's scripts/db-server: the account {paths.ACCOUNT} alone, on the\n"
             f"# cluster's Unix socket, logged in by the kernel's word (peer) as {paths.PG_ROLE}.\n"
             f"local all {paths.PG_ROLE} peer map={paths.ACCOUNT}\n")
    write_as(owner, os.path.join(pgdata, "pg_ident.conf"),
             f"# Set by korvane's scripts/db-server.\n"
             f"{paths.ACCOUNT} {paths.ACCOUNT} {paths.PG_ROLE}\n")


def init_cluster(target: str, owner: Owner, bindir: str) -> None:
    """Makes a new cluster in target (which must not exist) with korvane's
    settings: first in target.new, moved into place once complete, so an
    interrupted creation leaves nothing that a later start would take for a
    cluster."""
    new = target + ".new"
    run_as(owner, ["rm", "-rf", new], check=True)
    run_as(owner, ["mkdir", "-m", "700", new], check=True)
    auth = "peer" if os.geteuid() == 0 else "trust"
    done = run_as(owner, [os.path.join(bindir, "initdb"), "-D", new,
                          f"--username={paths.PG_ROLE}", "--encoding=SQL_ASCII", "--locale=C",
                          f"--auth-local={auth}", "--auth-host=reject", "--data-checksums"],
                  cwd=new, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stderr.write(os.fsdecode(done.stdout))
        run_as(owner, ["rm", "-rf", new])
        die(f"initdb failed in {new}")
    if os.geteuid() == 0:
        admit_account(new, owner)
    write_as(owner, os.path.join(new, "postgresql.conf"), SETTINGS, append=True)
    run_as(owner, ["mv", new, target], check=True)


def start_cluster(datadir: str, dir_owner: Owner) -> Cluster:
    """Makes the cluster of datadir run: creates it on the first start,
    starts it unless it runs, and (re)installs the reportID index."""
    check_socket_length(datadir)
    cluster = Cluster(datadir)
    if not cluster.exists():
        version = newest_version()
        if version is None and not os.environ.get("KORVANE_PG_BINDIR"):
            die(f"no PostgreSQL server in {paths.PG_ROOT}; run scripts/install-servers")
        bindir = os.environ.get("KORVANE_PG_BINDIR") or version_bin(version)
        init_cluster(cluster.pgdata, dir_owner, bindir)
        cluster = Cluster(datadir)
    if not cluster.running():
        log = os.path.join(cluster.pgdata, "postgresql.log")
        done = cluster.run("pg_ctl", "start", "-w", "-t", f"{START_TIMEOUT:g}", "-s", "-D",
                           cluster.pgdata, "-l", log, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if done.returncode != 0:
            sys.stderr.write(os.fsdecode(done.stdout))
            print(f"--- last lines of {log}:", file=sys.stderr, flush=True)
            run_as(cluster.owner, ["tail", "-n", "20", log])
            die(f"PostgreSQL did not start in {cluster.pgdata}")
    exists = cluster.sql("-d", "postgres", "-tA", "-c",
                         f"SELECT 1 FROM pg_database WHERE datname = '{paths.PG_DATABASE}'")
    if exists.strip() != "1":
        cluster.sql("-d", "postgres", "-c", f"CREATE DATABASE {paths.PG_DATABASE}")
    cluster.sql("-c", SETUP_SQL)
    return cluster


def stop_cluster(datadir: str, pgdata: Optional[str] = None) -> None:
    """Stops the cluster if it runs: fast, or immediate if that fails."""
    cluster = Cluster(datadir, pgdata)
    if not cluster.exists() or not cluster.running():
        return
    for mode, quiet in (("fast", True), ("immediate", False)):
        done = cluster.run("pg_ctl", "stop", "-w", "-t", str(STOP_TIMEOUT), "-s", "-m", mode,
                           "-D", cluster.pgdata,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL if quiet else None)
        if done.returncode == 0:
            return
    warn(f"PostgreSQL in {cluster.pgdata} did not stop")
