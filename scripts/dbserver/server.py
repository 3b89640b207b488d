# SPDX-License-Identifier: Apache-2.0
"""Starting, supervising and stopping the server of a data directory."""

import dataclasses
import glob
import os
import pwd
import grp
import signal
import socket
import stat
import subprocess
import sys
import time
from typing import Callable, List, Optional

from . import cluster as pg
from . import paths, ping, state
from .state import Owner, die, warn

START_TIMEOUT = pg.START_TIMEOUT
# How long a supervised stop may take: FerretDB, then the cluster.
SUPERVISOR_STOP_TIMEOUT = 60


def account_kind(kind: str) -> bool:
    """Whether root's start of kind runs the server as the account: root's
    ferretdb, the local database. The other kinds (the tests' servers, and
    the SQLite directories that scripts/db-migrate reads from root's home)
    run as the caller."""
    return os.geteuid() == 0 and kind == "ferretdb"


def ensure_account() -> int:
    """Creates the account, a system user with a group of its own that logs
    in nowhere, unless it exists; returns its uid."""
    try:
        grp.getgrnam(paths.ACCOUNT)
    except KeyError:
        if subprocess.run(["groupadd", "--system", paths.ACCOUNT]).returncode != 0:
            die(f"could not create the group {paths.ACCOUNT}")
    try:
        return pwd.getpwnam(paths.ACCOUNT).pw_uid
    except KeyError:
        pass
    made = subprocess.run(["useradd", "--system", "--gid", paths.ACCOUNT, "--home-dir",
                           paths.ACCOUNT_HOME, "--no-create-home", "--shell", "/usr/sbin/nologin",
                           "--comment", "korvane's local database", paths.ACCOUNT])
    if made.returncode != 0:
        die(f"could not create the user {paths.ACCOUNT}")
    return pwd.getpwnam(paths.ACCOUNT).pw_uid


def own_dir(datadir: str, kind: str) -> Owner:
    """Makes datadir the caller's own and closed to everyone else (0700);
    any other owner could replace the socket. For an account kind it becomes
    the account's instead, 0710 with its group, after moving whatever an
    earlier version left there. Returns whom to act as inside it."""
    owner = os.lstat(datadir).st_uid
    if not account_kind(kind):
        if owner != os.geteuid():
            die(f"{datadir} belongs to user {owner}, not to you (user {os.geteuid()})")
        os.chmod(datadir, 0o700)
        return state.owner_of(datadir)
    if os.path.islink(datadir):
        die(f"{datadir} is a symbolic link; give the directory itself")
    uid = ensure_account()
    if owner not in (0, uid):
        die(f"{datadir} belongs to user {owner}, neither to root nor to {paths.ACCOUNT}")
    account = (uid, grp.getgrnam(paths.ACCOUNT).gr_gid)
    reach = state.run_as(account, ["test", "-x", os.path.dirname(datadir)],
                         stderr=subprocess.DEVNULL)
    if reach.returncode != 0:
        die(f"the account {paths.ACCOUNT}, which runs PostgreSQL for root, cannot reach {datadir}; "
            "choose a data directory that every user may pass through (such as one under /var/lib)")
    pgdata = os.path.join(datadir, "postgresql")
    if owner == 0 or (os.path.exists(pgdata) and os.lstat(pgdata).st_uid != uid):
        move_to_account(datadir, uid)
    os.chown(datadir, -1, account[1], follow_symlinks=False)
    os.chmod(datadir, 0o710)
    return state.owner_of(datadir)


def move_to_account(datadir: str, uid: int) -> None:
    """Hands root's datadir to the account. What an earlier version left
    there (FerretDB run by root, the cluster by postgres with trust logins)
    stops first; the cluster is shut to its old owner before its files change
    hands, and then admits the account alone."""
    owner = state.owner_of(datadir)
    pgdata = os.path.join(datadir, "postgresql")
    moved = False
    running = state.live_pid(datadir, owner)
    if running:
        warn(f"{datadir} moves to the account {paths.ACCOUNT}: stopping its server (pid {running[0]})")
        state.stop_pid(running[0])
        moved = True
    state.forget_server(datadir, owner)
    if os.path.exists(os.path.join(pgdata, "PG_VERSION")):
        if os.path.islink(pgdata):
            die(f"{pgdata} is a symbolic link; refusing to use it")
        cluster_uid = os.lstat(pgdata).st_uid
        try:
            postgres = pwd.getpwnam("postgres").pw_uid
        except KeyError:
            postgres = None
        if cluster_uid not in (0, uid, postgres):
            die(f"{pgdata} belongs to user {cluster_uid}, not to {paths.ACCOUNT}, postgres or root; "
                "refusing to move it")
        if cluster_uid != uid:
            warn(f"{datadir} moves to the account {paths.ACCOUNT}: its cluster stops, changes hands "
                 f"and admits {paths.ACCOUNT} alone")
            pg.stop_cluster(datadir)
            os.chown(pgdata, 0, 0, follow_symlinks=False)
            os.chmod(pgdata, 0o700)
            moved = True
    subprocess.run(["chown", "-R", "-h", f"{paths.ACCOUNT}:{paths.ACCOUNT}", datadir], check=True)
    if os.path.exists(os.path.join(pgdata, "PG_VERSION")):
        pg.admit_account(pgdata, state.owner_of(pgdata))
    state.remove_socket(datadir, state.owner_of(datadir))
    if moved:
        warn(f"{datadir} now belongs to {paths.ACCOUNT}")


