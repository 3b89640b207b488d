# SPDX-License-Identifier: Apache-2.0

"""korvane on a stock Debian 12, from scratch.

Each test starts from a fresh minimal Debian 12 root (debootstrap
--variant=minbase bookworm) and runs in it under chroot, in mount and pid
namespaces of its own: /proc, /dev and a fresh /dev/shm are mounted there and
vanish with the namespace, whose processes (a database left running) end with
it. The chroot shares the machine's network, so it reaches the package
registries and servers on the loopback addresses.

- The README's main job: a git clone of this checkout's HEAD runs
  `scripts/scan-local TREE` as root, which must install everything it needs
  from Debian's archive and the Go module proxy, build korvane, start the
  local database and store a report whose every digest md5sum agrees with.
  Then the set-up of the test suite (scripts/install-deps and
  scripts/install-servers) must install the rest, jongodb through npm.
- The Debian package: the package made by `cpack` from the build under test
  installs with `apt-get install ./korvane_*.deb`, pulls in only the
  libraries korvane links (and adduser), holds only the programs, their
  manual pages, units, docs, lintian overrides and the conffiles in
  /etc/korvane, passes Debian's lintian and scans into a FerretDB on this
  machine. Its maintainer scripts upgrade over an older version (the same
  package repacked with a lower version), keeping an administrator's edits
  and enabled timers; remove stops and disables the units and keeps the
  conffiles; purge removes /etc/korvane and leaves /var/lib/korvane.
- The package under a booted systemd: systemd-nspawn boots a root with the
  package, systemd and exim; the check's timer fires, its sandboxed check
  reads files of root's and of another user's (mode 0600) and stores into a
  FerretDB on this machine, its mail reaches root's mailbox through exim,
  the prune runs, and apt-get remove stops and disables the timers, an
  instance's too. The same root holds the local database as a source
  install has it (the build's localdb component under /usr/local, this
  machine's FerretDB build, Debian's PostgreSQL and python3), run by
  korvane-db.service: FerretDB killed, the unit starts it again, and the
  sandboxed check stores into it through its socket, which it reaches only
  as a member of the group korvane. Skipped where nspawn cannot boot.

Runs as root only (chroot, mounts). The base root, apt's downloaded .debs,
the Go module and build caches and npm's cache are kept between runs in
${XDG_CACHE_HOME:-~/.cache}/korvane/debian12 (KORVANE_DEBIAN_CACHE to choose
another directory); runs that share it take turns.
KORVANE_DEBIAN_CHECKOUT names another git checkout to clone instead of this
one (its HEAD).
"""

