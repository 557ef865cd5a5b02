"""Finding the tarnfell program and running it in a private folder.

Every run of the program is recorded, with its temporary folder, until it is
over, so that :func:`end_children` can end the runs still going and remove
their folders when the process itself has to end, and so that a child never
outlives this process (on Linux it is killed when its parent dies).
"""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections import namedtuple
from pathlib import Path

__all__ = ["TarnfellError", "Terminated", "find_program", "find_chunk_program", "run_program", "end_children", "clean_exit_on_signals"]

_PACKAGE_DIR = Path(__file__).resolve().parent

# The program reads extra words and library settings from these variables; a
# call of the package must mean exactly its arguments, whatever the caller set.
_PROGRAM_ENV = ("ARGV_TARNFELL", "GLOBAL_ARGV")

_TIME = re.compile(r"Computation time : ([0-9.eE+-]+) seconds elapsed")

#: What a finished run gives: the files it wrote (name to bytes), the
#: computation time it printed (NaN without one) and its standard error.
Finished = namedtuple("Finished", "outputs seconds stderr")


class TarnfellError(RuntimeError):
    """The tarnfell program failed, or could not be found.

    Attributes
    ----------
    status : int or None
        The program's exit status (None when it did not run).
    stderr : str
        What it wrote on standard error.
    """

    def __init__(self, message, status=None, stderr=""):
        super().__init__(message)
        self.status = status
        self.stderr = stderr


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived, inside :func:`clean_exit_on_signals`; ``signum`` is the signal.

    A BaseException, like KeyboardInterrupt, so that ``except Exception``
    clauses let it through to the clean-up.
    """

    def __init__(self, signum):
        super().__init__(f"ended by {signal.Signals(signum).name}")
        self.signum = signum


def _candidates(name="tarnfell", variable="TARNFELL_BIN"):
    """The places searched for the program ``name``, in order, as (description, path)."""
    places = []
    env = os.environ.get(variable)
    if env:
        places.append((variable, Path(env)))
    # Installed: the package sits in PREFIX/lib/pythonX.Y/site-packages, the
    # program in PREFIX/bin (cmake --install with the same prefix puts it there).
    for parent in _PACKAGE_DIR.parents:
        if re.fullmatch(r"lib(32|64)?", parent.name):
            places.append(("beside the installed package", parent.parent / "bin" / name))
            break
    places.append(("the installation's scripts folder", Path(sysconfig.get_path("scripts")) / name))
    # A checkout: python/tarnfell/ of the project, built into build/.
    places.append(("the checkout's build tree", _PACKAGE_DIR.parents[1] / "build" / name))
    which = shutil.which(name)
    places.append(("PATH", Path(which) if which else None))
    return places


def _find(name, variable):
    places = _candidates(name, variable)
    for what, path in places:
        if path is not None and path.is_file() and os.access(path, os.X_OK):
            return str(path.absolute())
        if what == variable:
            raise TarnfellError(f"{variable} names {path}, which is not an executable program")
    looked = "; ".join(f"{what} ({path})" if path else f"{what} (no {name} on it)" for what, path in places)
    raise TarnfellError(
        f"cannot find the {name} program; looked at: " + looked
        + ". Build it (bash run.sh demo), install it (cmake --install build --prefix "
        + sys.prefix + f") or set {variable}"
    )


def find_program():
    """Absolute path of the tarnfell program: ``TARNFELL_BIN``, beside the package, the build tree, ``PATH``.

    A relative ``TARNFELL_BIN`` (or ``PATH`` entry) is taken from the current
    folder at the time of the call: the program runs in a folder of its own,
    where the relative name would mean another file. A ``TARNFELL_BIN`` that
    names no program is an error rather than passed over, so a setting never
    silently gives way to another binary.

    Raises
    ------
    TarnfellError
        No program was found; the message names every place looked at.

    Examples
    --------
    >>> os.path.basename(find_program()), os.path.isabs(find_program())
    ('tarnfell', True)
    """
    return _find("tarnfell", "TARNFELL_BIN")


def find_chunk_program():
    """Absolute path of the tarnfell-chunk program, searched as :func:`find_program` searches for tarnfell.

    ``TARNFELL_CHUNK_BIN`` first, then beside the installed package, the
    checkout's build tree and ``PATH``.

    Raises
    ------
    TarnfellError
        No program was found; the message names every place looked at.
    """
    return _find("tarnfell-chunk", "TARNFELL_CHUNK_BIN")


def check_cluster_programs(client, finder, program, needs, variable):
    """Make sure every worker of a Dask cluster has the package and a program of it.

    ``finder`` names the function of this module that finds the program on a
    worker (``"find_program"``); ``program``, ``needs`` and ``variable`` name the
    program, what it is, and its variable in the message. Returns the
    program's path on each worker, keyed by worker address.

    Raises
    ------
    TarnfellError
        The cluster has no worker, or a worker lacks the package or the program.
    """

    # Defined here so that it travels to the workers by value: it must run
    # where the package itself may be missing.
    def probe():
        try:
            from tarnfell import _program

            return True, getattr(_program, finder)()
        except Exception as e:  # noqa: BLE001 - the worker's reason is the report
            return False, f"{type(e).__name__}: {e}"

    answers = client.run(probe)
    if not answers:
        raise TarnfellError("the Dask cluster has no worker; start workers (dask worker ADDRESS) first")
    missing = {w: why for w, (ok, why) in answers.items() if not ok}
    if missing:
        # Workers alike fail alike: each reason once, with the workers it holds for.
        reasons = {}
        for w, why in sorted(missing.items()):
            reasons.setdefault(why, []).append(w)
        detail = "; ".join(f"{'all' if len(ws) == len(answers) > 1 else ', '.join(ws)}: {why}"
                           for why, ws in reasons.items())
        raise TarnfellError(
            f"{len(missing)} of {len(answers)} Dask workers cannot run {program} ({detail}). Every worker "
            f"needs the package (pip install --no-build-isolation ./python) and the {needs} "
            f"(cmake --install build --prefix PREFIX, or {variable})")
    return {w: path for w, (ok, path) in answers.items()}


# -- the runs going on -------------------------------------------------------


class _Run:
    """One run of the program: its temporary folder, its process once started, whether it was ended."""

    __slots__ = ("folder", "process", "ended")

    def __init__(self, folder):
        self.folder = folder  # the private folder the program runs in
        self.process = None  # the subprocess.Popen, once started
        self.ended = False  # set by end_children: the run is to give no result


# Reentrant: a handler of the caller's own may call end_children in the
# thread that holds it, between two steps of the records' upkeep.
_runs_lock = threading.RLock()
_runs = set()  # every _Run not yet over, of any thread
_closed = False  # set once the process is ending: no new run starts

_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def _death_signal_call():
    """A function that asks the kernel to kill the calling process when its parent dies, or None.

    Linux only (prctl through ctypes, looked up here, in the parent, so that
    the child only makes the call).
    """
    if not sys.platform.startswith("linux"):
        return None
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    prctl.restype = ctypes.c_int
    kill = int(signal.SIGKILL)

    def die_with_parent(parent):
        prctl(_PR_SET_PDEATHSIG, kill, 0, 0, 0)
        # A parent that died before the call sends nothing: end now instead.
        if os.getppid() != parent:
            os.kill(os.getpid(), kill)

    return die_with_parent


_die_with_parent = _death_signal_call()


def _start_run():
    """A new run registered with its fresh temporary folder."""
    with _runs_lock:
        if _closed:
            raise TarnfellError("this process is ending: tarnfell is not started again")
        run = _Run(tempfile.mkdtemp(prefix="tarnfell-"))
        _runs.add(run)
    return run


def _ended_error(run, status=None, stderr=""):
    return TarnfellError(f"tarnfell was ended before it finished (its folder {run.folder} was removed)",
                         status, stderr)


def _execute(run, command, env):
    """Run ``command`` in the run's folder; (status, stdout, stderr). The process is killed on any exception."""
    preexec = None
    if _die_with_parent is not None:
        parent = os.getpid()

        def preexec():
            _die_with_parent(parent)

    # The child dies with the thread that starts it (the kernel's notion of
    # its parent); that thread waits for it below, so it lives long enough.
    process = subprocess.Popen(command, cwd=run.folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=preexec)
    with _runs_lock:
        run.process = process
        ended = run.ended
    with process:
        if ended:  # end_children went by between the start and the record
            process.kill()
        try:
            stdout, stderr = process.communicate()
        except BaseException:
            process.kill()
            raise
    return process.returncode, stdout, stderr


