"""Installing korvanectl: the program, its manual page and the systemd units
land under the prefix, and systemd accepts every unit."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from korvane_run import KORVANE

ROOT = Path(__file__).resolve().parents[2]
UNITS = ["korvane-check.service", "korvane-check.timer", "korvane-check-failed@.service",
         "korvane-db.service"]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """An installation of the build that KORVANE_BIN belongs to."""
    root = tmp_path_factory.mktemp("prefix")
    subprocess.run([shutil.which("cmake"), "--install", str(Path(KORVANE).resolve().parent),
                    "--prefix", str(root)], check=True, stdout=subprocess.PIPE, timeout=120)
    return root


def unit_settings(path):
    """{key: [values]} of a unit file."""
    settings = {}
    for line in path.read_text().splitlines():
        m = re.fullmatch(r"(\w+)=(.*)", line)
        if m:
            settings.setdefault(m.group(1), []).append(m.group(2))
    return settings


def test_program_page_and_units_are_installed(prefix):
    program = prefix / "bin" / "korvanectl"
    assert os.access(program, os.X_OK)
    assert subprocess.run([program, "--version"], stdout=subprocess.PIPE).stdout == b"korvanectl 0.1.0\n"
    page = prefix / "share" / "man" / "man1" / "korvanectl.1"
    assert page.read_bytes() == (ROOT / "docs" / "korvanectl.1").read_bytes()
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_DISABLE_SECCOMP="1")
    p = subprocess.run(["man", "--warnings", "-l", str(page)], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stderr) == (0, b"")

    example = prefix / "share" / "doc" / "korvane" / "korvanectl.conf.example"
    assert example.read_bytes() == (ROOT / "examples" / "korvanectl.conf.example").read_bytes()

    units = prefix / "lib" / "systemd" / "system"
    assert sorted(os.listdir(units)) == sorted(UNITS)
    check = unit_settings(units / "korvane-check.service")
    assert check["ExecStart"] == [f"{prefix}/bin/korvanectl check"]
    assert check["Type"] == ["oneshot"] and check["WorkingDirectory"] == ["/etc/korvane"]
    assert check["IOSchedulingClass"] == ["idle"] and "Nice" in check
    assert check["OnFailure"] == ["korvane-check-failed@%n.service"]
    timer = unit_settings(units / "korvane-check.timer")
    assert timer["Persistent"] == ["true"] and "RandomizedDelaySec" in timer
    db = unit_settings(units / "korvane-db.service")
    assert db["ExecStart"] == [f"{prefix}/share/korvane/db-server start ferretdb /var/lib/korvane/db"]
    assert os.access(prefix / "share" / "korvane" / "db-server", os.X_OK)
    # db-server names the FerretDB build by its patch, which is installed beside it.
    assert (prefix / "share" / "korvane" / "ferretdb.patch").read_bytes() == (
        ROOT / "scripts" / "ferretdb.patch").read_bytes()


@pytest.mark.parametrize("unit", UNITS)
def test_systemd_accepts_the_unit(prefix, unit):
    # verify needs no running systemd; it checks the unit's syntax, that the
    # programs it runs exist and that the manual pages it names are there.
    env = dict(os.environ, MANPATH=f"{prefix}/share/man:")
    p = subprocess.run(["systemd-analyze", "verify",
                        str(prefix / "lib" / "systemd" / "system" / unit)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")


def test_the_example_settings_file_is_accepted_with_and_without_its_commented_settings(
        prefix, tmp_path):
    text = (prefix / "share" / "doc" / "korvane" / "korvanectl.conf.example").read_text()
    # paraCount 0 ends the check before it connects, after the settings are read.
    (tmp_path / "integrity.conf").write_text(
        'reportName="n"\nhost="h"\npath="."\nparaCount="0"\n')
    for settings in (text, re.sub(r"(?m)^# (\w+ = )", r"\1", text)):
        (tmp_path / "korvanectl.conf").write_text(settings)
        p = subprocess.run([prefix / "bin" / "korvanectl", "-C", str(tmp_path), "check"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert p.returncode == 2
        assert p.stderr.split(b"\n")[0].endswith(b" paraCount must be at least 1, got 0")
        assert b"korvanectl.conf" not in p.stderr
    assert "to = " in settings and "file = " in settings
