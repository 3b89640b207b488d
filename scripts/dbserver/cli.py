# SPDX-License-Identifier: Apache-2.0
"""db-server's command line: a table of commands, then usage()."""

import sys
from typing import Callable, List, NamedTuple

from . import maintain, server, state

USAGE = """\
usage: db-server start ferretdb|ferretdb-sqlite|jongodb DATADIR [PORT]
       db-server run ferretdb|ferretdb-sqlite|jongodb DATADIR [PORT]
       db-server stop DATADIR
       db-server uri DATADIR
       db-server psql DATADIR [PSQL ARGS...]
       db-server backup DATADIR FILE
       db-server restore DATADIR FILE
       db-server upgrade DATADIR
"""


class Command(NamedTuple):
    word: str
    least: int
    most: int  # -1: any number
    run: Callable[[List[str]], int]


def _kind(args: List[str]) -> str:
    if args[0] not in server.paths.KINDS:
        usage()
    return args[0]


def _start(args: List[str]) -> int:
    server.start(_kind(args), args[1], args[2] if len(args) > 2 else None)
    return 0


def _run(args: List[str]) -> int:
    return server.supervise(_kind(args), args[1], args[2] if len(args) > 2 else None)


COMMANDS = (
    Command("start", 2, 3, _start),
    Command("run", 2, 3, _run),
    Command("stop", 1, 1, lambda a: server.stop(a[0]) or 0),
    Command("uri", 1, 1, lambda a: server.uri(a[0]) or 0),
    Command("psql", 1, -1, lambda a: server.psql(a[0], a[1:]) or 0),
    Command("backup", 2, 2, lambda a: maintain.backup(a[0], a[1]) or 0),
    Command("restore", 2, 2, lambda a: maintain.restore(a[0], a[1]) or 0),
    Command("upgrade", 1, 1, lambda a: maintain.upgrade(a[0]) or 0),
)


def usage() -> None:
    sys.stderr.write(USAGE)
    sys.exit(2)


def main(argv: List[str]) -> int:
    for command in COMMANDS:
        if argv[:1] == [command.word]:
            args = argv[1:]
            if len(args) < command.least or (command.most >= 0 and len(args) > command.most):
                usage()
            try:
                return command.run(args)
            except state.Refusal as refusal:
                if str(refusal):
                    state.warn(str(refusal))
                return 1
            except KeyboardInterrupt:
                return 130
    usage()
    return 2
