# SPDX-License-Identifier: Apache-2.0

"""The local database of scripts/scan-local answers the account that runs it
and nobody else: FerretDB listens on a Unix socket in the data directory,
closed to other users, and on no TCP port. Run by root, both servers run as
the account korvane, which alone owns the data, and the socket admits the
group korvane too. Installs of earlier versions, whose database listened on
127.0.0.1 for anyone or ran as the postgres user, move over on the next run.
What scan-local writes into integrity.conf keeps to its line."""

import glob
import grp
import json
import os
import pathlib
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import urllib.parse

import pymongo
import pytest

from dbservers import DB_SERVER, free_port, listening_tcp_ports, process_alive, server_paths
from korvane_run import AS_NOBODY, KORVANE, Result

SCAN_LOCAL = DB_SERVER.parent / "scan-local"
# A user with no name, for an intruder when nobody owns the database.
AS_STRANGER = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]
AS_POSTGRES = ["setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups"]
# nobody, as a member of the group of root's database.
AS_MEMBER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--groups=korvane"]
ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="only root's database runs as korvane")


def ferretdb_binary():
    """The FerretDB build that scripts/db-server runs."""
    return str(server_paths.ferretdb_bin())


class Local:
    """scan-local's places under one temporary directory: the tree it scans,
    its data directory (XDG_DATA_HOME) and the database's directory; as_user
    runs scan-local and korvane as another user, and env is what they get
    beyond this process's environment."""

    def __init__(self, base, as_user=(), env=None):
        self.base = base
        self.as_user = list(as_user)
        self.env = env or {}
        self.tree = base / "tree"
        self.work = base / "data" / "korvane" / "work"
        self.db = base / "db"
        # Root's database keeps its socket in a directory of its own.
        root = os.geteuid() == 0 and not self.as_user
        self.socket = self.db / "socket" / "ferretdb.sock" if root else self.db / "ferretdb.sock"
        self.uri = "mongodb://" + urllib.parse.quote(str(self.socket), safe="")
        self.conf = self.work / "integrity.conf"

    def scan_local(self, **env):
        """Runs scan-local on the tree with the built korvane; env adds to its environment."""
        environ = {k: v for k, v in os.environ.items() if k != "KORVANE_DB_PORT"}
        environ.update(KORVANE_BIN=os.path.abspath(KORVANE), XDG_DATA_HOME=str(self.base / "data"),
                       KORVANE_DB_DIR=str(self.db), **self.env, **env)
        done = subprocess.run([*self.as_user, str(SCAN_LOCAL), str(self.tree)], env=environ,
                              capture_output=True, timeout=300)
        return Result(done.returncode, done.stdout, done.stderr)

    def korvane(self, *args):
        done = subprocess.run([*self.as_user, os.path.abspath(KORVANE), *args], cwd=self.work,
                              capture_output=True, timeout=120)
        return Result(done.returncode, done.stdout, done.stderr)

    def report_ids(self):
        """The identifiers of the stored reports, through the socket: the one
        with the file "b" first."""
        with pymongo.MongoClient(self.uri, serverSelectionTimeoutMS=10000) as client:
            with_b = {h["reportID"] for h in client["integrity"]["fileHash"].find(
                {"filePath": f"{self.tree}/b"})}
            reports = [r["_id"] for r in client["integrity"]["report"].find()]
        return sorted(reports, key=lambda r: r not in with_b)

    def stop(self):
        subprocess.run([*self.as_user, str(DB_SERVER), "stop", str(self.db)],
                       env={**os.environ, **self.env}, capture_output=True, timeout=120)


@pytest.fixture
def base():
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvane-local-"))
    base.chmod(0o755)  # korvane runs root's cluster
    (base / "tree").mkdir()
    (base / "tree" / "a").write_bytes(b"1")
    (base / "tree" / "b").write_bytes(b"2")
    yield base
    subprocess.run(["rm", "-rf", str(base)], check=True)


@pytest.fixture
def local(base):
    place = Local(base)
    yield place
    place.stop()


@pytest.fixture(params=["root", "nobody"] if os.geteuid() == 0 else ["self"])
def owner(request, base):
    """scan-local's places, run by root, by nobody or, when the tests do not run
    as root, by this user; yields them and the command prefix of a user who
    must be kept out."""
    if request.param != "nobody":
        place = Local(base)
        yield place, AS_NOBODY if request.param == "root" else None
    else:
        # nobody has no build of its own in its cache: it gets a copy of root's FerretDB.
        ferretdb = base / "ferretdb"
        shutil.copy2(ferretdb_binary(), ferretdb)
        subprocess.run(["chown", "-R", "nobody:nogroup", str(base)], check=True)
        place = Local(base, AS_NOBODY, {"KORVANE_FERRETDB": str(ferretdb)})
        yield place, AS_STRANGER
    place.stop()


