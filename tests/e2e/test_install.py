# SPDX-License-Identifier: Apache-2.0

"""Installing korvane: the program and its manual page land under the prefix,
and the page renders cleanly and agrees with the program's usage text."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from korvane_run import KORVANE

SOURCE_PAGE = Path(__file__).resolve().parents[2] / "docs" / "korvane.1"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """An installation of the build that KORVANE_BIN belongs to."""
    cmake = shutil.which("cmake")
    assert cmake, "cmake is needed to install"
    root = tmp_path_factory.mktemp("prefix")
    build_dir = Path(KORVANE).resolve().parent
    subprocess.run([cmake, "--install", str(build_dir), "--prefix", str(root)],
                   check=True, stdout=subprocess.PIPE, timeout=120)
    return root


def render(page):
    """The page as man shows it, and what man wrote to standard error."""
    man = shutil.which("man")
    assert man, "man (man-db) is needed to render the manual page"
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_DISABLE_SECCOMP="1")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    p = subprocess.run([man, "--warnings", "-l", str(page)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return p.stdout.decode(), p.stderr.decode(errors="replace")


def section(text, title):
    """The lines of one top-level section of a rendered page."""
    m = re.search(rf"^{title}\n(.*?)(?=^\S)", text, re.M | re.S)
    assert m, f"no {title} section"
    return m.group(1)


def test_program_and_page_are_installed(prefix):
    program = prefix / "bin" / "korvane"
    assert program.is_file() and os.access(program, os.X_OK)
    page = prefix / "share" / "man" / "man1" / "korvane.1"
    assert page.read_bytes() == SOURCE_PAGE.read_bytes()


def test_page_renders_without_warnings(prefix):
    text, warnings = render(prefix / "share" / "man" / "man1" / "korvane.1")
    assert warnings == ""
    for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "CONFIGURATION",
                  "CONNECTION STRINGS", "OUTPUT", "STORED DOCUMENTS", "EXIT STATUS",
                  "FILES", "EXAMPLES", "SEE ALSO"):
        section(text, title)


def test_page_matches_the_usage_text_of_the_installed_program(prefix, tmp_path):
    # The usage text comes before any database work; the configuration only
    # needs its four required keys.
    (tmp_path / "integrity.conf").write_text(
        'reportName="r"\nhost="h"\npath="."\nparaCount="1"\n')
    p = subprocess.run([str(prefix / "bin" / "korvane")], cwd=tmp_path,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 1
    usage = p.stdout.decode()
    commands = re.findall(r"^    korvane (\w+)", usage, re.M)
    assert commands == ["scan", "list", "data", "compare"]

    text, _ = render(prefix / "share" / "man" / "man1" / "korvane.1")
    synopsis = section(text, "SYNOPSIS")
    for command in commands:
        assert re.search(rf"^\s*korvane {command}\b", synopsis, re.M), command

    # The page quotes the usage text line for line.
    quoted = [line.strip() for line in section(text, "OUTPUT").splitlines() if line.strip()]
    wanted = [line.strip() for line in usage.splitlines() if line.strip()]
    start = quoted.index(wanted[0])
    assert quoted[start:start + len(wanted)] == wanted
