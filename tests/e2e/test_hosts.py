# SPDX-License-Identifier: Apache-2.0

"""Many hosts at once: concurrent scans storing into one database."""

import collections
import os
import subprocess

import pytest

from korvane_run import Result, Workdir, finish

HOSTS = 10
FILES = 2000


@pytest.fixture
def workdirs(ferretdb, db_name):
    dirs = [Workdir(ferretdb.uri, db_name) for _ in range(HOSTS)]
    yield dirs
    for w in dirs:
        w.cleanup()


def test_ten_hosts_scanning_at_once_store_complete_reports(workdirs, ferretdb, db_name):
    expected = {}
    for n, wd in enumerate(workdirs):
        label = f"host-{n}"
        wd.conf(f'reportName="nightly"\nhost="{label}"\npath="tree"\nparaCount="2"\n'
                f'databaseHost="{ferretdb.uri}"\ndatabase="{db_name}"\n')
        # FILES files whose content names the host.
        expected[label] = wd.numbered_tree(FILES, 100, lambda i: f"{label} {i}".encode())

    # Every tree is built first and all the scans are started in one go.
    processes = [wd.start("scan") for wd in workdirs]
    results = [finish(process, timeout=300) for process in processes]

    for n, r in enumerate(results):
        assert (r.status, r.err) == (0, b""), f"host-{n}"
        assert r.out.endswith(b"\nNumber of files found: %d\nNumber of files checked: %d\n"
                              % (FILES, FILES))

    reports = list(ferretdb.client[db_name]["report"].find())
    by_label = {d["host"]: d["_id"] for d in reports}
    assert len(reports) == HOSTS and set(by_label) == set(expected)

    stored = collections.defaultdict(dict)
    duplicates = 0
    for d in ferretdb.client[db_name]["fileHash"].find({}, {"_id": 0}):
        duplicates += d["filePath"] in stored[d["reportID"]]
        stored[d["reportID"]][d["filePath"]] = d["hash"]
    assert duplicates == 0
    assert set(stored) == set(by_label.values())
    for label, rid in by_label.items():
        assert stored[rid] == expected[label], label

    r = workdirs[0].run("list")
    assert (r.status, r.err) == (0, b"")
    assert sorted(r.out.split(b"\n")[:-1]) == sorted(
        b'{ObjectId("%s") nightly %s tree %s}' % (str(d["_id"]).encode(), d["host"].encode(),
                                                  d["date"].encode())
        for d in reports)


# The MongoDB client keeps counters in a shared-memory segment named after
# the process id. One left behind by a run meets a later run that gets the
# same pid, which is common when many hosts' runs pass through one machine.
def shm_segment(pid):
    return f"/dev/shm/mongoc-{pid}"


@pytest.fixture
def refused(offline):
    """offline, with a connection string that korvane refuses before any contact."""
    offline.settings(databaseHost="127.0.0.1:1/?w=majority", database="x")
    return offline


@pytest.mark.parametrize("args", [["list"], [], ["bogus"], ["data"]],
                         ids=["failed-list", "no-command", "unknown-command", "missing-operand"])
def test_a_run_leaves_no_segment_behind(refused, args):
    process = subprocess.Popen(refused.command(*args), cwd=refused.path,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert process.wait(timeout=60) == 1
    left = os.path.exists(shm_segment(process.pid))
    if left:
        os.remove(shm_segment(process.pid))
    assert not left, f"left {shm_segment(process.pid)}"


@pytest.mark.xfail(strict=True, reason="the driver sets itself up, and warns, before main runs; "
                   "korvane can only make sure that it leaves no such segment behind itself")
def test_a_segment_of_an_earlier_process_stays_out_of_the_output(refused):
    process = subprocess.Popen(["sh", "-c", f'touch {shm_segment("$$")} && exec "$0" list',
                                refused.binary], cwd=refused.path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(timeout=60)
    if os.path.exists(shm_segment(process.pid)):
        os.remove(shm_segment(process.pid))
    assert (process.returncode, out, Result(1, out, err).log) == (
        1, b"", [b"unsupported connection URL option: w=majority"])
