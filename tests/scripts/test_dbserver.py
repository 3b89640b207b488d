# SPDX-License-Identifier: Apache-2.0
"""scripts/db-server's pieces, without a server: paths and socket lengths,
connection strings, state files (hostile ones too), the pid checks and the
ping's wire format."""

import os
import pathlib
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
sys.path.insert(0, str(SCRIPTS))

from dbserver import cli, paths, ping, state  # noqa: E402

ROOT = os.geteuid() == 0


class TempDir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dbserver-test-")
        self.addCleanup(shutil.rmtree, self.dir)


class PathsTest(unittest.TestCase):
    def test_a_socket_path_fits_up_to_107_bytes_counted_as_bytes(self):
        for path, fits in (("/" + "a" * 106, True), ("/" + "a" * 107, False),
                           ("/" + "é" * 53, True), ("/" + "é" * 54, False)):
            with self.subTest(path=path):
                self.assertEqual(paths.socket_fits(path), fits)

    def test_roots_local_database_keeps_its_socket_in_a_directory_of_its_own(self):
        self.assertEqual(paths.socket_path("/d", True), "/d/socket/ferretdb.sock")
        self.assertEqual(paths.socket_path("/d", False), "/d/ferretdb.sock")

    def test_connection_strings_percent_encode_every_byte_of_a_socket_path(self):
        cases = (
            ("/var/lib/korvane/db/socket/ferretdb.sock",
             "mongodb://%2Fvar%2Flib%2Fkorvane%2Fdb%2Fsocket%2Fferretdb.sock"),
            ("/t/a b%c?d#e@f:g,h", "mongodb://%2Ft%2Fa%20b%25c%3Fd%23e%40f%3Ag%2Ch"),
            ("/t/-._~", "mongodb://%2Ft%2F-._~"),
            (os.fsdecode(b"/t/\xff\xc3\xa9"), "mongodb://%2Ft%2F%FF%C3%A9"),
            ("127.0.0.1:27017", "mongodb://127.0.0.1:27017"),
        )
        for address, uri in cases:
            with self.subTest(address=address):
                self.assertEqual(paths.address_uri(address), uri)
        self.assertEqual(paths.pg_url("/d b/postgresql"),
                         "postgres://ferretdb@/ferretdb?host=%2Fd%20b%2Fpostgresql")

    def test_root_finds_the_servers_in_the_system_place_others_in_their_cache(self):
        name = f"ferretdb-{paths.FERRETDB_VERSION}-{paths.patch_id()}"
        env = {"HOME": "/home/u", "XDG_CACHE_HOME": ""}
        with mock.patch.dict(os.environ, env), mock.patch("os.geteuid", return_value=0):
            self.assertEqual(paths.ferretdb_bin(), paths.SYSTEM_DIR / name)
            self.assertEqual(paths.jongodb_bin(), paths.SYSTEM_DIR / "jongodb/bin/jongodb")
        with mock.patch.dict(os.environ, env), mock.patch("os.geteuid", return_value=1000):
            self.assertEqual(paths.ferretdb_bin(), pathlib.Path(f"/home/u/.cache/korvane/bin/{name}"))
        with mock.patch.dict(os.environ, {**env, "KORVANE_FERRETDB": "/x/f", "KORVANE_JONGODB": "/x/j"}):
            self.assertEqual((paths.ferretdb_bin(), paths.jongodb_bin()),
                             (pathlib.Path("/x/f"), pathlib.Path("/x/j")))


