"""Local MongoDB-compatible servers for the end-to-end tests.

Each server is started through scripts/db-server, the same script the README
uses, on a free loopback port with a fresh data directory, and is stopped
again however the block that uses it ends. A server that does not start
raises ServerStartError: the tests that need it fail rather than skip.
"""

import contextlib
import dataclasses
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
from typing import Iterator, Optional

import pymongo

KINDS = ("ferretdb", "jongodb")
DB_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "db-server"
# Generous: FerretDB waits up to a few seconds for open connections on stop.
SCRIPT_TIMEOUT = 120


class ServerStartError(RuntimeError):
    pass


@dataclasses.dataclass
class DBServer:
    kind: str
    datadir: pathlib.Path
    port: int
    pid: int
    uri: str
    client: pymongo.MongoClient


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


def _db_server(*args: str) -> subprocess.CompletedProcess:
    # A session of its own keeps a Ctrl-C at the terminal from cutting the script short.
    return subprocess.run([str(DB_SERVER), *args], capture_output=True, text=True,
                          timeout=SCRIPT_TIMEOUT, check=False, start_new_session=True)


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
def running_server(kind: str, port: Optional[int] = None) -> Iterator[DBServer]:
    """Runs a server of kind ("ferretdb" or "jongodb") for the length of the block.

    Raises ServerStartError with the server's log tail if it does not answer
    a ping; on leaving the block stops exactly the process it started and
    removes its data directory.
    """
    datadir = pathlib.Path(tempfile.mkdtemp(prefix=f"korvane-{kind}-"))
    try:
        with _interrupts_deferred():
            started = _db_server("start", kind, str(datadir), str(port or free_port()))
        if started.returncode != 0:
            raise ServerStartError(f"{kind} did not start (db-server exit status "
                                   f"{started.returncode}):\n{started.stdout}{started.stderr}")
        pid = int((datadir / "server.pid").read_text())
        port = int((datadir / "server.port").read_text())
        uri = f"mongodb://127.0.0.1:{port}"
        with pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000) as client:
            # Also lets the client finish connecting: closed halfway, it leaves
            # FerretDB waiting three seconds on stop for a connection to end.
            client.admin.command("ping")
            yield DBServer(kind, datadir, port, pid, uri, client)
    finally:
        with _interrupts_deferred():
            stopped = _db_server("stop", str(datadir))
            if stopped.returncode != 0:
                raise RuntimeError(f"could not stop the {kind} server in {datadir}:\n"
                                   f"{stopped.stdout}{stopped.stderr}")
            shutil.rmtree(datadir)
