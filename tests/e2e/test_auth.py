# SPDX-License-Identifier: Apache-2.0

"""Logging in: connection strings with a user and password against a server
that requires authentication."""

import os
import subprocess
import time

import pytest

from dbservers import running_server
from korvane_run import KORVANE, LOG_LINE, Result

# alice is in "admin"; her password holds the characters that must be
# written as percent escapes in a connection string.
ALICE = "Pa@ss+w:rd%9"
ALICE_WRITTEN = "Pa%40ss%2Bw%3Ard%259"
# bob is in "team"; a "+" in the connection string stands for a space.
BOB = "team pass phrase"
BOB_WRITTEN = "team+pass+phrase"
WRONG = "N0t!right"
WRONG_WRITTEN = "N0t%21right"
SECRETS = [s.encode() for s in (ALICE, ALICE_WRITTEN, BOB, BOB_WRITTEN, WRONG, WRONG_WRITTEN)]


@pytest.fixture(scope="module")
def server():
    with running_server("ferretdb", auth=("alice", ALICE)) as running:
        running.client["team"].command("createUser", "bob", pwd=BOB, roles=[],
                                       mechanisms=["SCRAM-SHA-1"])
        yield running


@pytest.fixture
def wd(offline):
    """A working directory with a one-file tree; every run writes its own settings."""
    offline.tree({"f": b"1"})
    return offline


def run(wd, server, db_name, uri, *args):
    """Runs korvane with uri ({addr}: the server, {db}: the test's database).

    When the connection string names the database, the database setting is
    left empty so that the run stores there; either way it is db_name.
    """
    names_db = "{db}" in uri
    uri = uri.format(addr=f"127.0.0.1:{server.port}", db=db_name)
    wd.settings(path="tree", databaseHost=uri, database="" if names_db else db_name)
    start = time.monotonic()
    r = wd.run(*args)
    r.took = time.monotonic() - start
    for secret in SECRETS:
        assert secret not in r.out and secret not in r.err, f"{secret!r} shown by {args}"
    return r


@pytest.mark.parametrize("uri", [
    f"mongodb://alice:{ALICE_WRITTEN}@{{addr}}",
    f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=SCRAM-SHA-1",
    f"alice:{ALICE_WRITTEN}@{{addr}}/{{db}}?authSource=admin&authMechanism=SCRAM-SHA-1",
    f"bob:{BOB_WRITTEN}@{{addr}}/team?authSource=team",
    f"bob:{BOB_WRITTEN}@{{addr}}/{{db}}?authSource=team",
    f"bob:{BOB.replace(' ', '%20')}@{{addr}}/team",
    f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=SCRAM-SHA-256",
], ids=["default", "scram-sha-1", "admin-source", "team-source", "source-and-db", "from-path",
        "scram-sha-256"])
def test_a_login_that_succeeds_serves_every_command(wd, server, db_name, uri):
    r = run(wd, server, db_name, uri, "scan")
    assert (r.status, r.err) == (0, b"")
    [report] = server.client[db_name]["report"].find()
    rid = str(report["_id"])
    assert server.client[db_name]["fileHash"].count_documents({"reportID": report["_id"]}) == 1

    r = run(wd, server, db_name, uri, "list")
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(b'{ObjectId("%s") nightly web 1 tree ' % rid.encode())
    r = run(wd, server, db_name, uri, "data", rid)
    assert (r.status, r.err, r.out.count(b"\n")) == (0, b"", 1)
    r = run(wd, server, db_name, uri, "compare", rid, rid)
    assert (r.status, r.out, r.err) == (0, b"", b"")


