# SPDX-License-Identifier: Apache-2.0

"""Standard output that nobody reads any more, as behind `| head`: every command
logs it once, does the rest of its work and ends with status 1."""

import os
import subprocess

from korvane_run import Result, Workdir, md5

BROKEN = [b"write standard output: broken pipe"]


def run_into_closed_pipe(wd, *args):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        p = subprocess.run(wd.command(*args), cwd=wd.path, stdout=writer, stderr=subprocess.PIPE,
                           timeout=120)
    finally:
        os.close(writer)
    return Result(p.returncode, b"", p.stderr)


def test_a_closed_output_is_logged_once_and_the_work_is_done(ferretdb, db_name):
    with Workdir(ferretdb.uri, db_name) as wd:
        wd.tree({"a": b"old", "b": b"same"})
        wd.settings(path="tree")
        assert wd.run("scan").status == 0
        wd.tree({"a": b"new"})
        # The scan whose output nobody reads still stores its report.
        r = run_into_closed_pipe(wd, "scan")
        assert (r.status, r.log) == (1, BROKEN)
        hashes = ferretdb.client[db_name]["fileHash"]
        new = hashes.find_one({"filePath": "tree/a", "hash": md5(b"new").decode()})["reportID"]
        assert {d["filePath"]: d["hash"] for d in hashes.find({"reportID": new})} == {
            "tree/a": md5(b"new").decode(), "tree/b": md5(b"same").decode()}
        [old] = [d["_id"] for d in ferretdb.client[db_name]["report"].find({"_id": {"$ne": new}})]
        old, new = str(old), str(new)
        for args in (["list"], ["data", new], ["compare", old, new]):
            r = run_into_closed_pipe(wd, *args)
            assert (args, r.status, r.log) == (args, 1, BROKEN)
