# SPDX-License-Identifier: Apache-2.0

"""korvanectl's baseline: made by init, moved only by accept, and the order of
reports from the database rather than from any host's clock."""

import hashlib
import json
import os
import subprocess

import bson

from test_ctl import KORVANECTL, check, ctl, init, verdict_lists


def write(base, name, data):
    with open(os.path.join(base, name), "wb") as f:
        f.write(data)


def listed(wd, *args):
    """(id, state, baseline?) of each line of `korvanectl reports`."""
    r = ctl(wd, "reports", *args)
    assert (r.status, r.err) == (0, b""), r.err
    rows = []
    for line in r.out.decode().splitlines():
        fields = line.split("\t")
        rows.append((fields[0], fields[5], fields[6:] == ["baseline"]))
    return rows


def test_a_change_is_reported_by_every_check_until_it_is_accepted(wd, server, db_name):
    base = wd.tree({"a": b"1", "b": b"2"})
    _, first = init(wd, server, db_name)
    write(base, "a", b"changed")
    # Two checks within one second both report it; neither moves the baseline.
    runs = [check(wd, server, db_name) for _ in range(2)]
    for r, _ in runs:
        assert r.status == 1
        assert verdict_lists(r.out)[1][b"changed"] == [b"tree/a"]
    # The newest is the one stored last, whatever its date text says.
    newest = runs[1][1]
    server.client[db_name]["report"].update_one({"_id": newest}, {"$set": {"date": "1999-01-01_00:00:00"}})
    assert listed(wd)[:3] == [(str(newest), "complete", False), (str(runs[0][1]), "complete", False),
                              (str(first), "complete", True)]

    r = ctl(wd, "accept")
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(b"report %s " % str(newest).encode())
    assert listed(wd)[0] == (str(newest), "complete", True)
    record = server.client[db_name]["baseline"].find_one({"report": newest})
    assert (record["how"], record["user"]) == ("accept", "root")
    assert isinstance(record["sequence"], int)
    r, _ = check(wd, server, db_name)
    assert (r.status, verdict_lists(r.out)[1][b"changed"]) == (0, [])


def test_a_host_clock_ahead_does_not_pin_the_order_or_the_baseline(wd, server, db_name):
    base = wd.tree({"a": b"1"})
    env = dict(os.environ, TZ="UTC-14")
    p = subprocess.run([KORVANECTL, "init"], cwd=wd.path, env=env, capture_output=True)
    assert p.returncode == 0, p.stderr
    [ahead] = [d["_id"] for d in server.client[db_name]["report"].find()]
    write(base, "a", b"2")
    r, later = check(wd, server, db_name)
    assert r.status == 1
    # The report stored later is the newer one, and the baseline stays.
    assert [row[0] for row in listed(wd)] == [str(later), str(ahead)]
    assert listed(wd)[1][2]
    r, _ = check(wd, server, db_name)
    assert r.status == 1


def test_prune_keeps_the_baseline_and_the_newest_complete_report(wd, server, db_name):
    base = wd.tree({"a": b"1"})
    _, first = init(wd, server, db_name)
    stored = [check(wd, server, db_name)[1] for _ in range(4)]
    # A check whose date text runs ahead; the newest report is the one stored last.
    server.client[db_name]["report"].update_one({"_id": stored[0]}, {"$set": {"date": "2099-01-01_00:00:00"}})
    write(base, "a", b"2")
    last = check(wd, server, db_name)[1]

    r = ctl(wd, "prune", "--keep", "1", "--dry-run")
    assert r.status == 0
    doomed = {line.split()[3] for line in r.out.decode().splitlines() if line.startswith("would delete report")}
    assert doomed == {str(i) for i in stored}

    r = ctl(wd, "prune", "--keep", "1")
    assert (r.status, r.err) == (0, b"")
    assert {d["_id"] for d in server.client[db_name]["report"].find()} == {first, last}
    assert {d["_id"] for d in server.client[db_name]["checkRecord"].find()} == {first, last}
    # --also-keep must name a stored report.
    missing = str(bson.ObjectId())
    r = ctl(wd, "prune", "--keep", "1", "--also-keep", missing)
    assert (r.status, r.log) == (2, [b"--also-keep %s: no such report is stored; nothing deleted"
                                     % missing.encode()])


