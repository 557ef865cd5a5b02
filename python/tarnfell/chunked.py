"""Segmentation of images of any size, chunk by chunk on a Dask cluster, with the labels of one run.

The image is cut into boxes. Each box is read with a one-pixel slab beyond
its upper faces, mapped to bytes with the range of the whole image, and
handed to ``tarnfell-chunk``, which reduces it to a small summary of the
maximum spanning forest; one task joins every summary into the forest of the
whole grid, and each box then gets back what it needs to label its own
pixels, written into one chunk of a zarr array. The labels are those that
the ``tarnfell`` program gives on the whole image with Kruskal's cut
(``-a 1``, with or without ``-g``).

Python only slices arrays, frames bytes and writes chunks: every per-pixel
step but the byte mapping is the chunk program's.
"""

import itertools
import math
import os
import shutil
import socket
import sys
import time
import uuid
from dataclasses import dataclass

import numpy as np

from ._chunk_run import frame, run_chunk
from ._octree import Budget, _size_task, frame_of, merge_up, split_down
from ._program import TarnfellError, check_cluster_programs
from ._segment import METHODS, _image_kind, _opaque, check_seeds, to_bytes

__all__ = ["segment_chunked", "check_chunk_workers", "main"]

#: The pixels of one box by default: small enough for a task's memory, big
#: enough that the slab read twice and the summaries stay a small part.
DEFAULT_BLOCK = 1 << 24

# The most bytes of summaries one task takes in: above it, boxes are merged
# eight at a time (an octree) until one level's summaries fit. The task holds
# its summaries about twice over while it runs.
GRAPH_LIMIT = 256 << 20

# The share of the memory of a cluster's workers that the merges and splits
# running at one time may take, by their estimates.
STEP_SHARE = 0.5

# A box's extended arrays are indexed in 32 bits by the chunk program: three
# edges a pixel at most, so the extended box must stay below 2^31 / 3 pixels.
_MAX_BOX = (1 << 31) // 3 - 1

_REFUSED_METHODS = {
    "prim": "Prim's forest equals Kruskal's only up to ties between equal edges, which a box alone cannot break "
            "as the whole image does",
    "power": "the power watershed solves each plateau of equal weights whole, and plateaus cross the boxes",
}


# -- the inputs ----------------------------------------------------------------


@dataclass(frozen=True)
class _Stored:
    """A part of an array that the task reads itself: a zarr array, or an .npy file opened as a memory map."""

    where: object  # a zarr array, or the path of an .npy file
    index: tuple

    def read(self):
        if isinstance(self.where, str):
            return np.asarray(np.load(self.where, mmap_mode="r", allow_pickle=False)[self.index])
        return np.asarray(self.where[self.index])


def _load(piece):
    return piece.read() if isinstance(piece, _Stored) else np.asarray(piece)


def _is_zarr_path(path):
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, ".zarray"))


class _Source:
    """An image or seed array of any supported kind: its shape, type, storage chunks and parts."""

    def __init__(self, value, what):
        self.what = what
        self.kind = None
        self.path = None
        if isinstance(value, (str, os.PathLike)):
            path = os.fspath(value)
            self.path = os.path.abspath(path)
            if os.path.isdir(path):
                if os.path.isfile(os.path.join(path, ".zgroup")):
                    raise ValueError(f"{what} {path} is a zarr group; name one of its arrays")
                if not _is_zarr_path(path):
                    raise ValueError(f"{what} {path} is a folder but not a zarr array")
                import zarr

                value = zarr.open_array(path, mode="r")
            else:
                from ._shapes import image_shape
                from .io import _sniff, read_image

                with open(path, "rb") as f:
                    head = f.read(16)
                if _sniff(head) == "npy":
                    self.kind = "npy"
                    self.value = self.path
                    array = np.load(path, mmap_mode="r", allow_pickle=False)
                    self.shape, self.dtype, self.storage = tuple(array.shape), array.dtype, None
                    return
                image_shape(path)  # refuses what is no image before it is read whole
                value = read_image(path)
        zarr = sys.modules.get("zarr")
        dask_array = sys.modules.get("dask.array")
        if zarr is not None and isinstance(value, zarr.Array):
            self.kind, self.storage = "zarr", tuple(value.chunks)
        elif dask_array is not None and isinstance(value, dask_array.Array):
            self.kind, self.storage = "dask", tuple(c[0] for c in value.chunks)
        else:
            value = np.asarray(value)
            self.kind, self.storage = "array", None
        self.value = value
        self.shape, self.dtype = tuple(value.shape), np.dtype(value.dtype)

    def piece(self, client, index):
        """What a task is given for the part ``index``: a part it reads itself, or the values."""
        if self.kind == "zarr":
            return _Stored(self.value, index)
        if self.kind == "npy":
            return _Stored(self.value, index)
        if self.kind == "dask":
            return client.compute(self.value[index])
        # Held in the task itself rather than scattered: data scattered to a
        # worker is lost with it, while a task's own arguments stay with the
        # scheduler, which runs the task again elsewhere.
        return np.ascontiguousarray(self.value[index])


