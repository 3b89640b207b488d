# SPDX-License-Identifier: Apache-2.0
"""korvanectl config: the settings in effect of both files and the warnings
about them, without a database."""

import json
import os
import subprocess

import pytest

from korvane_run import KORVANE, Result

KORVANECTL = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")

LOGIN = "mongodb://alice:Hush-0123@127.0.0.1:1/?authSource=admin"
SETTINGS = f'reportName="nightly"\nhost="web 1"\npath="tree"\nparaCount="2"\ndatabaseHost="{LOGIN}"\n'
COMMENT_NOTE = b': korvane reads key="value" anywhere, commented out or not'


def config(wd, *args):
    p = subprocess.run([KORVANECTL, "config", *args], cwd=wd.path, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    return Result(p.returncode, p.stdout, p.stderr)


def write(wd, name, text, mode=0o600):
    path = os.path.join(wd.path, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def test_shows_every_setting_in_effect_with_defaults_and_no_password(offline):
    offline.tree({"a": b"1"})
    write(offline, "integrity.conf", SETTINGS)
    # No korvanectl.conf: its defaults.
    r = config(offline)
    assert (r.status, r.err) == (0, b"")
    assert r.out == (b"reportName\tnightly\nhost\tweb 1\npath\ttree\nparaCount\t2\n"
                     b"databaseHost\tmongodb://alice:***@127.0.0.1:1/?authSource=admin\n"
                     b"database\tintegrity\nreportCollection\treport\nfileHashCollection\tfileHash\n"
                     b"mail.to\t$''\nmail.every_run\tfalse\nmail.sendmail\t/usr/sbin/sendmail\n"
                     b"mail.max_lines\t200\nmetrics.file\t$''\noutput.ndjson\tfalse\n")

    write(offline, "korvanectl.conf", '[mail]\nmax_lines = 5\n[select]\nexclude = ["/proc"]\n'
                                      '[[select.rule]]\npaths = ["/var/log/**"]\nignore = ["new"]\n')
    r = config(offline, "--json")
    assert (r.status, r.err) == (0, b"")
    document = json.loads(r.out)
    assert document["integrity.conf"]["databaseHost"] == "mongodb://alice:***@127.0.0.1:1/?authSource=admin"
    assert document["korvanectl.conf"]["mail"] == {"to": "", "every_run": False,
                                                   "sendmail": "/usr/sbin/sendmail", "max_lines": 5}
    assert document["korvanectl.conf"]["select"] == {
        "exclude": ["/proc"], "rule": [{"paths": ["/var/log/**"], "ignore": ["new"]}]}


# Each warning is a log line; none changes the exit status, and none shows
# the password.
@pytest.mark.parametrize("conf, mode, ctl_conf, tree, warnings", [
    (SETTINGS, 0o600, "", True, []),
    ('# host="old"\n' + SETTINGS + '#paraCount="8"\n', 0o600, "", True,
     [b'integrity.conf:1: host="..." in a comment is the setting in effect' + COMMENT_NOTE,
      b'integrity.conf:7: paraCount="..." in a comment is read as a setting, though one before '
      b'it counts' + COMMENT_NOTE]),
    (SETTINGS, 0o644, "", True,
     [b"integrity.conf holds a password and can be read by its group or others: "
      b"run chmod 600 integrity.conf"]),
    (SETTINGS, 0o600, "", False, [b"integrity.conf: path tree: no such file or directory"]),
    (SETTINGS.replace('path="tree"', 'path="integrity.conf"'), 0o600, "", False,
     [b"integrity.conf: path integrity.conf is not a directory"]),
    (SETTINGS.replace(LOGIN, "alice:Hush?0123@db"), 0o600, "", True,
     [b"integrity.conf: databaseHost, shown as ***: the user information of the connection "
      b"string holds an unescaped \"?\": write ? / # [ ] @ in a user name or password as "
      b"%3F %2F %23 %5B %5D %40"]),
    (SETTINGS, 0o600, '[select]\nexclude = ["/proc", "/nonexistent/a b", "/proc/*/nothing-here", '
                      '"/nonexistent/**.gz", "/proc/**"]\n', True,
     [b"korvanectl.conf: select.exclude $'/nonexistent/a\\x20b' matches nothing on this machine: "
      b"it does not exist",
      b"korvanectl.conf: select.exclude /proc/*/nothing-here matches nothing on this machine: "
      b"no path matches it",
      b"korvanectl.conf: select.exclude /nonexistent/**.gz matches nothing on this machine: "
      b"/nonexistent, before its first wildcard, does not exist"]),
], ids=["none", "comment", "readable", "no-path", "not-a-directory", "bad-string", "excludes"])
def test_warns_of_what_looks_wrong_and_still_succeeds(offline, conf, mode, ctl_conf, tree, warnings):
    if tree:
        offline.tree({"a": b"1"})
    write(offline, "integrity.conf", conf, mode)
    write(offline, "korvanectl.conf", ctl_conf)
    r = config(offline)
    assert (r.status, r.log) == (0, warnings)
    assert r.out.startswith(b"reportName\tnightly\n")
    assert b"Hush" not in r.out + r.err


def test_a_file_that_cannot_be_read_or_parsed_ends_with_status_2(offline):
    for conf, ctl_conf, line in [
        (SETTINGS.replace('paraCount="2"\n', ""), "", b'integrity.conf: missing setting "paraCount"'),
        (SETTINGS, "[mail\n", b"korvanectl.conf:1: malformed TOML: "),
        (SETTINGS, '[select]\nexclude = ["proc"]\n',
         b'korvanectl.conf:2: select.exclude: proc is not a pattern: does not start with "/"'),
    ]:
        write(offline, "integrity.conf", conf)
        write(offline, "korvanectl.conf", ctl_conf)
        r = config(offline)
        assert (r.status, r.out) == (2, b""), line
        [logged] = r.log
        assert logged.startswith(line), logged
    os.remove(os.path.join(offline.path, "integrity.conf"))
    r = config(offline)
    assert (r.status, r.out, r.log) == (2, b"", [b"open integrity.conf: no such file or directory"])
