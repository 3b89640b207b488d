# SPDX-License-Identifier: Apache-2.0

"""Proxies between korvane and a database server, for faults a real
deployment has: a server that goes away for a while, and replica set members.

A Proxy listens on a loopback port of its own and passes every message on to
the server behind it. It reads the wire protocol's message frames (OP_MSG, and
OP_QUERY/OP_REPLY for the driver's first handshake), so it can

- cut: drop every connection and refuse new ones for some seconds, as a
  server restart or a replica-set election does; cut_at_reply arms a cut for
  the moment the server answers the n-th insert into a collection, so that
  the server has stored that batch and the client never hears of it (after
  holding that answer for a while, if asked);
- answer the n-th insert into a collection itself, without passing it on
  (answer_insert), or add fields to the server's answer (amend_reply), as a
  server that refuses a whole command, or one whose write concern failed;
- play a member of a replica set (replica_set makes the set): it answers
  hello/isMaster as the primary or a secondary of the set, and as a
  secondary refuses writes, and reads that do not allow a secondary, with the
  server's "not primary" errors; step_down_at hands the primary's role to the
  other member when a given insert arrives, as an election does.

Each proxy runs an asyncio loop on a thread of its own, so the test's thread
is free to run korvane and wait for it.
"""

import asyncio
import contextlib
import dataclasses
import socket
import struct
import threading
import time
from typing import Dict, Iterator, List, Optional, Tuple

import bson

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013

HELLO = {"hello", "ismaster", "isMaster"}
WRITES = {"insert", "update", "delete", "findAndModify", "create", "drop", "createIndexes"}
READS = {"find", "aggregate", "count", "distinct", "getMore", "listCollections"}


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def _read_frame(reader: asyncio.StreamReader) -> bytes:
    header = await reader.readexactly(16)
    (length,) = struct.unpack_from("<i", header)
    return header + await reader.readexactly(length - 16)


def _frame(request_id: int, response_to: int, opcode: int, payload: bytes) -> bytes:
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, opcode) + payload


def _msg(response_to: int, document: dict) -> bytes:
    """An OP_MSG reply holding document."""
    return _frame(0, response_to, OP_MSG, struct.pack("<I", 0) + b"\0" + bson.encode(document))


def _command(frame: bytes) -> Optional[dict]:
    """The command document of a request, or None for anything else."""
    (opcode,) = struct.unpack_from("<i", frame, 12)
    if opcode == OP_MSG:
        # Flags, then sections; the body (kind 0) is the command.
        at = 20
        while at < len(frame):
            kind = frame[at]
            if kind == 0:
                (size,) = struct.unpack_from("<i", frame, at + 1)
                return bson.decode(frame[at + 1:at + 1 + size])
            (size,) = struct.unpack_from("<i", frame, at + 1)
            at += 1 + size
        return None
    if opcode == OP_QUERY:
        end = frame.index(b"\0", 20)
        if not frame[20:end].endswith(b".$cmd"):
            return None
        (size,) = struct.unpack_from("<i", frame, end + 9)
        query = bson.decode(frame[end + 9:end + 9 + size])
        return query.get("$query", query)
    return None


def _rewrite_reply(frame: bytes, change) -> bytes:
    """frame with its reply document passed through change(document)."""
    request_id, response_to, opcode = struct.unpack_from("<iii", frame, 4)
    if opcode == OP_MSG:
        (flags,) = struct.unpack_from("<I", frame, 16)
        (size,) = struct.unpack_from("<i", frame, 21)
        document = change(bson.decode(frame[21:21 + size]))
        # Flag bit 0 announces a checksum, which no longer fits: dropped.
        payload = struct.pack("<I", flags & ~1) + b"\0" + bson.encode(document)
    elif opcode == OP_REPLY:
        (size,) = struct.unpack_from("<i", frame, 36)
        document = change(bson.decode(frame[36:36 + size]))
        payload = frame[16:36] + bson.encode(document)
    else:
        return frame
    return _frame(request_id, response_to, opcode, payload)


@dataclasses.dataclass
class _Fault:
    """What happens to the nth insert into collection."""
    collection: str
    nth: int
    cut: Optional[float] = None  # seconds of a cut when the server answers
    hold: float = 0  # seconds the server's answer is held before the cut
    answer: Optional[dict] = None  # sent instead of passing the insert on
    amend: Optional[dict] = None  # fields added to the server's answer


@dataclasses.dataclass
class _ReplicaSet:
    name: str
    hosts: List[str]
    primary: str
    election: int = 1
    # (collection, nth insert) at which the primary steps down.
    step_down: Optional[Tuple[str, int]] = None