import contextlib
import fcntl
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from dbservers import free_port, running_server  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
KORVANE = os.environ.get("KORVANE_BIN", str(SOURCE / "build" / "release" / "korvane"))
MIRROR = "http://deb.debian.org/debian"
CACHE = pathlib.Path(os.environ.get("KORVANE_DEBIAN_CACHE") or pathlib.Path(
    os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "korvane" / "debian12")
# Caches kept between runs, and where each is mounted in the root.
KEPT = {
    "apt": "var/cache/apt/archives",
    "gomod": "root/go/pkg/mod",
    "gobuild": "root/.cache/go-build",
    "npm": "root/.npm",
}
HOST_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
# What a root login on a fresh install has.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SOURCES = f"""deb {MIRROR} bookworm main
deb {MIRROR} bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
"""
HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
# No package starts a service in the root: it is not a booted system, and one
# started there would share this machine's ports.
POLICY_RC_D = "#!/bin/sh\nexit 101\n"

# A small tree: nested directories, an empty file, a name with a space, and
# files long enough to take several blocks.
TREE = {
    "a.txt": b"alpha\n",
    "empty": b"",
    "sub/b with space.txt": b"beta" * 1000,
    "sub/deeper/c.bin": bytes(range(256)) * 4096,
    "sub/deeper/d": b"d",
}

# Packages for building and testing korvane, which its package must not bring.
TOOLING = {"cmake", "g++", "gcc", "clang", "ninja-build", "pkg-config", "git", "golang-go", "nodejs",
           "npm", "postgresql", "python3-pytest", "python3-pymongo", "debootstrap"}

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root for chroot and mounts")


def tail(text, lines=80):
    return "\n".join(text.splitlines()[-lines:])


@pytest.fixture(scope="module")
def base():
    """The cached tarball of a fresh minbase root, made when missing; held
    locked for the module so that concurrent runs take turns on the caches."""
    CACHE.mkdir(parents=True, exist_ok=True)
    for name in KEPT:
        (CACHE / name).mkdir(exist_ok=True)
    (CACHE / "apt" / "partial").mkdir(exist_ok=True)
    with open(CACHE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        tarball = CACHE / "bookworm-minbase.tar"
        # Made again after a month, so that it stays close to what Debian ships.
        if not tarball.exists() or time.time() - tarball.stat().st_mtime > 30 * 86400:
            debootstrap = shutil.which("debootstrap") or "/usr/sbin/debootstrap"
            assert os.path.exists(debootstrap), "debootstrap is needed: run scripts/install-deps"
            with tempfile.TemporaryDirectory(prefix="korvane-debootstrap-") as work:
                root = pathlib.Path(work) / "root"
                made = subprocess.run([debootstrap, "--variant=minbase", "bookworm", str(root), MIRROR],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      timeout=900)
                assert made.returncode == 0, tail(made.stdout)
                (root / "etc/apt/sources.list").write_text(SOURCES)
                (root / "etc/hosts").write_text(HOSTS)
                policy = root / "usr/sbin/policy-rc.d"
                policy.write_text(POLICY_RC_D)
                policy.chmod(0o755)
                # The root's own .debs would only be unpacked again.
                for deb in (root / "var/cache/apt/archives").glob("*.deb"):
                    deb.unlink()
                subprocess.run(["tar", "-cf", f"{tarball}.new", "--numeric-owner", "-C", str(root), "."],
                               check=True, timeout=300)
                os.replace(f"{tarball}.new", tarball)
        yield tarball


@contextlib.contextmanager
def fresh_root(tarball):
    """A new root unpacked from the base tarball, removed afterwards."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvane-debian-"))
    root = work / "root"
    try:
        root.mkdir()
        subprocess.run(["tar", "-xpf", str(tarball), "--numeric-owner", "-C", str(root)],
                       check=True, timeout=300)
        # This machine's resolver, and the certificates it trusts (a network
        # that inspects TLS needs its own), which Debian's ca-certificates
        # adds to the root's bundle when the scripts install it.
        shutil.copyfile("/etc/resolv.conf", root / "etc/resolv.conf")
        if os.path.exists(HOST_CERTIFICATES):
            local = root / "usr/local/share/ca-certificates"
            local.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(HOST_CERTIFICATES, local / "this-machine.crt")
        yield root
    finally:
        shutil.rmtree(work, ignore_errors=True)


# Runs in the new namespaces, as their first process: mounts (/dev with
# what is mounted below it, but a /dev/shm of its own), then becomes the
# chroot's shell. Its mounts are seen by nothing outside.
ENTER = r"""
set -eu
root=$1; shift
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
while [ "$1" != -- ]; do
  mkdir -p "$root/$2"
  mount --bind "$1" "$root/$2"
  shift 2
done
shift
exec chroot "$root" "$@"
"""


def in_root(root, script, timeout, env=()):
    """Runs a bash script as root inside the root, with the environment of a
    fresh root login plus env; returns its exit status and combined output."""
    binds = []
    for name, where in KEPT.items():
        binds += [str(CACHE / name), where]
    command = ["unshare", "--mount", "--pid", "--fork", "--kill-child", "--propagation", "private",
               "sh", "-c", ENTER, "enter", str(root), *binds, "--",
               "/usr/bin/env", "-i", "HOME=/root", f"PATH={PATH}", "USER=root", "LOGNAME=root",
               *passed_on(), *env, "/bin/bash", "-c", "set -euo pipefail\n" + script]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(errors="replace")


