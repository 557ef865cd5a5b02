"""segment_chunked and 'python3 -m tarnfell chunked': the labels of the whole-image Kruskal run, whatever the chunks.

Most runs share one local cluster of two worker processes; the clusters that need workers of their own (no
tarnfell program, a chunk program that fails or is missing) share a second one. Images are tiny: a Dask task
costs far more than a pixel, so the boxes are few, except on the smallest images cut into single pixels.
"""

import contextlib
import logging
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tarnfell
from conftest import write_pgm

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
dask_array = pytest.importorskip("dask.array")

from tarnfell import chunked as chunked_module  # noqa: E402  (after the skips)


def local_cluster(threads=1, **worker_options):
    # On this machine only, no dashboard: the scheduler's own HTTP server on a free port.
    return distributed.LocalCluster(n_workers=2, threads_per_worker=threads, processes=True, host="127.0.0.1",
                                    dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                    silence_logs=logging.ERROR, **worker_options)


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as c:
        yield c


def point(link, target):
    """Make the symbolic link ``link`` name ``target`` (which need not exist), in one step."""
    new = link.with_name(link.name + ".new")
    with contextlib.suppress(FileNotFoundError):
        new.unlink()
    os.symlink(target, new)
    os.replace(new, link)


# The first labels task to start is slow and the next one refused: the first is still running when the run
# fails, and must not write its chunk after the clean-up.
FAILING_LABELS = """#!/bin/sh
if [ "$1" = labels ]; then
    if mkdir {started} 2>/dev/null; then
        sleep 1
    else
        echo "tarnfell-chunk: labels refused on purpose" >&2
        exit 3
    fi
fi
exec {real} "$@"
"""


class Bare:
    """A cluster whose workers have no tarnfell program, and whose chunk program is a link the test points."""

    def __init__(self, folder, client):
        self.folder, self.client = folder, client
        self.link = folder / "tarnfell-chunk"
        self.real = tarnfell.find_chunk_program()
        self.failing = folder / "failing-chunk"
        self.started = folder / "labels-started"
        self.failing.write_text(FAILING_LABELS.format(real=self.real, started=self.started))
        self.failing.chmod(0o755)

    @contextlib.contextmanager
    def program(self, target):
        point(self.link, target)
        try:
            yield
        finally:
            point(self.link, self.real)