@dataclasses.dataclass
class Plan:
    """A server about to start: where, as whom, listening where, with what."""
    kind: str
    datadir: str
    owner: Owner
    binary: str
    socket: Optional[str]
    port: Optional[str]
    user: str = ""
    password: str = ""

    @property
    def address(self) -> str:
        return self.socket or f"127.0.0.1:{self.port}"


def usable_datadir(kind: str, datadir: str, port: Optional[str]) -> Plan:
    """Checks kind, datadir and port, makes datadir the right owner's and
    returns the plan of its server."""
    binary = str(paths.server_bin(kind))
    if not os.access(binary, os.X_OK) or not os.path.isfile(binary):
        die(f"no {kind} at {binary}; run scripts/install-servers")
    if port is not None and not port.isdigit():
        die(f"port must be a number: {port}")
    os.makedirs(datadir, exist_ok=True)
    datadir = os.path.abspath(datadir)
    owner = own_dir(datadir, kind)
    # The directory goes into a SQLite URI, where these would change its meaning.
    if kind == "ferretdb-sqlite" and any(c in datadir for c in "?#%"):
        die(f"data directory must not contain ?, # or %: {datadir}")
    # Each FerretDB kind keeps its data in its own form; started as the
    # other, a directory would show none of its reports. (Before the
    # ferretdb kind ran on PostgreSQL, it was the SQLite one.)
    if kind == "ferretdb" and glob.glob(glob.escape(datadir) + "/*.sqlite"):
        die(f"{datadir} holds FerretDB's SQLite files: start it as ferretdb-sqlite, or move its "
            "reports into a new data directory with scripts/db-migrate")
    if kind == "ferretdb-sqlite" and os.path.lexists(os.path.join(datadir, "postgresql")):
        die(f"{datadir} holds a PostgreSQL cluster: start it as ferretdb")
    # FerretDB without a port listens on its socket only; jongodb has none.
    sock = None
    if kind.startswith("ferretdb") and not port:
        sock = paths.socket_path(datadir, account_kind(kind))
        if not paths.socket_fits(sock):
            die(f"data directory path too long for a socket ({sock}, at most "
                f"{paths.SOCKET_PATH_MAX} bytes)")
    return Plan(kind, datadir, owner, binary, sock, port)


def running_elsewhere(plan: Plan) -> Optional[str]:
    """The message for a server already running on plan's data directory:
    the same server, or a refusal when it is another or listens elsewhere;
    None when none runs."""
    found = state.live_pid(plan.datadir, plan.owner)
    if found is None:
        return None
    pid, running = found
    if running != plan.kind:
        die(f"{plan.datadir} already has a running {running} server (pid {pid})")
    at = state.listen_address(plan.datadir, plan.owner)
    if at is None:
        die(f"{plan.datadir} records no address for its server (pid {pid})")
    port = plan.port or "0"
    if (plan.socket and at != plan.socket) or (not plan.socket and at.startswith("/")) or \
            (not plan.socket and port != "0" and at != f"127.0.0.1:{port}"):
        wanted = plan.socket or f"127.0.0.1:{port}"
        if wanted == "127.0.0.1:0":
            wanted = "a TCP port"
        die(f"{plan.datadir} already has a running {plan.kind} server (pid {pid}) listening on "
            f"{at}, not on {wanted}; stop it first with db-server stop {plan.datadir}")
    return f"{plan.kind} already running: pid {pid}, {paths.address_uri(at)}"


