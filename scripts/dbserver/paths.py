# SPDX-License-Identifier: Apache-2.0
"""Where db-server's programs and a data directory's files are, and the
connection strings that lead to them."""

import hashlib
import os
import pathlib
import pwd
import socket
import urllib.parse
from typing import List

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent
# The FerretDB build of scripts/install-servers: its version and the patch
# applied to it name the binary.
FERRETDB_VERSION = "v1.24.2"
FERRETDB_PATCH = SCRIPTS / "ferretdb.patch"
# Where scripts/install-servers puts the servers when root runs it: root's,
# mode 0755, so that the account korvane runs them.
SYSTEM_DIR = pathlib.Path("/usr/local/lib/korvane")
KINDS = ("ferretdb", "ferretdb-sqlite", "jongodb")

# PostgreSQL: the role and database FerretDB uses in the cluster.
PG_ROLE = "ferretdb"
PG_DATABASE = "ferretdb"
PG_SOCKET = ".s.PGSQL.5432"
PG_ROOT = pathlib.Path("/usr/lib/postgresql")
# FerretDB's socket: in DATADIR, or in DATADIR/socket for root's ferretdb.
SOCKET_NAME = "ferretdb.sock"
SOCKET_DIR = "socket"
# The longest path a Unix socket address holds (sun_path less its NUL).
SOCKET_PATH_MAX = 107
# The account that runs root's ferretdb kind, and its home.
ACCOUNT = "korvane"
ACCOUNT_HOME = "/var/lib/korvane"


def cache_dir() -> pathlib.Path:
    """The per-user place of scripts/install-servers (and of root's builds)."""
    home = os.environ.get("HOME") or pwd.getpwuid(os.geteuid()).pw_dir
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(home, ".cache")
    return pathlib.Path(base) / "korvane"


def install_dir() -> pathlib.Path:
    """Where scripts/install-servers installs for the caller: the system
    place for root, the cache for anyone else."""
    return SYSTEM_DIR if os.geteuid() == 0 else cache_dir() / "bin"


def patch_id(patch: pathlib.Path = FERRETDB_PATCH) -> str:
    """The start of the patch's SHA-256, which names the FerretDB build."""
    return hashlib.sha256(patch.read_bytes()).hexdigest()[:12]


def ferretdb_bin() -> pathlib.Path:
    override = os.environ.get("KORVANE_FERRETDB")
    if override:
        return pathlib.Path(override)
    return install_dir() / f"ferretdb-{FERRETDB_VERSION}-{patch_id()}"


def jongodb_bin() -> pathlib.Path:
    override = os.environ.get("KORVANE_JONGODB")
    if override:
        return pathlib.Path(override)
    if os.geteuid() == 0:
        return SYSTEM_DIR / "jongodb" / "bin" / "jongodb"
    return cache_dir() / "jongodb" / "package" / "bin" / "jongodb"


def server_bin(kind: str) -> pathlib.Path:
    return jongodb_bin() if kind == "jongodb" else ferretdb_bin()


def ferretdb_places() -> List[str]:
    """The directories whose ferretdb* builds count as ours when found
    running: the system place, and the caches where root's and the caller's
    builds lived before, so that a server started from an earlier build is
    still ours to stop."""
    places = [SYSTEM_DIR, cache_dir() / "bin", pathlib.Path("/root/.cache/korvane/bin")]
    return [os.path.realpath(p) for p in places]


def socket_path(datadir: str, account_kind: bool) -> str:
    if account_kind:
        return os.path.join(datadir, SOCKET_DIR, SOCKET_NAME)
    return os.path.join(datadir, SOCKET_NAME)


def socket_fits(path: str) -> bool:
    """Whether path (counted in bytes) fits a Unix socket address."""
    return len(os.fsencode(path)) <= SOCKET_PATH_MAX


def pg_socket_path(datadir: str) -> str:
    return os.path.join(datadir, "postgresql", PG_SOCKET)


def address_uri(address: str) -> str:
    """The connection string for address, a socket's path or 127.0.0.1:PORT:
    mongodb:// and the path with every byte but letters, digits and "-._~"
    percent-encoded, or mongodb://127.0.0.1:PORT."""
    if address.startswith("/"):
        return "mongodb://" + urllib.parse.quote(os.fsencode(address), safe="")
    return "mongodb://" + address


def pg_url(pgdata: str) -> str:
    """FerretDB's URL of the cluster in pgdata, by its socket directory."""
    host = urllib.parse.quote(os.fsencode(pgdata), safe="")
    return f"postgres://{PG_ROLE}@/{PG_DATABASE}?host={host}"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]