class StateTest(TempDir):
    def test_state_values_are_taken_only_in_their_own_form(self):
        cases = (
            ("server.pid", b"1234\n", "1234"),
            ("server.pid", b"1234", "1234"),
            ("server.kind", b"ferretdb-sqlite\n", "ferretdb-sqlite"),
            ("server.port", b"27017\n", "27017"),
            ("server.socket", b"/d/ferretdb.sock\n", "/d/ferretdb.sock"),
            ("server.pid", b"", None),
            ("server.pid", b"1234567890\n", None),
            ("server.pid", b"12\n13\n", None),
            ("server.pid", b"-1\n", None),
            ("server.pid", b"1 ; rm -rf /\n", None),
            ("server.kind", b"mongod\n", None),
            ("server.kind", b"ferretdb\nx\n", None),
            ("server.port", b"123456\n", None),
            ("server.socket", b"relative/ferretdb.sock\n", None),
        )
        for name, data, value in cases:
            with self.subTest(name=name, data=data):
                path = os.path.join(self.dir, name)
                if value is None:
                    with self.assertRaisesRegex(state.Refusal, "holds an unexpected value; refusing"):
                        state.check_state(path, data, state.PATTERNS[name])
                else:
                    self.assertEqual(state.check_state(path, data, state.PATTERNS[name]), value)

    def test_state_written_is_read_back_and_forgotten(self):
        self.assertIsNone(state.read_state(self.dir, "server.pid", None))
        state.write_state(self.dir, "server.pid", "42", None)
        self.assertEqual(os.stat(os.path.join(self.dir, "server.pid")).st_mode & 0o777, 0o600)
        self.assertEqual(state.read_state(self.dir, "server.pid", None), "42")
        state.forget_server(self.dir, None)
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_recorded_socket_outside_the_data_directory_is_refused(self):
        for recorded, ok in ((f"{self.dir}/ferretdb.sock", True),
                             (f"{self.dir}/socket/ferretdb.sock", True),
                             ("/run/other.sock", False),
                             (f"{self.dir}/../ferretdb.sock", False)):
            with self.subTest(recorded=recorded):
                state.write_state(self.dir, "server.socket", recorded, None)
                if ok:
                    self.assertEqual(state.listen_address(self.dir, None), recorded)
                else:
                    with self.assertRaisesRegex(state.Refusal, "names a socket outside"):
                        state.listen_address(self.dir, None)
        os.unlink(os.path.join(self.dir, "server.socket"))
        state.write_state(self.dir, "server.port", "5", None)
        self.assertEqual(state.listen_address(self.dir, None), "127.0.0.1:5")

    @unittest.skipUnless(ROOT, "reading as another owner needs root")
    def test_root_reads_state_as_the_owner_so_a_link_to_a_secret_gives_nothing(self):
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o755)
        datadir = os.path.join(self.dir, "db")
        os.mkdir(datadir)
        secret = os.path.join(self.dir, "secret")
        with open(secret, "w") as f:
            f.write("77\n")
        os.chmod(secret, 0o600)
        os.symlink(secret, os.path.join(datadir, "server.pid"))
        os.chown(datadir, nobody.pw_uid, nobody.pw_gid)
        owner = state.owner_of(datadir)
        self.assertEqual(owner, (nobody.pw_uid, nobody.pw_gid))
        self.assertIsNone(state.read_state(datadir, "server.pid", owner))
        self.assertEqual(state.read_state(datadir, "server.pid", None), "77")  # as root it would
        # What root writes for the owner, the owner owns.
        state.write_state(datadir, "server.kind", "ferretdb", owner)
        self.assertEqual(os.stat(os.path.join(datadir, "server.kind")).st_uid, nobody.pw_uid)