def prepare(plan: Plan) -> None:
    """Clears what a server that is gone left, and takes the login to create."""
    state.forget_server(plan.datadir, plan.owner)
    # Left by a server that was killed, a socket file would keep a new one
    # from listening; one that a server answers on is not ours to take.
    if plan.socket and os.path.lexists(plan.socket):
        if stat.S_ISSOCK(os.lstat(plan.socket).st_mode) and ping.socket_answers(plan.socket):
            die(f"a server that {plan.datadir} does not record answers on {plan.socket}")
        state.run_as(plan.owner, ["rm", "-f", plan.socket], check=True)
    user = os.environ.get("KORVANE_DB_USER", "")
    password = os.environ.get("KORVANE_DB_PASSWORD", "")
    if bool(user) != bool(password):
        die("set both KORVANE_DB_USER and KORVANE_DB_PASSWORD, or neither")
    if user and plan.kind == "jongodb":
        die("authentication is available with ferretdb only")
    plan.user, plan.password = user, password
    if not plan.socket and (plan.port or "0") == "0":
        plan.port = str(paths.free_port())


def server_args(plan: Plan) -> List[str]:
    if plan.kind == "jongodb":
        return ["--host=127.0.0.1", f"--port={plan.port}"]
    if plan.kind == "ferretdb":
        # FerretDB inserts each batch of documents in a transaction of its
        # own, and each commit waits for its WAL to reach the disk: batches
        # of 1,000 rather than 100 store about half as fast again.
        args = ["--handler=postgresql",
                f"--postgresql-url={paths.pg_url(os.path.join(plan.datadir, 'postgresql'))}",
                "--test-batch-size=1000"]
    else:
        args = ["--handler=sqlite", f"--sqlite-url=file:{plan.datadir}/"]
    # An empty --listen-addr turns FerretDB's TCP listener off.
    if plan.socket:
        args += ["--listen-addr=", f"--listen-unix={plan.socket}"]
    else:
        args += [f"--listen-addr=127.0.0.1:{plan.port}"]
    args += [f"--state-dir={plan.datadir}", "--debug-addr=-", "--telemetry=disable"]
    auth = os.path.join(plan.datadir, "server.auth")
    if plan.user:
        state.run_as(plan.owner, ["touch", auth], check=True)
    if os.path.exists(auth):
        args.append("--test-enable-new-auth")
    return args


def launch(plan: Plan, session: bool) -> subprocess.Popen:
    """Starts the server as the owner of the data directory, appending to
    its server.log, and records it; session puts it in a session of its own,
    away from the caller's terminal signals."""
    args = server_args(plan)
    log = os.path.join(plan.datadir, "server.log")
    # The socket, the log and FerretDB's state are made for their owner
    # alone; root's local database opens its socket to the group afterwards.
    state.run_as(plan.owner, ["chmod", "go-rwx", log], stderr=subprocess.DEVNULL)
    stamp = time.strftime("%Y/%m/%d %H:%M:%S")
    pg.write_as(plan.owner, log, f"=== {stamp} start {plan.kind} on {plan.address}\n", append=True)
    if account_kind(plan.kind) and plan.socket:
        directory = os.path.join(plan.datadir, paths.SOCKET_DIR)
        state.run_as(plan.owner, ["mkdir", "-p", directory], check=True)
        state.run_as(plan.owner, ["chmod", "750", directory], check=True)
    # FerretDB's live heap is small (the documents of one batch per cursor),
    # and Go's default collects it each time it has doubled: about a third
    # of FerretDB's CPU time on a read of a report. Collecting at five times
    # the live heap takes most of that away, for about 20 MiB more at its
    # peak; GOMEMLIMIT makes it collect sooner if ever the heap nears 1 GiB.
    # The setup user is created only when the data directory has no users
    # yet; the password goes through the environment, never a command line.
    env = {k: v for k, v in os.environ.items()
           if k not in ("KORVANE_DB_USER", "KORVANE_DB_PASSWORD", "NOTIFY_SOCKET")}
    env.update(GOGC="400", GOMEMLIMIT="1GiB", FERRETDB_SETUP_DATABASE="admin" if plan.user else "",
               FERRETDB_SETUP_USERNAME=plan.user, FERRETDB_SETUP_PASSWORD=plan.password)
    # The binary is opened here and run through /proc/self/fd, so that a
    # build the owner cannot reach (KORVANE_FERRETDB in root's home) runs
    # too; bash opens the log as the owner and execs in place, so the
    # process is the server.
    binfd = os.open(plan.binary, os.O_RDONLY | os.O_CLOEXEC)
    try:
        server = subprocess.Popen(
            ["/bin/bash", "-c", 'exec -a "$1" "/proc/self/fd/$2" "${@:4}" </dev/null >>"$3" 2>&1',
             "bash", plan.binary, str(binfd), log, *args],
            env=env, pass_fds=(binfd,), start_new_session=session, umask=0o077,
            stdin=subprocess.DEVNULL, **state.as_owner(plan.owner))
    finally:
        os.close(binfd)
    state.write_state(plan.datadir, "server.kind", plan.kind, plan.owner)
    state.write_state(plan.datadir, "server.pid", str(server.pid), plan.owner)
    if plan.socket:
        state.write_state(plan.datadir, "server.socket", plan.socket, plan.owner)
    else:
        state.write_state(plan.datadir, "server.port", plan.port, plan.owner)
    return server


