"""Writing a run's output files all or nothing, as the program itself does.

Each output goes to a temporary file of a hidden name (``.tarnfell.`` and
random characters) in the folder of the file it replaces, links at its name
followed; only when every output is complete and flushed to the disk are
they renamed over their names, in order. On any failure the temporary files
are removed and every earlier file stays as it was. A replaced file keeps its
permission bits, a new one gets 0666 less the umask.

Written directly under their names, without this protection: special files
(``/dev/null``, a FIFO), files of several hard links (every link sees the new
contents), and a writable file in a folder where no temporary file can be made.
"""

import errno
import os
import stat
import tempfile
from dataclasses import dataclass
from typing import Optional

__all__ = ["OutputError", "Target", "file_key", "inspect", "check_distinct", "plan", "write_all"]

_TEMP_PREFIX = ".tarnfell."

# What a failed stat or open of an output's name means for the user.
_REASONS = {
    errno.ENOENT: "its folder does not exist",
    errno.ENOTDIR: "a part of its folder is not a folder",
    errno.ENAMETOOLONG: "its name is too long",
    errno.ELOOP: "too many levels of symbolic links",
    errno.EACCES: "permission denied",
}


class OutputError(OSError):
    """An output that cannot be written (the message names it and says why)."""


@dataclass
class Target:
    """One output file: how it is named, where it is written and how.

    Attributes
    ----------
    what : str
        How messages call it (``"-o"``, ``"--proba"``, ``"output"``).
    name : str
        The name as given.
    path : str
        The file written: the name with its symbolic links followed.
    direct : bool
        Written under its name rather than through a temporary file.
    mode : int or None
        Permission bits of the file that replaces it (None when direct).
    key : tuple or None
        Device and inode of an existing file, else its resolved name (None
        for a special file, which may be named more than once).
    """

    what: str
    name: str
    path: str
    direct: bool
    mode: Optional[int]
    key: Optional[tuple]


def _umask():
    """The process's umask, read where the system shows it rather than set and restored."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def file_key(name):
    """What makes two names one file: (device, inode) when it exists, else its resolved name.

    None for a special file (``/dev/null``, a FIFO), which may be named more than once.
    """
    try:
        st = os.stat(name)
    except OSError:
        return ("name", os.path.realpath(name))
    if not stat.S_ISREG(st.st_mode) and not stat.S_ISDIR(st.st_mode):
        return None
    return (st.st_dev, st.st_ino)


def inspect(what, name):
    """Check that ``name`` can be written; returns its :class:`Target`.

    Raises
    ------
    OutputError
        A folder, a missing folder, a name too long, a link loop, or no
        permission to replace or write it.
    """
    name = os.fspath(name)

    def refuse(why):
        raise OutputError(f"{what} {name} cannot be written: {why}")

    if name.endswith("/"):
        refuse("it names a folder")
    path = os.path.realpath(name)
    folder = os.path.dirname(path)
    try:
        st = os.stat(name)
    except FileNotFoundError:
        st = None
    except OSError as e:
        refuse(_REASONS.get(e.errno, e.strerror))
    if st is None:  # a new file (or a link to one)
        try:
            folder_st = os.stat(folder)
        except OSError as e:
            refuse(_REASONS.get(e.errno, e.strerror))
        if not stat.S_ISDIR(folder_st.st_mode):
            refuse(_REASONS[errno.ENOTDIR])
        if not os.access(folder, os.W_OK | os.X_OK):
            refuse("its folder is not writable: permission denied")
        return Target(what, name, path, False, 0o666 & ~_umask(), ("name", path))
    if stat.S_ISDIR(st.st_mode):
        refuse("it is a folder")
    if not stat.S_ISREG(st.st_mode):
        return Target(what, name, path, True, None, None)
    direct = st.st_nlink > 1 or not os.access(folder, os.W_OK | os.X_OK)
    if direct and not os.access(path, os.W_OK):
        refuse("it can be neither replaced nor written: permission denied")
    return Target(what, name, path, direct, None if direct else stat.S_IMODE(st.st_mode),
                  (st.st_dev, st.st_ino))


def check_distinct(outputs, inputs=()):
    """Refuse two outputs that are one file, or an output that is one of ``inputs``.

    ``outputs`` and ``inputs`` are (what, name) pairs; a name is compared by
    device and inode when the file exists, else by its resolved name.
    Special files may be named more than once.
    """
    known = {}
    for what, name in inputs:
        known.setdefault(file_key(name), f"{what} {os.fspath(name)}")
    for what, name in outputs:
        key = file_key(name)
        if key is None:
            continue
        if key in known:
            raise OutputError(f"{what} {os.fspath(name)} is the same file as {known[key]}")
        known[key] = f"{what} {os.fspath(name)}"


def plan(outputs, inputs=()):
    """:func:`inspect` every (what, name) of ``outputs``, then :func:`check_distinct`; the targets."""
    targets = [inspect(what, name) for what, name in outputs]
    check_distinct(outputs, inputs)
    return targets


def _fail(target, e, *aliases):
    """An :class:`OutputError` for a write of ``target`` that raised ``e``.

    ``aliases``: other names of the file written, which the reason shows as the target's.
    """
    reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
    for alias in aliases:
        reason = reason.replace(alias, target.name)
    return OutputError(f"{target.what} {target.name} could not be written: {reason}")


def _write_temp(target, write):
    """Write one output to a new temporary file beside it; returns the temporary's name."""
    fd, temp = tempfile.mkstemp(prefix=_TEMP_PREFIX, dir=os.path.dirname(target.path))
    try:
        # Written through the descriptor's own name, so that the file made
        # exclusively is the one written whatever happens to its name.
        proc = f"/proc/self/fd/{fd}"
        write(proc if os.path.exists(proc) else temp)
        os.fchmod(fd, target.mode)
        os.fsync(fd)
    except BaseException as e:
        os.close(fd)
        os.unlink(temp)
        if isinstance(e, Exception):
            raise _fail(target, e, proc, temp) from e
        raise
    os.close(fd)
    return temp


def write_all(targets, writers):
    """Write every target with its writer, all or nothing.

    Parameters
    ----------
    targets : list of Target
        From :func:`plan`; inspected again here, since the files may have
        changed while the results were computed.
    writers : list of callable
        ``writer(path)`` writes one output to ``path``, in the format its
        target's name asks for.

    Raises
    ------
    OutputError
        A write failed; no file was replaced, the temporary files are gone.
    """
    targets = [inspect(t.what, t.name) for t in targets]
    temps = []  # (temporary, target), in the order of the targets
    try:
        for target, write in zip(targets, writers):
            try:
                if target.direct:
                    write(target.path)
                else:
                    temps.append((_write_temp(target, write), target))
            except OutputError:
                raise
            except Exception as e:
                raise _fail(target, e) from e
        renamed = 0
        try:
            for temp, target in temps:
                os.replace(temp, target.path)
                renamed += 1
        except Exception as e:
            raise _fail(temps[renamed][1], e) from e
        except BaseException:
            # A signal's exception during the renames: finish them first, so
            # that the run leaves every earlier output or every new one.
            for temp, target in temps:
                if os.path.lexists(temp):
                    os.replace(temp, target.path)
            raise
        for folder in {os.path.dirname(t.path) for _, t in temps}:
            _sync_folder(folder)
    finally:
        for temp, _ in temps:
            if os.path.lexists(temp):
                os.unlink(temp)


def _sync_folder(folder):
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)