def run_program(arguments, files):
    """Run the program with ``arguments`` in a fresh temporary folder holding ``files``.

    Parameters
    ----------
    arguments : list of str
        The words after the program name; file names are relative to the folder.
    files : dict of str to bytes
        Files to create in the folder first.

    Returns
    -------
    Finished
        ``outputs``, every regular file the folder holds afterwards besides ``files``;
        ``seconds``, the computation time the program printed; ``stderr``. The
        folder is removed in every case.

    Raises
    ------
    TarnfellError
        The program exited with a non-zero status, or the run was ended by
        :func:`end_children`.
    """
    program = find_program()
    env = {k: v for k, v in os.environ.items() if k not in _PROGRAM_ENV}
    run = _start_run()
    try:
        try:
            for name, data in files.items():
                with open(os.path.join(run.folder, name), "wb") as f:
                    f.write(data)
            if run.ended:
                raise _ended_error(run)
            status, stdout, stderr = _execute(run, [program, *arguments], env)
        except OSError:
            if run.ended:
                raise _ended_error(run) from None
            raise
        stderr = stderr.decode(errors="replace")
        if run.ended:
            raise _ended_error(run, status, stderr)
        if status != 0:
            raise TarnfellError(f"tarnfell {' '.join(arguments)} failed with status {status}: {stderr.strip()}",
                                status, stderr)
        outputs = {}
        try:
            with os.scandir(run.folder) as entries:
                for entry in entries:
                    if entry.name not in files and entry.is_file(follow_symlinks=False):
                        with open(entry.path, "rb") as f:
                            outputs[entry.name] = f.read()
        except OSError:
            if not run.ended:
                raise
        if run.ended:  # some of the files may have gone while they were read
            raise _ended_error(run, status, stderr)
    finally:
        shutil.rmtree(run.folder, ignore_errors=True)
        with _runs_lock:
            _runs.discard(run)
    m = _TIME.search(stdout.decode(errors="replace"))
    return Finished(outputs, float(m.group(1)) if m else float("nan"), stderr)


