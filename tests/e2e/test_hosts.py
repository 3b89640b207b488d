"""Many hosts at once: concurrent scans storing into one database."""

import collections
import hashlib
import os
import subprocess
import tempfile

import pytest

from dbservers import running_server
from korvane_run import Result, Workdir

HOSTS = 10
FILES = 2000


@pytest.fixture(scope="module")
def ferretdb():
    with running_server("ferretdb") as running:
        yield running


@pytest.fixture
def workdirs(ferretdb, db_name):
    dirs = [Workdir(ferretdb.uri, db_name) for _ in range(HOSTS)]
    yield dirs
    for w in dirs:
        w.cleanup()


def host_tree(wd, label):
    """FILES files whose content names the host; returns {stored path: digest}."""
    digests = {}
    for i in range(FILES):
        rel = f"d{i // 100:02}/f{i % 100:02}"
        if i % 100 == 0:
            os.makedirs(os.path.join(wd.path, "tree", rel.split("/")[0]))
        content = f"{label} {i}".encode()
        with open(os.path.join(wd.path, "tree", rel), "wb") as f:
            f.write(content)
        digests[f"tree/{rel}"] = hashlib.md5(content).hexdigest()
    return digests


def test_ten_hosts_scanning_at_once_store_complete_reports(workdirs, ferretdb, db_name):
    expected = {}
    for n, wd in enumerate(workdirs):
        label = f"host-{n}"
        wd.conf(f'reportName="nightly"\nhost="{label}"\npath="tree"\nparaCount="2"\n'
                f'databaseHost="{ferretdb.uri}"\ndatabase="{db_name}"\n')
        expected[label] = host_tree(wd, label)

    outputs = []
    processes = []
    for wd in workdirs:
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        outputs.append((out, err))
    # Every process is set up first and all of them are started in one go.
    for wd, (out, err) in zip(workdirs, outputs):
        processes.append(subprocess.Popen([wd.binary, "scan"], cwd=wd.path, stdout=out,
                                          stderr=err))
    results = []
    for process, (out, err) in zip(processes, outputs):
        process.wait(timeout=300)
        out.seek(0)
        err.seek(0)
        results.append(Result(process.returncode, out.read(), err.read()))
        out.close()
        err.close()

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
def offline():
    w = Workdir("127.0.0.1:1/?ssl=true", "x")
    w.settings()
    yield w
    w.cleanup()


@pytest.mark.parametrize("args", [["list"], [], ["bogus"], ["data"]],
                         ids=["failed-list", "no-command", "unknown-command", "missing-operand"])
def test_a_run_leaves_no_segment_behind(offline, args):
    process = subprocess.Popen([offline.binary, *args], cwd=offline.path,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert process.wait(timeout=60) == 1
    left = os.path.exists(shm_segment(process.pid))
    if left:
        os.remove(shm_segment(process.pid))
    assert not left, f"left {shm_segment(process.pid)}"


@pytest.mark.xfail(strict=True, reason="the driver sets itself up, and warns, before main runs; "
                   "korvane can only make sure that it leaves no such segment behind itself")
def test_a_segment_of_an_earlier_process_stays_out_of_the_output(offline):
    process = subprocess.Popen(["sh", "-c", f'touch {shm_segment("$$")} && exec "$0" list',
                                offline.binary], cwd=offline.path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(timeout=60)
    if os.path.exists(shm_segment(process.pid)):
        os.remove(shm_segment(process.pid))
    assert (process.returncode, out, Result(1, out, err).log) == (
        1, b"", [b"unsupported connection URL option: ssl=true"])