class Proxy:
    """A proxy on 127.0.0.1:port in front of the server at target_port."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.port = _free_port()
        # The set this proxy is a member of, shared by its members.
        self.replica_set: Optional[_ReplicaSet] = None
        # Commands by name that this proxy passed on to the server, and
        # inserts by collection.
        self.forwarded: Dict[str, int] = {}
        self.inserts: Dict[str, int] = {}
        # (monotonic start, seconds) of each cut so far.
        self.cuts: List[Tuple[float, float]] = []
        self._armed: List[_Fault] = []
        self._connections = set()
        self._server: Optional[asyncio.base_events.Server] = None
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._call(self._listen())

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    @property
    def uri(self) -> str:
        return f"mongodb://{self.address}"

    @property
    def role(self) -> Optional[str]:
        if self.replica_set is None:
            return None
        return "primary" if self.replica_set.primary == self.address else "secondary"

    def step_down_at(self, collection: str, nth: int) -> None:
        """When the nth insert into collection reaches the primary, the other
        member becomes the primary and that insert is refused."""
        with self._lock:
            self.replica_set.step_down = (collection, nth)

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout=30)

    async def _listen(self) -> None:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port,
                                                  reuse_address=True)

    def cut(self, seconds: float) -> None:
        """Drops every connection at once and refuses new ones for seconds."""
        self._call(self._cut(seconds))

    def cut_at_reply(self, collection: str, nth: int, seconds: float, hold: float = 0) -> None:
        """Arms a cut of seconds for when the server answers the nth insert
        into collection, or, when that answer was lost in an earlier cut (the
        client sends on several connections at once), the first later insert
        it answers: that answer never reaches the client. With hold, the
        answer is held that many seconds before the cut. One answer meets one
        cut, the one armed for the earliest insert."""
        with self._lock:
            self._armed.append(_Fault(collection, nth, cut=seconds, hold=hold))

    def answer_insert(self, collection: str, nth: int, reply: dict) -> None:
        """Answers the nth insert into collection with reply; the server never
        sees that insert."""
        with self._lock:
            self._armed.append(_Fault(collection, nth, answer=reply))

    def amend_reply(self, collection: str, nth: int, fields: dict) -> None:
        """Adds fields to the server's answer to the nth insert into collection."""
        with self._lock:
            self._armed.append(_Fault(collection, nth, amend=fields))

    def _faults(self, insert: Tuple[str, int], answered: bool) -> List[_Fault]:
        """Takes the armed faults of insert: those that answer it, or the others
        (a cut also when armed for an earlier insert, and at most one)."""
        collection, nth = insert
        with self._lock:
            due = [f for f in self._armed
                   if f.collection == collection and (f.answer is not None) == answered
                   and (f.nth == nth or (f.cut is not None and f.nth < nth))]
            cuts = sorted((f for f in due if f.cut is not None), key=lambda f: f.nth)
            due = [f for f in due if f.cut is None] + cuts[:1]
            for f in due:
                self._armed.remove(f)
        return due

    def wait_until_back(self, timeout: float) -> None:
        """Waits until every cut so far is over and the port listens again."""
        deadline = time.monotonic() + timeout
        while self._server is None or not self._server.is_serving() or self._cut_pending():
            assert time.monotonic() < deadline, "the proxy did not come back"
            time.sleep(0.05)

    def _cut_pending(self) -> bool:
        with self._lock:
            return bool(self.cuts) and time.monotonic() < self.cuts[-1][0] + self.cuts[-1][1]

    async def _cut(self, seconds: float) -> None:
        with self._lock:
            self.cuts.append((time.monotonic(), seconds))
        if self._server is not None:
            self._server.close()
            self._server = None
        for writer in list(self._connections):
            writer.transport.abort()
        self._connections.clear()
        self._loop.call_later(seconds, lambda: asyncio.ensure_future(self._listen()))

    def close(self) -> None:
        async def stop():
            if self._server is not None:
                self._server.close()
            for writer in list(self._connections):
                writer.transport.abort()
            others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in others:
                task.cancel()
            await asyncio.gather(*others, return_exceptions=True)
        self._call(stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)

    async def _serve(self, client_reader, client_writer) -> None:
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         self.target_port)
        except OSError:
            client_writer.transport.abort()
            return
        self._connections.update((client_writer, server_writer))
        # request id -> (collection of an insert or None, hello?)
        pending: Dict[int, Tuple[Optional[str], bool]] = {}
        try:
            # Either side ending (a closed connection, a cut) ends both.
            pumps = [asyncio.ensure_future(self._requests(client_reader, client_writer,
                                                          server_writer, pending)),
                     asyncio.ensure_future(self._replies(server_reader, client_writer, pending))]
            await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
            for pump in pumps:
                pump.cancel()
            await asyncio.gather(*pumps, return_exceptions=True)
        finally:
            for writer in (client_writer, server_writer):
                self._connections.discard(writer)
                writer.transport.abort()

    async def _requests(self, reader, client_writer, server_writer, pending) -> None:
        while True:
            frame = await _read_frame(reader)
            (request_id,) = struct.unpack_from("<i", frame, 4)
            command = _command(frame) or {}
            name = next(iter(command), "")
            with self._lock:
                collection = None
                if name == "insert":
                    collection = command["insert"]
                    self.inserts[collection] = self.inserts.get(collection, 0) + 1
                    collection = (collection, self.inserts[collection])
                    members = self.replica_set
                    if members is not None and members.step_down == collection:
                        members.step_down = None
                        members.primary = next(h for h in members.hosts if h != self.address)
                        members.election += 1
                refusal = self._refusal(name, command)
            if refusal is None and collection is not None:
                answers = self._faults(collection, answered=True)
                refusal = answers[0].answer if answers else None
            if refusal is None:
                with self._lock:
                    self.forwarded[name] = self.forwarded.get(name, 0) + 1
            else:
                client_writer.write(_msg(request_id, refusal))
                continue
            pending[request_id] = (collection, name in HELLO)
            server_writer.write(frame)
            await server_writer.drain()

    async def _replies(self, reader, client_writer, pending) -> None:
        while True:
            frame = await _read_frame(reader)
            (response_to,) = struct.unpack_from("<i", frame, 8)
            insert, hello = pending.pop(response_to, (None, False))
            for fault in self._faults(insert, answered=False) if insert is not None else []:
                if fault.amend is not None:
                    frame = _rewrite_reply(frame, lambda reply, f=fault: {**reply, **f.amend})
                if fault.cut is not None:
                    await asyncio.sleep(fault.hold)
                    await self._cut(fault.cut)
                    return
            if hello and self.role is not None:
                frame = _rewrite_reply(frame, self._member_hello)
            client_writer.write(frame)
            await client_writer.drain()

    def _member_hello(self, reply: dict) -> dict:
        """The server's hello reply as this member of the set would send it."""
        with self._lock:
            members = self.replica_set
            primary = self.role == "primary"
            for key in ("ismaster", "isWritablePrimary"):
                if key in reply:
                    reply[key] = primary
            reply.update(setName=members.name, setVersion=1, hosts=members.hosts,
                         primary=members.primary, me=self.address, secondary=not primary)
            if primary:
                reply["electionId"] = bson.ObjectId("7fffffff%016x" % members.election)
        return reply

    def _refusal(self, name: str, command: dict) -> Optional[dict]:
        """What a secondary answers instead of the server, or None."""
        if self.role != "secondary":
            return None
        if name in WRITES:
            return {"ok": 0.0, "errmsg": "not primary", "code": 10107,
                    "codeName": "NotWritablePrimary"}
        mode = command.get("$readPreference", {}).get("mode", "primary")
        if name in READS and mode == "primary":
            return {"ok": 0.0, "errmsg": "not primary and secondaryOk=false", "code": 13435,
                    "codeName": "NotPrimaryNoSecondaryOk"}
        return None


@contextlib.contextmanager
def proxy(target_port: int) -> Iterator[Proxy]:
    """A plain Proxy in front of target_port for the length of the block."""
    p = Proxy(target_port)
    try:
        yield p
    finally:
        p.close()


@contextlib.contextmanager
def replica_set(target_port: int, name: str = "rs0") -> Iterator[Tuple[Proxy, Proxy]]:
    """(secondary, primary): two members of the replica set name, both in
    front of the one server at target_port."""
    secondary = Proxy(target_port)
    primary = Proxy(target_port)
    members = _ReplicaSet(name, [secondary.address, primary.address], primary.address)
    # The members share one lock, as they share the set's state.
    primary._lock = secondary._lock
    secondary.replica_set = primary.replica_set = members
    try:
        yield secondary, primary
    finally:
        secondary.close()
        primary.close()


@contextlib.contextmanager
def silent_server() -> Iterator[str]:
    """The address of a port that takes connections and never answers on
    them, as a server that hangs does, for the length of the block."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        # The kernel completes the connections; nobody reads from them.
        listener.listen(64)
        yield "127.0.0.1:%d" % listener.getsockname()[1]