# -- the geometry --------------------------------------------------------------


def _grid_chunks(chunks, grid, storage):
    """The box size per axis of ``grid`` (planes, rows, columns or rows, columns)."""
    n = len(grid)
    if chunks is None:
        return _default_chunks(grid, storage[:n] if storage else None)
    if isinstance(chunks, (int, np.integer)) and not isinstance(chunks, bool):
        sizes = (int(chunks),) * n
    elif isinstance(chunks, (str, bytes)):
        raise ValueError(f"chunks={chunks!r}; expected one size or a size per axis of the pixel grid, as numbers")
    else:
        try:
            sizes = tuple(int(c) for c in chunks)
        except (TypeError, ValueError):
            raise ValueError(f"chunks={chunks!r}; expected one size or a size per axis of the pixel grid") from None
        if len(sizes) != n or any(isinstance(c, bool) or int(c) != c for c in chunks):
            raise ValueError(f"chunks={chunks!r}; expected {n} sizes, one per axis of the {n}-D pixel grid "
                             f"{grid} (the colour axis is never split), or one size for all")
    if any(c <= 0 for c in sizes):
        raise ValueError(f"chunks={chunks!r}; sizes must be positive")
    sizes = tuple(min(c, g) for c, g in zip(sizes, grid))
    if math.prod(min(c + 1, g) for c, g in zip(sizes, grid)) > _MAX_BOX:
        raise ValueError(f"chunks {sizes}: a box of {math.prod(sizes)} pixels; the chunk program takes boxes "
                         f"below {_MAX_BOX} pixels with their upper slab")
    return sizes


def _default_chunks(grid, storage):
    """About DEFAULT_BLOCK pixels a box, each side a multiple or a divisor of the storage chunk's.

    A box as near a cube as the grid allows keeps the slabs read twice and the
    summaries small; thin storage slices are stacked rather than taken alone.
    """
    n = len(grid)
    side = DEFAULT_BLOCK ** (1.0 / n)
    # Flat axes first: whatever they cannot take goes to the others.
    order = sorted(range(n), key=lambda i: grid[i])
    sizes = [0] * n
    budget = float(DEFAULT_BLOCK)
    for rank, i in enumerate(order):
        side = budget ** (1.0 / (n - rank))
        want = max(1, min(grid[i], int(round(side))))
        if storage:
            want = _aligned(want, max(1, min(int(storage[i]), grid[i])), grid[i])
        sizes[i] = max(1, want)
        budget = max(1.0, budget / sizes[i])
    return tuple(sizes)


