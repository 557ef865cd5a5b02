"""Finding the program and keeping track of its runs: relative settings, runs ended from elsewhere, signal handlers."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tarnfell
import tarnfell._program as prog
from test_segment import GREY, TWO, fake_program, inputs

# -- where the program is --------------------------------------------------------


@pytest.mark.parametrize("setting, place, start", [
    ("bin/tarnfell", "bin/tarnfell", "."),
    ("./tarnfell", "tarnfell", "."),
    ("tarnfell", "tarnfell", "."),  # a bare name: the file here, not one on PATH
    ("../tools/tarnfell", "tools/tarnfell", "work"),
])
def test_a_relative_setting_is_the_file_it_names_from_the_callers_folder(tmp_path, monkeypatch, program, setting,
                                                                         place, start):
    (tmp_path / place).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / place).symlink_to(program)
    (tmp_path / "work").mkdir()
    decoy = tmp_path / "decoy"
    decoy.mkdir()
    os.replace(fake_program(decoy, "echo 'the tarnfell on PATH ran' >&2\nexit 7\n"), decoy / "tarnfell")
    monkeypatch.setenv("PATH", f"{decoy}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.chdir(tmp_path / start)
    monkeypatch.setenv("TARNFELL_BIN", setting)

    found = tarnfell.find_program()
    assert found == str(tmp_path / start / setting) and os.path.samefile(found, tmp_path / place)
    image, seeds = inputs("grey 2-D")
    result = tarnfell.segment(image, seeds)
    monkeypatch.setenv("TARNFELL_BIN", program)
    np.testing.assert_array_equal(result.labels, tarnfell.segment(image, seeds).labels)


def test_a_relative_folder_on_path_is_taken_from_the_callers_folder(tmp_path, monkeypatch, program):
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "tarnfell").symlink_to(program)
    monkeypatch.delenv("TARNFELL_BIN")
    monkeypatch.setattr(prog, "_PACKAGE_DIR", tmp_path / "nowhere" / "tarnfell")
    monkeypatch.setattr(prog.sysconfig, "get_path", lambda name: str(tmp_path / "nowhere"))
    monkeypatch.setenv("PATH", "tools")
    monkeypatch.chdir(tmp_path)
    assert tarnfell.find_program() == str(tmp_path / "tools" / "tarnfell")
    assert tarnfell.segment(GREY, TWO).labels.shape == GREY.shape


# -- runs ended by end_children -------------------------------------------------------

SLOW = """pwd > "$TARNFELL_TEST_STATE/folder"
echo $$ > "$TARNFELL_TEST_STATE/pid.new" && mv "$TARNFELL_TEST_STATE/pid.new" "$TARNFELL_TEST_STATE/pid"
exec sleep 300
"""


def slow_program(folder, ignore_term=False):
    """A stand-in that records its folder and process id in ``folder``/state, then sleeps (deaf to SIGTERM if asked)."""
    state = folder / "state"
    state.mkdir()
    return fake_program(folder, ("trap '' TERM\n" if ignore_term else "") + SLOW), state


def wait_for_start(state, still_waiting=lambda: True, timeout=60):
    """The (process id, folder) of the stand-in once it runs."""
    deadline = time.monotonic() + timeout
    while not (state / "pid").exists():
        assert still_waiting(), "the caller ended before the program started"
        assert time.monotonic() < deadline, "the program did not start"
        time.sleep(0.02)
    return int((state / "pid").read_text()), (state / "folder").read_text().strip()


def running(pid):
    """Whether process ``pid`` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


HANDLED = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


@pytest.mark.parametrize("ignore_term", [False, True], ids=["ends on SIGTERM", "deaf to SIGTERM"])
def test_end_children_ends_runs_of_other_threads_and_removes_their_folders(tmp_path, monkeypatch, ignore_term):
    program, state = slow_program(tmp_path, ignore_term)
    monkeypatch.setenv("TARNFELL_BIN", program)
    monkeypatch.setenv("TARNFELL_TEST_STATE", str(state))
    handlers = [signal.getsignal(s) for s in HANDLED]
    failure = []

    def call():
        try:
            tarnfell.segment(GREY, TWO)
        except tarnfell.TarnfellError as e:
            failure.append(e)

    worker = threading.Thread(target=call)
    worker.start()
    pid, folder = wait_for_start(state, worker.is_alive)
    assert os.path.isdir(folder) and running(pid)
    assert [signal.getsignal(s) for s in HANDLED] == handlers, "a run installed a signal handler"

    assert tarnfell.end_children(grace=0.5) == 1
    assert not running(pid) and not os.path.exists(folder)
    worker.join(60)
    assert not worker.is_alive()
    assert len(failure) == 1 and "was ended before it finished" in str(failure[0])
    assert [signal.getsignal(s) for s in HANDLED] == handlers
    assert tarnfell.end_children() == 0
    # the next call runs its program as before
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, "exit 5\n"))
    with pytest.raises(tarnfell.TarnfellError, match="status 5"):
        tarnfell.segment(GREY, TWO)


