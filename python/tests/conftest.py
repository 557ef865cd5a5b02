"""Shared fixtures: the real program, small synthetic scenes, a caller's folder that must stay empty."""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

PACKAGE_ROOT = Path(__file__).resolve().parents[1]
CHECKOUT = PACKAGE_ROOT.parent

# The package under test, for this process and for every process it starts
# (the command line, process pools, Dask workers), whatever folder they run in.
sys.path.insert(0, str(PACKAGE_ROOT))
os.environ["PYTHONPATH"] = os.pathsep.join([str(PACKAGE_ROOT)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)).rstrip(os.pathsep)

# The chunk program built beside the program under test, when only TARNFELL_BIN
# names the build (set before any worker process starts, so they find it too).
_BIN = os.environ.get("TARNFELL_BIN")
if _BIN and not os.environ.get("TARNFELL_CHUNK_BIN"):
    _CHUNK_BIN = Path(_BIN).absolute().parent / "tarnfell-chunk"
    if _CHUNK_BIN.is_file() and os.access(_CHUNK_BIN, os.X_OK):
        os.environ["TARNFELL_CHUNK_BIN"] = str(_CHUNK_BIN)

# A temporary root of our own, so that a folder left behind by the package is
# ours to see and no other run on the machine can be mistaken for it.
PRIVATE_TMP = tempfile.mkdtemp(prefix="tarnfell-tests-")
os.environ["TMPDIR"] = PRIVATE_TMP
tempfile.tempdir = PRIVATE_TMP

import tarnfell  # noqa: E402  (after the path and temporary root are set)


# Registered before pytest's own clean-up of its folders in it, so run after it.
atexit.register(shutil.rmtree, PRIVATE_TMP, True)


@pytest.fixture(scope="session")
def program():
    """The program the package finds (the build tree of this checkout, or TARNFELL_BIN)."""
    return tarnfell.find_program()


def leftovers():
    return sorted(n for n in os.listdir(PRIVATE_TMP) if n.startswith("tarnfell-"))


@pytest.fixture(autouse=True)
def caller_folder(tmp_path_factory, monkeypatch):
    """Every test runs from an empty folder of its own, which must still be empty after it,
    and leaves no temporary folder of the package behind."""
    folder = tmp_path_factory.mktemp("cwd")
    monkeypatch.chdir(folder)
    before = leftovers()
    yield folder
    assert os.listdir(folder) == [], "the package wrote in the caller's folder"
    assert leftovers() == before, "a temporary folder was left behind"


def scene(shape, seed=0):
    """A grey uint8 scene: a bright disc (or ball) holding a darker core, on a gradient, with noise."""
    rng = np.random.RandomState(seed)
    grids = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    r = np.sqrt(sum(g * g for g in grids[-2:]) + (grids[0] ** 2 * 0.5 if len(shape) == 3 else 0))
    image = 40 + 30 * (grids[-1] + 1) + 120 * (r < 0.6) - 60 * (r < 0.25)
    image = image + rng.normal(0, 12, shape)
    return np.clip(np.rint(image), 0, 255).astype(np.uint8)


def scene_seeds(shape, labels=(3, 7, 20), dtype=np.int32):
    """Seeds for :func:`scene`: the frame, the disc's ring and the core, one label each."""
    seeds = np.zeros(shape, dtype)
    rows, cols = shape[-2:]
    frame = (slice(None),) * (len(shape) - 2)
    seeds[frame + (slice(0, 2), slice(None))] = labels[0]
    seeds[frame + (slice(None), slice(0, 2))] = labels[0]
    seeds[frame + (slice(rows // 2 - 1, rows // 2 + 1), slice(cols // 2 - cols * 4 // 20, cols // 2 - cols * 3 // 20))] = labels[1]
    seeds[frame + (slice(rows // 2 - 1, rows // 2 + 1), slice(cols // 2 - 1, cols // 2 + 1))] = labels[2]
    return seeds


def colour_scene(shape, seed=0):
    grey = scene(shape, seed).astype(np.int32)
    return np.clip(np.stack([grey, 255 - grey, (grey * 3) % 256], axis=-1), 0, 255).astype(np.uint8)


def write_pgm(path, array):
    sizes = " ".join(str(n) for n in reversed(array.shape))
    Path(path).write_bytes(f"P5\n{sizes}\n255\n".encode() + np.ascontiguousarray(array, np.uint8).tobytes())


def write_ppm(path, rgb):
    Path(path).write_bytes(f"P6\n{rgb.shape[1]} {rgb.shape[0]}\n255\n".encode() + np.ascontiguousarray(rgb, np.uint8).tobytes())


def read_netpbm(path, shape):
    """The pixels of a file the program wrote (P2/P5 or P6), by the netpbm rules alone."""
    data = Path(path).read_bytes()
    count = int(np.prod(shape))
    if data[:2] == b"P2":
        tokens = data.split()
        # magic, sizes (2 or 3 numbers), maxval, then the values
        values = tokens[len(tokens) - count:]
        return np.array(values, dtype=np.int64).astype(np.uint8).reshape(shape)
    return np.frombuffer(data[len(data) - count:], np.uint8).reshape(shape)


def run_program(program, folder, *arguments):
    """Run the program itself in ``folder``; returns its completed process (status checked)."""
    done = subprocess.run([program, *arguments], cwd=folder, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done