def _aligned(want, storage, limit):
    """The side nearest ``want`` that is a multiple (up to ``limit``) or a divisor of ``storage``.

    ``want`` itself when no such side is within a factor of 2 of it (a storage
    side of a large prime has only 1 and itself): a box a little across the
    storage chunks costs less than a thin one.
    """
    if want >= limit:
        return limit  # the whole axis
    if storage <= want:
        return min(limit, storage * max(1, int(round(want / storage))))
    divisors = set()
    for d in range(1, math.isqrt(storage) + 1):
        if storage % d == 0:
            divisors.update((d, storage // d))
    best = min(divisors, key=lambda d: abs(math.log(d / want)))
    return best if max(best, want) <= 2 * min(best, want) else want


@dataclass(frozen=True)
class _Box:
    number: int
    lower: tuple  # (z, y, x)
    upper: tuple
    extended: tuple  # the upper corner with the slab


def _boxes(grid3, sizes3):
    starts = [range(0, g, s) for g, s in zip(grid3, sizes3)]
    boxes = []
    for number, lower in enumerate(itertools.product(*starts)):
        upper = tuple(min(l + s, g) for l, s, g in zip(lower, sizes3, grid3))
        extended = tuple(min(u + 1, g) for u, g in zip(upper, grid3))
        boxes.append(_Box(number, lower, upper, extended))
    return boxes


def _box_options(box, grid3, colour):
    (d, h, w), (z0, y0, x0), (z1, y1, x1) = grid3, box.lower, box.upper
    return ["--grid", f"{w},{h},{d}", "--box", f"{x0},{y0},{z0},{x1},{y1},{z1}"] + (["--colour"] if colour else [])


def _index(lower, upper, ndim):
    """The numpy index of a box of the (z, y, x) grid in an array of ``ndim`` grid axes."""
    return tuple(slice(l, u) for l, u in zip(lower[3 - ndim:], upper[3 - ndim:]))


# -- the tasks (run on the workers) --------------------------------------------


def _seed_bytes(seeds, rule):
    if rule == "two":
        if seeds.dtype == np.bool_:
            seeds = seeds.astype(np.uint8) * 255
        return np.where(seeds > 155, 1, np.where(seeds <= 99, 2, 0)).astype(np.uint8)
    return seeds.astype(np.uint8)


def _inspect_task(image_piece, seeds_piece, colour, need_range, rule):
    """What the checks of the whole image need from one box: value range, non-finite and see-through pixels, labels.

    ``image_piece`` is None when the image has nothing to check (bytes, or integers in a given range,
    without an alpha channel): only the seeds are read then.
    """
    image = _load(image_piece) if image_piece is not None else np.zeros((0,), np.uint8)
    seeds = _load(seeds_piece)
    found = {"low": None, "high": None, "nonfinite": 0, "see_through": 0}
    if colour and image.shape[-1] == 4:
        found["see_through"] = int(np.count_nonzero(image[..., 3] != _opaque(image.dtype)))
        image = image[..., :3]
    if image.dtype.kind == "f":
        finite = np.isfinite(image)
        found["nonfinite"] = int(image.size - np.count_nonzero(finite))
        if found["nonfinite"]:
            image = image[finite]
    if need_range and image.size:
        found["low"], found["high"] = float(image.min()), float(image.max())
    if rule == "two":
        seeds = _seed_bytes(seeds, rule)
    found["seeds_low"], found["seeds_high"] = (int(seeds.min()), int(seeds.max())) if seeds.size else (0, 0)
    if 0 <= found["seeds_low"] and found["seeds_high"] <= 255:
        found["labels"] = np.unique(seeds[seeds != 0]).astype(np.int64).tolist()
    else:
        found["labels"] = []
    return found


def _image_bytes(image, mapping, colour):
    if colour:
        image = image[..., :3]
    mode, value = mapping
    if mode == "zeros":
        return np.zeros(image.shape, np.uint8)
    return to_bytes(image, value)


def _blocks(image_piece, seeds_piece, mapping, colour, rule):
    image = _image_bytes(_load(image_piece), mapping, colour)
    seeds = _seed_bytes(_load(seeds_piece), rule)
    return [frame(np.ascontiguousarray(image)), frame(np.ascontiguousarray(seeds))]


def _summary_task(store, subcommand, options, image_piece, seeds_piece, mapping, colour, rule, b_frame=None,
                  forest=False):
    """(summary, peak), and with ``forest`` the box's forest frame third, for its labels."""
    frames = _blocks(image_piece, seeds_piece, mapping, colour, rule)
    if b_frame is not None:
        frames.append(frame(b_frame))
    if forest:
        (summary, kept), peak = run_chunk([subcommand, *options, "--forest"], frames, store=store, count=2)
        return summary, peak, kept
    (summary,), peak = run_chunk([subcommand, *options], frames, store=store)
    return summary, peak


def _global_task(store, options, count, *summaries):
    return run_chunk(["global", *options], [frame(s[0]) for s in summaries], store=store, count=count)


def _labels_task(options, seeds_piece, rule, result_frame, summary, target, index, shape, dtype):
    """The box's labels from its result frame and the forest its summary task kept: the image is not read again."""
    frames = [frame(np.ascontiguousarray(_seed_bytes(_load(seeds_piece), rule))), frame(result_frame),
              frame(summary[2])]
    out, peak = run_chunk(["labels", *options, "--forest"], frames)
    if len(out) != math.prod(shape):
        raise TarnfellError(f"tarnfell-chunk labels wrote {len(out)} bytes; expected {math.prod(shape)}, one a pixel")
    target[index] = np.frombuffer(out, np.uint8).reshape(shape).astype(dtype)
    return peak


# -- the cluster ---------------------------------------------------------------


def check_chunk_workers(client):
    """Make sure every worker of a Dask cluster has the package and the tarnfell-chunk program.

    Returns the program's path on each worker, keyed by worker address.

    Raises
    ------
    TarnfellError
        The cluster has no worker, or a worker lacks the package or the program.
    """
    return check_cluster_programs(client, "find_chunk_program", "tarnfell-chunk", "chunk program",
                                  "TARNFELL_CHUNK_BIN")


#: What a box's summary task holds at its peak, per voxel of the box (measured: 41 at 256³).
TASK_BYTES_PER_VOXEL = 42


def _default_workers(box_voxels=DEFAULT_BLOCK):
    """Worker processes for a local cluster: one a core, fewer when memory would not hold 2 GiB each,
    or when the summary tasks of boxes of ``box_voxels`` would not fit in 40 % of it together."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        return cores
    return max(1, min(cores, memory // (2 << 30), int(memory * 0.4) // (TASK_BYTES_PER_VOXEL * box_voxels)))


class _Cluster:
    """The client to run on: a local cluster started here, a scheduler's address, or the caller's client."""

    def __init__(self, scheduler, workers, timeout=10, box_voxels=DEFAULT_BLOCK):
        from distributed import Client

        self.cluster = None
        if isinstance(scheduler, Client):
            self.client, self.own = scheduler, False
            return
        if scheduler is None:
            import logging

            from distributed import LocalCluster

            n = workers or _default_workers(box_voxels)
            try:
                memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
            except (ValueError, OSError):
                memory = 0
            limit = max(1 << 30, int(memory * 0.8 / n)) if memory else "auto"
            # No dashboard; the scheduler's own HTTP server on a free port of
            # this host rather than 8787, which another cluster may hold.
            self.cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True, memory_limit=limit,
                                        dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                        silence_logs=logging.ERROR)
            self.client, self.own = Client(self.cluster), True
            return
        def silent(reason):
            return TarnfellError(f"the Dask scheduler {scheduler} does not answer within {timeout} s ({reason}); "
                                 "start it (dask scheduler) or give its address as tcp://host:8786")

        # A port that refuses connections is told at once, not after the
        # client's own retries (which a loaded machine stretches well past
        # their timeout); one that takes them and stays silent is the client's.
        host, _, port = scheduler[len("tcp://"):].rpartition(":") if scheduler.startswith("tcp://") else ("", "", "")
        if host and port.isascii() and port.isdigit():
            try:
                socket.create_connection((host.strip("[]"), int(port)), timeout=timeout).close()
            except OSError as e:
                raise silent(e) from None
        try:
            self.client = Client(scheduler, timeout=f"{timeout}s")
        except ValueError as e:
            raise ValueError(f"scheduler {scheduler!r}: {e}; expected an address such as tcp://host:8786") from None
        except (OSError, TimeoutError) as e:
            raise silent(e) from None
        self.own = True

    def close(self):
        if self.own:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def _settle(client, run, timeout=30.0):
    """Waits, ``timeout`` seconds at most, until no worker holds a task of the run ``run``.

    A cancelled task already running goes on to its end on its worker, where
    a labels task writes its chunk and another its frames: the temporary
    array and the frame folder are removed only once no such task is left, or
    they would be written again after their removal.
    """
    mark = f"-{run}"

    def held(dask_worker, mark=mark):
        tasks = getattr(getattr(dask_worker, "state", dask_worker), "tasks", {})
        # Done (in memory or failed) or let go, a task writes nothing more; any other may still run.
        return sum(1 for key, task in list(tasks.items())
                   if isinstance(key, str) and key.startswith("tarnfell-") and mark in key
                   and getattr(task, "state", None) not in ("memory", "error", "released", "forgotten"))

    deadline = time.monotonic() + timeout
    while True:
        try:
            if not any(client.run(held).values()):
                return
        except Exception:  # noqa: BLE001 - a cluster that cannot be asked runs nothing more of ours
            return
        if time.monotonic() > deadline:
            return
        time.sleep(0.05)


def _step_budget(client):
    """The memory the merges and splits running at one time may take: a share of the workers'."""
    try:
        limits = [w.get("memory_limit") or 0 for w in client.scheduler_info().get("workers", {}).values()]
    except Exception:  # noqa: BLE001 - a cluster that cannot tell runs its steps unbounded
        return None
    total = sum(limits)
    return int(total * STEP_SHARE) if total > 0 else None


# -- the progress --------------------------------------------------------------


class _Progress:
    """A line per pass on a terminal: chunks done of all, elapsed time, an estimate of what is left."""

    def __init__(self, shown, stream=None):
        self.stream = stream or sys.stderr
        self.shown = bool(shown) and getattr(self.stream, "isatty", lambda: False)()

    def wait(self, name, futures):
        from distributed import as_completed

        start = time.monotonic()
        total, done = len(futures), 0
        results = {}
        position = {f.key: i for i, f in enumerate(futures)}
        self._show(name, done, total, start)
        for future in as_completed(futures):
            results[position[future.key]] = future.result()
            done += 1
            self._show(name, done, total, start)
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()
        return [results[i] for i in range(total)]

    def _show(self, name, done, total, start):
        if not self.shown:
            return
        elapsed = time.monotonic() - start
        left = f", about {elapsed / done * (total - done):.0f} s left" if done and done < total else ""
        width = 30
        bar = "#" * (width * done // total) + "-" * (width - width * done // total)
        self.stream.write(f"\r{name:>9} [{bar}] {done}/{total} chunks, {elapsed:.0f} s{left}\x1b[K")
        self.stream.flush()


# -- the output ----------------------------------------------------------------


def _prepare_out(out, overwrite, inputs):
    """The checked output path, the temporary name beside it, and whether an array is to be replaced."""
    if not isinstance(out, (str, os.PathLike)):
        raise ValueError(f"out={out!r}; expected the path of a new zarr array")
    path = os.path.abspath(os.fspath(out))
    for what, source in inputs:
        if source.path is not None and (source.path == path or (os.path.exists(path)
                                                                and os.path.samefile(source.path, path))):
            raise ValueError(f"out {out} is the {what}; give the labels another name")
    replace = False
    if os.path.lexists(path):
        if not overwrite:
            raise ValueError(f"out {out} exists; give another name, or overwrite=True (--overwrite) to replace it")
        if os.path.islink(path) or not _is_zarr_path(path):
            raise ValueError(f"out {out} exists and is not a zarr array; it is not replaced")
        replace = True
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        raise ValueError(f"out {out}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"out {out}: the folder {folder} is not writable")
    partial = os.path.join(folder, f".{os.path.basename(path)}.partial-{uuid.uuid4().hex}")
    return path, partial, replace


def _install(partial, path, replace):
    """Puts the finished array under its name, replacing an earlier one only now."""
    if replace:
        old = partial + ".old"
        os.rename(path, old)
        try:
            os.rename(partial, path)
        except OSError:
            os.rename(old, path)  # the earlier array back under its name
            raise
        shutil.rmtree(old, ignore_errors=True)
    else:
        # A name taken meanwhile is not overwritten: rename would merge into an empty folder.
        if os.path.lexists(path):
            raise ValueError(f"out {path} appeared while the labels were computed; they are not written")
        os.rename(partial, path)


# -- the whole run -------------------------------------------------------------


def _require():
    """The packages the chunked path needs and the package itself does not import: ImportError naming the missing."""
    import importlib

    missing = []
    for name in ("distributed", "zarr"):
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise ImportError(f"segmentation by chunks needs {' and '.join(missing)}, which cannot be imported; install "
                          f"{' and '.join('python3-' + m for m in missing)} (Debian) or pip install "
                          f"{' '.join(missing)}")


def _check_cluster(scheduler, workers):
    if workers is not None:
        if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (int, np.integer)) or workers < 1:
            raise ValueError(f"workers={workers!r}; expected a positive number of processes")
        if scheduler is not None:
            raise ValueError("workers= sets the size of a local cluster; a scheduler's cluster has its own workers")
    if scheduler is not None and not isinstance(scheduler, str):
        from distributed import Client

        if not isinstance(scheduler, Client):
            raise ValueError(f"scheduler={scheduler!r}; expected None, an address (tcp://host:8786) or a "
                             "distributed.Client")


def _check_method(method, geodesic, command=False):
    if isinstance(method, str) and method in _REFUSED_METHODS:
        if command:
            raise ValueError(f"-a {METHODS[method]} cannot be computed by chunks: {_REFUSED_METHODS[method]}; use "
                             f"-a 1, or python3 -m tarnfell -a {METHODS[method]} on an image that fits in memory")
        raise ValueError(f"method={method!r} cannot be computed by chunks: {_REFUSED_METHODS[method]}; use "
                         f"method='kruskal', or tarnfell.segment(..., method={method!r}) for an image that fits "
                         "in memory")
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method={method!r}; expected 'kruskal' (the only method computed by chunks)")
    if not isinstance(geodesic, (bool, np.bool_)):
        raise ValueError(f"geodesic={geodesic!r}; expected True or False")


def _mapping(dtype, in_range, found):
    """How every box maps its values to bytes: the same arithmetic as the whole image's, with its range."""
    if dtype == np.uint8 and (in_range is None or isinstance(in_range, str)):
        return ("range", in_range)
    if in_range is not None:
        return ("range", in_range)
    lows = [f["low"] for f in found if f["low"] is not None]
    highs = [f["high"] for f in found if f["high"] is not None]
    low, high = min(lows), max(highs)
    if low == high:
        return ("zeros", None)
    return ("range", (low, high))


def _check_found(found, image_src, seeds_src, dtype):
    nonfinite = sum(f["nonfinite"] for f in found)
    if nonfinite:
        raise ValueError(f"image holds {nonfinite} NaN or infinite values; expected finite values")
    see_through = sum(f["see_through"] for f in found)
    if see_through:
        raise ValueError(f"image has 4 channels, RGBA with {see_through} pixels not opaque; expected RGB or "
                         "opaque RGBA: composite it over a background first, or drop the alpha")
    low = min(f["seeds_low"] for f in found)
    high = max(f["seeds_high"] for f in found)
    labels = sorted({label for f in found for label in f["labels"]})
    try:
        check_seeds(np.array([low, high] + labels, dtype if dtype.kind in "ui" else np.int64))
    except ValueError as e:
        raise ValueError(f"{seeds_src.what}: {e}") from None


def _run(image, seeds, out, method="kruskal", geodesic=False, in_range=None, chunks=None, scheduler=None,
         workers=None, progress=False, overwrite=False, colour=None, rule=None):
    """:func:`segment_chunked`, and what the run measured (a dict)."""
    started = time.monotonic()
    _require()
    _check_method(method, geodesic)
    _check_cluster(scheduler, workers)
    if colour is not None and not isinstance(colour, (bool, np.bool_)):
        raise ValueError(f"colour={colour!r}; expected None, True or False")
    image_src = _Source(image, "image")
    seeds_src = _Source(seeds, "seeds")
    kind = _image_kind(np.broadcast_to(np.uint8(0), image_src.shape), seeds_src.shape, colour)
    is_colour = kind == "colour"
    to_bytes(np.zeros(1, image_src.dtype), in_range)  # the image's type and the range, refused as segment does
    if rule == "two":
        if seeds_src.dtype not in (np.uint8, np.bool_):
            raise ValueError(f"seeds: -s reads 8-bit grey values; got {seeds_src.dtype}: give label values with -m")
        dtype = np.dtype(np.uint8)
    else:
        if seeds_src.dtype.kind not in "bui":
            check_seeds(np.zeros(1, seeds_src.dtype))
        dtype = seeds_src.dtype
    path, partial, replace = _prepare_out(out, overwrite, [("image", image_src), ("seeds", seeds_src)])
    grid = seeds_src.shape
    grid3 = (1,) * (3 - len(grid)) + tuple(grid)
    sizes = _grid_chunks(chunks, grid, image_src.storage or seeds_src.storage)
    sizes3 = (1,) * (3 - len(grid)) + sizes
    boxes = _boxes(grid3, sizes3)
    n = len(grid)
    colour_index = (slice(None),) if is_colour else ()

    from distributed import Future

    cluster = _Cluster(scheduler, workers, box_voxels=math.prod(sizes3))
    client = cluster.client
    shown = _Progress(progress)
    futures = []
    stats = {"voxels": math.prod(grid), "chunks": len(boxes), "chunk_shape": sizes, "peak_task_bytes": 0}
    created = False
    run = uuid.uuid4().hex[:12]
    labels = []
    # The frames of the summaries, the octree and the global step, beside the
    # output (a cluster's workers share it); a new folder of this run's own.
    frame_folder = partial + ".frames"
    try:
        os.mkdir(frame_folder, 0o700)
        if cluster.cluster is not None and not client.scheduler_info().get("workers"):
            # The nanny restarts workers that die as they start; none is up.
            raise TarnfellError("the local cluster's worker processes did not start; they import the calling script "
                                "again, so call segment_chunked under `if __name__ == \"__main__\":` in a script, or "
                                "give a cluster of threads as scheduler in a script read from standard input")
        check_chunk_workers(client)

        def submit(name, function, *args, number=None, store=False):
            key = f"tarnfell-{name}-{run}" + ("" if number is None else f"-{number}")
            if store:
                args = (os.path.join(frame_folder, key), *args)
            future = client.submit(function, *args, key=key, pure=False)
            futures.append(future)
            return future

        def pieces(box, extended, image=True):
            upper = box.extended if extended else box.upper
            index = _index(box.lower, upper, n)
            parts = (image_src.piece(client, index + colour_index) if image else None,
                     seeds_src.piece(client, index))
            futures.extend(p for p in parts if isinstance(p, Future))
            return parts

        need_range = in_range is None and image_src.dtype != np.uint8
        look = need_range or image_src.dtype.kind == "f" or (is_colour and image_src.shape[-1] == 4)
        found = shown.wait("checks", [submit("checks", _inspect_task, *pieces(b, False, look), is_colour, need_range,
                                             rule, number=b.number) for b in boxes])
        _check_found(found, image_src, seeds_src, dtype)
        mapping = _mapping(image_src.dtype, in_range, found)

        import zarr

        target = zarr.open_array(partial, mode="w-", shape=grid, chunks=sizes, dtype=dtype)
        created = True
        blocks = {b.number: pieces(b, True) for b in boxes}
        options = {b.number: _box_options(b, grid3, is_colour) for b in boxes}
        grid_options = ["--grid", f"{grid3[2]},{grid3[1]},{grid3[0]}"]
        counts = tuple(math.ceil(g / s) for g, s in zip(grid3, sizes3))
        peaks = []
        budget = Budget(_step_budget(client))

        def decided(name, summaries, widest):
            """The boxes' result (or width) frames: the summaries merged up while they are too large
            for one task, the global step on the top level, its frames split down to the boxes."""
            top, levels, level_bytes, level_peaks = merge_up(submit, shown.wait, name, summaries, counts, grid_options,
                                                             GRAPH_LIMIT, budget)
            peaks.extend(level_peaks)
            stats[f"{name}_level_bytes"] = level_bytes
            widest_option = ["--widest"] if widest else []
            g = submit(f"global-{name}", _global_task, grid_options + ["--chunks", str(len(top))] + widest_option,
                       len(top), *top, store=True)
            (measured,) = shown.wait("global", [submit(f"global-size-{name}", _size_task, g)])
            peaks.append(measured[1])
            frames = [submit(f"frame-{name}", frame_of, g, i, number=i) for i in range(len(top))]
            return split_down(submit, name, frames, levels, grid_options + widest_option, budget)

        b_frames = [None] * len(boxes)
        summary_options = []
        if geodesic:
            widest = [submit("widest", _summary_task, "widest", options[b.number], *blocks[b.number], mapping,
                             is_colour, rule, number=b.number, store=True) for b in boxes]
            b_frames = decided("widest", widest, True)
            summary_options = ["--geodesic"]
        summaries = [submit("summary", _summary_task, "summary", options[b.number] + summary_options,
                            *blocks[b.number], mapping, is_colour, rule, b_frames[b.number], True, number=b.number,
                            store=True)
                     for b in boxes]
        results = decided("summary", summaries, False)
        stats["graph_bytes"] = stats["summary_level_bytes"][0]
        stats["levels"] = len(stats["summary_level_bytes"])
        for b in boxes:
            shape = tuple(u - l for l, u in zip(b.lower, b.upper))[3 - n:]
            labels.append(submit("labels", _labels_task, options[b.number], blocks[b.number][1], rule,
                                 results[b.number], summaries[b.number], target, _index(b.lower, b.upper, n), shape,
                                 dtype, number=b.number))
        peaks += shown.wait("labels", labels)
        stats["peak_task_bytes"] = max(peaks)
        _install(partial, path, replace)
        created = False
    finally:
        # What is still to run is stopped; what ran is only let go (a cancel of
        # a finished task keeps the scheduler waiting for it a second).
        unfinished = [f for f in futures if not f.done()]
        if unfinished:
            client.cancel(unfinished)
        for f in futures:
            f.release()
        # A local cluster of this run's own is closed with its workers, and
        # so with their tasks; another cluster's are waited for.
        if futures and cluster.cluster is None:
            _settle(client, run)
        cluster.close()
        shutil.rmtree(frame_folder, ignore_errors=True)
        if created:
            shutil.rmtree(partial, ignore_errors=True)
    stats["seconds"] = time.monotonic() - started
    import zarr

    return zarr.open_array(path, mode="r"), stats


def segment_chunked(image, seeds, out, method="kruskal", geodesic=False, in_range=None, chunks=None, scheduler=None,
                    workers=None, progress=False, overwrite=False, *, colour=None):
    """Segment an image of any size by chunks on a Dask cluster, into a zarr array.

    The labels are exactly those of :func:`tarnfell.segment` with Kruskal's
    cut on the whole image, whatever the chunks; no task holds the image whole.

    Parameters
    ----------
    image, seeds
        zarr arrays or their paths, numpy arrays (memory maps too), Dask
        arrays, or files the package reads (TIFF, .npy, PGM/PPM, PNG). Shapes
        and kinds as :func:`tarnfell.segment` takes them.
    out : str or os.PathLike
        The path of a new zarr array. It is written under a temporary name
        beside it and renamed when complete, so a failed or interrupted run
        leaves nothing under that name. The run's summaries are kept in a
        folder beside it too (about 2.4 bytes a voxel), removed when it ends.
    method : "kruskal"
        The power watershed and Prim are refused: their results cross chunks.
    geodesic : bool
        Reconstruct the edge weights geodesically from the seeds first.
    in_range : None, "dtype" or (low, high)
        As for :func:`tarnfell.segment`; by default the minimum and maximum of
        the whole image, found by a first pass over all chunks.
    chunks : int or tuple of int, optional
        The box size per axis of the pixel grid (planes, rows, columns or
        rows, columns; the colour axis is never split), or one size for all.
        Default: about 2^24 pixels a box, aligned to the input's storage
        chunks.
    scheduler : None, str or distributed.Client
        None starts a local cluster of ``workers`` processes; an address
        (``"tcp://host:8786"``) or a client runs on that cluster, whose
        workers all need the package, the chunk program and the path ``out``.
    workers : int, optional
        Processes of the local cluster (default: the cores, fewer when memory
        is short for them or for their boxes).
    progress : bool
        A progress line per pass on standard error, when it is a terminal.
    overwrite : bool
        Replace an existing zarr array ``out`` (only once the new one is complete).
    colour : None, True or False
        As for :func:`tarnfell.segment`.

    Returns
    -------
    zarr.Array
        The labels (the seeds' label values, in their dtype), opened read-only,
        chunked like the computation.

    Raises
    ------
    ValueError
        Inputs, options or ``out`` refused, before anything is written.
    TarnfellError
        The cluster or the chunk program failed.
    """
    return _run(image, seeds, out, method, geodesic, in_range, chunks, scheduler, workers, progress, overwrite,
                colour)[0]


# -- the command line ----------------------------------------------------------


def _human(size):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if size < 1024 or unit == "TiB":
            return f"{size:.1f} {unit}" if unit != "B" else f"{size} B"
        size /= 1024


def _chunks_option(text):
    import argparse

    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"--chunks {text!r}: expected N or Z,Y,X (Y,X for a 2-D image)") from None
    return values[0] if len(values) == 1 else tuple(values)


def main(argv):
    """``python3 -m tarnfell chunked``: the command line of :func:`segment_chunked`."""
    import argparse

    from .cli import _range
    from .seeds import read_seeds

    parser = argparse.ArgumentParser(prog="python3 -m tarnfell chunked", description=(
        "Segment IMAGE from SEEDS by chunks on a Dask cluster into the zarr array OUT, with the labels that "
        "-a 1 gives on the whole image. IMAGE and SEEDS: zarr arrays, or files the package reads."))
    parser.add_argument("-a", type=int, choices=[1, 2, 3], required=True, metavar="1",
                        help="algorithm: 1 Kruskal (2 and 3 are refused: they cannot be computed by chunks)")
    parser.add_argument("-g", action="store_true", help="reconstruct the weights geodesically first")
    parser.add_argument("-i", required=True, metavar="IMAGE", help="the image")
    seeds = parser.add_mutually_exclusive_group(required=True)
    seeds.add_argument("-s", metavar="SEEDS", help="grey seeds: above 155 label 1, 99 or below label 2")
    seeds.add_argument("-m", metavar="SEEDS", help="label values (0 = no seed)")
    parser.add_argument("-o", required=True, metavar="OUT.zarr", help="the labels, a new zarr array")
    parser.add_argument("--chunks", type=_chunks_option, metavar="N|Z,Y,X", help="box size (default: about 2^24 "
                        "pixels, aligned to the image's storage chunks)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N", help="processes of a local cluster")
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler, tcp://host:8786")
    parser.add_argument("--range", type=_range, default=None, metavar="LOW,HIGH|dtype",
                        help="values mapped to 0 and 255 (default: the whole image's minimum and maximum)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing zarr array OUT")
    args = parser.parse_args(argv)
    try:
        _require()
    except ImportError as e:
        raise TarnfellError(str(e)) from None
    method = {1: "kruskal", 2: "power", 3: "prim"}[args.a]
    _check_method(method, args.g, command=True)
    if args.workers is not None and args.workers <= 0:
        raise ValueError(f"--workers {args.workers}: expected a positive number")
    seeds_path = args.s or args.m
    rule = "two" if args.s else None
    image = args.i if _is_zarr_path(args.i) else _Source(args.i, "image").value
    if _is_zarr_path(seeds_path):
        seeds_value = seeds_path
    else:
        shape = _Source(image, "image").shape
        seeds_value, notes = read_seeds(seeds_path, np.broadcast_to(np.uint8(0), shape), "two" if args.s else "labels")
        rule = None
        for line in notes:
            print(line)
    result, stats = _run(image, seeds_value, args.o, method, args.g, args.range, args.chunks, args.scheduler,
                         args.workers, True, args.overwrite, None, rule)
    seconds = stats["seconds"]
    print(f"{args.o}: {stats['chunks']} chunks of {' x '.join(map(str, stats['chunk_shape']))}, "
          f"{seconds:.3f} s, {stats['voxels'] / seconds:.0f} voxels/s, peak memory of one task "
          f"{_human(stats['peak_task_bytes'])}, compressed graph {_human(stats['graph_bytes'])}")
    return 0