def server_pid(local):
    return int((local.db / "server.pid").read_text())


def test_only_the_account_that_runs_scan_local_reaches_its_database(owner):
    local, intruder = owner
    uid = os.stat(local.base).st_uid
    first = local.scan_local()
    assert first.status == 0, first.err
    assert b"\nNumber of files found: 2\n" in first.out
    assert stat.S_IMODE(os.stat(local.conf).st_mode) == 0o600
    assert f'\ndatabaseHost="{local.uri}"\n'.encode() in local.conf.read_bytes()

    # No TCP port; a socket that only the owner may open, in a directory
    # that is the owner's. Root's belong to korvane, whose group may pass
    # through to the socket.
    pid = server_pid(local)
    assert listening_tcp_ports(pid) == set()
    sock, directory = os.stat(local.socket), os.stat(local.db)
    assert stat.S_ISSOCK(sock.st_mode)
    if uid == 0:
        uid = pwd.getpwnam("korvane").pw_uid
        assert (stat.S_IMODE(sock.st_mode), sock.st_uid) == (0o660, uid)
        assert (stat.S_IMODE(directory.st_mode), directory.st_uid) == (0o710, uid)
    else:
        assert (stat.S_IMODE(sock.st_mode), sock.st_uid) == (0o700, uid)
        assert (stat.S_IMODE(directory.st_mode), directory.st_uid) == (0o700, uid)
    if intruder is not None:
        refused = subprocess.run(
            [*intruder, "/usr/bin/python3", "-c", "import socket, sys\n"
             "socket.socket(socket.AF_UNIX).connect(sys.argv[1])", str(local.socket)],
            capture_output=True, text=True, timeout=30)
        assert refused.returncode == 1
        assert refused.stderr.endswith("PermissionError: [Errno 13] Permission denied\n")

    # The owner's korvane works through the socket: a second scan of a
    # changed tree, then list, data and compare.
    (local.tree / "a").write_bytes(b"changed")
    (local.tree / "b").unlink()
    conf = local.conf.read_bytes()
    second = local.scan_local()
    assert second.status == 0, second.err
    assert (server_pid(local), local.conf.read_bytes()) == (pid, conf)
    old, new = local.report_ids()
    listed = local.korvane("list")
    assert (listed.status, listed.err, listed.out.count(b"\n")) == (0, b"", 2)
    assert str(old).encode() in listed.out and str(new).encode() in listed.out
    data = local.korvane("data", str(old))
    assert (data.status, data.out.count(b"\n")) == (0, 2)
    assert f"{local.tree}/b".encode() in data.out
    compared = local.korvane("compare", str(old), str(new))
    assert compared.status == 0
    assert b"hashes don't match: " + f"{local.tree}/a".encode() in compared.out
    assert b"missing file: " + f"{local.tree}/b".encode() in compared.out


# An integrity.conf that scan-local wrote earlier (the line with PORT), with
# lines the operator added since.
OLD_CONF = ('# nightly, see the runbook\r\nreportName="local"\nhost="h1"\npath="{tree}"\n'
            'paraCount="2"\n{host_line}\n# databaseHost="mongodb://elsewhere"\n')


@pytest.mark.parametrize("case", ["written by scan-local", "named by KORVANE_DB_PORT", "the operator's"])
def test_an_older_install_on_tcp_moves_to_the_socket(local, case):
    # An earlier version's database: FerretDB on a TCP port, and one report
    # stored there by korvane.
    port = free_port()
    started = subprocess.run([str(DB_SERVER), "start", "ferretdb", str(local.db), str(port)],
                             capture_output=True, text=True, timeout=120)
    assert started.returncode == 0, started.stderr
    local.db.chmod(0o755)  # as the old scripts left it
    old_pid = server_pid(local)
    address = f"mongodb://127.0.0.1:{port}"
    if case == "the operator's":
        address += "/?connect=direct"
    local.work.mkdir(parents=True)
    before = OLD_CONF.format(tree=local.tree, host_line=f'databaseHost="{address}"').encode()
    local.conf.write_bytes(before)
    local.conf.chmod(0o644)
    assert local.korvane("scan").status == 0
    env = {}
    if case == "named by KORVANE_DB_PORT":
        # After a reboot: no server runs, only the variable names the port.
        subprocess.run([str(DB_SERVER), "stop", str(local.db)], check=True, capture_output=True)
        env = {"KORVANE_DB_PORT": str(port)}

    moved = local.scan_local(**env)

    assert not process_alive(old_pid)
    assert listening_tcp_ports(server_pid(local)) == set()
    assert local.socket.is_socket()
    assert stat.S_IMODE(os.stat(local.db).st_mode) == (0o710 if os.geteuid() == 0 else 0o700)
    after = local.conf.read_bytes()
    if case == "the operator's":
        assert (after, stat.S_IMODE(os.stat(local.conf).st_mode)) == (before, 0o644)
        assert re.search(rf'scan-local: {local.conf} sets databaseHost="{re.escape(address)}", which '
                         r"scan-local did not write, so it stays as it is; but the local database no "
                         r"longer listens on TCP, .* it listens only on its Unix socket, which only you "
                         rf'can open: databaseHost="{re.escape(local.uri)}"\n', moved.err.decode())
        # The scan cannot store where nothing listens; the report stays.
        assert moved.status == 1
        assert b"no reachable servers" in moved.err
        assert len(local.report_ids()) == 1
    else:
        assert moved.status == 0, moved.err
        assert after == before.replace(address.encode(), local.uri.encode())
        assert stat.S_IMODE(os.stat(local.conf).st_mode) == 0o600
        assert f"databaseHost changed from {address} to {local.uri}".encode() in moved.err
        assert len(local.report_ids()) == 2
        listed = local.korvane("list")
        assert (listed.status, listed.out.count(b"\n")) == (0, 2)


