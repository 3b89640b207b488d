# SPDX-License-Identifier: Apache-2.0

"""What the benchmark scripts share.

The scripts (bench/scan, store, compare, scale, history, charts) are
executables in this directory, which Python puts first on sys.path when it
runs one of them, so each of them imports this module as `benchlib`.

Here: paths and sizes, logging, the command line options they have in
common, the korvane binary, its configuration and its scan output, running
korvane with its output on a pipe, a FerretDB of each kind through
scripts/db-server, the CPU-time gauges (the server's with its PostgreSQL
cluster), the generated tree of bench/store, compare and history, the
summary of measured runs and the results file.
"""

import argparse
import importlib.util
import json
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from importlib.machinery import SourceFileLoader
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DB_SERVER = ROOT / "scripts/db-server"
DEFAULT_KORVANE = ROOT / "build/release/korvane"
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
KIB = 1024
MIB = 1024 * 1024

PARA_COUNT = 2
# The unknown option makes korvane's connect fail at once, after the scan and before
# any network contact, so the timings hold the scan and not a 10-second connect wait.
PLACEHOLDER_DB = "mongodb://127.0.0.1:1/?connect=direct&benchmark=nostore"
CHECKED_RE = re.compile(rb"\nNumber of files checked: \d+\n")
COUNTS_RE = re.compile(rb"\nNumber of files found: (\d+)\nNumber of files checked: (\d+)\n\Z")
ID_RE = re.compile(r'\{ObjectId\("([0-9a-f]{24})"\) ')