def ending_before_the_start():
    real = prog._start_run

    def start_then_end():
        run = real()
        prog.end_children()  # as from another thread, between the folder and the program
        return run

    return "_start_run", start_then_end


def ending_after_the_exit():
    real = prog._execute

    def execute_then_end(*args):
        done = real(*args)
        prog.end_children()  # the folder goes before the outputs are read
        return done

    return "_execute", execute_then_end


@pytest.mark.parametrize("when, ran", [(ending_before_the_start, False), (ending_after_the_exit, True)],
                         ids=["before the program starts", "after the program exits"])
def test_a_run_ended_between_its_steps_gives_no_result(tmp_path, monkeypatch, when, ran):
    started = tmp_path / "started"
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, f"touch '{started}' mask.pgm overlay.ppm\n"))
    monkeypatch.setattr(prog, *when())
    with pytest.raises(tarnfell.TarnfellError, match="was ended before it finished"):
        tarnfell.segment(GREY, TWO)
    assert started.exists() == ran


def test_a_callers_handler_may_end_the_runs_in_the_middle_of_their_upkeep(tmp_path):
    # The handler runs in the thread that holds the records' lock at that moment.
    script = """
import os, signal, tarnfell, tarnfell._program as prog
ended = []
signal.signal(signal.SIGUSR1, lambda *a: ended.append(tarnfell.end_children()))
with prog._runs_lock:
    os.kill(os.getpid(), signal.SIGUSR1)
    while not ended:
        pass
print(ended)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[0]\n"), done.stderr


# -- the handlers of clean_exit_on_signals ------------------------------------------------------------


def own_handler(signum, frame):
    pass


@pytest.mark.parametrize("before", [signal.SIG_DFL, signal.SIG_IGN, own_handler], ids=["default", "ignored", "own"])
def test_handlers_are_installed_only_over_the_default_and_restored(monkeypatch, before):
    monkeypatch.setattr(prog, "_closed", False)
    previous = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        signal.signal(signal.SIGTERM, before)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        with tarnfell.clean_exit_on_signals():
            inside = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGHUP)
        after = signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGHUP)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    assert inside[0] is (prog._raise_terminated if before is signal.SIG_DFL else before)
    assert inside[1] is prog._raise_terminated
    assert after == (before, signal.SIG_DFL)


def test_outside_the_main_thread_nothing_is_installed_or_ended(tmp_path, monkeypatch):
    program, state = slow_program(tmp_path)
    monkeypatch.setenv("TARNFELL_BIN", program)
    monkeypatch.setenv("TARNFELL_TEST_STATE", str(state))
    handlers = [signal.getsignal(s) for s in HANDLED]
    seen = []

    def in_a_thread():
        with tarnfell.clean_exit_on_signals():
            seen.append([signal.getsignal(s) for s in HANDLED])
        seen.append(prog._closed)

    runner = threading.Thread(target=lambda: pytest.raises(tarnfell.TarnfellError, tarnfell.segment, GREY, TWO))
    runner.start()
    pid, _ = wait_for_start(state, runner.is_alive)
    thread = threading.Thread(target=in_a_thread)
    thread.start()
    thread.join(60)
    assert seen == [handlers, False]
    assert running(pid), "a run of another thread was ended"
    tarnfell.end_children()
    runner.join(60)


def test_after_the_main_ends_no_run_starts(monkeypatch, tmp_path):
    monkeypatch.setattr(prog, "_closed", False)
    started = tmp_path / "started"
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, f"touch '{started}'\n"))
    with tarnfell.clean_exit_on_signals():
        pass
    with pytest.raises(tarnfell.TarnfellError, match="this process is ending"):
        tarnfell.segment(GREY, TWO)
    assert not started.exists()