def _signal_process(process, signum):
    try:
        process.send_signal(signum)
    except OSError:  # already gone
        pass


def end_children(grace=1.0):
    """End every run of the program this process has going, from any thread, and remove their folders.

    Each child gets SIGTERM, and SIGKILL if it is still there ``grace``
    seconds later; the calls waiting for them raise :class:`TarnfellError`.
    Installs no signal handler and may be called from any thread, or from a
    handler of the caller's own.

    Returns
    -------
    int
        The number of runs ended.
    """
    with _runs_lock:
        runs = list(_runs)
        for run in runs:
            run.ended = True
    processes = [run.process for run in runs if run.process is not None]
    for process in processes:
        _signal_process(process, signal.SIGTERM)
    deadline = time.monotonic() + grace
    for process in processes:
        try:
            process.wait(max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            _signal_process(process, signal.SIGKILL)
            process.wait()
    for run in runs:
        shutil.rmtree(run.folder, ignore_errors=True)
    return len(runs)


_ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def _raise_terminated(signum, frame):
    raise Terminated(signum)


@contextlib.contextmanager
def clean_exit_on_signals():
    """Around a program's main: SIGTERM and SIGHUP end it as cleanly as an error does.

    In the main thread, for each of the two signals whose handler is the
    default one, a handler raising :class:`Terminated` is installed (a
    caller's own handler, or an ignored signal, is left alone). On leaving,
    by any way, every run of the program still going is ended and its folder
    removed (:func:`end_children`), no run starts any more in this process,
    and the handlers are restored; after one of the signals the process then
    ends by that same signal (status 128 + its number in a shell). In any
    other thread this does nothing.

    Examples
    --------
    >>> with clean_exit_on_signals():  # doctest: +SKIP
    ...     status = main()
    """
    global _closed
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    installed = {}
    for signum in _ENDING_SIGNALS:
        if signal.getsignal(signum) == signal.SIG_DFL:
            installed[signum] = signal.signal(signum, _raise_terminated)
    ending = []
    try:
        yield
    except Terminated as e:
        ending.append(e.signum)
    finally:
        # A signal during the clean-up is kept for the end, not raised into it.
        for signum in installed:
            signal.signal(signum, lambda signum, frame: ending.append(signum))
        with _runs_lock:
            _closed = True
        end_children()
        for signum, previous in installed.items():
            signal.signal(signum, previous)
    if ending:
        _die_by(ending[0])


def _die_by(signum):
    """End the process by ``signum`` with its default action (after flushing what is printed)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)
    os._exit(128 + signum)  # only if the signal is blocked