def await_server(plan: Plan, server: subprocess.Popen) -> None:
    """Waits for the server's ping; refuses with its log's tail if it does
    not answer. Opens root's socket to the group once it answers."""
    why = ping.wait_for_ping(plan.address, server.pid, START_TIMEOUT)
    if why is not None:
        log = os.path.join(plan.datadir, "server.log")
        warn(f"{plan.kind} did not start: {why}")
        print(f"--- last lines of {log}:", file=sys.stderr, flush=True)
        state.run_as(plan.owner, ["tail", "-n", "20", log], stdout=sys.stderr)
        raise state.Refusal("")
    if not state.runs_server(server.pid, plan.kind):
        die(f"pid {server.pid} answered but does not run {plan.binary}")
    if account_kind(plan.kind) and plan.socket:
        state.run_as(plan.owner, ["chmod", "660", plan.socket], check=True)


def abandon(plan: Plan, server: Optional[subprocess.Popen]) -> None:
    """Undoes a start that failed or was interrupted: the server, its cluster."""
    if server is not None:
        state.stop_pid(server.pid)
        server.poll()
    if plan.kind == "ferretdb":
        pg.stop_cluster(plan.datadir)
    state.forget_server(plan.datadir, plan.owner)
    state.remove_socket(plan.datadir, plan.owner)


class Interrupted(Exception):
    pass


def _interrupt(signum, frame):
    raise Interrupted(signum)


def start(kind: str, datadir: str, port: Optional[str]) -> None:
    plan = usable_datadir(kind, datadir, port)
    already = running_elsewhere(plan)
    if already:
        print(already, flush=True)
        return
    prepare(plan)
    try:
        server, previous = bring_up(plan, kind, session=True)
    except Interrupted:
        sys.exit(130)
    for s, handler in previous.items():
        signal.signal(s, handler)
    print(f"{kind} started: pid {server.pid}, {paths.address_uri(plan.address)}", flush=True)


def bring_up(plan, kind: str, session: bool,
             launched: Optional[Callable[[], None]] = None):
    """Starts the cluster (for ferretdb), then the server, and waits until
    it answers, with SIGINT and SIGTERM raising Interrupted meanwhile;
    launched runs once the server process exists. Returns the server and
    the signal handlers it replaced. A start that fails or is interrupted
    leaves no server behind: what it started is stopped and the exception
    raised again."""
    previous = {s: signal.signal(s, _interrupt) for s in (signal.SIGINT, signal.SIGTERM)}
    server = None
    try:
        if kind == "ferretdb":
            pg.start_cluster(plan.datadir, plan.owner)
        server = launch(plan, session=session)
        if launched is not None:
            launched()
        await_server(plan, server)
    except BaseException:
        for s in previous:
            signal.signal(s, signal.SIG_IGN)
        abandon(plan, server)
        raise
    return server, previous


def notify(message: str) -> None:
    """Tells systemd message (READY=1, STOPPING=1) when it waits for word."""
    where = os.environ.get("NOTIFY_SOCKET")
    if not where or where[0] not in "/@":
        return
    address = "\0" + where[1:] if where[0] == "@" else where
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as sock:
        try:
            sock.sendto(message.encode(), address)
        except OSError as e:
            warn(f"could not tell systemd {message}: {e.strerror}")


