# SPDX-License-Identifier: Apache-2.0
"""The ping that tells whether a server answers: {ping: 1, $db: "admin"}
in one OP_MSG, by hand, so that db-server needs no driver."""

import socket
import struct
import time
from typing import Optional

OP_MSG = 2013
_INT32 = struct.Struct("<i")


def bson_document(fields: dict) -> bytes:
    """BSON of a flat document of str and int (int32) values."""
    body = b""
    for name, value in fields.items():
        key = name.encode() + b"\0"
        if isinstance(value, int):
            body += b"\x10" + key + _INT32.pack(value)
        else:
            text = value.encode() + b"\0"
            body += b"\x02" + key + _INT32.pack(len(text)) + text
    return _INT32.pack(len(body) + 5) + body + b"\0"


def ping_message(request_id: int = 1) -> bytes:
    payload = struct.pack("<I", 0) + b"\0" + bson_document({"ping": 1, "$db": "admin"})
    return struct.pack("<iiii", 16 + len(payload), request_id, 0, OP_MSG) + payload


def reply_ok(reply: bytes) -> bool:
    """Whether an OP_MSG reply's body (after the header) says ok: 1."""
    if len(reply) < 10 or reply[4] != 0:
        return False
    doc = reply[5:]
    (length,) = _INT32.unpack_from(doc)
    at, end = 4, min(length, len(doc)) - 1
    sizes = {0x01: 8, 0x10: 4, 0x12: 8, 0x08: 1, 0x07: 12, 0x09: 8, 0x11: 8, 0x0A: 0}
    while at < end:
        kind = doc[at]
        name_end = doc.index(b"\0", at + 1)
        name = doc[at + 1:name_end]
        at = name_end + 1
        if name == b"ok":
            if kind == 0x01:
                return struct.unpack_from("<d", doc, at)[0] == 1.0
            if kind in (0x10, 0x12, 0x08):
                return int.from_bytes(doc[at:at + sizes[kind]], "little", signed=True) == 1
            return False
        if kind in sizes:
            at += sizes[kind]
        elif kind in (0x02, 0x0D, 0x0E):
            at += 4 + _INT32.unpack_from(doc, at)[0]
        elif kind in (0x03, 0x04):
            at += _INT32.unpack_from(doc, at)[0]
        elif kind == 0x05:
            at += 5 + _INT32.unpack_from(doc, at)[0]
        else:
            return False
    return False


def _read(sock: socket.socket, count: int) -> bytes:
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return data


def ping(address: str, timeout: float = 5) -> bool:
    """Whether the server at address (a socket's path or 127.0.0.1:PORT)
    answers the ping with ok: 1."""
    if address.startswith("/"):
        family, where = socket.AF_UNIX, address
    else:
        host, port = address.rsplit(":", 1)
        family, where = socket.AF_INET, (host, int(port))
    try:
        with socket.socket(family) as sock:
            sock.settimeout(timeout)
            sock.connect(where)
            sock.sendall(ping_message())
            (length,) = _INT32.unpack(_read(sock, 4))
            if not 16 <= length <= 16 << 20:
                return False
            header = _read(sock, 12)
            if struct.unpack("<iii", header)[2] != OP_MSG:
                return False
            return reply_ok(_read(sock, length - 16))
    except (OSError, ValueError, struct.error):
        return False


def socket_answers(path: str) -> bool:
    """Whether a server accepts connections on the socket at path."""
    with socket.socket(socket.AF_UNIX) as sock:
        return sock.connect_ex(path) == 0


def exited(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


def wait_for_ping(address: str, pid: int, timeout: float) -> Optional[str]:
    """Waits until the server at address answers, pid ends or the time is
    up; None when it answered, otherwise why not."""
    deadline = time.monotonic() + timeout
    while True:
        if exited(pid):
            return f"the server (pid {pid}) exited"
        left = deadline - time.monotonic()
        if left <= 0:
            return f"the server did not answer a ping within {timeout:g} s"
        if ping(address, min(left, 5)):
            return None
        time.sleep(0.05)