def passed_on():
    """This machine's settings for reaching the network that the root shares:
    its proxies and the certificate bundle Node.js should add."""
    names = ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY")
    settings = [f"{n}={os.environ[n]}" for n in names if n in os.environ]
    if os.path.exists(HOST_CERTIFICATES):
        settings.append(f"NODE_EXTRA_CA_CERTS={HOST_CERTIFICATES}")
    return settings


def write_tree(top):
    for name, data in TREE.items():
        path = top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def stored_digests(data_output):
    """path -> digest from `korvane data` lines {ObjectId(..) ObjectId(..) PATH DIGEST}."""
    found = {}
    for line in data_output.splitlines():
        m = re.fullmatch(r'\{ObjectId\("[0-9a-f]{24}"\) ObjectId\("[0-9a-f]{24}"\) (.*) ([0-9a-f]{32})\}',
                         line)
        assert m, line
        found[m.group(1)] = m.group(2)
    return found


def md5sum_digests(md5sum_output, top):
    found = {}
    for line in md5sum_output.splitlines():
        digest, path = line.split("  ", 1)
        found[f"{top}/{path.removeprefix('./')}"] = digest
    return found


def checkout():
    """The checkout to clone into the root, and its HEAD."""
    repo = os.environ.get("KORVANE_DEBIAN_CHECKOUT", str(SOURCE))
    head = subprocess.run(["git", "-C", repo, "rev-parse", "HEAD"], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()
    return repo, head


def test_scan_local_sets_everything_up_on_a_fresh_debian(base):
    repo, head = checkout()
    port = free_port()
    with fresh_root(base) as root:
        subprocess.run(["git", "clone", "--quiet", "--no-checkout", repo, str(root / "root/korvane")],
                       check=True, timeout=300)
        subprocess.run(["git", "-C", str(root / "root/korvane"), "checkout", "--quiet", "--detach", head],
                       check=True, timeout=300)
        write_tree(root / "root/tree")
        status, output = in_root(root, """
cd /root/korvane
scripts/scan-local /root/tree >/root/scan.out
cd /root/.local/share/korvane/work
korvane=/root/korvane/build/release/korvane
"$korvane" list >/root/list.out
id=$(sed -n 's/^{ObjectId("\\([0-9a-f]*\\)").*/\\1/p' /root/list.out)
"$korvane" data "$id" >/root/data.out
cd /root/tree && find . -type f -print0 | xargs -0 md5sum >/root/md5sum.out
""", timeout=1500, env=[f"KORVANE_DB_PORT={port}"])
        assert status == 0, tail(output)
        listed = (root / "root/list.out").read_text().splitlines()
        assert len(listed) == 1 and " /root/tree " in listed[0], listed
        want = md5sum_digests((root / "root/md5sum.out").read_text(), "/root/tree")
        assert len(want) == len(TREE)
        assert stored_digests((root / "root/data.out").read_text()) == want
        printed = (root / "root/scan.out").read_text()
        assert f"Number of files checked: {len(TREE)}" in printed

        # The set-up of the README's second command, scripts/test: every other
        # package, and jongodb through npm, which must then start.
        status, output = in_root(root, """
cd /root/korvane
scripts/install-deps
scripts/install-servers
for tool in clang++ clang-format clang-tidy run-clang-tidy debootstrap cpack dpkg-shlibdeps man; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
python3 -c 'import pytest, pyte, pymongo'
scripts/db-server start jongodb /root/jongodb
scripts/db-server stop /root/jongodb
""", timeout=1500)
        assert status == 0, tail(output)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """The Debian package of the build under test, made by cpack."""
    build = pathlib.Path(KORVANE).resolve().parent
    assert (build / "CPackConfig.cmake").exists(), f"no CPack configuration in {build}"
    out = tmp_path_factory.mktemp("package")
    made = subprocess.run(["cpack", "--config", str(build / "CPackConfig.cmake"), "-B", str(out)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    assert made.returncode == 0, made.stdout
    debs = list(out.glob("korvane_*.deb"))
    assert len(debs) == 1, made.stdout
    return debs[0]


def test_package_installs_with_apt_and_scans_into_a_server(base, package):
    depends = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    names = {d.strip().split()[0] for d in depends.split(",")}
    # The libraries korvane links, and nothing to build or test with.
    assert {"libmongoc-1.0-0", "libbson-1.0-0", "libssl3", "libre2-9"} <= names, depends
    assert [n for n in names if n.endswith("-dev") or n in TOOLING] == [], depends

    with running_server("ferretdb") as server, fresh_root(base) as root:
        shutil.copy(package, root / "tmp")
        write_tree(root / "root/tree")
        status, output = in_root(root, f"""
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/{package.name} >/dev/null
mkdir /root/work && cd /root/work
cat >integrity.conf <<'CONF'
reportName="deb"
host="chroot"
path="/root/tree"
paraCount="2"
databaseHost="mongodb://127.0.0.1:{server.port}"
database="debian_package"
CONF
set +e
korvane >/root/usage.out 2>&1
echo $? >/root/usage.status
set -e
korvane scan >/root/scan.out
dpkg-query -L korvane >/root/files.out
dpkg-query -W -f='${{Package}}\\n' >/root/installed.out
# Debian's lintian on the package: no error and no warning but those its
# overrides name, each with its reason.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null
set +e
lintian --fail-on error,warning /tmp/{package.name} >/root/lintian.out 2>&1
echo $? >/root/lintian.status
set -e
""", timeout=1500)
        assert status == 0, tail(output)
        assert (root / "root/usage.status").read_text().strip() == "1"
        assert (root / "root/lintian.status").read_text().strip() == "0", \
            (root / "root/lintian.out").read_text()
        usage = (root / "root/usage.out").read_text()
        assert "korvane scan" in usage and "Exiting ..." in usage, usage

        files = [f for f in (root / "root/files.out").read_text().splitlines()
                 if not (root / f.lstrip("/")).is_dir()]
        allowed = r"/usr/bin/[^/]+|/usr/share/man/man1/[^/]+\.1\.gz|/usr/lib/systemd/system/[^/]+" \
                  r"|/usr/share/doc/korvane/[^/]+|/usr/share/lintian/overrides/korvane" \
                  r"|/etc/korvane/(integrity|korvanectl)\.conf"
        assert "/usr/bin/korvane" in files and "/usr/share/man/man1/korvane.1.gz" in files, files
        assert [f for f in files if not re.fullmatch(allowed, f)] == []

        installed = set((root / "root/installed.out").read_text().split())
        assert installed & (TOOLING | {"libmongoc-dev"}) == set()

        db = server.client["debian_package"]
        report = db.report.find_one({"path": "/root/tree"})
        assert report is not None and report["host"] == "chroot"
        stored = {d["filePath"]: d["hash"] for d in db.fileHash.find({"reportID": report["_id"]})}
        want = {f"/root/tree/{name}": hashlib.md5(data).hexdigest()
                for name, data in TREE.items()}
        assert stored == want


def repacked(package, version, out):
    """package with another version in its control file, as dpkg-deb builds it."""
    tree = out / "tree"
    subprocess.run(["dpkg-deb", "-R", str(package), str(tree)], check=True, timeout=120)
    control = tree / "DEBIAN" / "control"
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {version}", control.read_text()))
    older = out / f"korvane_{version}_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(older)], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)
    return older


# Runs in the root after the packages are copied to /tmp: install the older
# version, enable a timer and an instance's as an administrator would and
# edit a conffile, upgrade, remove, purge; each step's state is written to
# /root/state/STEP for the test to read.
LIFECYCLE = r"""
apt-get update -qq
export DEBIAN_FRONTEND=noninteractive
# systemd (not running here) for systemctl, deb-systemd-helper and the unit directories.
apt-get install -y -qq --no-install-recommends systemd >/dev/null
mkdir /root/state
state() {
  {
    echo "version $(dpkg-query -W -f='${Version} ${db:Status-Abbrev}' korvane 2>/dev/null || echo none)"
    echo "group $(getent group korvane >/dev/null && echo yes || echo no)"
    ls /etc/systemd/system/timers.target.wants 2>/dev/null | sed 's/^/enabled /' | grep korvane || true
    if [ -d /etc/korvane ]; then
      find /etc/korvane -printf 'etc %p %m\n' | sort
      grep -h '^# edited' /etc/korvane/korvanectl.conf || true
    fi
    [ -e /var/lib/korvane/db/PG_VERSION ] && echo "database kept"
    { dpkg-query -W -f='${Conffiles}\n' korvane 2>/dev/null || true; } | awk 'NF {print "conffile", $1}'
  } >/root/state/$1
}
apt-get install -y -qq --no-install-recommends /tmp/OLDER >/dev/null
state installed
systemctl enable korvane-check.timer korvane-check@usr.timer >/dev/null 2>&1
echo '# edited by the administrator' >>/etc/korvane/korvanectl.conf
apt-get install -y -qq --no-install-recommends /tmp/NEWER >/dev/null
state upgraded
mkdir -p /var/lib/korvane/db && echo 15 >/var/lib/korvane/db/PG_VERSION
apt-get remove -y -qq korvane >/dev/null
state removed
apt-get purge -y -qq korvane >/dev/null
state purged
"""


def test_package_upgrades_over_an_older_version_then_removes_and_purges(base, package, tmp_path):
    older = repacked(package, "0.1.0+git1.g0000000-1", tmp_path)
    newer = subprocess.run(["dpkg-deb", "-f", str(package), "Version"], check=True,
                           stdout=subprocess.PIPE, text=True).stdout.strip()
    # The build's version orders after the repacked one, as every later commit's does.
    assert re.fullmatch(r"0\.1\.0(\+git\d+\.g[0-9a-f]+)?-1", newer), newer
    assert subprocess.run(["dpkg", "--compare-versions", newer, "gt", "0.1.0+git1.g0000000-1"]
                          ).returncode == 0
    with fresh_root(base) as root:
        shutil.copy(older, root / "tmp")
        shutil.copy(package, root / "tmp")
        script = LIFECYCLE.replace("OLDER", older.name).replace("NEWER", package.name)
        status, output = in_root(root, script, timeout=900)
        assert status == 0, tail(output)
        states = {step: (root / "root/state" / step).read_text().splitlines()
                  for step in ("installed", "upgraded", "removed", "purged")}

    settings = ["etc /etc/korvane 755", "etc /etc/korvane/integrity.conf 600",
                "etc /etc/korvane/korvanectl.conf 644"]
    conffiles = ["conffile /etc/korvane/integrity.conf", "conffile /etc/korvane/korvanectl.conf"]
    # Installed: the group for the units, the settings as conffiles, no timer enabled.
    assert states["installed"] == ["version 0.1.0+git1.g0000000-1 ii ", "group yes",
                                   *settings, *conffiles]
    # Upgraded: the administrator's edit and enabled timers stay.
    assert states["upgraded"] == [f"version {newer} ii ", "group yes",
                                  "enabled korvane-check.timer", "enabled korvane-check@usr.timer",
                                  *settings, "# edited by the administrator", *conffiles]
    # Removed: every timer disabled, instances too; the settings kept.
    assert states["removed"] == [f"version {newer} rc ", "group yes", *settings,
                                 "# edited by the administrator", "database kept", *conffiles]
    # Purged: /etc/korvane gone; the database and the group it owns stay.
    assert states["purged"] == ["version none", "group yes", "database kept"]


# Runs at boot in the booted root (trial.service), then powers it off: a
# tree with a file of root's and one of nobody's in a directory of nobody's
# (both mode 0600, 0700), a baseline, a change, then the check started by
# its timer (a runtime drop-in makes it fire 5 s after it starts), whose
# mail goes through exim; then the prune. What it finds goes to /root/trial.
TRIAL = r"""#!/bin/bash
set -x
exec >/root/trial/log 2>&1
systemctl is-system-running --wait
mkdir -p /srv/tree/private
echo public >/srv/tree/a
echo root-only >/srv/tree/secret && chmod 600 /srv/tree/secret
echo theirs >/srv/tree/private/theirs
chown -R nobody:nogroup /srv/tree/private
chmod 600 /srv/tree/private/theirs && chmod 700 /srv/tree/private
cat >/etc/korvane/integrity.conf <<'CONF'
reportName="nightly"
host="nspawn"
path="/srv/tree"
paraCount="2"
databaseHost="DATABASE"
database="nspawn_boot"
CONF
printf '[mail]\nto = "root"\n' >/etc/korvane/korvanectl.conf
(cd /etc/korvane && korvanectl init)
echo changed >/srv/tree/a
echo changed too >/srv/tree/private/theirs
mkdir -p /run/systemd/system/korvane-check.timer.d
printf '[Timer]\nOnActiveSec=5s\nAccuracySec=1s\nRandomizedDelaySec=0\n' \
  >/run/systemd/system/korvane-check.timer.d/now.conf
systemctl daemon-reload
systemctl start korvane-check.timer
for i in $(seq 90); do
  [ "$(systemctl show -P ExecMainExitTimestampMonotonic korvane-check.service)" != 0 ] && break
  sleep 1
done
systemctl show -p Result -p ExecMainStatus korvane-check.service >/root/trial/check
journalctl -b --no-pager -o cat -u korvane-check.service >/root/trial/journal
systemd-analyze security korvane-check.service --no-pager >/root/trial/security
for i in $(seq 30); do
  grep -qs '^Subject: korvanectl check' /var/mail/* && break
  sleep 1
done
cat /var/mail/* >/root/trial/mail
systemctl start korvane-prune.service
systemctl show -p Result korvane-prune.service >/root/trial/prune
# The local database under its unit: FerretDB killed with SIGKILL, the
# unit's Restart= brings it back on the same socket.
db=/var/lib/korvane/db
dbserver=/usr/local/share/korvane/db-server
answers() {
  python3 -I -c 'import sys; sys.path.insert(0, "/usr/local/share/korvane")
from dbserver import ping
sys.exit(0 if ping.socket_answers(sys.argv[1]) else 1)' $db/socket/ferretdb.sock
}
for i in $(seq 60); do
  systemctl is-active -q korvane-db.service && break
  sleep 1
done
main=$(systemctl show -P MainPID korvane-db.service)
ferretdb=$(cat $db/server.pid)
echo "before $main $ferretdb $(readlink /proc/$ferretdb/exe)" >/root/trial/db
killed=$(date +%s%N)
kill -9 "$ferretdb"
deadline=$((SECONDS + 30))
while [ $SECONDS -lt $deadline ]; do
  pid=$(cat $db/server.pid 2>/dev/null || true)
  if [ -n "$pid" ] && [ "$pid" != "$ferretdb" ] && systemctl is-active -q korvane-db.service && answers
  then
    echo "back after $(( ($(date +%s%N) - killed) / 1000000 )) ms" >>/root/trial/db
    break
  fi
  sleep 0.2
done
pid=$(cat $db/server.pid 2>/dev/null || true)
{ echo "after $(systemctl show -P MainPID korvane-db.service) $pid $(readlink /proc/$pid/exe)"
  systemctl show -p ActiveState -p NRestarts korvane-db.service
  stat -c 'socket %a %U %G' $db/socket/ferretdb.sock
  echo "uri $($dbserver uri $db)"; } >>/root/trial/db
journalctl -b --no-pager -o cat -u korvane-db.service >/root/trial/db-journal
# The sandboxed check against it, through the socket: a baseline, then the
# check, which must store its report there.
sed -i -e "s|^databaseHost=.*|databaseHost=\"$($dbserver uri $db)\"|" \
  -e 's/^database=.*/database="nspawn_local"/' /etc/korvane/integrity.conf
(cd /etc/korvane && korvanectl init)
systemctl start korvane-check.service || true
systemctl show -p Result -p ExecMainStatus korvane-check.service >/root/trial/local-check
journalctl --no-pager -o cat \
  _SYSTEMD_INVOCATION_ID="$(systemctl show -P InvocationID korvane-check.service)" >/root/trial/local-journal
(cd /etc/korvane && korvane list) >/root/trial/local-list
# Removed while systemd runs: the timers, an instance's too, stopped and disabled.
rm /run/systemd/system/korvane-check.timer.d/now.conf /usr/sbin/policy-rc.d
mkdir /etc/korvane/srv && cp /etc/korvane/integrity.conf /etc/korvane/srv/
systemctl daemon-reload
systemctl enable --now korvane-check.timer korvane-check@srv.timer
systemctl is-active korvane-check.timer korvane-check@srv.timer >/root/trial/enabled || true
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq korvane
{ systemctl is-active korvane-check.timer korvane-check@srv.timer || true
  ls /etc/systemd/system/timers.target.wants; } >/root/trial/removed
systemctl poweroff
"""


def install_local_database(root):
    """Puts the local database into root as a source install has it: the
    build's localdb component under /usr/local, and the FerretDB build that
    its db-server names, copied from where scripts/install-servers put it
    on this machine."""
    build = pathlib.Path(KORVANE).resolve().parent
    cmake = shutil.which("cmake")
    assert cmake, "cmake is needed to install the local database"
    subprocess.run([cmake, "--install", str(build), "--component", "localdb", "--prefix", "/usr/local"],
                   env=dict(os.environ, DESTDIR=str(root)), check=True, stdout=subprocess.DEVNULL,
                   timeout=120)
    # Named by the installed db-server itself, from the patch installed beside it.
    named = subprocess.run(
        [sys.executable, "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
         "from dbserver import paths; print(paths.SYSTEM_DIR / paths.ferretdb_bin().name)",
         str(root / "usr/local/share/korvane")],
        env={"PATH": PATH}, check=True, stdout=subprocess.PIPE, text=True, timeout=60).stdout.strip()
    assert os.path.exists(named), f"no {named}: run scripts/install-servers as root"
    (root / named.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(named, root / named.lstrip("/"))


def test_package_units_run_under_a_booted_systemd(base, package):
    """The installed units in a Debian 12 booted by systemd-nspawn: skipped
    where nspawn cannot boot a container (its error is the reason)."""
    nspawn = shutil.which("systemd-nspawn")
    if nspawn is None:
        pytest.skip("systemd-nspawn is missing (apt-get install systemd-container)")
    with running_server("ferretdb") as server, fresh_root(base) as root:
        shutil.copy(package, root / "tmp")
        # Debian's own cluster stays down: it would listen on this machine's
        # 127.0.0.1:5432, and korvane-db.service makes a cluster of its own.
        status, output = in_root(root, f"""
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd systemd-sysv \
  dbus exim4-daemon-light postgresql python3 /tmp/{package.name} >/dev/null
ls /etc/postgresql/*/main/start.conf >/dev/null
for conf in /etc/postgresql/*/main/start.conf; do echo manual >"$conf"; done
""", timeout=900)
        assert status == 0, tail(output)
        install_local_database(root)
        (root / "etc/hostname").write_text("nspawn\n")
        (root / "root/trial").mkdir()
        trial = root / "root/trial.sh"
        trial.write_text(TRIAL.replace("DATABASE", f"mongodb://127.0.0.1:{server.port}"))
        trial.chmod(0o755)
        (root / "etc/systemd/system/trial.service").write_text(
            "[Unit]\nAfter=multi-user.target\n[Service]\nExecStart=/root/trial.sh\n"
            "[Install]\nWantedBy=multi-user.target\n")
        (root / "etc/systemd/system/multi-user.target.wants/trial.service").symlink_to(
            "/etc/systemd/system/trial.service")
        (root / "etc/systemd/system/multi-user.target.wants/korvane-db.service").symlink_to(
            "/usr/local/lib/systemd/system/korvane-db.service")
        # This machine's systemd is not running: nothing to register with.
        booted = subprocess.run([nspawn, "--register=no", "--keep-unit", "--boot", "-D", str(root),
                                 "--console=pipe"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=600, stdin=subprocess.DEVNULL)
        if not (root / "root/trial/log").exists():
            pytest.skip("systemd-nspawn did not boot: " + tail(booted.stdout.decode(errors="replace"), 5))
        found = {name: (root / "root/trial" / name).read_text()
                 for name in ("check", "journal", "security", "mail", "prune", "enabled", "removed",
                              "db", "db-journal", "local-check", "local-journal", "local-list")
                 if (root / "root/trial" / name).exists()}
        log = (root / "root/trial/log").read_text()

    assert set(found) == {"check", "journal", "security", "mail", "prune", "enabled", "removed",
                          "db", "db-journal", "local-check", "local-journal", "local-list"}, tail(log)
    # The timer started the check, whose sandbox read both private files.
    assert found["check"].split() == ["Result=exit-code", "ExecMainStatus=1"], found["journal"]
    assert ": 2 changed, 0 missing, 0 new, 0 unreadable\n" in found["journal"], found["journal"]
    assert re.search(r"changed\s+/srv/tree/private/theirs\s", found["journal"])
    level = re.search(r"Overall exposure level for korvane-check.service: (\d+\.\d+)", found["security"])
    assert level and float(level.group(1)) <= 4.0, found["security"]
    # Its mail went through exim, outside the sandbox, to root's mailbox
    # (Debian's exim keeps it in /var/mail/mail).
    assert "Subject: korvanectl check nightly on nspawn: 2 changed, 0 missing, 0 new, " \
           "0 unreadable (status 1)" in found["mail"], tail(log)
    assert found["prune"].split() == ["Result=success"]
    # apt-get remove stopped and disabled both timers.
    assert found["enabled"].split() == ["active", "active"]
    removed = found["removed"].split()
    assert removed[:2] == ["inactive", "inactive"] and "korvane" not in found["removed"], removed

    # The local database: FerretDB, killed, came back under a new run of
    # the unit (one restart), answering on its socket within 30 s; the
    # socket is open to the group korvane alone.
    db = found["db"].splitlines()
    before = re.fullmatch(r"before (\d+) (\d+) /usr/local/lib/korvane/(ferretdb-\S+)", db[0])
    assert before, found["db"] + found["db-journal"]
    assert re.fullmatch(r"back after \d+ ms", db[1]), found["db"] + found["db-journal"]
    after = re.fullmatch(r"after (\d+) (\d+) /usr/local/lib/korvane/(ferretdb-\S+)", db[2])
    assert after and after[3] == before[3], found["db"]
    assert after[1] not in ("0", before[1]) and after[2] != before[2], found["db"]
    assert db[3:] == ["NRestarts=1", "ActiveState=active", "socket 660 korvane korvane",
                      "uri mongodb://%2Fvar%2Flib%2Fkorvane%2Fdb%2Fsocket%2Fferretdb.sock"], found["db"]
    assert f"ferretdb (pid {before[2]}) exited with status -9" in found["db-journal"], found["db-journal"]
    # The check, sandboxed, stored its report there after the baseline.
    assert found["local-check"].split() == ["Result=success", "ExecMainStatus=0"], found["local-journal"]
    assert ": 0 changed, 0 missing, 0 new, 0 unreadable\n" in found["local-journal"], found["local-journal"]
    reports = found["local-list"].splitlines()
    assert len(reports) == 2 and all(" /srv/tree " in r for r in reports), reports
