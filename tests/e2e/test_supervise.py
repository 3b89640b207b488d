# SPDX-License-Identifier: Apache-2.0

"""`db-server run` keeps FerretDB as its child, the way korvane-db.service
runs it: it says READY=1 to systemd once FerretDB answers, stops FerretDB
and then the cluster on SIGTERM (status 0), and exits 1 when FerretDB or the
cluster's postmaster dies, having stopped the rest, so that systemd's
Restart=on-failure brings both back. Run here under a plain parent, with a
socket of our own for systemd's notifications."""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pymongo
import pytest

from dbservers import DB_SERVER, process_alive, psql, DBServer

TIMEOUT = 120


class Supervised:
    """A `db-server run ferretdb DIR` on its socket, with NOTIFY_SOCKET."""

    def __init__(self, datadir: pathlib.Path):
        self.datadir = datadir
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(str(datadir.parent / "notify.sock"))
        self.notify.settimeout(TIMEOUT)
        env = dict(os.environ, NOTIFY_SOCKET=str(datadir.parent / "notify.sock"))
        self.run = subprocess.Popen([str(DB_SERVER), "run", "ferretdb", str(datadir)], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True)
        assert self.notify.recv(100) == b"READY=1", self.finish()
        self.pid = int((datadir / "server.pid").read_text())
        self.postmaster = int((datadir / "postgresql" / "postmaster.pid").read_text().split()[0])
        self.uri = subprocess.run([str(DB_SERVER), "uri", str(datadir)], capture_output=True,
                                  text=True, check=True).stdout.strip()

    def finish(self):
        """Waits for run to end; returns its status, output and errors."""
        out, err = self.run.communicate(timeout=TIMEOUT)
        self.notify.close()
        (self.datadir.parent / "notify.sock").unlink()
        return self.run.returncode, out.decode(), err.decode()


@pytest.fixture
def datadir():
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvane-run-"))
    base.chmod(0o755)  # korvane runs root's cluster
    yield base / "db"
    subprocess.run([str(DB_SERVER), "stop", str(base / "db")], capture_output=True, timeout=TIMEOUT)
    shutil.rmtree(base)


def store_one(uri):
    with pymongo.MongoClient(uri, serverSelectionTimeoutMS=10000) as client:
        client["integrity"]["report"].insert_one({"reportName": "nightly"})
        return client["integrity"]["report"].count_documents({})


def wait_gone(pid):
    deadline = time.monotonic() + TIMEOUT
    while process_alive(pid):
        assert time.monotonic() < deadline, f"pid {pid} is still there"
        time.sleep(0.05)


@pytest.mark.parametrize("victim", ["ferretdb", "postmaster"])
def test_a_dying_server_ends_run_with_a_failure_and_the_next_run_has_the_data(datadir, victim):
    first = Supervised(datadir)
    assert store_one(first.uri) == 1
    assert first.run.poll() is None

    os.kill(first.pid if victim == "ferretdb" else first.postmaster, signal.SIGKILL)
    status, out, err = first.finish()

    assert status == 1, err
    if victim == "ferretdb":
        assert f"db-server: ferretdb (pid {first.pid}) exited with status -9; stopping the rest" in err
    else:
        assert f"postmaster (pid {first.postmaster})" in err
    wait_gone(first.pid)
    wait_gone(first.postmaster)
    assert not (datadir / "server.pid").exists()
    # What systemd's Restart= does: run again, on the same data.
    again = Supervised(datadir)
    assert store_one(again.uri) == 2
    server = DBServer("ferretdb", datadir, None, again.pid, again.uri, None)
    # The second start set the cluster up again without adding anything.
    assert psql(server, "SELECT evtname FROM pg_event_trigger ORDER BY 1").split() == [
        "korvane_index_new_collections", "korvane_keep_one_report_index",
        "korvane_store_new_indexes"]
    stopped = subprocess.run([str(DB_SERVER), "stop", str(datadir)], capture_output=True,
                             text=True, timeout=TIMEOUT)
    assert stopped.stdout == f"stopped ferretdb (pid {again.pid})\n"
    assert again.finish()[0] == 0
    assert not process_alive(again.pid) and not process_alive(again.postmaster)


def test_sigterm_stops_ferretdb_then_the_cluster_and_exits_0(datadir):
    run = Supervised(datadir)
    already = subprocess.run([str(DB_SERVER), "start", "ferretdb", str(datadir)],
                             capture_output=True, text=True, timeout=TIMEOUT)
    assert already.stdout == f"ferretdb already running: pid {run.pid}, {run.uri}\n"

    os.kill(run.run.pid, signal.SIGTERM)
    assert run.notify.recv(100) == b"STOPPING=1"
    status, out, err = run.finish()

    assert (status, err) == (0, "")
    assert out.endswith(f"stopped ferretdb (pid {run.pid})\n")
    assert not process_alive(run.pid) and not process_alive(run.postmaster)
    assert not (datadir / "postgresql" / "postmaster.pid").exists()
    assert sorted(p.name for p in datadir.glob("server.*")) == ["server.log"]
