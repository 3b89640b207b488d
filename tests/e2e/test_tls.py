# SPDX-License-Identifier: Apache-2.0

"""TLS to the database: korvane checks the server's certificate and name,
shows a client certificate whose key is locked with a password, and never
shows either password."""

import os
import subprocess
import tempfile
import urllib.parse

import pytest

from dbservers import free_port, running_server

USER, PASSWORD = "scanner", "sc@n+pw"
KEY_PASSWORD = "k3y&p;w%d"  # "&", ";" and "%" must be escaped in the options
SECRETS = [s.encode() for s in (PASSWORD, urllib.parse.quote(PASSWORD, safe=""), KEY_PASSWORD,
                                urllib.parse.quote(KEY_PASSWORD, safe=""))]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(directory):
    """A throwaway CA; a server certificate for the name "localhost" only, so
    that 127.0.0.1 is the wrong name for it; and a client certificate with its
    key, locked with KEY_PASSWORD, in one file."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=korvane test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", cwd=directory)
    for name, subject, extra in (("server", "/CN=localhost", ["-nodes"]),
                                 ("client", "/CN=scanner",
                                  ["-passout", f"pass:{KEY_PASSWORD}"])):
        openssl("req", "-newkey", "rsa:2048", *extra, "-keyout", f"{name}.key",
                "-out", f"{name}.csr", "-subj", subject, cwd=directory)
        with open(os.path.join(directory, f"{name}.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n" if name == "server" else
                    "extendedKeyUsage=clientAuth\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2",
                "-extfile", f"{name}.ext", cwd=directory)
    with open(os.path.join(directory, "client-with-key.pem"), "wb") as out:
        for part in ("client.pem", "client.key"):
            with open(os.path.join(directory, part), "rb") as f:
                out.write(f.read())


@pytest.fixture(scope="module")
def server():
    """A FerretDB that requires a login, and whose TLS port (.tls_port) wants a
    client certificate from the test CA; .pki is the directory of the files."""
    with tempfile.TemporaryDirectory(prefix="korvane-pki-") as pki:
        make_pki(pki)
        # Run by root, the server runs as the account korvane: its files must
        # be readable by it. They are a throwaway test CA's.
        if os.geteuid() == 0:
            os.chmod(pki, 0o755)
            for name in ("server.pem", "server.key", "ca.pem"):
                os.chmod(os.path.join(pki, name), 0o644)
        tls_port = free_port()
        env = {"FERRETDB_LISTEN_TLS": f"127.0.0.1:{tls_port}",
               "FERRETDB_LISTEN_TLS_CERT_FILE": os.path.join(pki, "server.pem"),
               "FERRETDB_LISTEN_TLS_KEY_FILE": os.path.join(pki, "server.key"),
               "FERRETDB_LISTEN_TLS_CA_FILE": os.path.join(pki, "ca.pem")}
        with running_server("ferretdb", auth=(USER, PASSWORD), env=env) as running:
            running.tls_port = tls_port
            running.pki = pki
            yield running


def tls_uri(server, host="localhost", ca=True, client=True, key_password=KEY_PASSWORD,
            extra=""):
    """A connection string to the TLS port; extra adds options."""
    options = ["authSource=admin"]
    if ca:
        options.append("tlsCAFile=" + urllib.parse.quote(os.path.join(server.pki, "ca.pem")))
    if client:
        options.append("tlsCertificateKeyFile=" +
                       urllib.parse.quote(os.path.join(server.pki, "client-with-key.pem")))
    if key_password is not None:
        options.append("tlsCertificateKeyFilePassword=" + urllib.parse.quote(key_password, safe=""))
    if extra:
        options.append(extra)
    return (f"mongodb://{USER}:{urllib.parse.quote(PASSWORD, safe='')}@{host}:{server.tls_port}"
            f"/?{'&'.join(options)}")


def run(wd, db_name, uri, *args):
    wd.settings(path="tree", database=db_name, databaseHost=uri)
    r = wd.run(*args)
    for secret in SECRETS:
        assert secret not in r.out and secret not in r.err, f"{secret!r} shown by {args}"
    return r


@pytest.fixture
def wd(offline):
    offline.tree({"a": b"1", "sub/b": b"2"})
    return offline


@pytest.mark.parametrize("extra", [
    "tls=true&authMechanism=SCRAM-SHA-256",
    "ssl=true",  # the older name; the tls... options alone also turn TLS on
    "",
], ids=["tls-scram-sha-256", "ssl", "implied"])
def test_stores_and_reads_through_tls(wd, server, db_name, extra):
    uri = tls_uri(server, extra=extra)
    r = run(wd, db_name, uri, "scan")
    assert (r.status, r.err) == (0, b"")
    [report] = server.client[db_name]["report"].find()
    hashes = server.client[db_name]["fileHash"].find({"reportID": report["_id"]})
    assert sorted(h["filePath"] for h in hashes) == ["tree/a", "tree/sub/b"]
    rid = str(report["_id"])
    for args, lines in ((["list"], 1), (["data", rid], 2), (["compare", rid, rid], 0)):
        r = run(wd, db_name, uri, *args)
        assert (r.status, r.err, r.out.count(b"\n")) == (0, b"", lines), args


@pytest.mark.parametrize("uri_args, message", [
    # The server's certificate is not signed by anything in the system's
    # trust store.
    (dict(ca=False), b"TLS handshake failed: certificate verify failed (20): "
                     b"unable to get local issuer certificate calling hello on 'localhost:%d'"),
    # Signed by the CA, but for another name.
    (dict(host="127.0.0.1"), b"TLS handshake failed: certificate verify failed (64): "
                             b"IP address mismatch calling hello on '127.0.0.1:%d'"),
], ids=["unknown-ca", "wrong-name"])
def test_refuses_a_server_it_cannot_verify(wd, server, db_name, uri_args, message):
    r = run(wd, db_name, tls_uri(server, **uri_args), "scan")
    assert r.status == 1
    assert r.log == [message % server.tls_port]
    assert db_name not in server.client.list_database_names()


@pytest.mark.parametrize("uri_args", [
    dict(host="127.0.0.1", extra="tlsAllowInvalidHostnames=true"),
    dict(ca=False, extra="tlsInsecure=true"),
], ids=["allow-invalid-hostnames", "insecure"])
def test_the_checks_that_can_be_waived(wd, server, db_name, uri_args):
    r = run(wd, db_name, tls_uri(server, **uri_args), "scan")
    assert (r.status, r.err) == (0, b"")
    assert server.client[db_name]["fileHash"].count_documents({}) == 2


def test_tls_files_that_cannot_be_used_fail_at_once(wd, server, db_name):
    pki = server.pki
    cases = [
        (tls_uri(server, key_password="wrong"),
         b"tlsCertificateKeyFile: cannot read a private key in %s/client-with-key.pem (none there, "
         b"or locked with another tlsCertificateKeyFilePassword)" % pki.encode()),
        (tls_uri(server, key_password=None),
         b"tlsCertificateKeyFile: cannot read a private key in %s/client-with-key.pem (none there, "
         b"or locked with another tlsCertificateKeyFilePassword)" % pki.encode()),
        (tls_uri(server).replace("ca.pem", "missing.pem"),
         b"tlsCAFile: open %s/missing.pem: no such file or directory" % pki.encode()),
        (tls_uri(server).replace("ca.pem", "ca.key"),
         b"tlsCAFile: no certificate in %s/ca.key" % pki.encode()),
        (tls_uri(server, extra="tlsInsecure=true&tlsAllowInvalidHostnames=true"),
         b"connection URL options tlsInsecure and tlsAllowInvalidHostnames cannot both be given"),
        (tls_uri(server, extra="tls=maybe"), b"bad value for tls (not shown: the options hold a "
                                              b"password)"),
        (tls_uri(server, extra="tlsAllowInvalidCertificates=true"),
         b"unsupported connection URL option (not shown: the options hold a password)"),
    ]
    for uri, message in cases:
        r = run(wd, db_name, uri, "scan")
        assert (r.status, r.log) == (1, [message]), uri
    assert db_name not in server.client.list_database_names()



def test_x509_logs_in_with_the_client_certificate(wd, server, db_name):
    """No user name is needed: the certificate names the user. FerretDB has no
    X.509 login, so its refusal of the command shows that korvane sent one."""
    uri = tls_uri(server, extra="authMechanism=MONGODB-X509")
    uri = uri.replace(f"{USER}:{urllib.parse.quote(PASSWORD, safe='')}@", "")
    uri = uri.replace("authSource=admin&", "")  # the login goes to $external
    r = run(wd, db_name, uri, "list")
    assert (r.status, r.out, r.log) == (1, b"", [b"no such command: 'authenticate'"])
