import uuid

import pytest

from dbservers import KINDS, running_server


@pytest.fixture(scope="session", params=KINDS, ids=KINDS)
def server(request):
    """A running server of each kind, shared by the whole session."""
    with running_server(request.param) as running:
        yield running


@pytest.fixture
def db_name():
    """A database name no other test uses, so tests sharing a server stay apart."""
    return f"korvane_{uuid.uuid4().hex[:16]}"
