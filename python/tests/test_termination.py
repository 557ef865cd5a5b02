"""SIGTERM, SIGHUP and SIGKILL to ``python3 -m tarnfell`` and to the painter while the program runs.

The program is a stand-in that records where and as what it runs, then sleeps;
each process gets a temporary root of its own, which must be empty afterwards.
"""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

from test_paint_api import Remote, call, painter_process, png
from test_program import running, slow_program, wait_for_start


@pytest.fixture
def slow(tmp_path, monkeypatch):
    """The stand-in as the program of every process started, their temporary root, the stand-in's records."""
    program, state = slow_program(tmp_path)
    root = tmp_path / "tmp"
    root.mkdir()
    for name, value in (("TARNFELL_BIN", program), ("TARNFELL_TEST_STATE", str(state)), ("TMPDIR", str(root))):
        monkeypatch.setenv(name, value)
    image = np.zeros((6, 8), np.uint8)
    image[:, 4:] = 200
    seeds = np.zeros((6, 8), np.uint8)
    seeds[0, 0], seeds[5, 7] = 1, 2
    Image.fromarray(image).save(tmp_path / "image.png")
    Image.fromarray(seeds).save(tmp_path / "seeds.png")
    return state, root, seeds


def gone(pid, timeout=0.0):
    """Whether process ``pid`` has ended (within ``timeout`` seconds); one still running is killed."""
    deadline = time.monotonic() + timeout
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if running(pid):
        os.kill(pid, signal.SIGKILL)
        return False
    return True


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rpartition(")")[2].split()[1])


SIGNALS = [signal.SIGTERM, signal.SIGHUP]


@pytest.mark.parametrize("signum", SIGNALS + [signal.SIGINT], ids=lambda s: s.name)
def test_a_signal_ends_the_command_its_program_and_its_folder(tmp_path, slow, signum):
    state, root, _ = slow
    # Run by a shell, which reports the status as a shell script sees it.
    shell = subprocess.Popen(["sh", "-c", '"$@"; echo "status $?"', "sh", sys.executable, "-m", "tarnfell", "-a",
                              "1", "-i", "image.png", "-m", "seeds.png", "-o", "labels.png"],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid, folder = wait_for_start(state, lambda: shell.poll() is None)
        assert os.path.dirname(folder) == str(root) and running(pid)
        os.kill(parent_of(pid), signum)
        out, err = shell.communicate(timeout=60)
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()
    assert out == f"status {128 + signum}\n", err
    assert "Traceback" not in err
    assert gone(pid), "the program outlived the command"
    assert os.listdir(root) == [], "a temporary folder with copies of the image and seeds was left"
    assert not (tmp_path / "labels.png").exists()


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: s.name)
def test_a_signal_ends_the_painter_its_program_and_its_folder(slow, monkeypatch, signum):
    state, root, seeds = slow
    answers = []
    monkeypatch.chdir(root.parent)
    run = painter_process(["-i", "image.png", "--port", "0"])
    with run as (process, address):
        request = threading.Thread(target=lambda: answers.append(
            _segment_request(Remote(*address), {"seeds": png(seeds), "method": 1})))
        request.start()
        pid, folder = wait_for_start(state, lambda: process.poll() is None)
        assert running(pid) and os.path.isdir(folder)
        process.send_signal(signum)
        process.wait(60)
    request.join(60)
    assert run.status == -signum
    assert gone(pid), "the program outlived the painter"
    assert os.listdir(root) == []
    assert answers and answers[0] != 200, "a segmentation was answered although its run was ended"


def _segment_request(server, body):
    try:
        return call(server, "POST", "/api/segment", body)[0]
    except (ConnectionError, OSError):  # the painter ended before it could answer
        return None


@pytest.mark.parametrize("what", ["command", "painter"])
def test_a_killed_parent_leaves_no_program_running(slow, monkeypatch, what):
    state, root, seeds = slow
    monkeypatch.chdir(root.parent)
    if what == "command":
        process = subprocess.Popen([sys.executable, "-m", "tarnfell", "-a", "1", "-i", "image.png", "-m", "seeds.png",
                                    "-o", "labels.png"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pid, _ = wait_for_start(state, lambda: process.poll() is None)
        process.kill()
        process.wait(60)
    else:
        run = painter_process(["-i", "image.png", "--port", "0"])
        with run as (process, address):
            # the run is started by a thread of the server, not by its main thread
            threading.Thread(target=_segment_request, args=(Remote(*address), {"seeds": png(seeds)}),
                             daemon=True).start()
            pid, _ = wait_for_start(state, lambda: process.poll() is None)
            process.kill()
            process.wait(60)
    assert gone(pid, timeout=30), "the program went on after its parent was killed"


@pytest.mark.parametrize("signum", SIGNALS, ids=lambda s: s.name)
def test_a_signal_ends_a_batch_its_workers_programs_and_folders(tmp_path, slow, signum):
    state, root, _ = slow
    (tmp_path / "list.csv").write_text("image.png,seeds.png\nother.png,seeds.png\n")
    (tmp_path / "other.png").write_bytes((tmp_path / "image.png").read_bytes())
    batch = subprocess.Popen([sys.executable, "-m", "tarnfell", "batch", "-a", "1", "-m", "list.csv", "--out", "out",
                              "--jobs", "2"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid, folder = wait_for_start(state, lambda: batch.poll() is None)
        assert os.path.dirname(folder) == str(root) and running(pid)
        started = time.monotonic()
        batch.send_signal(signum)
        _, err = batch.communicate(timeout=60)
    finally:
        if batch.poll() is None:
            batch.kill()
            batch.wait()
    # The stand-in sleeps far longer: the batch ended its jobs instead of waiting for them.
    assert time.monotonic() - started < 20
    assert batch.returncode == -signum, err
    assert "Traceback" not in err
    assert gone(pid, timeout=5), "a worker's program outlived the batch"
    assert os.listdir(root) == [], "a worker's temporary folder was left"
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_a_batch_whose_worker_is_killed_fails_in_one_line(tmp_path, slow):
    state, root, _ = slow
    (tmp_path / "list.csv").write_text("image.png,seeds.png\n")
    batch = subprocess.Popen([sys.executable, "-m", "tarnfell", "batch", "-a", "1", "-m", "list.csv", "--out", "out",
                              "--jobs", "1"], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pid, _ = wait_for_start(state, lambda: batch.poll() is None)
        os.kill(parent_of(pid), signal.SIGKILL)  # the pool's worker, not the batch
        _, err = batch.communicate(timeout=60)
    finally:
        if batch.poll() is None:
            batch.kill()
            batch.wait()
    assert batch.returncode == 1, err
    assert err.startswith("tarnfell: error: a worker process of the batch ended unexpectedly")
    assert err.count("\n") == 1 and "Traceback" not in err
    assert gone(pid, timeout=5), "the killed worker's program outlived it"
