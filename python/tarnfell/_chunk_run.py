"""Running tarnfell-chunk: frames on its standard input, its standard output back.

A run is recorded with the package's other runs of a program, so that
:func:`tarnfell.end_children` ends it too, and the child dies with the
process that started it.

The frames of the summaries, the octree and the global step, and the boxes'
forests, are kept in files of the run's frame folder, beside the output,
rather than in the workers' memory: the summaries of a large image are
gigabytes, and the chunk program that takes them in holds them once more. A
task's frames go to a temporary file of that folder, renamed to the task's
own name once complete and checked; a retried task writes the same bytes
under the same name, and a task killed in the middle leaves only its
temporary file, which goes with the folder.
"""

import os
import re
import struct
import subprocess
import tempfile
import threading
from typing import NamedTuple

from . import _program
from ._program import TarnfellError, find_chunk_program

__all__ = ["Stored", "frame", "run_chunk"]


class Stored(NamedTuple):
    """A frame kept in a file: its bytes are ``size`` bytes at ``offset``."""

    path: str
    offset: int
    size: int


_BLOCK = 1 << 20

_LENGTH = struct.Struct("<Q")
_PEAK = re.compile(r"^peak (-?\d+)$", re.M)


def frame(data):
    """One frame: the little-endian uint64 byte count, then the bytes, as the two parts to write.

    The bytes are not copied: a frame is written as it is held, or streamed
    from its file for a :class:`Stored` one.
    """
    if isinstance(data, Stored):
        return (_LENGTH.pack(data.size), data)
    data = memoryview(data).cast("B")
    return (_LENGTH.pack(data.nbytes), data)


def _stored_frames(path, count, what):
    """The ``count`` frames that the file ``path`` holds, exactly; TarnfellError naming ``what`` otherwise."""
    frames, pos = [], 0
    with open(path, "rb") as f:
        total = os.fstat(f.fileno()).st_size
        for _ in range(count):
            f.seek(pos)
            head = f.read(_LENGTH.size)
            if len(head) != _LENGTH.size:
                raise TarnfellError(f"{what} wrote {len(frames)} frames; expected {count}")
            (size,) = _LENGTH.unpack(head)
            pos += _LENGTH.size
            if pos + size > total:
                raise TarnfellError(f"{what} wrote a frame of {size} bytes of which only {total - pos} came")
            frames.append(Stored(path, pos, size))
            pos += size
    if pos != total:
        raise TarnfellError(f"{what} wrote {total - pos} bytes after its {count} frames")
    return frames


def _copy(stream, stored):
    """Writes a stored frame's bytes; a file that holds fewer ends the frame early, which the child refuses."""
    with open(stored.path, "rb") as f:
        f.seek(stored.offset)
        left = stored.size
        while left:
            block = f.read(min(left, _BLOCK))
            if not block:
                return
            stream.write(block)
            left -= len(block)


def _feed(stream, frames):
    try:
        for header, data in frames:
            stream.write(header)
            if isinstance(data, Stored):
                _copy(stream, data)
            else:
                stream.write(data)
    except (BrokenPipeError, ValueError, OSError):  # the child stopped reading, or a file is gone: its status tells
        pass
    finally:
        try:
            stream.close()
        except OSError:
            pass


def _read(stream, out):
    out.append(stream.read())


def _start_run():
    """A new run recorded for :func:`tarnfell.end_children`; its folder is none ("")."""
    with _program._runs_lock:
        if _program._closed:
            raise TarnfellError("this process is ending: tarnfell-chunk is not started again")
        run = _program._Run("")
        _program._runs.add(run)
    return run


def run_chunk(arguments, frames, store=None, count=1):
    """Run ``tarnfell-chunk ARGUMENTS`` with ``frames`` (from :func:`frame`) on its standard input.

    With ``store`` (a file's path), its standard output goes to a temporary
    file beside it, which must hold ``count`` frames and is then renamed to
    ``store``.

    Returns
    -------
    (bytes or list of Stored, int)
        Its standard output (or its ``count`` stored frames), and its peak resident memory in bytes.

    Raises
    ------
    TarnfellError
        The program is missing, failed, or was ended by :func:`tarnfell.end_children`.
    """
    program = find_chunk_program()
    env = {k: v for k, v in os.environ.items() if k not in _program._PROGRAM_ENV}
    what = "tarnfell-chunk " + " ".join(arguments)
    sink = None
    if store is not None:
        handle, partial = tempfile.mkstemp(dir=os.path.dirname(store), prefix=os.path.basename(store) + ".")
        sink = os.fdopen(handle, "wb")
    run = _start_run()
    try:
        preexec = None
        if _program._die_with_parent is not None:
            parent = os.getpid()

            def preexec():
                _program._die_with_parent(parent)

        process = subprocess.Popen([program, *arguments, "--peak"], cwd="/", env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE if sink is None else sink, stderr=subprocess.PIPE,
                                   preexec_fn=preexec)
        if sink is not None:
            sink.close()
        with _program._runs_lock:
            run.process = process
            ended = run.ended
        if ended:
            process.kill()
        out, err = [], []
        threads = [threading.Thread(target=_feed, args=(process.stdin, frames), daemon=True),
                   threading.Thread(target=_read, args=(process.stderr, err), daemon=True)]
        if sink is None:
            threads.append(threading.Thread(target=_read, args=(process.stdout, out), daemon=True))
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # Reaped here rather than by Popen, for the child's own resource use.
            _, status, usage = os.wait4(process.pid, 0)
        except BaseException:
            process.kill()
            process.wait()
            raise
        process.returncode = os.waitstatus_to_exitcode(status)
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()
        stderr = err[0].decode(errors="replace") if err else ""
        if run.ended:
            raise TarnfellError(f"{what} was ended before it finished", process.returncode, stderr)
        if process.returncode != 0:
            raise TarnfellError(f"{what} failed with status {process.returncode}: {stderr.strip()}",
                                process.returncode, stderr)
        # The program's own peak: ru_maxrss would count the worker's, which
        # the child inherits across fork and exec.
        found = _PEAK.search(stderr)
        peak = int(found.group(1)) if found and int(found.group(1)) >= 0 else usage.ru_maxrss * 1024
        if sink is None:
            return out[0], peak
        frames = _stored_frames(partial, count, what)
        os.replace(partial, store)
        partial = None
        return [Stored(store, f.offset, f.size) for f in frames], peak
    finally:
        with _program._runs_lock:
            _program._runs.discard(run)
        if sink is not None:
            sink.close()
            if partial is not None:
                try:
                    os.unlink(partial)
                except OSError:
                    pass