def supervise(kind: str, datadir: str, port: Optional[str]) -> int:
    """Runs the server as a child in the foreground: starts the cluster,
    then the server, says READY=1 once it answers, and stops both (the
    server first) on SIGTERM or SIGINT. Returns 0 after such a stop, 1 when
    the server or the cluster's postmaster died, so that a supervisor that
    restarts on failure brings both back."""
    plan = usable_datadir(kind, datadir, port)
    if state.live_pid(plan.datadir, plan.owner):
        die(f"{plan.datadir} already has a running server; stop it first with db-server stop "
            f"{plan.datadir}")
    prepare(plan)
    stopping: List[int] = []
    try:
        server, previous = bring_up(
            plan, kind, session=False,
            launched=lambda: state.write_state(plan.datadir, "server.supervisor", str(os.getpid()),
                                               plan.owner))
    except Interrupted:
        return 0
    for s in previous:
        signal.signal(s, lambda signum, frame: stopping.append(signum))
    postmaster = pg.Cluster(plan.datadir).postmaster() if kind == "ferretdb" else None
    print(f"{kind} running: pid {server.pid}, {paths.address_uri(plan.address)}", flush=True)
    notify("READY=1")
    status = 0
    while not stopping:
        code = server.poll()
        if code is not None:
            warn(f"{kind} (pid {server.pid}) exited with status {code}; stopping the rest")
            status = 1
            break
        if postmaster is not None and state.process_exe(postmaster) is None:
            warn(f"PostgreSQL's postmaster (pid {postmaster}) in {plan.datadir}/postgresql is gone; "
                 f"stopping {kind}")
            status = 1
            break
        time.sleep(0.2)
    notify("STOPPING=1")
    for s in previous:
        signal.signal(s, signal.SIG_IGN)
    abandon(plan, server)
    if status == 0:
        print(f"stopped {kind} (pid {server.pid})", flush=True)
    return status


def supervisor_of(datadir: str, owner: Owner) -> Optional[int]:
    """The pid of the `db-server run` that supervises datadir, if it runs:
    its command line must be that of a run on datadir."""
    pid = state.read_state(datadir, "server.supervisor", owner)
    if pid is None:
        return None
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        cwd = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return None
    scripts = [i for i, a in enumerate(argv[:3]) if os.path.basename(a) == b"db-server"]
    if not scripts or argv[scripts[0] + 1:scripts[0] + 2] != [b"run"]:
        return None
    words = argv[scripts[0] + 3:scripts[0] + 4]
    if not words or os.path.normpath(os.path.join(cwd, os.fsdecode(words[0]))) != datadir:
        return None
    return int(pid)


def stop(datadir: str) -> None:
    if not os.path.isdir(datadir):
        die(f"no data directory {datadir}")
    datadir = os.path.abspath(datadir)
    owner = state.owner_of(datadir)
    found = state.live_pid(datadir, owner) if os.path.lexists(
        os.path.join(datadir, "server.pid")) else None
    supervisor = supervisor_of(datadir, owner) if found else None
    if not os.path.lexists(os.path.join(datadir, "server.pid")):
        print(f"no server recorded in {datadir}")
    elif found and supervisor:
        # Its supervisor stops the server and the cluster, and exits 0.
        state.stop_pid(supervisor, SUPERVISOR_STOP_TIMEOUT)
        print(f"stopped {found[1]} (pid {found[0]})")
    elif found:
        state.stop_pid(found[0])
        print(f"stopped {found[1]} (pid {found[0]})")
    else:
        print(f"server recorded in {datadir} was not running")
    state.forget_server(datadir, owner)
    state.remove_socket(datadir, owner)
    # FerretDB first, then its cluster, also when FerretDB was gone already.
    pg.stop_cluster(datadir)


def uri(datadir: str) -> None:
    if not os.path.isdir(datadir):
        die(f"no server recorded in {datadir}")
    datadir = os.path.abspath(datadir)
    owner = state.owner_of(datadir)
    at = None
    if os.path.lexists(os.path.join(datadir, "server.kind")):
        at = state.listen_address(datadir, owner)
    if at is None:
        die(f"no server recorded in {datadir}")
    print(paths.address_uri(at))


def running_cluster(datadir: str) -> pg.Cluster:
    if not os.path.isdir(datadir):
        die(f"no data directory {datadir}")
    cluster = pg.Cluster(os.path.abspath(datadir))
    cluster.bin  # checks PG_VERSION before anything runs
    if not cluster.running():
        die(f"no PostgreSQL running in {cluster.pgdata}")
    return cluster


def psql(datadir: str, args: List[str]) -> None:
    cluster = running_cluster(datadir)
    os.chdir(cluster.pgdata)
    program = os.path.join(cluster.bin, "psql")
    sys.stdout.flush()
    state.become(cluster.owner)
    os.execv(program, [program, "-h", cluster.pgdata, "-U", paths.PG_ROLE, "-d",
                       paths.PG_DATABASE, *args])