def test_a_trailing_slash_in_path_is_the_same_tree(wd, server, db_name):
    wd.tree({"a": b"1", "d/b": b"2"})
    init(wd, server, db_name)
    for path in ("tree/", "tree//", "./tree"):
        wd.settings(path=path)
        r, _ = check(wd, server, db_name)
        if path == "./tree":
            # Another spelling of the tree is another group: no baseline.
            assert r.status == 2 and b"no baseline for" in r.log[0]
        else:
            assert (r.status, r.err) == (0, b""), path
            assert r.out.endswith(b": 0 changed, 0 missing, 0 new, 0 unreadable\n")


def test_accept_only_some_paths(wd, server, db_name):
    base = wd.tree({"a": b"1", "b": b"2", "d/c": b"3", "d/e": b"4"})
    _, first = init(wd, server, db_name)
    write(base, "a", b"A")
    write(base, "b", b"B")
    write(base, "d/c", b"C")
    os.remove(os.path.join(base, "d/e"))
    r, newer = check(wd, server, db_name)
    assert r.status == 1

    r = ctl(wd, "accept", "--path", "tree/a", "--path", "d")
    assert (r.status, r.err) == (0, b"")
    # d itself changed too: an entry of it went.
    assert r.out.splitlines()[:4] == [b"accepted\ttree/a", b"accepted\ttree/d", b"accepted\ttree/d/c",
                                      b"accepted gone\ttree/d/e"]
    r, _ = check(wd, server, db_name)
    assert r.status == 1
    summary, lists = verdict_lists(r.out)
    assert b"(report %s " % str(first).encode() in summary and b"+ 4 accepted paths" in summary
    assert (lists[b"changed"], lists[b"missing"]) == ([b"tree/b"], [])

    # A report that is not the group's is refused.
    other = server.client[db_name]["report"].insert_one(
        {"reportName": "nightly", "host": "elsewhere", "path": "tree", "date": "x"}).inserted_id
    r = ctl(wd, "accept", str(other))
    assert r.status == 2 and b"is of nightly elsewhere tree, not of" in r.log[0]


def test_accept_packaged_takes_only_what_an_installed_package_records(wd, server, db_name):
    tree = os.path.realpath(wd.tree({"lib.so": b"old", "conf": b"old"}))
    wd.settings(path=tree)
    init(wd, server, db_name)
    write(tree, "lib.so", b"new from the package")
    write(tree, "conf", b"edited by hand")
    dpkg = os.path.join(wd.path, "dpkg")
    os.makedirs(os.path.join(dpkg, "info"))
    with open(os.path.join(dpkg, "status"), "w") as f:
        f.write("Package: libfoo\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.2-3\n\n")
    with open(os.path.join(dpkg, "info", "libfoo.md5sums"), "w") as f:
        f.write(f"{hashlib.md5(b'new from the package').hexdigest()}  {tree[1:]}/lib.so\n"
                f"{hashlib.md5(b'old').hexdigest()}  {tree[1:]}/conf\n")

    r, _ = check(wd, server, db_name, "--dpkg-admindir", dpkg)
    assert r.status == 1
    # The package's mark follows what changed (content, size, times).
    [lib] = [line for line in r.out.splitlines() if line.startswith(f"changed\t{tree}/lib.so\t".encode())]
    assert lib.startswith(f"changed\t{tree}/lib.so\tsize 3 -> 20\tmtime ".encode())
    assert lib.endswith(b"\tpackage libfoo 1.2-3")
    [conf] = [line for line in r.out.splitlines() if line.startswith(f"changed\t{tree}/conf\t".encode())]
    assert b"package" not in conf
    r, _ = check(wd, server, db_name, "--dpkg-admindir", dpkg, "--json")
    assert json.loads(r.out)["packaged"] == [{"path": f"{tree}/lib.so", "package": "libfoo 1.2-3"}]

    r = ctl(wd, "accept", "--packaged", "--dpkg-admindir", dpkg)
    assert (r.status, r.err) == (0, b"")
    r, _ = check(wd, server, db_name, "--dpkg-admindir", dpkg)
    assert r.status == 1
    assert verdict_lists(r.out)[1][b"changed"] == [f"{tree}/conf".encode()]
