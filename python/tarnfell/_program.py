"""Finding the tarnfell program and running it in a private folder."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

__all__ = ["TarnfellError", "find_program", "run_program"]

_PACKAGE_DIR = Path(__file__).resolve().parent

# The program reads extra words and library settings from these variables; a
# call of the package must mean exactly its arguments, whatever the caller set.
_PROGRAM_ENV = ("ARGV_TARNFELL", "GLOBAL_ARGV")

_TIME = re.compile(r"Computation time : ([0-9.eE+-]+) seconds elapsed")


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


def _candidates():
    """The places searched for the program, in order, as (description, path)."""
    places = []
    env = os.environ.get("TARNFELL_BIN")
    if env:
        places.append(("TARNFELL_BIN", Path(env)))
    # Installed: the package sits in PREFIX/lib/pythonX.Y/site-packages, the
    # program in PREFIX/bin (cmake --install with the same prefix puts it there).
    for parent in _PACKAGE_DIR.parents:
        if re.fullmatch(r"lib(32|64)?", parent.name):
            places.append(("beside the installed package", parent.parent / "bin" / "tarnfell"))
            break
    places.append(("the installation's scripts folder", Path(sysconfig.get_path("scripts")) / "tarnfell"))
    # A checkout: python/tarnfell/ of the project, built into build/.
    places.append(("the checkout's build tree", _PACKAGE_DIR.parents[1] / "build" / "tarnfell"))
    which = shutil.which("tarnfell")
    places.append(("PATH", Path(which) if which else None))
    return places


def find_program():
    """Path of the tarnfell program: ``TARNFELL_BIN``, beside the package, the build tree, ``PATH``.

    A ``TARNFELL_BIN`` that names no program is an error rather than passed
    over, so a setting never silently gives way to another binary.

    Raises
    ------
    TarnfellError
        No program was found; the message names every place looked at.

    Examples
    --------
    >>> os.path.basename(find_program())
    'tarnfell'
    """
    places = _candidates()
    for what, path in places:
        if path is not None and path.is_file() and os.access(path, os.X_OK):
            return str(path)
        if what == "TARNFELL_BIN":
            raise TarnfellError(f"TARNFELL_BIN names {path}, which is not an executable program")
    looked = "; ".join(f"{what} ({path})" if path else f"{what} (no tarnfell on it)" for what, path in places)
    raise TarnfellError(
        "cannot find the tarnfell program; looked at: " + looked
        + ". Build it (bash run.sh demo), install it (cmake --install build --prefix "
        + sys.prefix + ") or set TARNFELL_BIN"
    )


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
    (dict of str to bytes, float)
        Every file the folder holds afterwards, and the computation time the
        program printed. The folder is removed in every case.

    Raises
    ------
    TarnfellError
        The program exited with a non-zero status.
    """
    program = find_program()
    env = {k: v for k, v in os.environ.items() if k not in _PROGRAM_ENV}
    with tempfile.TemporaryDirectory(prefix="tarnfell-") as folder:
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        done = subprocess.run([program, *arguments], cwd=folder, env=env, capture_output=True,
                              stdin=subprocess.DEVNULL)
        stderr = done.stderr.decode(errors="replace")
        if done.returncode != 0:
            raise TarnfellError(
                f"tarnfell {' '.join(arguments)} failed with status {done.returncode}: {stderr.strip()}",
                done.returncode, stderr)
        outputs = {}
        for name in os.listdir(folder):
            if name not in files:
                with open(os.path.join(folder, name), "rb") as f:
                    outputs[name] = f.read()
    m = _TIME.search(done.stdout.decode(errors="replace"))
    return outputs, float(m.group(1)) if m else float("nan")
