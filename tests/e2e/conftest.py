# SPDX-License-Identifier: Apache-2.0

import uuid

import pytest

from dbservers import KINDS, running_server
from korvane_run import Workdir


@pytest.fixture(scope="session", params=KINDS, ids=KINDS)
def server(request):
    """A running server of each kind, shared by the whole session."""
    with running_server(request.param) as running:
        yield running


@pytest.fixture(scope="module")
def ferretdb():
    """A FerretDB shared by the tests of one module, for what one kind of server is
    enough to show."""
    with running_server("ferretdb") as running:
        yield running


@pytest.fixture
def own_ferretdb():
    """A FerretDB for one test alone, which it may stop, kill or start again."""
    with running_server("ferretdb") as running:
        yield running


@pytest.fixture
def db_name():
    """A database name no other test uses, so tests sharing a server stay apart."""
    return f"korvane_{uuid.uuid4().hex[:16]}"


@pytest.fixture
def wd(server, db_name):
    """A working directory whose integrity.conf points at a live server and
    names "tree" as the path to scan."""
    with Workdir(server.uri, db_name) as w:
        w.settings(path="tree")
        yield w


@pytest.fixture
def offline():
    """A working directory for runs that end before a server is reached."""
    with Workdir() as w:
        yield w