class PidTest(TempDir):
    def server(self, name="ferretdb-old"):
        """A process that runs a copy of sleep called name in self.dir/bin."""
        os.makedirs(os.path.join(self.dir, "bin"), exist_ok=True)
        program = os.path.join(self.dir, "bin", name)
        shutil.copy(shutil.which("sleep"), program)
        process = subprocess.Popen([program, "60"])
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process, program

    def record(self, pid, kind):
        state.write_state(self.dir, "server.pid", str(pid), None)
        state.write_state(self.dir, "server.kind", kind, None)

    def test_only_a_live_process_of_the_recorded_kinds_binary_counts_as_the_server(self):
        process, program = self.server("ferretdb-v1-abc")
        gone = subprocess.Popen(["true"])
        gone.wait()
        env = {"KORVANE_FERRETDB": program, "KORVANE_JONGODB": "/nonexistent/jongodb"}
        with mock.patch.dict(os.environ, env):
            for pid, kind, found in ((process.pid, "ferretdb", True),
                                     (process.pid, "ferretdb-sqlite", True),
                                     (process.pid, "jongodb", False),
                                     # A pid reused by another program is not ours.
                                     (os.getpid(), "ferretdb", False),
                                     (gone.pid, "ferretdb", False)):
                with self.subTest(pid=pid, kind=kind):
                    self.record(pid, kind)
                    self.assertEqual(state.live_pid(self.dir, None),
                                     (pid, kind) if found else None)

    def test_a_ferretdb_started_from_an_earlier_build_in_the_cache_is_still_ours(self):
        process, _ = self.server("ferretdb-v1.0-000000000000")
        env = {"XDG_CACHE_HOME": os.path.join(self.dir, "cache"),
               "KORVANE_FERRETDB": "/nonexistent/ferretdb"}
        os.makedirs(os.path.join(self.dir, "cache", "korvane"))
        os.symlink(os.path.join(self.dir, "bin"), os.path.join(self.dir, "cache", "korvane", "bin"))
        with mock.patch.dict(os.environ, env):
            self.record(process.pid, "ferretdb")
            self.assertEqual(state.live_pid(self.dir, None), (process.pid, "ferretdb"))
            self.record(process.pid, "jongodb")
            self.assertIsNone(state.live_pid(self.dir, None))

    def test_a_process_that_ignores_term_is_killed_after_the_timeout(self):
        stubborn = subprocess.Popen([sys.executable, "-c",
                                     "import signal, time\n"
                                     "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                     "print(flush=True)\ntime.sleep(60)"], stdout=subprocess.PIPE)
        stubborn.stdout.readline()
        with mock.patch("sys.stderr") as err:
            state.stop_pid(stubborn.pid, timeout=0.3)
        self.assertEqual(stubborn.wait(timeout=5), -signal.SIGKILL)
        stubborn.stdout.close()
        self.assertIn("ignored TERM", "".join(c.args[0] for c in err.write.call_args_list))


def op_msg_reply(fields: bytes) -> bytes:
    """An OP_MSG reply whose section-0 document holds the raw BSON elements fields."""
    doc = struct.pack("<i", len(fields) + 5) + fields + b"\0"
    body = struct.pack("<I", 0) + b"\0" + doc
    return struct.pack("<iiii", 16 + len(body), 9, 1, ping.OP_MSG) + body


class PingTest(TempDir):
    def test_the_ping_is_one_op_msg_of_ping_1_on_admin(self):
        message = ping.ping_message(7)
        length, request, response_to, opcode, flags, kind = struct.unpack_from("<iiiiIb", message)
        self.assertEqual((length, request, response_to, opcode, flags, kind),
                         (len(message), 7, 0, 2013, 0, 0))
        doc = message[21:]
        self.assertEqual(struct.unpack_from("<i", doc)[0], len(doc))
        self.assertEqual(doc[4:], b"\x10ping\0\x01\0\0\0\x02$db\0\x06\0\0\0admin\0\0")

    def test_only_ok_1_is_an_answer(self):
        double = lambda v: b"\x01ok\0" + struct.pack("<d", v)  # noqa: E731
        cases = ((double(1.0), True), (double(0.0), False),
                 (b"\x10ok\0" + struct.pack("<i", 1), True),
                 (b"\x02errmsg\0\x05\0\0\0nope\0" + double(1.0), True),
                 (b"\x02errmsg\0\x05\0\0\0nope\0", False), (b"", False))
        for fields, ok in cases:
            with self.subTest(fields=fields):
                self.assertEqual(ping.reply_ok(op_msg_reply(fields)[16:]), ok)

    def serve(self, reply: bytes) -> str:
        """A socket that answers one connection with reply; returns its path."""
        path = os.path.join(self.dir, "s.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.listen()
        self.addCleanup(listener.close)
        self.received = []

        def answer():
            connection, _ = listener.accept()
            with connection:
                self.received.append(connection.recv(1024))
                connection.sendall(reply)
        threading.Thread(target=answer, daemon=True).start()
        return path

    def test_a_server_that_answers_ok_is_up_and_one_that_hangs_up_is_not(self):
        self.assertTrue(ping.ping(self.serve(op_msg_reply(b"\x01ok\0" + struct.pack("<d", 1.0))), 5))
        self.assertEqual(self.received, [ping.ping_message()])
        os.unlink(os.path.join(self.dir, "s.sock"))
        self.assertFalse(ping.ping(self.serve(b""), 5))
        self.assertFalse(ping.ping(os.path.join(self.dir, "none.sock"), 1))

    def test_waiting_stops_when_the_server_exits(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        why = ping.wait_for_ping(os.path.join(self.dir, "none.sock"), gone.pid, 5)
        self.assertEqual(why, f"the server (pid {gone.pid}) exited")


class CommandLineTest(unittest.TestCase):
    def test_a_wrong_command_line_prints_the_usage_and_exits_2(self):
        for argv in ([], ["launch", "d"], ["start", "ferretdb"], ["start", "mongod", "d"],
                     ["stop"], ["stop", "a", "b"], ["uri"], ["backup", "d"], ["upgrade"]):
            with self.subTest(argv=argv), mock.patch("sys.stderr"):
                with self.assertRaises(SystemExit) as exited:
                    cli.main(argv)
                self.assertEqual(exited.exception.code, 2)


if __name__ == "__main__":
    unittest.main()
