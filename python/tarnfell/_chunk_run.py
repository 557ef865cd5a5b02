"""Running tarnfell-chunk: frames on its standard input, its standard output back.

A run is recorded with the package's other runs of a program, so that
:func:`tarnfell.end_children` ends it too, and the child dies with the
process that started it. The chunk program writes no file: a run has no
folder of its own, so a worker killed in the middle of one leaves nothing
behind.
"""

import os
import re
import struct
import subprocess
import threading

from . import _program
from ._program import TarnfellError, find_chunk_program

__all__ = ["frame", "split_frames", "run_chunk"]

_LENGTH = struct.Struct("<Q")
_PEAK = re.compile(r"^peak (-?\d+)$", re.M)


def frame(data):
    """One frame: the little-endian uint64 byte count, then the bytes, as the two parts to write.

    The bytes are not copied: a frame is written as it is held, which keeps a
    merge of large summaries from holding them two or three times over.
    """
    data = memoryview(data).cast("B")
    return (_LENGTH.pack(data.nbytes), data)


def split_frames(data, count, what):
    """The ``count`` frames that ``data`` holds, exactly; TarnfellError naming ``what`` otherwise."""
    frames, pos = [], 0
    view = memoryview(data)
    for _ in range(count):
        if pos + _LENGTH.size > len(data):
            raise TarnfellError(f"{what} wrote {len(frames)} frames; expected {count}")
        (size,) = _LENGTH.unpack_from(data, pos)
        pos += _LENGTH.size
        if pos + size > len(data):
            raise TarnfellError(f"{what} wrote a frame of {size} bytes of which only {len(data) - pos} came")
        frames.append(bytes(view[pos:pos + size]))
        pos += size
    if pos != len(data):
        raise TarnfellError(f"{what} wrote {len(data) - pos} bytes after its {count} frames")
    return frames


def _feed(stream, frames):
    try:
        for header, data in frames:
            stream.write(header)
            stream.write(data)
    except (BrokenPipeError, ValueError):  # the child stopped reading: its status tells why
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


def run_chunk(arguments, frames):
    """Run ``tarnfell-chunk ARGUMENTS`` with ``frames`` (bytes each) on its standard input.

    Returns
    -------
    (bytes, int)
        Its standard output, and its peak resident memory in bytes.

    Raises
    ------
    TarnfellError
        The program is missing, failed, or was ended by :func:`tarnfell.end_children`.
    """
    program = find_chunk_program()
    env = {k: v for k, v in os.environ.items() if k not in _program._PROGRAM_ENV}
    what = "tarnfell-chunk " + " ".join(arguments)
    run = _start_run()
    try:
        preexec = None
        if _program._die_with_parent is not None:
            parent = os.getpid()

            def preexec():
                _program._die_with_parent(parent)

        process = subprocess.Popen([program, *arguments, "--peak"], cwd="/", env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        with _program._runs_lock:
            run.process = process
            ended = run.ended
        if ended:
            process.kill()
        out, err = [], []
        threads = [threading.Thread(target=_feed, args=(process.stdin, frames), daemon=True),
                   threading.Thread(target=_read, args=(process.stdout, out), daemon=True),
                   threading.Thread(target=_read, args=(process.stderr, err), daemon=True)]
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
        return out[0], int(found.group(1)) if found and int(found.group(1)) >= 0 else usage.ru_maxrss * 1024
    finally:
        with _program._runs_lock:
            _program._runs.discard(run)
