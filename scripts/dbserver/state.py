# SPDX-License-Identifier: Apache-2.0
"""Acting as the owner of a data directory, and the state files that
record its server: server.pid, server.kind, server.socket or server.port,
server.supervisor. Whoever owns the directory may have written anything
there: every value is read as that owner and checked before use."""

import os
import re
import signal
import subprocess
import sys
import time
from typing import NoReturn, Optional, Sequence, Tuple

from . import paths

STOP_TIMEOUT = 20
STATE_FILES = ("server.pid", "server.port", "server.socket", "server.kind", "server.supervisor")
# What each state file may hold.
PATTERNS = {
    "server.pid": r"[0-9]{1,9}",
    "server.supervisor": r"[0-9]{1,9}",
    "server.kind": "|".join(paths.KINDS),
    "server.port": r"[0-9]{1,5}",
    "server.socket": r"/.*",
}

# (uid, gid) to act as, or None for the caller.
Owner = Optional[Tuple[int, int]]


class Refusal(Exception):
    """A check failed: the message says what and why; db-server exits 1."""


def die(message: str) -> NoReturn:
    raise Refusal(message)


def warn(message: str) -> None:
    print(f"db-server: {message}", file=sys.stderr, flush=True)


def owner_of(path: str) -> Owner:
    """Whom to act as on path (not followed if a link): None for the caller,
    or for root when root owns path or it does not exist."""
    if os.geteuid() != 0:
        return None
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    return None if info.st_uid == 0 else (info.st_uid, info.st_gid)


def as_owner(owner: Owner) -> dict:
    """subprocess arguments that run a command as owner, with no
    supplementary groups."""
    if owner is None:
        return {}
    return {"user": owner[0], "group": owner[1], "extra_groups": []}


def run_as(owner: Owner, argv: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(list(argv), **as_owner(owner), **kwargs)


def become(owner: Owner) -> None:
    """Turns this process into owner for good (before an exec)."""
    if owner is not None:
        os.setgroups([])
        os.setresgid(owner[1], owner[1], owner[1])
        os.setresuid(owner[0], owner[0], owner[0])


def read_file_as(owner: Owner, path: str) -> Optional[bytes]:
    """path's bytes read as owner, or None if it cannot be read."""
    if owner is None:
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None
    done = run_as(owner, ["cat", "--", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return done.stdout if done.returncode == 0 else None


def check_state(path: str, data: bytes, pattern: str) -> str:
    """data of the state file path without its trailing line feeds, if it
    matches pattern whole; refuses otherwise."""
    value = os.fsdecode(data.rstrip(b"\n"))
    if not re.fullmatch(pattern, value, re.S):
        directory = os.path.dirname(path)
        die(f"{path} holds an unexpected value; refusing to use it "
            f"(remove it if no server runs on {directory})")
    return value


def read_state(datadir: str, name: str, owner: Owner) -> Optional[str]:
    """The value of the state file name of datadir, read as owner; None if
    there is none. A value that is not of its form is refused."""
    path = os.path.join(datadir, name)
    if not os.path.lexists(path):
        return None
    data = read_file_as(owner, path)
    if data is None:
        return None
    return check_state(path, data, PATTERNS[name])


def write_state(datadir: str, name: str, value: str, owner: Owner) -> None:
    """Writes value into the state file name as owner, for owner alone."""
    path = os.path.join(datadir, name)
    run_as(owner, ["sh", "-c", 'cat >"$1"', "sh", path], input=f"{value}\n".encode(),
           umask=0o077, check=True)


def forget_server(datadir: str, owner: Owner) -> None:
    run_as(owner, ["rm", "-f", *(os.path.join(datadir, n) for n in STATE_FILES)], check=True)


def remove_socket(datadir: str, owner: Owner) -> None:
    """Removes the socket file that a server which is gone left, in either of its places."""
    run_as(owner, ["rm", "-f", paths.socket_path(datadir, False), paths.socket_path(datadir, True)],
           check=True)


def process_exe(pid: int) -> Optional[str]:
    """The program pid runs; None if it has ended (a zombie too) or is not ours to see."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def runs_server(pid: int, kind: str) -> bool:
    """Whether pid is alive and runs kind's binary, so that a reused pid is
    never taken for ours. For FerretDB, any build in one of its places
    counts: a server started before scripts/install-servers made a new one
    (or moved them) is still ours to stop."""
    exe = process_exe(pid)
    if exe is None:
        return False
    if exe == os.path.realpath(paths.server_bin(kind)):
        return True
    if kind.startswith("ferretdb"):
        return any(exe.startswith(place + "/ferretdb") for place in paths.ferretdb_places())
    return False


def live_pid(datadir: str, owner: Owner) -> Optional[Tuple[int, str]]:
    """(pid, kind) of the server recorded in datadir if it runs; None otherwise."""
    pid = read_state(datadir, "server.pid", owner)
    if pid is None:
        return None
    kind = read_state(datadir, "server.kind", owner)
    if kind is None or not runs_server(int(pid), kind):
        return None
    return int(pid), kind


def listen_address(datadir: str, owner: Owner) -> Optional[str]:
    """Where the server recorded in datadir listens: one of the two places
    of its socket, or 127.0.0.1:PORT; None when nothing is recorded."""
    sock = read_state(datadir, "server.socket", owner)
    if sock is not None:
        if sock not in (paths.socket_path(datadir, False), paths.socket_path(datadir, True)):
            die(f"{datadir}/server.socket names a socket outside {datadir}; refusing to use it")
        return sock
    port = read_state(datadir, "server.port", owner)
    return None if port is None else f"127.0.0.1:{port}"


def stop_pid(pid: int, timeout: float = STOP_TIMEOUT) -> None:
    """Ends pid: TERM, then KILL if it is still there after timeout seconds.
    A zombie counts as ended (its /proc exe link is gone)."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while process_exe(pid) is not None:
        if time.monotonic() > deadline:
            warn(f"pid {pid} ignored TERM for {timeout:g} s, killing it")
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            deadline = float("inf")
        time.sleep(0.1)

