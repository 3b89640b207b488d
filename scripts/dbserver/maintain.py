# SPDX-License-Identifier: Apache-2.0
"""Backing up, restoring and upgrading the cluster of a ferretdb data directory."""

import os
import subprocess
import sys

from . import cluster as pg
from . import paths, server, state
from .state import die, warn


def backup(datadir: str, target: str) -> None:
    """Writes a pg_dump (custom format) of datadir's running cluster into
    target, which is created for the caller alone (0600) and must not exist;
    removed again if the dump fails."""
    cluster = server.running_cluster(datadir)
    try:
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
    except OSError as e:
        die(f"cannot create {target}: {e.strerror}")
    try:
        os.fchmod(fd, 0o600)
        done = cluster.run("pg_dump", "-h", cluster.pgdata, "-U", paths.PG_ROLE, "-Fc",
                           paths.PG_DATABASE, stdout=fd)
    finally:
        os.close(fd)
    if done.returncode != 0:
        os.unlink(target)
        die(f"pg_dump of {cluster.pgdata} failed; {target} was not written")
    print(f"backed up {cluster.pgdata} into {target}")


def restore(datadir: str, source: str) -> None:
    """Loads a backup into datadir's running cluster, in place of what it
    holds. The file is read by the caller and fed to pg_restore, which runs
    as the cluster's owner (who cannot read a backup of root's)."""
    cluster = server.running_cluster(datadir)
    try:
        fd = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as e:
        die(f"cannot open {source}: {e.strerror}")
    try:
        done = cluster.run("pg_restore", "--clean", "--if-exists", "--exit-on-error", "-h",
                           cluster.pgdata, "-U", paths.PG_ROLE, "-d", paths.PG_DATABASE, stdin=fd)
    finally:
        os.close(fd)
    if done.returncode != 0:
        die(f"pg_restore of {source} into {cluster.pgdata} failed")
    print(f"restored {source} into {cluster.pgdata}; restart its server "
          f"(db-server stop {datadir}, then start) so that FerretDB reads it afresh")


def upgrade(datadir: str) -> None:
    """Moves datadir's cluster, stopped, to the newest PostgreSQL installed,
    with pg_upgrade as the cluster's owner. The new cluster is made beside
    it; the old one becomes postgresql.old-VERSION until the new one runs and
    FerretDB answers on it, and is removed then. Any failure puts the old one
    back in place and starts it. The servers are stopped again afterwards, as
    they were before."""
    if not os.path.isdir(datadir):
        die(f"no data directory {datadir}")
    datadir = os.path.abspath(datadir)
    owner = state.owner_of(datadir)
    old = pg.Cluster(datadir)
    if not old.exists():
        die(f"{datadir} holds no PostgreSQL cluster to upgrade")
    if state.live_pid(datadir, owner) or old.running():
        die(f"the servers of {datadir} run; stop them first with db-server stop {datadir}")
    old_version = pg.cluster_version(old.pgdata, old.owner)
    if not os.access(paths.PG_ROOT / old_version / "bin" / "postgres", os.X_OK):
        die(f"the cluster in {old.pgdata} was made by PostgreSQL {old_version}, whose programs are "
            f"not in {paths.PG_ROOT}/{old_version}/bin; pg_upgrade needs them: install them "
            f"(apt-get install postgresql-{old_version}) and run db-server upgrade again")
    new_version = pg.newest_version()
    old_bin, new_bin = pg.version_bin(old_version), pg.version_bin(new_version)
    pg.check_socket_length(datadir)

    kept = f"{old.pgdata}.old-{old_version}"
    made = f"{old.pgdata}.upgrade"
    if os.path.lexists(kept):
        die(f"{kept} exists from an earlier upgrade; remove it once you no longer need it")
    state.run_as(old.owner, ["rm", "-rf", made], check=True)
    print(f"upgrading {old.pgdata} from PostgreSQL {old_version} to {new_version}", flush=True)
    pg.init_cluster(made, owner, new_bin)
    # pg_upgrade keeps its logs and its socket in the directory it runs in.
    done = state.run_as(old.owner, [os.path.join(new_bin, "pg_upgrade"), "-b", old_bin,
                                    "-B", new_bin, "-d", old.pgdata, "-D", made,
                                    "-U", paths.PG_ROLE, f"--socketdir={datadir}"],
                        cwd=datadir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stderr.write(os.fsdecode(done.stdout))
        state.run_as(old.owner, ["rm", "-rf", made])
        die(f"pg_upgrade failed; {old.pgdata} stays as it was")
    state.run_as(old.owner, ["rm", "-f", os.path.join(datadir, "delete_old_cluster.sh")])
    state.run_as(old.owner, ["mv", old.pgdata, kept], check=True)
    state.run_as(old.owner, ["mv", made, old.pgdata], check=True)
    try:
        server.start("ferretdb", datadir, None)
    except Exception as failure:  # any failure: the old cluster goes back
        if str(failure):
            warn(str(failure))
        warn(f"FerretDB did not answer on PostgreSQL {new_version}; the old cluster goes back")
        server.stop(datadir)
        state.run_as(old.owner, ["mv", old.pgdata, f"{old.pgdata}.failed-{new_version}"],
                     check=True)
        state.run_as(old.owner, ["mv", kept, old.pgdata], check=True)
        state.run_as(old.owner, ["rm", "-rf", f"{old.pgdata}.failed-{new_version}"])
        try:
            server.start("ferretdb", datadir, None)
        except state.Refusal as again:
            if str(again):
                warn(str(again))
            die(f"upgrade of {old.pgdata} failed; the cluster of PostgreSQL {old_version} is back "
                "in its place, but its servers did not start either (see above)")
        die(f"upgrade of {old.pgdata} failed; it runs on PostgreSQL {old_version} again")
    server.stop(datadir)
    state.run_as(old.owner, ["rm", "-rf", kept], check=True)
    print(f"upgraded {old.pgdata} to PostgreSQL {new_version}; start it with "
          f"db-server start ferretdb {datadir}")
