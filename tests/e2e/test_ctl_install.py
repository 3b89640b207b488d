# SPDX-License-Identifier: Apache-2.0

"""Installing korvanectl: the program, its manual page and the systemd units
land under the prefix, and systemd accepts every unit; an instance of the
template korvane-check@ runs in its own directory of /etc/korvane. The checks
and the prune run sandboxed (systemd-analyze security) without hiding any
part of the tree, and the check's mail leaves the sandbox through a file
that ExecStopPost= hands to sendmail."""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import json
import stat

import pytest

from korvane_run import AS_NOBODY, KORVANE, Result, Workdir

ROOT = Path(__file__).resolve().parents[2]
UNITS = ["korvane-check.service", "korvane-check.timer", "korvane-check@.service",
         "korvane-check@.timer", "korvane-check-failed@.service", "korvane-db.service",
         "korvane-prune.service", "korvane-prune.timer"]
# The units that run korvanectl, sandboxed.
SANDBOXED = ["korvane-check.service", "korvane-check@.service", "korvane-prune.service"]
# Settings that hide part of the file system from a unit: the check would
# report what they hide as missing. ProtectHome=read-only hides nothing.
HIDING = ["PrivateTmp", "PrivateDevices", "ProtectProc", "ProcSubset", "TemporaryFileSystem",
          "InaccessiblePaths", "RootDirectory", "RootImage", "BindPaths", "BindReadOnlyPaths",
          "PrivateUsers", "MountImages", "ExtensionImages", "ExtensionDirectories"]
SYSTEMD = next(path for path in ("/usr/lib/systemd/systemd", "/lib/systemd/systemd")
               if os.path.exists(path))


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
    copyright = prefix / "share" / "doc" / "korvane" / "copyright"
    assert copyright.read_bytes() == (ROOT / "docs" / "copyright").read_bytes()

    units = prefix / "lib" / "systemd" / "system"
    assert sorted(os.listdir(units)) == sorted(UNITS)
    check = unit_settings(units / "korvane-check.service")
    assert check["ExecStart"] == [
        f"{prefix}/bin/korvanectl check --mail-file %t/korvane-check/mail"]
    assert check["ExecStopPost"] == [
        f"-+{prefix}/bin/korvanectl send-mail %t/korvane-check/mail"]
    assert check["TimeoutStartSec"] == ["6h"] and check["SupplementaryGroups"] == ["korvane"]
    # The MTA's delivery process, started by send-mail, outlives the unit.
    assert check["KillMode"] == ["process"]
    assert "time-sync.target" in check["After"][0].split()
    assert "time-sync.target" not in check["Wants"][0].split()  # a passive target
    assert check["Type"] == ["oneshot"] and check["WorkingDirectory"] == ["/etc/korvane"]
    assert check["IOSchedulingClass"] == ["idle"] and "Nice" in check
    assert check["OnFailure"] == ["korvane-check-failed@%n.service"]
    timer = unit_settings(units / "korvane-check.timer")
    assert timer["Persistent"] == ["true"] and "RandomizedDelaySec" in timer
    # The template is the same check, in a directory of its own.
    instance = unit_settings(units / "korvane-check@.service")
    assert instance.pop("WorkingDirectory") == ["/etc/korvane/%i"]
    assert instance.pop("AssertPathExists") == ["/etc/korvane/%i/integrity.conf"]
    assert instance.pop("SyslogIdentifier") == ["korvane-check-%i"]
    assert len(instance.pop("ExecStartPre")) == 1
    assert instance.pop("RuntimeDirectory") == ["korvane-check-%i"]
    assert instance.pop("ExecStart") == [
        f"{prefix}/bin/korvanectl check --mail-file %t/korvane-check-%i/mail"]
    assert instance.pop("ExecStopPost") == [
        f"-+{prefix}/bin/korvanectl send-mail %t/korvane-check-%i/mail"]
    for key in ("Description", "WorkingDirectory", "SyslogIdentifier", "RuntimeDirectory",
                "ExecStart", "ExecStopPost"):
        check.pop(key)
    del instance["Description"]
    assert instance == check
    instance_timer = unit_settings(units / "korvane-check@.timer")
    assert instance_timer.pop("AssertPathExists") == ["/etc/korvane/%i/integrity.conf"]
    del instance_timer["Description"], timer["Description"]
    assert instance_timer == timer
    prune = unit_settings(units / "korvane-prune.service")
    assert prune["Environment"] == ["KORVANE_PRUNE_KEEP=30"]
    assert prune["ExecStart"] == [f"{prefix}/bin/korvanectl prune --keep ${{KORVANE_PRUNE_KEEP}}"]
    prune_timer = unit_settings(units / "korvane-prune.timer")
    assert prune_timer["OnCalendar"] == ["weekly"] and prune_timer["Persistent"] == ["true"]
    db = unit_settings(units / "korvane-db.service")
    assert db["ExecStart"] == [f"{prefix}/share/korvane/db-server run ferretdb /var/lib/korvane/db"]
    # Supervised: systemd waits for FerretDB's answer and restarts a server that died.
    assert (db["Type"], db["Restart"], db["KillMode"]) == (["notify"], ["on-failure"], ["mixed"])
    assert "Environment" not in db and "TimeoutStartSec" in db
    assert os.access(prefix / "share" / "korvane" / "db-server", os.X_OK)
    # Its pieces are installed beside it, and nothing compiled from them.
    installed = prefix / "share" / "korvane" / "dbserver"
    assert sorted(p.name for p in installed.iterdir()) == sorted(
        p.name for p in (ROOT / "scripts" / "dbserver").glob("*.py"))
    usage = subprocess.run([prefix / "share" / "korvane" / "db-server"], stderr=subprocess.PIPE)
    assert (usage.returncode, usage.stderr.split(b"\n")[0]) == (
        2, b"usage: db-server start ferretdb|ferretdb-sqlite|jongodb DATADIR [PORT]")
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


