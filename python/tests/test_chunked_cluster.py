"""The chunked path on a cluster started by its own commands: dask-scheduler and dask-worker.

The labels must be those of the program itself, also when a worker is killed in the middle
of a pass (Dask runs the task again on another worker and the tasks are pure), and a
scheduler that does not answer must be refused within seconds, with nothing written.
"""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tarnfell
from conftest import scene, scene_seeds

distributed = pytest.importorskip("distributed")
pytest.importorskip("zarr")

SCHEDULER_CMD = shutil.which("dask-scheduler")
WORKER_CMD = shutil.which("dask-worker")
pytestmark = pytest.mark.skipif(not (SCHEDULER_CMD and WORKER_CMD), reason="needs dask-scheduler and dask-worker")

SHAPE = (6, 22, 26)  # planes, rows, columns
CHUNKS = (3, 11, 9)  # 2 x 2 x 3 = 12 chunks, the last column of chunks narrower


def _group_alive(pgid):
    """The pids of the live (not zombie) processes of process group ``pgid``."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            alive.append(int(entry))
    return alive


def _running(pid):
    """Whether ``pid`` is a live process (a zombie waiting for its parent counts as ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def _wait(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.02)


class Cluster:
    """A scheduler and workers started by their commands, each in a process group of its own."""

    def __init__(self, folder, env):
        self.folder = folder
        self.env = env
        self.commands = []  # the Popen of every command started, the scheduler first
        self.address = None

    def _start(self, name, arguments):
        log = open(self.folder / f"{name}.log", "wb")
        with log:
            process = subprocess.Popen(arguments, cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.commands.append(process)
        return process

    def start_scheduler(self):
        record = self.folder / "scheduler.json"
        scheduler = self._start("scheduler", [SCHEDULER_CMD, "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                              "--no-show", "--scheduler-file", str(record)])

        def written():
            assert scheduler.poll() is None, (self.folder / "scheduler.log").read_text()
            return record.exists() and record.stat().st_size > 0

        _wait(written, 30, "the scheduler's address")
        self.address = json.loads(record.read_text())["address"]
        assert self.address.startswith("tcp://127.0.0.1:")

    def start_worker(self):
        name = f"worker{len(self.commands)}"
        (self.folder / name).mkdir()
        return self._start(name, [WORKER_CMD, self.address, "--nworkers", "1", "--nthreads", "1", "--host", "127.0.0.1",
                                  "--no-dashboard", "--name", name, "--local-directory", str(self.folder / name),
                                  "--death-timeout", "30"])

    def wait_for_workers(self, count):
        with distributed.Client(self.address, timeout=30) as client:
            client.wait_for_workers(count, timeout=30)

    def worker_pids(self):
        """The pids of the worker processes (the children of the dask-worker commands, their nannies)."""
        nannies = {p.pid for p in self.commands[1:]}
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    stat = Path(f"/proc/{entry}/stat").read_text()
                except OSError:
                    continue
                if int(stat[stat.rindex(")") + 2:].split()[1]) in nannies:
                    pids.append(int(entry))
        return pids

    def stop(self):
        """End every command and everything it started; nothing of theirs may be left running."""
        for process in reversed(self.commands):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        for process in self.commands:
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(max(0.1, deadline - time.monotonic()))
        left = {p.pid: _group_alive(p.pid) for p in self.commands}
        for pgid, pids in left.items():
            if pids:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(pgid, signal.SIGKILL)
        for process in self.commands:
            process.wait(10)
        _wait(lambda: not any(_group_alive(p.pid) for p in self.commands), 10, "the cluster's processes to end")


@contextlib.contextmanager
def started_cluster(folder, workers, env=None):
    cluster = Cluster(folder, dict(os.environ, **(env or {})))
    try:
        cluster.start_scheduler()
        for _ in range(workers):
            cluster.start_worker()
        cluster.wait_for_workers(workers)
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture(scope="module")
def volume():
    image = scene(SHAPE, seed=4)
    seeds = scene_seeds(SHAPE, (5, 9, 200)).astype(np.uint8)
    return image, seeds


@pytest.fixture(scope="module")
def expected(volume):
    return {g: tarnfell.segment(*volume, method="kruskal", geodesic=g).labels for g in (False, True)}


def _read(out):
    import zarr

    return zarr.open_array(str(out), mode="r")[...]


def test_two_workers_started_by_their_commands_give_the_programs_labels(tmp_path_factory, volume, expected):
    folder = tmp_path_factory.mktemp("plain")
    with started_cluster(folder, 2) as cluster:
        for geodesic in (False, True):
            out = folder / f"labels{int(geodesic)}.zarr"
            tarnfell.segment_chunked(*volume, str(out), method="kruskal", geodesic=geodesic, chunks=CHUNKS,
                                     scheduler=cluster.address)
            np.testing.assert_array_equal(_read(out), expected[geodesic])


# The chunk program as the workers find it: for the subcommand named in the state folder's
# "target", the first call records its pid and its parent's (the worker process) and sleeps
# before it becomes the real program, so that the test can kill the worker in the middle of
# that task. Every other call is the real program at once.
WRAPPER = """#!/usr/bin/python3 -S
import os, sys, time
state, real = {state!r}, {real!r}
try:
    target = open(os.path.join(state, "target")).read().split()
except FileNotFoundError:
    target = []
if target and sys.argv[1:2] == target[:1] and all(word in sys.argv for word in target[1:]):
    try:
        os.mkdir(os.path.join(state, "claimed"))
    except FileExistsError:
        pass
    else:
        with open(os.path.join(state, "pids.part"), "w") as record:
            record.write("%d %d" % (os.getpid(), os.getppid()))
        os.rename(os.path.join(state, "pids.part"), os.path.join(state, "pids"))
        time.sleep(20)
        open(os.path.join(state, "survived"), "w").close()
os.execv(real, [real] + sys.argv[1:])
"""


@pytest.fixture(scope="module")
def delaying_cluster(tmp_path_factory):
    """Three workers whose chunk program is the wrapper above."""
    folder = tmp_path_factory.mktemp("killed")
    state = folder / "state"
    state.mkdir()
    wrapper = folder / "tarnfell-chunk"
    wrapper.write_text(WRAPPER.format(state=str(state), real=tarnfell.find_chunk_program()))
    wrapper.chmod(0o755)
    with started_cluster(folder, 3, {"TARNFELL_CHUNK_BIN": str(wrapper)}) as cluster:
        cluster.state = state
        cluster.wrapper = wrapper
        yield cluster


class Killer(threading.Thread):
    """Waits for the wrapper's record, then kills the worker process that runs the task."""

    def __init__(self, cluster):
        super().__init__(daemon=True)
        self.cluster = cluster
        self.task = self.worker = None
        self.error = None

    def run(self):
        record = self.cluster.state / "pids"
        try:
            _wait(record.exists, 30, "the chunk program's record")
            self.task, self.worker = map(int, record.read_text().split())
            assert self.worker in self.cluster.worker_pids(), "the chunk program runs in a worker process"
            os.kill(self.worker, signal.SIGKILL)
        except BaseException as error:  # reported by the test
            self.error = error


@pytest.mark.parametrize("geodesic, target", [
    (False, "summary"),  # the first pass
    (False, "global"),  # the one task in the middle
    (False, "labels"),  # the second pass
    (True, "widest"),  # the first pass of the geodesic path
    (True, "summary --geodesic"),  # the summaries of the reconstructed weights
], ids=lambda v: str(v).replace(" ", ""))
def test_a_worker_killed_in_a_task_leaves_the_labels_unchanged(delaying_cluster, tmp_path, volume, expected, geodesic,
                                                               target, monkeypatch):
    cluster = delaying_cluster
    monkeypatch.setenv("TARNFELL_CHUNK_BIN", str(cluster.wrapper))  # wherever the program is looked up
    for name in ("claimed", "pids", "survived"):
        with contextlib.suppress(FileNotFoundError):
            os.rmdir(cluster.state / name) if name == "claimed" else os.unlink(cluster.state / name)
    (cluster.state / "target").write_text(target)
    cluster.wait_for_workers(3)
    killer = Killer(cluster)
    killer.start()
    out = tmp_path / "labels.zarr"
    try:
        tarnfell.segment_chunked(*volume, str(out), method="kruskal", geodesic=geodesic, chunks=CHUNKS,
                                 scheduler=cluster.address)
    finally:
        (cluster.state / "target").unlink()
        killer.join(30)
    assert killer.error is None, killer.error
    np.testing.assert_array_equal(_read(out), expected[geodesic])
    assert not (cluster.state / "survived").exists(), "the task went on after its worker was killed"
    assert not _running(killer.worker)
    # The chunk program dies with the worker that started it rather than running on alone.
    _wait(lambda: not _running(killer.task), 5, "the killed worker's chunk program to end")
    assert os.listdir(tmp_path) == ["labels.zarr"], "only the finished array is left"


@contextlib.contextmanager
def silent_listener():
    """A port that takes connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


@contextlib.contextmanager
def closed_port():
    """A port bound but not listening: every connection is refused, and no one else gets it meanwhile."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


@pytest.mark.parametrize("port", [silent_listener, closed_port], ids=["silent", "refused"])
def test_a_scheduler_that_does_not_answer_is_refused_within_seconds(tmp_path, volume, port):
    image, seeds = volume
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "seeds.npy", seeds)
    out = tmp_path / "labels.zarr"
    with port() as number:
        address = f"tcp://127.0.0.1:{number}"
        began = time.monotonic()
        with pytest.raises(Exception, match=str(number)):
            tarnfell.segment_chunked(image, seeds, str(out), scheduler=address)
        api_seconds = time.monotonic() - began
        began = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "tarnfell", "chunked", "-a", "1", "-i", "image.npy", "-m",
                               "seeds.npy", "-o", "labels.zarr", "--scheduler", address], cwd=tmp_path,
                              capture_output=True, text=True, timeout=60)
        cli_seconds = time.monotonic() - began
    assert api_seconds < 20 and cli_seconds < 25, (api_seconds, cli_seconds)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and str(number) in lines[0], done.stderr
    assert sorted(os.listdir(tmp_path)) == ["image.npy", "seeds.npy"], "nothing is written"