def load_bench_script(name):
    """The bench script bench/NAME as a module (a script has no .py name to import by),
    for the trees and runs it defines."""
    loader = SourceFileLoader("bench_" + name, str(HERE / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def stop_on_signals():
    """Turn TERM and HUP into an exception, so `finally` blocks stop the server and
    put the trees back."""
    def handler(signum, _frame):
        raise SystemExit("interrupted by signal %d" % signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)


# --------------------------------------------------------------- command line

def argument_parser(doc):
    """A parser whose --help shows the script's docstring as it is written."""
    return argparse.ArgumentParser(description=doc,
                                   formatter_class=argparse.RawDescriptionHelpFormatter)


def add_korvane_options(ap, build=True):
    """--korvane, and --no-build for a script that rebuilds the default binary."""
    ap.add_argument("--korvane", default=str(DEFAULT_KORVANE),
                    help="korvane binary (default: build/release/korvane)")
    if build:
        ap.add_argument("--no-build", action="store_true", help="never rebuild korvane")


def add_json_option(ap, name):
    ap.add_argument("--json", type=Path, default=HERE / "out" / name,
                    help="results file (default: bench/out/%s)" % name)


def add_out_option(ap, what):
    ap.add_argument("--out", type=Path, default=HERE / "out",
                    help="directory for %s and the database (default: bench/out)" % what)


def add_port_option(ap):
    ap.add_argument("--port", type=int, help="FerretDB port (default: a free one)")


# ------------------------------------------------------------- the korvane binary

def ensure_korvane(path, build):
    """Absolute path of a usable korvane; rebuild the default one when it is stale."""
    path = Path(path).resolve()
    if build and path == DEFAULT_KORVANE:
        sources = [ROOT / "CMakeLists.txt", ROOT / "CMakePresets.json"]
        sources += [p for p in (ROOT / "src").rglob("*") if p.is_file()]
        newest = max(p.stat().st_mtime for p in sources if p.exists())
        if not path.exists() or path.stat().st_mtime < newest:
            log("korvane: %s is missing or older than the sources, building it" % path)
            for cmd in (["cmake", "--preset", "release"],
                        ["cmake", "--build", "--preset", "release"]):
                subprocess.run(cmd, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    if not os.access(path, os.X_OK):
        sys.exit("no korvane binary at %s" % path)
    return str(path)


def write_conf(workdir, tree_path, uri, database=None, para_count=PARA_COUNT):
    """workdir/integrity.conf for a scan of tree_path storing into uri (and database)."""
    text = ('reportName="bench"\nhost="bench"\npath="%s"\nparaCount="%d"\ndatabaseHost="%s"\n'
            % (tree_path, para_count, uri))
    if database is not None:
        text += 'database="%s"\n' % database
    with open(os.path.join(workdir, "integrity.conf"), "w") as f:
        f.write(text)


def parse_scan(data, para_count=PARA_COUNT):
    """korvane scan stdout -> ([(digest, path)] in printed order, found, checked), all
    bytes; raises ValueError when the output is not of that form."""
    prefix = b"ParaCount: %d" % para_count
    if not data.startswith(prefix):
        raise ValueError("output does not start with %r" % prefix)
    rest = data[len(prefix):]
    m = COUNTS_RE.search(rest)
    if not m:
        raise ValueError("output does not end with the two count lines")
    body = rest[:m.start()]
    pairs = []
    if body:
        if not body.endswith(b"\n"):
            raise ValueError("digest lines not followed by an empty line")
        for line in body[:-1].split(b"\n"):
            digest, sep, path = line.partition(b" ")
            if not sep or not re.fullmatch(rb"[0-9a-f]{32}", digest):
                raise ValueError("bad digest line %r" % line[:120])
            pairs.append((digest, path))
    return pairs, int(m.group(1)), int(m.group(2))


def printed_pairs(data):
    """[(digest, path)] as strings of a scan that checked every file it found and
    printed a line for each; raises ValueError."""
    pairs, found, checked = parse_scan(data)
    if found != len(pairs) or checked != len(pairs):
        raise ValueError("counts %d/%d for %d lines" % (found, checked, len(pairs)))
    return [(digest.decode(), path.decode()) for digest, path in pairs]


def run_piped(argv, cwd, err_path, on_output=None, on_checked=None, env=None):
    """Run argv with stdin from /dev/null, stderr into err_path and stdout on a pipe,
    whose pieces go to on_output(piece) as they arrive; on_checked(pid) is called once,
    as soon as korvane's "Number of files checked" line has arrived.
    Returns (exit status, rusage)."""
    with open(err_path, "wb") as err:
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err)
        fd, window = p.stdout.fileno(), b""
        while True:
            chunk = os.read(fd, MIB)
            if not chunk:
                break
            if on_checked is not None and window is not None:
                window = window[-64:] + chunk
                if CHECKED_RE.search(window):
                    on_checked(p.pid)
                    window = None
            if on_output is not None:
                on_output(chunk)
        _, status, ru = os.wait4(p.pid, 0)
        p.stdout.close()
    return os.waitstatus_to_exitcode(status), ru


# --------------------------------------------------------------- the database

# The servers a script can store into. Each is started by scripts/db-server as the
# kind of the same name, but ferretdb-noindex, which is a ferretdb whose event
# trigger that indexes reportID is dropped before the first collection.
SERVER_KINDS = {
    "ferretdb": "FerretDB on PostgreSQL with the reportID index, as scripts/db-server runs it: "
                "the main job's database",
    "ferretdb-noindex": "the same without the index (its event trigger dropped)",
    "ferretdb-sqlite": "FerretDB on SQLite, the main job's database before",
}


class Server:
    """One FerretDB of a kind in SERVER_KINDS on a fresh data directory, through
    scripts/db-server.

    quiet: log nothing about starting and stopping; remove: delete the data
    directory on stop; db_server: the scripts/db-server to use (that of an
    earlier checkout starts the FerretDB build and settings of that version)."""

    def __init__(self, datadir, port=None, quiet=False, remove=False, kind="ferretdb",
                 db_server=DB_SERVER):
        if kind not in SERVER_KINDS:
            raise ValueError("unknown server kind %r" % kind)
        self.datadir, self.port, self.pid, self.uri = Path(datadir).resolve(), port, None, None
        self.quiet, self.remove, self.kind = quiet, remove, kind
        self.db_server = str(db_server)

    def start(self):
        d = self.datadir
        if d.exists():
            # Never wipe a directory that does not look like one of ours.
            if any(d.iterdir()) and not (d / "server.log").exists():
                sys.exit("%s exists and is not a db-server data directory" % d)
            subprocess.run([self.db_server, "stop", str(d)], check=True, stdout=subprocess.DEVNULL)
            shutil.rmtree(d)
        kind = "ferretdb" if self.kind == "ferretdb-noindex" else self.kind
        # On TCP, as korvane's peers in the benchmarks reach it; 0 picks a free port.
        # (An earlier db-server listens on TCP anyway, and picks a port when given none.)
        argv = [self.db_server, "start", kind, str(d)]
        if self.port or self.db_server == str(DB_SERVER):
            argv.append(str(self.port or 0))
        out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout
        if not self.quiet:
            log("db: " + out.strip())
        self.uri = subprocess.run([self.db_server, "uri", str(d)], check=True, capture_output=True,
                                  text=True).stdout.strip()
        self.pid = int((d / "server.pid").read_text())
        if self.kind == "ferretdb-noindex":
            subprocess.run([self.db_server, "psql", str(d), "-q", "-c",
                            "DROP EVENT TRIGGER korvane_index_new_collections"], check=True)
        return self

    def cpu_s(self):
        """CPU seconds of the server so far: FerretDB's and, on PostgreSQL, its
        cluster's; 0 when it is not running."""
        return proc_cpu_s(self.pid) + cluster_cpu_s(self.datadir)

    def stop(self):
        if self.pid is not None:
            out = subprocess.run([self.db_server, "stop", str(self.datadir)], capture_output=True,
                                 text=True)
            if not self.quiet:
                log("db: " + (out.stdout or out.stderr).strip())
            self.pid = None
        if self.remove and self.datadir.exists() and (self.datadir / "server.log").exists():
            shutil.rmtree(self.datadir)

    def connect(self):
        """A pymongo client that has pinged the server, and what the results record of the
        two."""
        import pymongo  # only here, so that --help works without it
        client = pymongo.MongoClient(self.uri)
        client.admin.command("ping")
        return client, {"uri": self.uri, "version": self.version(client),
                        "pymongo": pymongo.version, "pymongo_c": pymongo.has_c()}

    def version(self, client):
        try:
            info = client.admin.command("buildInfo")
            return "%s (ferretdb %s)" % (info.get("version"),
                                         info.get("ferretdb", {}).get("version", "?"))
        except Exception as e:  # only informative
            return "unknown: %s" % e

    def peak_rss_kib(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except (OSError, TypeError):
            pass
        return None


# ------------------------------------------------------------ the noise gauge

def busy_cpu_s():
    """CPU seconds the whole machine has spent busy since boot (from /proc/stat)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal ...
    return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / CLOCK_TICK


def proc_cpu_s(pid):
    """User + system CPU seconds of a live process (all its threads); 0 when pid is
    None or the process is gone."""
    if pid is None:
        return 0.0
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return 0.0
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def cluster_cpu_s(datadir):
    """CPU seconds of the PostgreSQL cluster under a ferretdb data directory: its
    postmaster with its ended children, and its living children; 0 without a
    cluster."""
    try:
        pm = int((Path(datadir) / "postgresql/postmaster.pid").read_text().split()[0])
    except (OSError, ValueError, IndexError, TypeError):
        return 0.0
    total = 0.0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pm:
            total += sum(int(x) for x in fields[11:15]) / CLOCK_TICK
        elif int(fields[1]) == pm:
            total += (int(fields[11]) + int(fields[12])) / CLOCK_TICK
    return total


def self_cpu_s():
    t = os.times()
    return t.user + t.system


class Gauge:
    """Snapshots of time and CPU use; between two of them, who kept the machine busy."""

    def __init__(self, server):
        self.server = server

    def snap(self):
        return {"t": time.perf_counter(), "busy": busy_cpu_s(), "self": self_cpu_s(),
                "server": self.server.cpu_s()}

    @staticmethod
    def between(a, b, client_cpu=None):
        """client_cpu: CPU of the measured client process; None when it is this script."""
        wall = b["t"] - a["t"]
        own = b["self"] - a["self"]
        server = b["server"] - a["server"]
        client = own if client_cpu is None else client_cpu
        known = server + own + (0.0 if client_cpu is None else client_cpu)
        return {"wall_s": wall, "client_cpu_s": client, "server_cpu_s": server,
                "other_cores": max(0.0, b["busy"] - a["busy"] - known) / wall if wall else 0.0}


def run_korvane(korvane, argv, cwd, gauge, scratch, mark_checked=False):
    """Run korvane with stdout on a pipe; time the whole run and, with mark_checked,
    the parts before and after its "Number of files checked" line arrived (korvane's
    CPU up to then is read from /proc)."""
    err_path = os.path.join(scratch, "korvane.stderr")
    chunks, mark = [], None

    def on_checked(pid):
        nonlocal mark
        mark = (gauge.snap(), proc_cpu_s(pid))

    s0 = gauge.snap()
    status, ru = run_piped([korvane] + argv, cwd, err_path, chunks.append,
                           on_checked if mark_checked else None)
    s2 = gauge.snap()
    stderr = Path(err_path).read_bytes().decode("utf-8", "replace")
    cpu = ru.ru_utime + ru.ru_stime
    r = {"exit": status, "stderr": stderr[-600:], "stderr_lines": stderr.count("\n"),
         "stdout": b"".join(chunks), "whole": Gauge.between(s0, s2, cpu)}
    if mark is not None:
        s1, cpu1 = mark
        r["before"] = Gauge.between(s0, s1, cpu1)
        r["after"] = Gauge.between(s1, s2, cpu - cpu1)
    return r


# --------------------------------------------------- the tree of store and compare

TREE_VERSION = 1
TREE_SEED = 510_271


def tree_params(files, dirs):
    return {"version": TREE_VERSION, "seed": TREE_SEED, "files": files, "dirs": dirs,
            "min": 0, "max": 512}


def rel_path(params, i):
    """Path of file i relative to the tree root; directory d holds a contiguous range."""
    return "d%03d/f%06d.bin" % (i * params["dirs"] // params["files"], i)


def content(params, i):
    """Bytes of file i: each file has its own generator, so any file can be rewritten alone."""
    rng = random.Random("%d:%d" % (params["seed"], i))
    return rng.randbytes(rng.randint(params["min"], params["max"]))


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_file(path, data, flags=os.O_WRONLY | os.O_CREAT | os.O_TRUNC):
    fd = os.open(path, flags, 0o644)
    try:
        write_all(fd, data)
    finally:
        os.close(fd)


def tree_stats(root):
    files = size = 0
    for dirpath, _dirs, names in os.walk(root):
        for name in names:
            files += 1
            size += os.lstat(os.path.join(dirpath, name)).st_size
    return {"files": files, "bytes": size}


def prepare_tree(base, params):
    """Make base/files hold the tree of params (reused if the manifest matches); return info."""
    base.mkdir(parents=True, exist_ok=True)
    manifest_path, root = base / "manifest.json", base / "files"
    try:
        manifest = json.loads(manifest_path.read_text())
    except (OSError, ValueError):
        manifest = None
    if manifest and manifest.get("params") == params and root.is_dir():
        stats = tree_stats(root)
        if stats == manifest.get("stats"):
            log("tree: reusing %s (%d files, %.1f MiB)"
                % (root, stats["files"], stats["bytes"] / 2**20))
            return dict(stats, path=str(root))
        log("tree: %s does not match its manifest, generating it again" % root)
    if manifest_path.exists():
        manifest_path.unlink()
    if root.exists():
        shutil.rmtree(root)
    log("tree: generating %d files in %d directories under %s ..."
        % (params["files"], params["dirs"], root))
    t0 = time.perf_counter()
    tmp = base / ".files.tmp"
    if tmp.exists():
        shutil.rmtree(tmp)
    made = set()
    for i in range(params["files"]):
        rel = rel_path(params, i)
        d = tmp / rel.split("/")[0]
        if d not in made:
            d.mkdir(parents=True)
            made.add(d)
        write_file(tmp / rel, content(params, i))
    os.rename(tmp, root)
    stats = tree_stats(root)
    manifest_path.write_text(json.dumps({"params": params, "stats": stats}, indent=1))
    log("tree: %d files, %.1f MiB in %.1f s" % (stats["files"], stats["bytes"] / 2**20,
                                               time.perf_counter() - t0))
    return dict(stats, path=str(root))


def tree_bench_parser(doc, json_name):
    """The parser of a script that times korvane on this tree: the options it shares
    with the other one, up to --dirs."""
    ap = argument_parser(doc)
    add_korvane_options(ap)
    add_out_option(ap, "the tree")
    add_json_option(ap, json_name)
    ap.add_argument("--runs", type=int, default=3, help="measured rounds (default 3)")
    ap.add_argument("--files", type=int, default=100_000, help="files in the tree (default 100000)")
    ap.add_argument("--dirs", type=int, default=100, help="directories in the tree (default 100)")
    return ap


def pick_changes(files, changed, deleted, seed):
    """(changed, deleted): disjoint sorted lists of file numbers below files, fixed by seed."""
    picked = random.Random(seed).sample(range(files), changed + deleted)
    return sorted(picked[:changed]), sorted(picked[changed:])


# ------------------------------------------------------------------- results

def wall_stats(walls):
    """Median, least and greatest wall time, and the spread: (max - min) / median in %."""
    med = statistics.median(walls)
    return {"median_s": med, "min_s": min(walls), "max_s": max(walls),
            "spread_pct": 100 * (max(walls) - min(walls)) / med if med else 0.0}


def summarize_phases(phases, items=None):
    """phases: Gauge.between dicts of the measured runs; items: documents per run, for a
    rate (docs_s)."""
    s = wall_stats([p["wall_s"] for p in phases])
    if items is not None:
        s["docs_s"] = items / s["median_s"] if s["median_s"] else None
    s.update(client_cpu_s=statistics.median(p["client_cpu_s"] for p in phases),
             server_cpu_s=statistics.median(p["server_cpu_s"] for p in phases),
             other_cores=statistics.median(p["other_cores"] for p in phases),
             runs=phases)
    return s


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def machine_info():
    with open("/proc/cpuinfo") as f:
        cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), None)
    return {"cpu_count": os.cpu_count(), "kernel": platform.release(), "cpu": cpu}


def print_noise_line(during, results):
    """The note under a table on the "other" column and the load average."""
    print("  other: cores kept busy by other processes during the %s (noise; the machine has "
          "%d); load average at start %s, at end %s" % (
              during, os.cpu_count(), " ".join(results["machine"]["loadavg"]),
              " ".join(results["loadavg_end"])))


def write_results(path, results):
    """Write the results file and say where it is."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(results, indent=1))
    print("\nresults written to %s" % path)