@pytest.mark.parametrize("uri, message", [
    (f"alice:{WRONG_WRITTEN}@{{addr}}", b"Authentication failed."),
    # Without authSource the login goes to the database the string names.
    (f"alice:{ALICE_WRITTEN}@{{addr}}/{{db}}", b"Authentication failed."),
    (f"bob:{BOB_WRITTEN}@{{addr}}/?authSource=admin", b"Authentication failed."),
    (f"bob:{BOB_WRITTEN}@{{addr}}/team?authSource=admin", b"Authentication failed."),
    ("alice@{addr}", b"Authentication failed."),
    (f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=MONGODB-CR", b"no such command: 'getnonce'"),
    (f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=MONGO-CR", b"no such command: 'getnonce'"),
    # Refused at once: the certificate that would name the user is missing.
    (f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=MONGODB-X509",
     b"authentication mechanism MONGODB-X509 needs tls=true and tlsCertificateKeyFile"),
    ("{addr}/?authMechanism=MONGODB-X509",
     b"authentication mechanism MONGODB-X509 needs tls=true and tlsCertificateKeyFile"),
    (f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=GSSAPI",
     b"unsupported authentication mechanism: GSSAPI"),
    # Refused before any server is asked: nothing listens on port 1.
    (f"alice:{ALICE_WRITTEN}@127.0.0.1:1/?authMechanism=GSSAPI&gssapiServiceName=db",
     b"unsupported authentication mechanism: GSSAPI"),
    (f"alice:{WRONG_WRITTEN}@{{addr}}/?authMechanism=SCRAM-SHA-256", b"Authentication failed."),
    ("{addr}", b"Command find requires authentication"),
], ids=["wrong-password", "source-from-path", "wrong-source", "wrong-source-with-db",
        "no-password", "mongodb-cr", "mongo-cr", "x509", "x509-without-user", "gssapi",
        "gssapi-no-server", "scram-sha-256", "no-credentials"])
def test_a_login_that_fails_ends_the_run(wd, server, db_name, uri, message):
    r = run(wd, server, db_name, uri, "list")
    assert (r.status, r.out, r.log) == (1, b"", [message])
    assert r.took < 5


def test_a_wrong_password_fails_every_command_and_stores_nothing(wd, server, db_name):
    uri = f"alice:{WRONG_WRITTEN}@{{addr}}"
    rid = "0123456789abcdef01234567"
    for args in (["scan"], ["list"], ["data", rid], ["compare", rid, rid]):
        r = run(wd, server, db_name, uri, *args)
        assert (r.status, r.log) == (1, [b"Authentication failed."]), args
        assert r.took < 5
        if args != ["scan"]:
            assert r.out == b""
    assert server.client[db_name].list_collection_names() == []


def test_a_mechanism_the_server_refuses_by_name(wd, server, db_name):
    r = run(wd, server, db_name, f"alice:{ALICE_WRITTEN}@{{addr}}/?authMechanism=PLAIN", "list")
    assert (r.status, r.out) == (1, b"")
    # The server's message runs over more than one line; its first line is
    # the log line.
    first = LOG_LINE.match(r.err.split(b"\n")[0])
    assert first and first.group(1) == b'Unsupported authentication mechanism "PLAIN".'
    assert r.took < 5


# A password written without its escapes, one reserved character in each,
# around the marker SECRET. Whether the string is refused or the login fails,
# no command shows any part of the password, in its output or its log.
@pytest.mark.parametrize("password", [f"pa{c}SECRET" for c in "?@/#[]:%+&;=, "] + ["a?b=cSECRET"])
def test_no_command_shows_a_password_written_without_escapes(wd, server, db_name, password):
    uri = f"mongodb://alice:{password}@{{addr}}/"
    rid = "0123456789abcdef01234567"
    korvanectl = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")
    runs = [run(wd, server, db_name, uri, *args)
            for args in (["scan"], ["list"], ["data", rid], ["compare", rid, rid])]
    for args in (["check"], ["init"], ["reports"], ["diff", rid, rid],
                 ["prune", "--keep", "1", "--dry-run"]):
        p = subprocess.run([korvanectl, *args], cwd=wd.path, capture_output=True, timeout=60)
        runs.append(Result(p.returncode, p.stdout, p.stderr))
    for r in runs:
        assert r.status != 0
        assert b"SECRET" not in r.out and b"SECRET" not in r.err, r.err
    assert server.client[db_name].list_collection_names() == []


# korvanectl's check and init find a login the server refuses before they
# scan the tree, and leave nothing behind.
@pytest.mark.parametrize("uri, message", [
    ("{addr}/{db}", b"find report: Command find requires authentication"),
    (f"alice:{WRONG_WRITTEN}@{{addr}}/{{db}}?authSource=admin", b"Authentication failed."),
    (f"bob:{WRONG_WRITTEN}@{{addr}}/{{db}}?authSource=team", b"Authentication failed."),
], ids=["no-login", "wrong-password", "wrong-user-password"])
def test_korvanectl_finds_a_refused_login_before_it_scans(wd, server, db_name, uri, message):
    korvanectl = os.path.join(os.path.dirname(os.path.abspath(KORVANE)), "korvanectl")
    wd.settings(path="tree", database="", databaseHost=uri.format(addr=f"127.0.0.1:{server.port}",
                                                                  db=db_name))
    os.chmod(os.path.join(wd.path, "integrity.conf"), 0o600)
    for args in (["check"], ["init"]):
        p = subprocess.run([korvanectl, *args], cwd=wd.path, capture_output=True, timeout=60)
        r = Result(p.returncode, p.stdout, p.stderr)
        assert (r.status, r.out, r.log) == (2, b"", [message.replace(b"{db}", db_name.encode())]), args
        for secret in SECRETS:
            assert secret not in r.err
    assert db_name not in server.client.list_database_names()
