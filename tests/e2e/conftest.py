import uuid

import pytest

from dbservers import KINDS, running_server
from korvane_run import Workdir


@pytest.fixture(scope="session", params=KINDS, ids=KINDS)
def server(request):
    """A running server of each kind, shared by the whole session."""
    with running_server(request.param) as running:
        yield running


@pytest.fixture
def db_name():
    """A database name no other test uses, so tests sharing a server stay apart."""
    return f"korvane_{uuid.uuid4().hex[:16]}"


@pytest.fixture
def wd(server, db_name):
    """A working directory whose integrity.conf points at a live server."""
    w = Workdir(server.uri, db_name)
    yield w
    w.cleanup()


@pytest.fixture
def offline():
    """A working directory for runs that end before a server is reached."""
    w = Workdir()
    yield w
    w.cleanup()
