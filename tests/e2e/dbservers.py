# SPDX-License-Identifier: Apache-2.0

"""Local MongoDB-compatible servers for the end-to-end tests.

Each server is started through scripts/db-server, the same script the README
uses, with a fresh data directory, on a free loopback port (most tests reach
their servers on TCP, some through a proxy), or with unix=True, FerretDB on
its Unix socket alone, as the main job runs it; it is stopped again however
the block that uses it ends. A server that does not start
raises ServerStartError: the tests that need it fail rather than skip.

KINDS are the servers every database test runs against: FerretDB on
PostgreSQL (the local database of korvane's main job) and jongodb. FerretDB
on SQLite, the main job's database before, is in ALL_KINDS only: it still
serves the benchmarks' baseline and the move of old data directories.

A FerretDB server can also run with authentication: running_server(...,
auth=(user, password)) creates that user in "admin", and the server's
client logs in as it. stop_server, kill_server and start_again take a
server down and bring it back on the same data directory and port, within
the block.
"""

import contextlib
import dataclasses
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Dict, Iterator, Optional, Tuple

import pymongo

KINDS = ("ferretdb", "jongodb")
ALL_KINDS = KINDS + ("ferretdb-sqlite",)
DB_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "db-server"
sys.path.insert(0, str(DB_SERVER.parent))
from dbserver import paths as server_paths  # noqa: E402  (where db-server finds its servers)
# Generous: FerretDB waits up to a few seconds for open connections on stop.
SCRIPT_TIMEOUT = 120


class ServerStartError(RuntimeError):
    pass


@dataclasses.dataclass
class DBServer:
    kind: str
    datadir: pathlib.Path
    # The TCP port, or None for a server on its Unix socket.
    port: Optional[int]
    pid: int
    uri: str
    client: pymongo.MongoClient
    # (user, password) of the "admin" user when authentication is on.
    auth: Optional[Tuple[str, str]] = None


def free_port() -> int:
    """Returns a loopback TCP port that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def process_alive(pid: int) -> bool:
    """Tells whether pid is a running process (a zombie counts as ended)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def listening_tcp_ports(pid):
    """The TCP ports (IPv4 and IPv6) on which process pid listens."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def _db_server(*args: str, env: Optional[Dict[str, str]] = None) -> subprocess.CompletedProcess:
    # A session of its own keeps a Ctrl-C at the terminal from cutting the script short.
    return subprocess.run([str(DB_SERVER), *args], capture_output=True, text=True,
                          timeout=SCRIPT_TIMEOUT, check=False, start_new_session=True,
                          env=env)


def _server_env(auth: Optional[Tuple[str, str]],
                extra: Optional[Dict[str, str]]) -> Optional[Dict[str, str]]:
    if auth is None and not extra:
        return None
    env = {**os.environ, **(extra or {})}
    if auth is not None:
        env.update(KORVANE_DB_USER=auth[0], KORVANE_DB_PASSWORD=auth[1])
    return env


def _start(kind: str, datadir: pathlib.Path, port: Optional[int],
           auth: Optional[Tuple[str, str]] = None, env: Optional[Dict[str, str]] = None) -> int:
    """Starts kind on datadir and port, or on its socket when port is None;
    returns the server's pid."""
    listen = [] if port is None else [str(port)]
    with _interrupts_deferred():
        started = _db_server("start", kind, str(datadir), *listen, env=_server_env(auth, env))
    if started.returncode != 0:
        raise ServerStartError(f"{kind} did not start (db-server exit status "
                               f"{started.returncode}):\n{started.stdout}{started.stderr}")
    return int((datadir / "server.pid").read_text())


def stop_server(server: DBServer) -> None:
    """Stops the server the way db-server does (TERM); its data stays."""
    # Closed while the server is up, the client has nothing left to say to
    # it later (ending its sessions would wait for a server in vain).
    server.client.close()
    with _interrupts_deferred():
        stopped = _db_server("stop", str(server.datadir))
    if stopped.returncode != 0:
        raise RuntimeError(f"could not stop the {server.kind} server in {server.datadir}:\n"
                           f"{stopped.stdout}{stopped.stderr}")


def kill_server(server: DBServer) -> None:
    """Kills the server process with SIGKILL and waits until it has ended; its data stays."""
    server.client.close()
    os.kill(server.pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while process_alive(server.pid):
        assert time.monotonic() < deadline, f"server pid {server.pid} outlived SIGKILL"
        time.sleep(0.01)


def start_again(server: DBServer) -> DBServer:
    """Starts a stopped or killed server again on its data directory and port
    (or socket).

    Returns the server with its new pid; its client is reopened, so that
    none of its connections to the old process is used again.
    """
    pid = _start(server.kind, server.datadir, server.port)
    server.client.close()
    server.client.admin.command("ping")
    return dataclasses.replace(server, pid=pid)


def psql(server: DBServer, sql: str) -> str:
    """Runs sql on the PostgreSQL cluster under a ferretdb server; returns
    its output, unaligned and without headers."""
    done = _db_server("psql", str(server.datadir), "-X", "-q", "-t", "-A",
                      "-v", "ON_ERROR_STOP=1", "-c", sql)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr}")
    return done.stdout


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Holds a Ctrl-C back until the block has finished, then raises it.

    A start or stop cut short could leave a server running that nothing
    records, so these steps always run to their end.
    """
    caught = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        raise KeyboardInterrupt


@contextlib.contextmanager
def running_server(kind: str, port: Optional[int] = None,
                   auth: Optional[Tuple[str, str]] = None, unix: bool = False,
                   env: Optional[Dict[str, str]] = None) -> Iterator[DBServer]:
    """Runs a server of kind (one of ALL_KINDS) for the length of the block,
    on port (a free one when None), or with unix=True (FerretDB only) on its
    Unix socket and no TCP port.

    With auth=(user, password) (FerretDB only) the server requires a login
    and has that user in "admin"; the uri carries no credentials, the
    client logs in. env adds to the server's environment (FerretDB reads
    its FERRETDB_LISTEN_* settings from there). Raises ServerStartError with the server's log tail if it
    does not answer a ping; on leaving the block stops the process that runs
    on its data directory (the one it started, or the one start_again
    started) and removes the data directory.
    """
    # db-server hands it to the account korvane when the tests run as root.
    datadir = pathlib.Path(tempfile.mkdtemp(prefix=f"korvane-{kind}-"))
    try:
        pid = _start(kind, datadir, None if unix else port or free_port(), auth, env)
        port = None if unix else int((datadir / "server.port").read_text())
        uri = _db_server("uri", str(datadir)).stdout.strip()
        login = {}
        if auth is not None:
            login = dict(username=auth[0], password=auth[1], authSource="admin",
                         authMechanism="SCRAM-SHA-1")
        with pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000, **login) as client:
            # Also lets the client finish connecting: closed halfway, it leaves
            # FerretDB waiting three seconds on stop for a connection to end.
            client.admin.command("ping")
            yield DBServer(kind, datadir, port, pid, uri, client, auth)
    finally:
        with _interrupts_deferred():
            stopped = _db_server("stop", str(datadir))
            if stopped.returncode != 0:
                raise RuntimeError(f"could not stop the {kind} server in {datadir}:\n"
                                   f"{stopped.stdout}{stopped.stderr}")
            shutil.rmtree(datadir)