def exposure(unit_file):
    """The overall exposure level that `systemd-analyze security` gives a unit file."""
    p = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                        str(unit_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    m = re.search(rb"Overall exposure level for \S+: (\d+\.\d+)", p.stdout)
    assert m, (p.stdout, p.stderr)
    return float(m.group(1))


@pytest.mark.parametrize("unit", SANDBOXED)
def test_the_units_that_run_korvanectl_are_sandboxed(prefix, unit):
    settings = unit_settings(prefix / "lib" / "systemd" / "system" / unit)
    assert exposure(prefix / "lib" / "systemd" / "system" / unit) <= 4.0
    for key in ("NoNewPrivileges", "ProtectKernelTunables", "ProtectKernelModules",
                "ProtectControlGroups", "RestrictSUIDSGID", "MemoryDenyWriteExecute"):
        assert settings[key] == ["yes"], key
    assert settings["ProtectSystem"] == ["strict"]
    assert settings["SystemCallFilter"][0] == "@system-service"
    assert settings["RestrictAddressFamilies"] == ["AF_UNIX AF_INET AF_INET6"]
    if unit.startswith("korvane-check"):
        # The check reads every file and sees the whole tree as it is.
        assert settings["CapabilityBoundingSet"] == ["CAP_DAC_READ_SEARCH CAP_FOWNER"]
        assert settings["AmbientCapabilities"] == [""]
        assert settings["ProtectHome"] == ["read-only"]
        assert [key for key in HIDING if key in settings] == []
        assert settings["ReadWritePaths"] == ["-/var/lib/prometheus/node-exporter"]


def test_a_hiding_setting_raises_the_exposure_it_is_measured_by(prefix, tmp_path):
    # The exposure reading is of the file given: the same unit without its
    # sandbox scores far worse.
    text = (prefix / "lib" / "systemd" / "system" / "korvane-check.service").read_text()
    bare = tmp_path / "korvane-check.service"
    bare.write_text(text.split("SupplementaryGroups=")[0])
    assert exposure(bare) > 9.0


@pytest.fixture(scope="module")
def readable_units(prefix):
    """A copy of the installed units that the user nobody can read, since systemd's test
    mode refuses to run as root."""
    copy = Path(tempfile.mkdtemp(prefix="korvane-units-"))
    try:
        copy.chmod(0o755)
        for unit in UNITS:
            shutil.copy(prefix / "lib" / "systemd" / "system" / unit, copy / unit)
            (copy / unit).chmod(0o644)
        yield copy
    finally:
        shutil.rmtree(copy)


def loaded_units(units, unit):
    """{unit: {setting: [values]}} of the units systemd loads to start unit, as `systemd
    --test` dumps them: systemd itself parses the files and fills in the instance."""
    env = dict(os.environ, HOME="/", SYSTEMD_UNIT_PATH=f"{units}:")
    p = subprocess.run([*AS_NOBODY, SYSTEMD, "--test", "--system", f"--unit={unit}",
                        "--no-pager"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert p.returncode == 0, p.stderr
    loaded, settings, command = {}, None, None
    for line in p.stdout.decode().splitlines():
        if m := re.fullmatch(r"\t-> Unit (\S+):", line):
            settings = loaded.setdefault(m.group(1), {})
        elif m := re.fullmatch(r"\t\t-> (Exec\w+):", line):
            command = m.group(1)
        elif settings is not None and (m := re.fullmatch(r"\t\t\tCommand Line: (.*)", line)):
            settings.setdefault(command, []).append(m.group(1))
        elif settings is not None and (m := re.fullmatch(r"\t\t([\w ]+): (.*)", line)):
            settings.setdefault(m.group(1), []).append(m.group(2))
    return loaded


def command_words(line):
    """The words of a command line as `systemd --test` quotes them: plain, or in double
    quotes with a backslash before each of `"\\$` and backquote."""
    return [re.sub(r"\\(.)", r"\1", m.group(1)) if m.group(1) is not None else m.group(2)
            for m in re.finditer(r'"((?:\\.|[^"\\])*)"|(\S+)', line)]


def test_an_instance_checks_the_tree_of_its_own_directory_and_reports_its_failure(
        readable_units):
    loaded = loaded_units(readable_units, "korvane-check@usr.service")
    usr = loaded["korvane-check@usr.service"]
    assert usr["WorkingDirectory"] == ["/etc/korvane/usr"]
    assert usr["AssertPathExists"] == ["/etc/korvane/usr/integrity.conf untested"]
    assert usr["ExecStart"][0].endswith(
        "/bin/korvanectl check --mail-file /run/korvane-check-usr/mail")
    assert usr["ExecStopPost"][0].endswith("/bin/korvanectl send-mail /run/korvane-check-usr/mail")
    assert usr["Nice"] == ["10"] and usr["IOSchedulingClass"] == ["idle"]
    # The failure unit takes the instance's whole name and points at its journal.
    failed = "korvane-check-failed@korvane-check@usr.service.service"
    assert usr["OnFailure"] == [f"{failed} (origin-file)"]
    assert loaded[failed]["Instance"] == ["korvane-check@usr.service"]
    assert "journalctl -u korvane-check@usr.service -e" in loaded[failed]["ExecStart"][0]


def test_no_instance_runs_outside_a_directory_below_etc_korvane(prefix, readable_units):
    # `..` would be /etc: systemd refuses the unit.
    env = dict(os.environ, MANPATH=f"{prefix}/share/man:")
    p = subprocess.run(["systemd-analyze", "verify",
                        str(readable_units / "korvane-check@...service")],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode != 0
    assert b"WorkingDirectory= path is not normalized: /etc/korvane/..\n" in p.stderr
    # `.` is /etc/korvane itself, the main check's: its ExecStartPre ends it with
    # status 2 before korvanectl runs, while another name passes. ($$ is systemd's `$`.)
    for name, status in ((".", 2), ("usr", 0)):
        [guard] = loaded_units(readable_units, f"korvane-check@{name}.service")[
            f"korvane-check@{name}.service"]["ExecStartPre"]
        argv = [word.replace("$$", "$") for word in command_words(guard)]
        p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert p.returncode == status, (name, p.stderr)
        assert (b"/etc/korvane/. is /etc/korvane itself" in p.stderr) == (name == ".")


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


# A stand-in for sendmail: records its arguments and standard input as one
# JSON line in "calls" beside itself and exits with the number in "status"
# beside itself, or 0 without one.
STAND_IN = """#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls"), "a") as f:
    f.write(json.dumps({"argv": sys.argv, "stdin": sys.stdin.read()}) + "\\n")
status = os.path.join(here, "status")
sys.exit(int(open(status).read()) if os.path.exists(status) else 0)
"""


def test_the_checks_mail_waits_in_its_runtime_directory_until_exec_stop_post_sends_it(
        prefix, readable_units, ferretdb, db_name, tmp_path):
    """The commands systemd runs for korvane-check@mail.service: the sandboxed
    check leaves the message in its runtime directory, and ExecStopPost's
    send-mail, outside the sandbox, hands it to sendmail and removes it."""
    unit = loaded_units(readable_units, "korvane-check@mail.service")["korvane-check@mail.service"]
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    # systemd's /run/korvane-check-mail, made by RuntimeDirectory=, here a temporary one.
    [start] = [[w.replace("/run/korvane-check-mail", str(runtime)) for w in command_words(line)]
               for line in unit["ExecStart"]]
    [stop_post] = [[w.replace("/run/korvane-check-mail", str(runtime)) for w in command_words(line)]
                   for line in unit["ExecStopPost"]]
    mail = runtime / "mail"
    sendmail = tmp_path / "sendmail"
    sendmail.write_text(STAND_IN)
    sendmail.chmod(0o755)

    def calls():
        path = tmp_path / "calls"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []

    with Workdir(ferretdb.uri, db_name) as w:
        w.settings(path="tree")
        tree = Path(w.tree({"a": b"1"}))

        def run(argv):
            p = subprocess.run(argv, cwd=w.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=120)
            return Result(p.returncode, p.stdout, p.stderr)

        assert run([prefix / "bin" / "korvanectl", "init"]).status == 0
        (Path(w.path) / "korvanectl.conf").write_text(
            f'[mail]\nto = "ops@example.org"\nsendmail = "{sendmail}"\n')
        (tree / "a").write_bytes(b"2")

        r = run(start)
        assert (r.status, r.err) == (1, b"") and calls() == []
        assert stat.S_IMODE(mail.stat().st_mode) == 0o600
        message = mail.read_text()
        assert message.startswith("To: ops@example.org\nSubject: korvanectl check nightly on web 1: "
                                  "1 changed, 0 missing, 0 new, 0 unreadable (status 1)\n")
        assert os.listdir(runtime) == ["mail"]

        r = run(stop_post)
        assert (r.status, r.out, r.err) == (0, b"", b"")
        assert calls() == [{"argv": [str(sendmail), "-oi", "--", "ops@example.org"],
                            "stdin": message}]
        assert not mail.exists()
        # A check that mailed nothing leaves nothing to send.
        r = run(stop_post)
        assert (r.status, r.err, len(calls())) == (0, b"", 1)

        # A sendmail that fails is logged; the status stays 0, so the unit's
        # result is the check's, and the message is not sent again.
        (tmp_path / "status").write_text("75")
        assert run(start).status == 1
        r = run(stop_post)
        assert r.status == 0 and len(calls()) == 2
        assert r.log == [f"mail to ops@example.org: verdict not mailed: {sendmail} exited with "
                         "status 75".encode()]
        assert not mail.exists()

        # A runtime directory that cannot take the message: logged, and the
        # check's status is its verdict's.
        runtime.rmdir()
        r = run(start)
        assert r.status == 1
        assert [line for line in r.log if b"verdict not kept" in line] == [
            f"mail {mail}: verdict not kept for send-mail: create {mail}.XXXXXX: no such file "
            "or directory".encode()]