@pytest.fixture(scope="module")
def bare(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bare")
    link = folder / "tarnfell-chunk"
    point(link, tarnfell.find_chunk_program())
    # An empty TARNFELL_BIN is no setting; PATH holds the system's folders only.
    env = {"TARNFELL_BIN": "", "TARNFELL_CHUNK_BIN": str(link), "PATH": "/usr/bin:/bin"}
    # Two threads a worker: two labels tasks run at once even when the scheduler puts them all on one worker.
    with local_cluster(threads=2, env=env) as cluster, distributed.Client(cluster) as c:
        yield Bare(folder, c)


def whole(image, seeds, geodesic=False, **options):
    """The labels of the program on the whole image, as segment gives them."""
    return tarnfell.segment(image, seeds, "kruskal", geodesic=geodesic, **options).labels


def by_chunks(image, seeds, folder, scheduler, name="labels.zarr", **options):
    return tarnfell.segment_chunked(image, seeds, str(folder / name), scheduler=scheduler, **options)


def noise(shape, seed, dtype=np.uint8, high=256):
    return np.random.RandomState(seed).randint(0, high, shape).astype(dtype)


def marked(shape, points, dtype=np.uint8):
    seeds = np.zeros(shape, dtype)
    for where, label in points.items():
        seeds[where] = label
    return seeds


def serpentine(rows, cols, noisy):
    """Walls of 0 and a corridor one pixel wide winding from the top left to the bottom, its ends seeded 1 and 2."""
    image = np.zeros((rows, cols), np.uint8)
    path = []
    for turn, r in enumerate(range(1, rows - 1, 2)):
        path += [(r, c) for c in (range(1, cols - 1) if turn % 2 == 0 else range(cols - 2, 0, -1))]
        if r + 2 < rows - 1:
            path.append((r + 1, cols - 2 if turn % 2 == 0 else 1))
    values = 255 - noise(len(path), 3, high=60) if noisy else np.full(len(path), 255)
    for where, value in zip(path, values):
        image[where] = value
    return image, marked((rows, cols), {path[0]: 1, path[-1]: 2, (0, 0): 3, (rows - 1, cols // 2): 3})


def faces():
    """Seeds on the corners, edges and faces of the boxes of chunks (2, 3, 3) of a 5 x 6 x 7 volume."""
    points = {(1, 2, 2): 1, (2, 3, 3): 2, (0, 2, 5): 3, (4, 5, 6): 1, (0, 0, 0): 2, (3, 0, 3): 3, (2, 5, 2): 1}
    return noise((5, 6, 7), 8), marked((5, 6, 7), points)


SCENES = {
    "grey": lambda: (noise((9, 11), 1), marked((9, 11), {(0, 0): 7, (8, 10): 200, (4, 5): 7, (2, 9): 200})),
    "colour": lambda: (noise((13, 7, 3), 2), marked((13, 7), {(0, 0): 1, (12, 6): 2, (6, 3): 3})),
    "volume": lambda: (noise((5, 6, 7), 3), marked((5, 6, 7), {(0, 0, 0): 9, (4, 5, 6): 40, (2, 3, 3): 9})),
    "flat": lambda: (np.full((9, 11), 128, np.uint8), marked((9, 11), {(0, 0): 1, (8, 10): 2, (4, 5): 3})),
    "flat volume": lambda: (np.full((5, 6, 7), 7, np.uint8), marked((5, 6, 7), {(0, 0, 0): 1, (4, 5, 6): 2})),
    "flat colour": lambda: (np.full((13, 7, 3), 90, np.uint8), marked((13, 7), {(0, 6): 1, (12, 0): 2})),
    "corridor": lambda: serpentine(13, 17, noisy=False),
    "noisy corridor": lambda: serpentine(13, 17, noisy=True),
    "faces": faces,
}

SCENE_CHUNKS = [
    ("grey", (4, 3)), ("grey", 2),
    ("colour", (5, 3)), ("colour", 2),
    ("volume", (2, 3, 4)), ("volume", (1, 2, 3)),
    ("flat", 3), ("flat volume", 2), ("flat colour", (4, 2)),
    ("corridor", 4), ("corridor", (13, 1)), ("noisy corridor", 3),
    ("faces", (2, 3, 3)),
]


@pytest.mark.parametrize("geodesic", [False, True], ids=["plain", "geodesic"])
@pytest.mark.parametrize("scene, chunks", SCENE_CHUNKS, ids=[f"{s}-{c}" for s, c in SCENE_CHUNKS])
def test_labels_are_those_of_the_whole_image(client, tmp_path, scene, chunks, geodesic):
    image, seeds = SCENES[scene]()
    labels = by_chunks(image, seeds, tmp_path, client, chunks=chunks, geodesic=geodesic)
    np.testing.assert_array_equal(labels[...], whole(image, seeds, geodesic))


OCTREE_SCENES = [("grey", 2), ("colour", (2, 3)), ("volume", (1, 2, 2)), ("noisy corridor", 2), ("faces", 2)]


@pytest.mark.parametrize("geodesic", [False, True], ids=["plain", "geodesic"])
@pytest.mark.parametrize("scene, chunks", OCTREE_SCENES, ids=[f"{s}-{c}" for s, c in OCTREE_SCENES])
def test_an_octree_forced_to_its_top_gives_the_same_labels(client, tmp_path, monkeypatch, scene, chunks, geodesic):
    """With a limit of one byte every level is merged up to a single block, and its frames split back down."""
    image, seeds = SCENES[scene]()
    monkeypatch.setattr(chunked_module, "GRAPH_LIMIT", 1)
    labels, stats = chunked_module._run(image, seeds, str(tmp_path / "labels.zarr"), geodesic=geodesic,
                                          chunks=chunks, scheduler=client)
    boxes = stats["chunks"]
    assert stats["levels"] == 1 + math.ceil(math.log2(max(math.ceil(n / c) for n, c in zip(
        labels.shape, (chunks,) * labels.ndim if isinstance(chunks, int) else chunks)))), stats
    assert boxes > 8 and stats["summary_level_bytes"][-1] < stats["summary_level_bytes"][0]
    np.testing.assert_array_equal(labels[...], whole(image, seeds, geodesic))


# One image each, cut every way: single pixels, sizes that divide no side, slabs along each axis, one box.
CHUNKINGS = {
    "2-D": ((6, 7), [1, (2, 3), (4, 5), (1, 7), (6, 1), (6, 7), 100]),
    "3-D": ((3, 4, 5), [1, (2, 3, 2), (1, 4, 5), (3, 1, 5), (3, 4, 1), (3, 4, 5), (2, 2, 4)]),
}


@pytest.mark.parametrize("geodesic", [False, True], ids=["plain", "geodesic"])
@pytest.mark.parametrize("grid", list(CHUNKINGS))
def test_every_chunking_gives_the_same_labels(client, tmp_path, grid, geodesic):
    shape, chunkings = CHUNKINGS[grid]
    image = noise(shape, 5, high=4)  # few values: ties everywhere
    seeds = marked(shape, {(0,) * len(shape): 1, tuple(n - 1 for n in shape): 2, tuple(n // 2 for n in shape): 3})
    expected = whole(image, seeds, geodesic)
    for number, chunks in enumerate(chunkings):
        labels = by_chunks(image, seeds, tmp_path, client, name=f"{number}.zarr", chunks=chunks, geodesic=geodesic)
        np.testing.assert_array_equal(labels[...], expected, err_msg=f"chunks={chunks}")


def contrasts(dtype, low, high, shape=(9, 11), seed=11):
    """Noise over ``low`` to ``high`` on the right, a hundred times fainter on the left: mapped with the range of
    its own boxes only, the left would be as contrasted as the right."""
    rng = np.random.RandomState(seed)
    span = rng.uniform(0, 1, shape) * (high - low)
    span[:, : shape[1] // 2] /= 100
    image = low + span
    return (np.rint(image) if np.dtype(dtype).kind in "iu" else image).astype(dtype)


def half_true(shape=(9, 11)):
    image = noise(shape, 16, high=2).astype(bool)
    image[:, : shape[1] // 2] = True
    return image


RANGES = [
    ("uint16", lambda: contrasts(np.uint16, 0, 4095), None),
    ("uint16 range", lambda: contrasts(np.uint16, 0, 4095), (500, 3000)),
    ("uint16 dtype", lambda: contrasts(np.uint16, 0, 65535), "dtype"),
    ("int16 negative", lambda: contrasts(np.int16, -1000, 1000), None),
    ("float64", lambda: contrasts(np.float64, -1, 1), None),
    ("float64 range", lambda: contrasts(np.float64, -1, 1), (-0.25, 0.5)),
    ("float32 small", lambda: contrasts(np.float32, 0, 1e-3), None),
    ("uint8 range", lambda: contrasts(np.uint8, 0, 255), (50, 150)),
    ("bool", half_true, None),
    ("colour uint16", lambda: contrasts(np.uint16, 0, 1000, (9, 11, 3)), None),
]


@pytest.mark.parametrize("make, in_range", [r[1:] for r in RANGES], ids=[r[0] for r in RANGES])
def test_other_types_are_mapped_with_the_range_of_the_whole_image(client, tmp_path, make, in_range):
    image = make()
    seeds = marked((9, 11), {(0, 0): 1, (8, 10): 2, (4, 5): 3, (8, 0): 4})
    labels = by_chunks(image, seeds, tmp_path, client, chunks=(3, 4), in_range=in_range)
    np.testing.assert_array_equal(labels[...], whole(image, seeds, in_range=in_range))


@pytest.mark.parametrize("dtype, values", [
    (np.int32, (7, 200)),
    (np.uint16, (255, 1)),
    (np.int64, (3, 250, 4)),
    (np.uint8, (2, 255, 100, 17)),
], ids=lambda v: getattr(v, "__name__", str(v)))
def test_labels_keep_the_seed_values_and_dtype(client, tmp_path, dtype, values):
    image, _ = SCENES["grey"]()
    corners = [(0, 0), (8, 10), (0, 10), (8, 0)]
    seeds = marked((9, 11), dict(zip(corners, values)), dtype)
    labels = by_chunks(image, seeds, tmp_path, client, chunks=(5, 4), geodesic=True)
    assert labels.dtype == dtype
    assert set(np.unique(labels[...])) == set(values)
    np.testing.assert_array_equal(labels[...], whole(image, seeds, True))


# -- the inputs and the output -------------------------------------------------


def as_kind(kind, array, folder, name):
    """``array`` as an input of ``kind``, stored under ``folder`` when it is a file or a zarr array."""
    path = folder / name
    if kind in ("zarr", "zarr path"):
        stored = zarr.open_array(str(path) + ".zarr", mode="w", shape=array.shape, dtype=array.dtype,
                                 chunks=(4, 5) + array.shape[2:])
        stored[...] = array
        return stored if kind == "zarr" else str(path) + ".zarr"
    if kind == "numpy":
        return array
    if kind == "memmap":
        mapped = np.memmap(str(path) + ".raw", dtype=array.dtype, mode="w+", shape=array.shape)
        mapped[...] = array
        mapped.flush()
        return np.memmap(str(path) + ".raw", dtype=array.dtype, mode="r", shape=array.shape)
    if kind == "dask":
        return dask_array.from_array(array, chunks=(3, 4) + array.shape[2:])
    if kind == ".npy path":
        np.save(str(path) + ".npy", array)
        return str(path) + ".npy"
    if kind == "tiff path":
        tarnfell.write_image(str(path) + ".tif", array)
        return str(path) + ".tif"
    assert kind == "pgm path"
    write_pgm(str(path) + ".pgm", array)
    return str(path) + ".pgm"


KINDS = ["zarr", "zarr path", "numpy", "memmap", "dask", ".npy path", "tiff path", "pgm path"]


@pytest.mark.parametrize("chunks", [(4, 5), None], ids=["chunks", "default"])
@pytest.mark.parametrize("kind", KINDS)
def test_every_input_kind_gives_a_zarr_array_chunked_like_the_computation(client, tmp_path, kind, chunks):
    image, seeds = SCENES["grey"]()
    given = as_kind(kind, image, tmp_path, "image"), as_kind(kind, seeds, tmp_path, "seeds")
    before = sorted(os.listdir(tmp_path))
    labels = by_chunks(*given, tmp_path, client, chunks=chunks, geodesic=True)
    stored = zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")
    assert isinstance(labels, zarr.Array) and labels.read_only
    # The image fits in one default box: the default is the whole grid, not a storage chunk.
    assert stored.chunks == (chunks or image.shape) and stored.dtype == seeds.dtype and stored.shape == image.shape
    np.testing.assert_array_equal(stored[...], whole(image, seeds, True))
    assert sorted(os.listdir(tmp_path)) == sorted(before + ["labels.zarr"]), "only the labels are added"


@pytest.mark.parametrize("kind", ["zarr path", ".npy path", "dask"])
@pytest.mark.parametrize("scene", ["colour", "volume"])
def test_colour_and_volumes_of_other_kinds(client, tmp_path, scene, kind):
    image, seeds = SCENES[scene]()
    labels = by_chunks(as_kind(kind, image, tmp_path, "image"), as_kind(kind, seeds, tmp_path, "seeds"), tmp_path,
                       client, chunks=(4, 3) if scene == "colour" else (2, 4, 5))
    np.testing.assert_array_equal(labels[...], whole(image, seeds))


def test_an_existing_out_is_replaced_only_when_asked_and_complete(client, tmp_path):
    image, seeds = SCENES["grey"]()
    other = marked((9, 11), {(0, 0): 5, (8, 10): 6})
    first = by_chunks(image, seeds, tmp_path, client, chunks=4)[...]
    with pytest.raises(ValueError, match="exists.*overwrite"):
        by_chunks(image, other, tmp_path, client, chunks=4)
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")[...], first)
    replaced = by_chunks(image, other, tmp_path, client, chunks=(2, 3), overwrite=True)
    np.testing.assert_array_equal(replaced[...], whole(image, other))
    assert replaced.chunks == (2, 3)
    assert os.listdir(tmp_path) == ["labels.zarr"], "no temporary array is left beside it"


# -- the refusals --------------------------------------------------------------


def grey():
    return SCENES["grey"]()


def case(image=None, seeds=None, **options):
    """A refused call: the default image and seeds unless given, and options."""
    default_image, default_seeds = grey()
    return dict(image=default_image if image is None else image, seeds=default_seeds if seeds is None else seeds,
                **options)


def seeds_with(values, dtype=np.int32):
    return marked((9, 11), dict(zip([(0, 0), (8, 10), (4, 4)], values)), dtype)


def existing_out(folder):
    zarr.open_array(str(folder / "labels.zarr"), mode="w", shape=(2, 2), dtype=np.uint8)[...] = 4
    return case()


def existing_file(folder):
    (folder / "labels.zarr").write_bytes(b"not an array")
    return case(overwrite=True)


def unwritable(folder):
    if os.geteuid() == 0:
        # The superuser writes in any folder whatever its mode; a folder of the kernel's that it may not will do.
        if os.access("/proc/sys", os.W_OK):
            pytest.skip("no folder here that the superuser may not write in")
        return case(out="/proc/sys/labels.zarr")
    locked = folder / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    return case(out=str(locked / "labels.zarr"))


@contextlib.contextmanager
def closed_port():
    """An address whose port is bound but not listening: every connection is refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield f"tcp://127.0.0.1:{bound.getsockname()[1]}"


RGBA = np.dstack([noise((9, 11, 3), 4), np.full((9, 11), 255, np.uint8)])
RGBA[3, 3, 3] = 100

# Each: what the call is given (from the test's folder), what it raises, and what the message says.
REFUSALS = [
    ("shapes differ", lambda f: case(seeds=seeds_with((1, 2))[:, :10]), ValueError, "do not match"),
    ("seeds above 255", lambda f: case(seeds=seeds_with((1, 300))), ValueError, "0 \\(no seed\\) to 255"),
    ("seeds below 0", lambda f: case(seeds=seeds_with((1, 2, -1))), ValueError, "0 \\(no seed\\) to 255"),
    ("float seeds", lambda f: case(seeds=seeds_with((1, 2)).astype(float)), ValueError, "integer labels"),
    ("no seed", lambda f: case(seeds=np.zeros((9, 11), np.uint8)), ValueError, "no seed"),
    ("one label", lambda f: case(seeds=seeds_with((4, 4, 4))), ValueError, "only label 4"),
    ("complex image", lambda f: case(image=np.zeros((9, 11), complex)), ValueError, "complex"),
    ("object image", lambda f: case(image=np.zeros((9, 11), object)), ValueError, "type object"),
    ("NaN", lambda f: case(image=np.where(np.eye(9, 11) > 0, np.nan, 1.0)), ValueError, "9 NaN or infinite"),
    ("see-through RGBA", lambda f: case(image=RGBA), ValueError, "1 pixels not opaque"),
    ("4-D image", lambda f: case(image=np.zeros((2, 2, 9, 11), np.uint8)), ValueError, "4-D"),
    ("empty image", lambda f: case(image=np.zeros((0, 11), np.uint8), seeds=np.zeros((0, 11), np.uint8)),
     ValueError, "empty"),
    ("bad range", lambda f: case(image=grey()[0].astype(np.uint16), in_range=(5, 5)), ValueError, "low < high"),
    ("misspelt range", lambda f: case(in_range="types"), ValueError, "in_range='types'"),
    ("chunks of zero", lambda f: case(chunks=0), ValueError, "positive"),
    ("negative chunks", lambda f: case(chunks=(3, -1)), ValueError, "positive"),
    ("chunks of three axes", lambda f: case(chunks=(3, 3, 3)), ValueError, "expected 2 sizes"),
    ("chunks as text", lambda f: case(chunks="33"), ValueError, "chunks='33'"),
    ("fractional chunks", lambda f: case(chunks=(2.5, 3)), ValueError, "expected 2 sizes"),
    ("out exists", existing_out, ValueError, "exists; give another name"),
    ("out a file", existing_file, ValueError, "not a zarr array; it is not replaced"),
    ("out in no folder", lambda f: case(out=str(f / "missing" / "labels.zarr")), ValueError, "does not exist"),
    ("out not writable", unwritable, ValueError, "is not writable"),
    ("out the image", lambda f: case(image=as_kind("zarr path", grey()[0], f, "image"),
                                     out=str(f / "image.zarr"), overwrite=True), ValueError, "is the image"),
    ("out not a path", lambda f: case(out=7), ValueError, "out=7"),
    ("power", lambda f: case(method="power"), ValueError,
     "cannot be computed by chunks: the power watershed.*plateaus.*tarnfell.segment"),
    ("prim", lambda f: case(method="prim"), ValueError, "cannot be computed by chunks: Prim.*tarnfell.segment"),
    ("unknown method", lambda f: case(method="watershed"), ValueError, "only method computed by chunks"),
    ("method a list", lambda f: case(method=["kruskal"]), ValueError, "expected 'kruskal'"),
    ("geodesic a word", lambda f: case(geodesic="yes"), ValueError, "geodesic='yes'"),
    ("colour a word", lambda f: case(colour="rgb"), ValueError, "colour='rgb'"),
    ("workers with a scheduler", lambda f: case(workers=2), ValueError, "workers= sets the size"),
    ("workers of none", lambda f: case(scheduler=None, workers=0), ValueError, "workers=0"),
    ("scheduler a number", lambda f: case(scheduler=8786), ValueError, "scheduler=8786"),
    ("scheduler no address", lambda f: case(scheduler="localhost"), ValueError, "tcp://host:8786"),
    ("scheduler not answering", lambda f: case(scheduler="closed"), tarnfell.TarnfellError, "does not answer"),
    ("no chunk program", lambda f: case(scheduler="missing"), tarnfell.TarnfellError,
     r"2 of 2 Dask workers cannot run tarnfell-chunk \(all: [^;]*TARNFELL_CHUNK_BIN names[^;]*\)\. Every"),
]


@pytest.mark.parametrize("make, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(client, request, tmp_path, make, error, message):
    call = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    call.setdefault("out", str(tmp_path / "labels.zarr"))
    scheduler = call.pop("scheduler", client)
    with contextlib.ExitStack() as stack:
        if scheduler == "closed":
            scheduler = stack.enter_context(closed_port())
        elif scheduler == "missing":
            bare = request.getfixturevalue("bare")
            stack.enter_context(bare.program(tmp_path / "no-such-program"))
            scheduler = bare.client
        began = time.monotonic()
        with pytest.raises(error, match=message) as refused:
            tarnfell.segment_chunked(scheduler=scheduler, **call)
        assert time.monotonic() - began < 20, "refused within seconds"
    assert "\n" not in str(refused.value), "one line"
    assert sorted(os.listdir(tmp_path)) == before, "nothing is written"
    if not isinstance(call["out"], str) or not call["out"].startswith(str(tmp_path)):
        assert not os.path.lexists(str(call["out"])), "nothing is written under out"


# -- the workers' programs -------------------------------------------------------


def test_workers_need_only_the_chunk_program(bare, tmp_path, monkeypatch):
    def programs():
        try:
            found = tarnfell.find_program()
        except tarnfell.TarnfellError:
            found = None
        return found, shutil.which("tarnfell"), os.environ.get("TARNFELL_BIN")

    for found, on_path, setting in bare.client.run(programs).values():
        if found is not None:
            pytest.skip(f"the workers find a tarnfell program anyway ({found}), installed or built here")
        assert on_path is None and not setting
    image, seeds = SCENES["faces"]()
    expected = whole(image, seeds, True)

    def never(*args, **kwargs):
        raise AssertionError("the chunked path runs the tarnfell program")

    monkeypatch.setattr(tarnfell._program, "find_program", never)
    labels = by_chunks(image, seeds, tmp_path, bare.client, chunks=(2, 3, 3), geodesic=True)
    np.testing.assert_array_equal(labels[...], expected)


def test_a_failed_run_leaves_nothing_and_keeps_the_array_it_was_to_replace(bare, tmp_path):
    image, seeds = SCENES["grey"]()
    kept = by_chunks(image, seeds, tmp_path, bare.client, name="kept.zarr", chunks=3)[...]
    with bare.program(bare.failing):
        for name, overwrite in (("new.zarr", False), ("kept.zarr", True)):
            with contextlib.suppress(FileNotFoundError):
                bare.started.rmdir()
            with pytest.raises(tarnfell.TarnfellError, match="labels refused on purpose"):
                by_chunks(image, seeds, tmp_path, bare.client, name=name, chunks=3, overwrite=overwrite)
            time.sleep(1.2)  # what the slow task would write, it has written by now
            assert os.listdir(tmp_path) == ["kept.zarr"], f"{name}: nothing written, no temporary left"
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "kept.zarr"), mode="r")[...], kept)


# -- the command line ----------------------------------------------------------


def command(folder, *words, timeout=60):
    return subprocess.run([sys.executable, "-m", "tarnfell", "chunked", *words], cwd=folder, capture_output=True,
                          text=True, timeout=timeout)


SUMMARY = re.compile(r"^labels\.zarr: (\d+) chunks of ([\d x]+), [\d.]+ s, \d+ voxels/s, peak memory of one task "
                     r"[\d.]+ [KMG]?i?B, compressed graph [\d.]+ [KMG]?i?B$")


def test_the_command_line_gives_the_labels_and_a_summary(client, tmp_path):
    image, seeds = SCENES["volume"]()
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "seeds.npy", seeds)
    done = command(tmp_path, "-a", "1", "-g", "-i", "image.npy", "-m", "seeds.npy", "-o", "labels.zarr",
                   "--chunks", "2,3,4", "--scheduler", client.scheduler.address)
    assert done.returncode == 0, done.stderr
    summary = SUMMARY.match(done.stdout.strip())
    assert summary, done.stdout
    assert summary.groups() == ("12", "2 x 3 x 4")
    assert done.stderr == ""
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")[...],
                                  whole(image, seeds, True))


def grey_rule(values):
    """The two-label rule of -s: above 155 label 1, 99 or below label 2, between no seed."""
    return np.where(values > 155, 1, np.where(values <= 99, 2, 0)).astype(np.uint8)


def grey_seed_file():
    values = np.full((9, 11), 128, np.uint8)
    values[0, :3], values[8, 8:], values[4, 5], values[2, 2], values[6, 9] = 255, 0, 156, 99, 100
    return values


@pytest.mark.parametrize("stored", ["pgm", "zarr"])
def test_the_command_line_reads_grey_seeds_with_the_two_label_rule(client, tmp_path, stored):
    image = SCENES["grey"]()[0]
    values = grey_seed_file()
    write_pgm(tmp_path / "image.pgm", image)
    seeds = as_kind("pgm path" if stored == "pgm" else "zarr path", values, tmp_path, "seeds")
    done = command(tmp_path, "-a", "1", "-i", "image.pgm", "-s", os.path.basename(seeds), "-o", "labels.zarr",
                   "--chunks", "4", "--scheduler", client.scheduler.address)
    assert done.returncode == 0, done.stderr
    labels = zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")
    assert labels.dtype == np.uint8
    np.testing.assert_array_equal(labels[...], whole(image, grey_rule(values)))


@contextlib.contextmanager
def port_taken(number):
    """The port ``number`` of this host held for the while, unless someone holds it already."""
    with socket.socket() as held:
        with contextlib.suppress(OSError):
            held.bind(("0.0.0.0", number))
            held.listen(1)
        yield


def test_the_command_line_starts_a_local_cluster_of_its_own(tmp_path):
    image, seeds = SCENES["colour"]()
    as_kind("zarr path", image, tmp_path, "image")
    as_kind("zarr path", seeds, tmp_path, "seeds")
    with port_taken(8787):  # Dask's usual dashboard port, taken by another cluster
        done = command(tmp_path, "-a", "1", "-i", "image.zarr", "-m", "seeds.zarr", "-o", "labels.zarr", "--workers",
                       "1", "--chunks", "5,3")
    assert done.returncode == 0, done.stderr
    assert SUMMARY.match(done.stdout.strip()), done.stdout
    assert done.stderr == "", "the local cluster says nothing"
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "labels.zarr"), mode="r")[...], whole(image, seeds))


# A chunk program whose labels step never ends: the run is stopped while its frames are on disk.
STUCK_LABELS = """#!/bin/sh
if [ "$1" = labels ]; then
    touch {started}
    exec sleep 60
fi
exec {real} "$@"
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_run_stopped_by_a_signal_ends_soon_and_leaves_nothing(tmp_path, signum):
    image, seeds = SCENES["volume"]()
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "seeds.npy", seeds)
    tools = tmp_path / "tools"
    tools.mkdir()
    started = tools / "labels-started"
    stuck = tools / "tarnfell-chunk"
    stuck.write_text(STUCK_LABELS.format(real=tarnfell.find_chunk_program(), started=started))
    stuck.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    for name in ("image.npy", "seeds.npy"):
        os.rename(tmp_path / name, work / name)
    process = subprocess.Popen([sys.executable, "-m", "tarnfell", "chunked", "-a", "1", "-i", "image.npy", "-m",
                                "seeds.npy", "-o", "labels.zarr", "--workers", "2", "--chunks", "3,4,5"], cwd=work,
                               env=dict(os.environ, TARNFELL_CHUNK_BIN=str(stuck)), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert process.poll() is None and time.monotonic() < deadline, process.communicate()
            time.sleep(0.05)
        assert any(name.endswith(".frames") for name in os.listdir(work)), "the summaries are on disk meanwhile"
        process.send_signal(signum)
        process.communicate(timeout=20)  # the running labels task is not waited for
    finally:
        process.kill()
        process.wait()
    assert process.returncode != 0
    assert sorted(os.listdir(work)) == ["image.npy", "seeds.npy"], "no array, no frames, no temporary"


def test_a_local_cluster_whose_workers_cannot_start_says_why(tmp_path):
    """Worker processes import the calling script again: one read from standard input cannot be."""
    image, seeds = SCENES["grey"]()
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "seeds.npy", seeds)
    script = "import tarnfell\ntarnfell.segment_chunked('image.npy', 'seeds.npy', 'labels.zarr', workers=1)\n"
    done = subprocess.run([sys.executable, "-"], input=script, cwd=tmp_path, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode != 0
    assert "worker processes did not start" in done.stderr and "__main__" in done.stderr, done.stderr[-2000:]
    assert not any(p.name.startswith((".labels", "labels")) for p in tmp_path.iterdir())


# Each: the files written first (name to array), the words after "chunked", a part of the one line it prints.
# --scheduler SCHEDULER is added unless the words name a cluster; MISSING is the bare cluster without the program.
COMMAND_REFUSALS = [
    ("shapes differ", {"seeds.npy": seeds_with((1, 2))[:8]}, [], "do not match"),
    ("seeds above 255", {"seeds.npy": seeds_with((1, 300))}, [], "0 \\(no seed\\) to 255"),
    ("no seed", {"seeds.npy": np.zeros((9, 11), np.uint8)}, [], "no seed"),
    ("one label", {"seeds.npy": seeds_with((3, 3))}, [], "only label 3"),
    ("complex image", {"image.npy": np.zeros((9, 11), complex)}, [], "complex"),
    ("chunks of zero", {}, ["--chunks", "0"], "positive"),
    ("negative chunks", {}, ["--chunks", "3,-1"], "positive"),
    ("chunks of three axes", {}, ["--chunks", "3,3,3"], "expected 2 sizes"),
    ("out exists", {"labels.zarr/.zarray": None}, [], "exists; give another name"),
    ("out in no folder", {}, ["-o", "missing/labels.zarr"], "does not exist"),
    ("power", {}, ["-a", "2"], "-a 2 cannot be computed by chunks.*python3 -m tarnfell -a 2"),
    ("prim", {}, ["-a", "3"], "-a 3 cannot be computed by chunks.*python3 -m tarnfell -a 3"),
    ("no workers", {}, ["--workers", "0"], "--workers 0"),
    ("no image file", {}, ["-i", "missing.npy"], "missing.npy"),
    ("grey seeds of 16 bits", {"seeds.npy": seeds_with((1, 2), np.uint16)}, ["-s", "seeds.npy"], "-s reads 8-bit"),
    ("scheduler no address", {}, ["--scheduler", "localhost"], "tcp://host:8786"),
    ("no chunk program", {}, ["--scheduler", "MISSING"], "cannot run tarnfell-chunk"),
]


@pytest.mark.parametrize("files, words, message", [r[1:] for r in COMMAND_REFUSALS],
                         ids=[r[0] for r in COMMAND_REFUSALS])
def test_command_line_refusals_are_one_line_and_status_1(client, request, tmp_path, files, words, message):
    image, seeds = grey()
    written = {"image.npy": image, "seeds.npy": seeds, **files}
    for name, array in written.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        if array is None:
            (tmp_path / name).write_text("{}")
        else:
            np.save(tmp_path / name, array)
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    options = {"-i": "image.npy", "-m": "seeds.npy", "-o": "labels.zarr", "--scheduler": client.scheduler.address}
    given = dict(zip(words[::2], words[1::2]))
    if "-s" in given:
        options.pop("-m")
    if "--workers" in given:
        options.pop("--scheduler")
    with contextlib.ExitStack() as stack:
        if given.get("--scheduler") == "MISSING":
            bare = request.getfixturevalue("bare")
            stack.enter_context(bare.program(tmp_path / "no-such-program"))
            given["--scheduler"] = bare.client.scheduler.address
        options.update(given)
        done = command(tmp_path, "-a", options.pop("-a", "1"), *[w for pair in options.items() for w in pair])
    assert done.returncode == 1, (done.stdout, done.stderr)
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("tarnfell: error: "), done.stderr
    assert re.search(message, lines[0]), lines[0]
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before, "nothing is written"


# -- the package without Dask and zarr -------------------------------------------

HIDDEN = textwrap.dedent("""
    import sys

    class Hidden:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] in ("dask", "distributed", "zarr"):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Hidden())
    """)


def test_the_package_imports_without_dask_and_zarr_and_says_what_the_chunked_path_needs(tmp_path):
    script = HIDDEN + textwrap.dedent("""
        import numpy as np
        import tarnfell
        assert not [m for m in sys.modules if m.split(".")[0] in ("dask", "distributed", "zarr")]
        assert "segment_chunked" in dir(tarnfell) and "segment_chunked" in tarnfell.__all__
        function = tarnfell.segment_chunked
        image = np.zeros((3, 4), np.uint8)
        seeds = np.zeros((3, 4), np.uint8)
        seeds[0, 0], seeds[2, 3] = 1, 2
        try:
            function(image, seeds, "labels.zarr")
        except ImportError as e:
            print(e)
        else:
            raise AssertionError("segment_chunked ran without distributed and zarr")
        """)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "distributed and zarr" in done.stdout and "pip install distributed zarr" in done.stdout, done.stdout
    assert os.listdir(tmp_path) == []
    np.save(tmp_path / "image.npy", np.zeros((3, 4), np.uint8))
    line = HIDDEN + "import runpy; sys.argv[0] = 'tarnfell'; runpy.run_module('tarnfell', run_name='__main__')"
    done = subprocess.run([sys.executable, "-c", line, "chunked", "-a", "1", "-i", "image.npy", "-m", "image.npy",
                           "-o", "labels.zarr"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "distributed and zarr" in lines[0], done.stderr
    assert os.listdir(tmp_path) == ["image.npy"]


# -- the edge numbers --------------------------------------------------------------


def enumerated_edges(W, H, D):
    """Every edge of a W x H x D grid, as (kind, x, y, z), in the order the whole grid numbers them: in each plane
    the edges towards y + 1 row by row, then those towards x + 1 row by row, then those towards the next plane."""
    edges = []
    for z in range(D):
        edges += [(1, x, y, z) for y in range(H - 1) for x in range(W)]
        edges += [(0, x, y, z) for y in range(H) for x in range(W - 1)]
        if z < D - 1:
            edges += [(2, x, y, z) for y in range(H) for x in range(W)]
    return edges


def edge_number(W, H, D, kind, x, y, z):
    """The number of an edge by counting the edges before it in that order, in closed form; -1 for no edge."""
    if not (0 <= x < W and 0 <= y < H and 0 <= z < D):
        return -1
    if (kind == 0 and x == W - 1) or (kind == 1 and y == H - 1) or (kind == 2 and z == D - 1):
        return -1
    towards_y, towards_x, towards_z = W * (H - 1), H * (W - 1), W * H
    before_plane = z * (towards_y + towards_x + towards_z)
    if kind == 1:
        return before_plane + y * W + x
    if kind == 0:
        return before_plane + towards_y + y * (W - 1) + x
    return before_plane + towards_y + towards_x + y * W + x


def program_edge(grid, kind, at):
    done = subprocess.run([tarnfell.find_chunk_program(), "edge", "--grid", ",".join(map(str, grid)), "--kind",
                           str(kind), "--at", ",".join(map(str, at))], capture_output=True, text=True, timeout=10)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


@pytest.mark.parametrize("grid", [(4, 3, 2), (1, 3, 3), (3, 1, 2), (5, 4, 1)], ids=str)
def test_the_counted_edge_numbers_of_small_grids(grid):
    W, H, D = grid
    order = {edge: number for number, edge in enumerate(enumerated_edges(W, H, D))}
    for kind in range(3):
        for z in range(D):
            for y in range(H):
                for x in range(W):
                    expected = order.get((kind, x, y, z), -1)
                    assert edge_number(W, H, D, kind, x, y, z) == expected
                    assert program_edge(grid, kind, (x, y, z)) == expected, (kind, x, y, z)
    assert sorted(order.values()) == list(range(W * H * D * 3 - W * H - H * D - D * W))


def near(corner):
    """The far corner and the pixels one step inside it along each axis, along all three, and the origin."""
    W, H, D = (n - 1 for n in corner)
    return [(W, H, D), (W - 1, H, D), (W, H - 1, D), (W, H, D - 1), (W - 1, H - 1, D - 1), (W - 2, H, D), (0, 0, 0),
            (W, 0, 0), (0, H, 0), (0, 0, D), (W + 1, H, D), (W, H, D + 1)]


@pytest.mark.parametrize("grid", [(2048, 2048, 2048), (3001, 2048, 1500)], ids=str)
def test_edge_numbers_of_a_grid_beyond_32_bits(grid):
    W, H, D = grid
    M = W * H * D * 3 - W * H - H * D - D * W
    for at in near(grid):
        for kind in range(3):
            assert program_edge(grid, kind, at) == edge_number(W, H, D, kind, *at), (kind, at)
    # The last edge numbered is the last plane's last edge towards x + 1; the last towards the next plane
    # ends the block of numbers of the plane before (every plane's block as long, the last one's lacking
    # only the edges towards a next plane).
    assert program_edge(grid, 0, (W - 2, H - 1, D - 1)) == M - 1 > 2 ** 32
    block = (M + W * H) // D
    assert program_edge(grid, 2, (W - 1, H - 1, D - 2)) == (D - 1) * block - 1
    assert program_edge(grid, 1, (0, 0, D - 1)) == (D - 1) * block


@pytest.mark.parametrize("words, message", [
    (["--kind", "3", "--at", "0,0,0"], "--kind must be 0, 1 or 2"),
    (["--kind", "0", "--at", "0,0"], "expected 3 integers"),
    (["--kind", "0"], "--at is missing"),
    (["--kind", "0", "--at", "1,2,x"], "expected 3 integers"),
], ids=["kind", "two numbers", "no place", "not a number"])
def test_edge_refusals(words, message):
    done = subprocess.run([tarnfell.find_chunk_program(), "edge", "--grid", "5,5,5", *words], capture_output=True,
                          text=True, timeout=10)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [done.stderr.strip()] and message in done.stderr, done.stderr


# -- the default boxes -------------------------------------------------------------

# Each: the pixel grid, the storage chunks of the input (None: no storage), and whether every side can be aligned.
DEFAULTS = [
    ((2048, 2048, 2048), (1, 4096, 4096), True),  # single planes stored: stacked, not taken alone
    ((2048, 2048, 2048), None, True),
    ((2048, 2048, 2048), (64, 64, 64), True),
    ((2048, 2048, 2048), (7, 4096, 4096), True),
    ((2048, 2048, 2048), (1000, 1000, 1000), True),
    ((2048, 2048, 2048), (2048, 1, 2048), True),
    ((100000, 100000), (1, 100000), True),
    ((100000, 100000), (4096, 4096), True),
    ((3, 100000, 100000), None, True),  # a flat axis is taken whole
    ((100, 100000, 100000), (1, 1024, 1024), True),
    ((9, 11), None, True),
    ((9, 11), (4, 5), True),  # a small grid is one box, whatever its storage
    ((300, 400, 500), (1, 7, 9), True),
    ((5000, 5000, 5000), (4099, 4099, 4099), False),  # a prime side has no divisor near the box's
]


@pytest.mark.parametrize("grid, storage, aligned", DEFAULTS, ids=[f"{g}-{s}" for g, s, _ in DEFAULTS])
def test_default_boxes_hold_about_2_to_the_24_pixels_aligned_and_never_thin(grid, storage, aligned):
    sizes = chunked_module._default_chunks(grid, storage)
    assert len(sizes) == len(grid) and all(1 <= s <= g for s, g in zip(sizes, grid)), sizes
    pixels = math.prod(sizes)
    if math.prod(grid) <= 2 ** 24:
        assert sizes == grid
    else:
        assert 2 ** 23 <= pixels <= 2 ** 25, (sizes, pixels / 2 ** 24)
    cube = 2 ** (24 / len(grid))
    assert all(s >= min(g, cube / 8) for s, g in zip(sizes, grid)), f"a thin box {sizes}"
    if storage and aligned:
        for s, g, stored in zip(sizes, grid, storage):
            stored = min(stored, g)
            assert s == g or s % stored == 0 or stored % s == 0, (sizes, storage)


def test_a_local_cluster_has_fewer_workers_for_larger_boxes():
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    whole = memory // chunked_module.TASK_BYTES_PER_VOXEL  # a box whose summary would take all the memory
    counts = [chunked_module._default_workers(v) for v in (1, chunked_module.DEFAULT_BLOCK, whole // 8, whole)]
    assert counts[0] >= counts[1] >= counts[2] >= counts[3] == 1
    assert counts[2] <= 3, "eight such tasks would take all the memory: 40 % of it holds three"


def test_default_boxes_follow_the_storage_of_the_input(client, tmp_path, monkeypatch):
    monkeypatch.setattr(chunked_module, "DEFAULT_BLOCK", 12)
    image, seeds = SCENES["volume"]()
    stored = as_kind("zarr path", image, tmp_path, "image")  # storage chunks (4, 5, 7)
    labels = by_chunks(stored, seeds, tmp_path, client)
    assert 1 < math.prod(labels.chunks) < image.size
    assert all(s == g or s % c == 0 or c % s == 0 for s, c, g in zip(labels.chunks, (4, 5, 7), image.shape))
    np.testing.assert_array_equal(labels[...], whole(image, seeds))


def test_the_package_is_found_by_the_workers(client):
    assert set(chunked_module.check_chunk_workers(client).values()) == {tarnfell.find_chunk_program()}


# -- frames kept in files, large steps within a budget ----------------------------------------------------------------


def test_stored_frames_are_checked_and_a_failed_step_leaves_no_file(tmp_path):
    from tarnfell._chunk_run import Stored, frame, run_chunk

    words = ["summary", "--grid", "2,1,1", "--box", "0,0,0,2,1,1"]
    blocks = [frame(np.array([10, 200], np.uint8)), frame(np.array([1, 2], np.uint8))]
    held, _ = run_chunk(words, blocks)
    store = str(tmp_path / "summary")
    (kept,), peak = run_chunk(words, blocks, store=store)
    assert peak > 0 and kept == Stored(store, 8, len(held) - 8)
    assert os.listdir(tmp_path) == ["summary"], "the temporary file is renamed"
    with open(store, "rb") as f:
        assert f.read() == held

    with pytest.raises(tarnfell.TarnfellError, match="wrote 1 frames; expected 2"):
        run_chunk(words, blocks, store=str(tmp_path / "two"), count=2)
    assert os.listdir(tmp_path) == ["summary"], "a step that wrote too few frames leaves nothing"

    short = tmp_path / "short"
    short.write_bytes(held[:-5])
    with pytest.raises(tarnfell.TarnfellError, match="ended early"):
        run_chunk(["global", "--grid", "2,1,1", "--chunks", "1"], [frame(Stored(str(short), 8, kept.size))],
                  store=str(tmp_path / "global"))
    with pytest.raises(tarnfell.TarnfellError, match="ended early"):
        run_chunk(["global", "--grid", "2,1,1", "--chunks", "1"], [frame(Stored(str(tmp_path / "gone"), 8, 9))])
    assert sorted(os.listdir(tmp_path)) == ["short", "summary"]


def test_a_frame_that_cannot_be_written_fails_its_step_and_leaves_no_file(tmp_path):
    """A full disk, here the size limit of files: the step fails with the reason, nothing is left."""
    script = textwrap.dedent(f"""
        import resource, sys
        import numpy as np
        from tarnfell._chunk_run import frame, run_chunk
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        rng = np.random.default_rng(1)
        blocks = [frame(rng.integers(0, 256, 256 * 129, dtype=np.uint8)),
                  frame(np.repeat(np.arange(2, dtype=np.uint8), 128 * 129))]
        try:
            # The left half of the grid: its summary has a terminal and a cross edge a row, 10 kB and more.
            run_chunk(["summary", "--grid", "256,256,1", "--box", "0,0,0,128,256,1"], blocks,
                      store={str(tmp_path / "s")!r})
        except Exception as e:
            print(type(e).__name__, e)
        """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert re.match(r"TarnfellError tarnfell-chunk summary .* failed with status 1: .*cannot be written: File too large",
                    done.stdout), (done.stdout, done.stderr)
    assert os.listdir(tmp_path) == []


def _timed_sleep(client, folder, number):
    """A task that notes when it ran (a shell's, so that the workers need not import this module)."""
    script = f'began=$(date +%s.%N); sleep 0.4; echo "$began $(date +%s.%N)" > {folder}/{number}'
    return client.submit(subprocess.run, ["sh", "-c", script], check=True, pure=False)


@pytest.mark.parametrize("limit, estimate, together", [(1, 1, False), (1, 5, False), (2, 1, True), (None, 1, True)])
def test_a_budget_starts_steps_only_while_their_estimates_fit(client, tmp_path, limit, estimate, together):
    budget = chunked_module.Budget(limit)
    futures = [budget.start(estimate, lambda i=i: _timed_sleep(client, tmp_path, i)) for i in range(4)]
    client.gather(futures)
    assert len(os.listdir(tmp_path)) == 4, "a step beyond the budget still starts when it is alone"
    spans = sorted(tuple(map(float, p.read_text().split())) for p in tmp_path.iterdir())
    overlap = any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))
    assert overlap == together
