# SPDX-License-Identifier: Apache-2.0

"""File names that are not UTF-8, or that JSON has to escape, come back from
the database byte for byte: through data, through compare, and to any
driver that reads the stored bytes."""

import hashlib
import os
import re
import struct

import pytest
from bson.codec_options import CodecOptions
from bson.raw_bson import RawBSONDocument


NAMES = [
    b"\xff\xfeinvalid",
    # Two names that a replacement character would make one.
    b"twin\xff",
    b"twin\xfe",
    b"lone\xc3",
    b"caf\xc3\xa9",
    "line\u2028separator".encode(),
    b'quote"back\\slash',
    b"ctl\x01\x1f\x7f",
    b"<html>&amp;",
]

# The stored documents as they are: a string that is not UTF-8 is decoded
# with its bytes kept, and raw() gives them back.
KEEP_BYTES = CodecOptions(unicode_decode_error_handler="surrogateescape")


def raw(text):
    return text.encode("utf-8", "surrogateescape")


def raw_filter(rid, path):
    """{reportID: rid, filePath: path} with path's bytes as they are."""
    body = (b"\x07reportID\x00" + rid.binary
            + b"\x02filePath\x00" + struct.pack("<i", len(path) + 1) + path + b"\x00")
    return RawBSONDocument(struct.pack("<i", len(body) + 5) + body + b"\x00",
                           KEEP_BYTES.with_options(document_class=RawBSONDocument))


@pytest.fixture
def wd(wd, server):
    """conftest's working directory, with a tree of the names in NAMES."""
    if server.kind == "jongodb":
        pytest.skip("jongodb stores U+FFFD in place of bytes that are not UTF-8")
    base = os.path.join(wd.path, "tree").encode()
    os.makedirs(base)
    for name in NAMES:
        with open(os.path.join(base, name), "wb") as f:
            f.write(name)
    return wd


def stored_pairs(server, db_name, rid):
    coll = server.client[db_name].get_collection("fileHash", codec_options=KEEP_BYTES)
    return {(raw(d["filePath"]), raw(d["hash"])) for d in coll.find({"reportID": rid})}


def printed_pairs(out):
    """{(path, digest)} from the lines data prints."""
    pairs = set()
    for line in out.split(b"}\n")[:-1]:
        m = re.fullmatch(rb'\{ObjectId\("[0-9a-f]{24}"\) ObjectId\("[0-9a-f]{24}"\) (.*) ([0-9a-f]{32})',
                         line, re.S)
        assert m, line
        pairs.add((m.group(1), m.group(2)))
    return pairs


def reports(server, db_name):
    return [d["_id"] for d in server.client[db_name]["report"].find()]


def test_names_come_back_byte_for_byte(wd, server, db_name):
    assert wd.run("scan").status == 0
    [rid] = reports(server, db_name)
    want = {(b"tree/" + n, hashlib.md5(n).hexdigest().encode()) for n in NAMES}

    assert stored_pairs(server, db_name, rid) == want
    r = wd.run("data", str(rid))
    assert (r.status, r.err) == (0, b"")
    assert printed_pairs(r.out) == want
    r = wd.run("compare", str(rid), str(rid))
    assert (r.status, r.out, r.err) == (0, b"", b"")


def test_compare_tells_apart_names_that_differ_in_bytes_that_are_not_utf8(wd, server, db_name):
    assert wd.run("scan").status == 0
    tree = os.path.join(wd.path, "tree").encode()
    with open(os.path.join(tree, b"twin\xff"), "ab") as f:
        f.write(b"changed")
    os.unlink(os.path.join(tree, b"lone\xc3"))
    assert wd.run("scan").status == 0
    old, new = reports(server, db_name)

    r = wd.run("compare", str(old), str(new))
    assert (r.status, r.err) == (0, b"")
    findings = sorted(f for f in r.out.split(b"\n\n") if f)
    assert findings == [
        b"ERROR - hashes don't match: tree/twin\xff\n" + hashlib.md5(b"twin\xff").hexdigest().encode()
        + b"\n" + hashlib.md5(b"twin\xffchanged").hexdigest().encode(),
        b"ERROR - missing file: tree/lone\xc3",
    ]
    # A filter keeps its bytes too.
    coll = server.client[db_name].get_collection("fileHash", codec_options=KEEP_BYTES)
    [doc] = coll.find(raw_filter(new, b"tree/twin\xfe"))
    assert raw(doc["filePath"]) == b"tree/twin\xfe"