# Tries, as whoever runs it, each way into root's database: FerretDB's socket
# (with a ping), the cluster's socket, a data file and the data directory's
# listing. Prints {way: "ok" or the errno's name}.
PROBE = r"""
import errno, json, os, socket, sys
import pymongo

db = sys.argv[1]

def ferretdb():
    with pymongo.MongoClient(sys.argv[2], serverSelectionTimeoutMS=5000) as client:
        client.admin.command("ping")

def postgresql():
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(f"{db}/postgresql/.s.PGSQL.5432")

ways = {"ferretdb": ferretdb, "postgresql": postgresql,
        "data file": lambda: open(f"{db}/postgresql/PG_VERSION").read(),
        "listing": lambda: os.listdir(db)}
result = {}
for name, way in ways.items():
    try:
        way()
        result[name] = "ok"
    except pymongo.errors.ServerSelectionTimeoutError as e:
        result[name] = "EACCES" if "Permission denied" in str(e) else str(e)
    except OSError as e:
        result[name] = errno.errorcode[e.errno]
print(json.dumps(result))
"""
SHUT_OUT = {"ferretdb": "EACCES", "postgresql": "EACCES", "data file": "EACCES", "listing": "EACCES"}


def probe(local, as_user):
    done = subprocess.run([*as_user, "/usr/bin/python3", "-c", PROBE, str(local.db), local.uri],
                          capture_output=True, text=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def pg_program(name):
    return sorted(glob.glob(f"/usr/lib/postgresql/*/bin/{name}"))[-1]


@ROOT_ONLY
def test_roots_database_runs_as_korvane_and_admits_only_it_and_its_group(local):
    done = local.scan_local()
    assert done.status == 0, done.err

    korvane = pwd.getpwnam("korvane")
    assert grp.getgrgid(korvane.pw_gid).gr_name == "korvane"
    cluster = local.db / "postgresql"
    postmaster = int((cluster / "postmaster.pid").read_text().split()[0])
    for pid in (server_pid(local), postmaster):
        assert os.stat(f"/proc/{pid}").st_uid == korvane.pw_uid
    info = os.stat(cluster)
    assert (stat.S_IMODE(info.st_mode), info.st_uid) == (0o700, korvane.pw_uid)
    info = os.stat(local.socket.parent)
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == \
        (0o750, korvane.pw_uid, korvane.pw_gid)

    # Debian's postgres account and any other user get nowhere; a member of
    # the group korvane reaches FerretDB and nothing else.
    assert probe(local, AS_POSTGRES) == SHUT_OUT
    assert probe(local, AS_NOBODY) == SHUT_OUT
    assert probe(local, AS_MEMBER) == {**SHUT_OUT, "ferretdb": "ok"}
    # The cluster trusts nobody: even root, who reaches its socket, is not let
    # in as the role FerretDB uses.
    refused = subprocess.run([pg_program("psql"), "-X", "-h", str(cluster), "-U", "ferretdb",
                              "-d", "ferretdb", "-c", "SELECT 1"], capture_output=True, text=True)
    assert refused.returncode == 2
    assert "Peer authentication failed" in refused.stderr


def wait_for_ping(uri):
    with pymongo.MongoClient(uri, serverSelectionTimeoutMS=30000) as client:
        client.admin.command("ping")


@ROOT_ONLY
def test_roots_database_of_an_earlier_version_moves_to_korvane_with_its_reports(local):
    # One report stored, then the data directory made as the earlier version
    # left it: root's, 0711, the cluster the postgres account's with trust
    # logins and running, FerretDB running as root on DIR/ferretdb.sock.
    assert subprocess.run([str(DB_SERVER), "start", "ferretdb", str(local.db)],
                          capture_output=True, timeout=120).returncode == 0
    local.work.mkdir(parents=True)
    old_uri = "mongodb://" + urllib.parse.quote(str(local.db / "ferretdb.sock"), safe="")
    conf = OLD_CONF.format(tree=local.tree, host_line=f'databaseHost="{local.uri}"').encode()
    local.conf.write_bytes(conf)
    local.conf.chmod(0o600)
    assert local.korvane("scan").status == 0
    local.stop()
    cluster = local.db / "postgresql"
    subprocess.run(["chown", "-R", "root:root", str(local.db)], check=True)
    subprocess.run(["chown", "-R", "postgres:postgres", str(cluster)], check=True)
    local.db.chmod(0o711)
    shutil.rmtree(local.db / "socket")
    (cluster / "pg_hba.conf").write_text("local all all trust\n")
    (cluster / "pg_ident.conf").write_text("")
    subprocess.run([*AS_POSTGRES, pg_program("pg_ctl"), "start", "-w", "-s", "-D", str(cluster),
                    "-l", str(cluster / "postgresql.log")], cwd=cluster, check=True, timeout=120)
    postmaster = int((cluster / "postmaster.pid").read_text().split()[0])
    host = urllib.parse.quote(str(cluster), safe="")
    ferretdb = subprocess.Popen(
        [ferretdb_binary(), "--handler=postgresql",
         f"--postgresql-url=postgres://ferretdb@/ferretdb?host={host}", "--listen-addr=",
         f"--listen-unix={local.db}/ferretdb.sock", f"--state-dir={local.db}", "--debug-addr=-",
         "--telemetry=disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    try:
        for name, value in (("kind", "ferretdb"), ("pid", ferretdb.pid),
                            ("socket", local.db / "ferretdb.sock")):
            (local.db / f"server.{name}").write_text(f"{value}\n")
        wait_for_ping(old_uri)
        local.conf.write_bytes(conf.replace(local.uri.encode(), old_uri.encode()))
        assert probe(local, AS_POSTGRES)["data file"] == "ok"  # what the move takes away

        moved = local.scan_local()

        assert moved.status == 0, moved.err
        assert ferretdb.wait(timeout=30) is not None
        assert not process_alive(postmaster)
    finally:
        if ferretdb.poll() is None:
            ferretdb.kill()
            ferretdb.wait()
    korvane = pwd.getpwnam("korvane").pw_uid
    postmaster = int((cluster / "postmaster.pid").read_text().split()[0])
    assert os.stat(f"/proc/{postmaster}").st_uid == os.stat(f"/proc/{server_pid(local)}").st_uid == korvane
    for directory, subdirectories, files in os.walk(local.db):
        for name in [directory, *(os.path.join(directory, f) for f in subdirectories + files)]:
            assert os.lstat(name).st_uid == korvane, name
    assert probe(local, AS_POSTGRES) == SHUT_OUT
    assert local.conf.read_bytes() == conf
    assert f"databaseHost changed from {old_uri} to {local.uri}".encode() in moved.err
    assert len(local.report_ids()) == 2


def test_a_pg_version_that_names_a_path_is_refused_and_nothing_under_it_runs(base):
    # PG_VERSION leads from /usr/lib/postgresql to programs that leave a mark.
    cluster = base / "db" / "postgresql"
    cluster.mkdir(parents=True)
    planted, marks = base / "planted", base / "marks"
    (planted / "bin").mkdir(parents=True)
    marks.mkdir(mode=0o777)
    marks.chmod(0o777)
    for name in ("postgres", "pg_ctl", "psql", "initdb"):
        program = planted / "bin" / name
        program.write_text(f"#!/bin/sh\ntouch {marks}/{name}\n")
        program.chmod(0o755)
    (cluster / "PG_VERSION").write_text(f"../../..{planted}\n")
    (cluster / "postmaster.pid").write_text("1\n")

    for command in (["start", "ferretdb"], ["stop"], ["psql"]):
        done = subprocess.run([str(DB_SERVER), *command, str(base / "db")], capture_output=True,
                              text=True, timeout=120)
        assert os.listdir(marks) == [], command
        assert done.returncode == 1, command
        assert f"{cluster}/PG_VERSION holds no PostgreSQL version number" in done.stderr, command


@pytest.mark.parametrize("name", ["new\nline", "carriage\rreturn", "tab\tbed", 'named="other'])
def test_a_directory_that_would_break_a_line_of_integrity_conf_is_refused(local, name):
    local.tree = local.base / name
    local.tree.mkdir()
    (local.tree / "a").write_bytes(b"1")
    done = local.scan_local()
    assert done.status == 1
    assert b"cannot go into integrity.conf" in done.err
    assert not local.conf.exists() and not local.db.exists()
