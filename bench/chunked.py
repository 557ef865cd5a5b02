#!/usr/bin/python3
"""Benchmark of the chunked path against the program, on a noisy volume. Run by hand, never in CI.

    /usr/bin/python3 bench/chunked.py [--size 512] [--cases compare,scaling,tasks,big] [--workers 1,2,4,8,0]

The volume (a bright ball with a darker core on a gradient, under strong noise; label 1 at the
cube's corners, label 2 at its centre) is generated block by block into a zarr array and written
as a 3-D PGM for the program, in bench/work/chunked/ (not committed).

Cases:
- compare: `tarnfell -a 1` (and `-a 1 -g`) on the PGM against the chunked path with its default
  workers and chunks, wall clock with the cluster's start-up included, labels compared.
- scaling: the chunked path on 1, 2, 4, 8 and all workers (0 means all: one a core), parallel
  efficiency t(1) / (n t(n)).
- tasks: the peak memory of one task per voxel of its chunk, and the compressed graph's edges per
  voxel, for two chunk sizes.
- big: the volume of --big-size (1024 by default, which the program refuses) on the default
  workers in two chunkings, which must give identical labels.
- constants: the chunk program alone on boxes of side 64, 128 and 256 inside the volume: a
  summary's time, peak memory, size and counts; the labels' time and memory; a merge of eight.
- huge: the volume of --huge-size (2048 by default), generated block by block (not timed), on the
  default workers and chunks: time, voxels per second, summed memory of all processes.
- colour: a 2-D colour image of --colour-size pixels a side (40000 by default), likewise.

Every run is a process of its own (this script again, in its `run` mode, calling
tarnfell.segment_chunked), sampled ten times a second: the summed RSS of the whole process tree
(the Dask workers and the chunk programs included) and the largest RSS of one chunk program.
The results go to bench/work/chunked/results.json and, as tables, to standard output.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent
sys.path.insert(0, str(CHECKOUT / "python"))

PAGE = os.sysconf("SC_PAGE_SIZE")
STORAGE = 128  # the zarr arrays' storage chunks, a cube of this side


def _program(name, variable, build):
    found = os.environ.get(variable) or str(CHECKOUT / build / name)
    if not os.access(found, os.X_OK):
        sys.exit(f"chunked.py: no {name} at {found}: build it (cmake -S . -B {build} -DCMAKE_BUILD_TYPE=Release) "
                 f"or set {variable}")
    return os.path.abspath(found)


# -- the volume ---------------------------------------------------------------


def block(size, box, seed=1):
    """The image and seeds of one box ((z0, y0, x0), (z1, y1, x1)) of the volume of side ``size``."""
    (z0, y0, x0), (z1, y1, x1) = box
    rng = np.random.default_rng([seed, size, z0, y0, x0])
    half = (size - 1) / 2
    z, y, x = np.ogrid[z0:z1, y0:y1, x0:x1]
    dz, dy, dx = (z - half) / half, (y - half) / half, (x - half) / half
    r = np.sqrt(dz * dz + dy * dy + dx * dx, dtype=np.float32)
    base = 50 + 40 * (x / size) + 110 * (r < 0.6) - 50 * (r < 0.25)
    image = base + rng.normal(0, 30, (z1 - z0, y1 - y0, x1 - x0)).astype(np.float32)
    image = np.clip(np.rint(image), 0, 255).astype(np.uint8)
    seeds = np.zeros(image.shape, np.uint8)
    seeds[r > 1.55] = 1
    seeds[r < 0.04] = 2
    return image, seeds


def boxes(size, step):
    for z in range(0, size, step):
        for y in range(0, size, step):
            for x in range(0, size, step):
                yield (z, y, x), (min(z + step, size), min(y + step, size), min(x + step, size))


def write_pgm(path, array, step):
    """A 3-D P5 file (size line: columns rows planes) of a zarr array, a slab of planes at a time."""
    planes, rows, columns = array.shape
    part = path.with_name(path.name + ".part")
    with open(part, "wb") as f:
        f.write(b"P5\n%d %d %d\n255\n" % (columns, rows, planes))
        for z in range(0, planes, step):
            f.write(np.ascontiguousarray(array[z:z + step]).tobytes())
    part.rename(path)


def _fill(folder, make, size, box):
    """Writes one box of the image and seeds that ``make(size, box)`` gives."""
    import zarr

    part = tuple(slice(a, b) for a, b in zip(*box))
    image = zarr.open_array(str(folder / "image.zarr"), mode="r+")
    seeds = zarr.open_array(str(folder / "seeds.zarr"), mode="r+")
    image[part], seeds[part] = make(size, box)


def _made_once(folder, make, size, shapes, chunks, parts, then=None):
    """``folder`` with the zarr arrays image (``shapes[0]``) and seeds (``shapes[1]``), made once,
    block by block in parallel (each block is one storage chunk, so the writes never overlap);
    ``then(folder)`` runs after, before the folder is marked complete."""
    import zarr
    from concurrent.futures import ProcessPoolExecutor

    done = folder / "done"
    if not done.exists():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        began = time.monotonic()
        for name, shape, chunk in zip(("image", "seeds"), shapes, chunks):
            zarr.open_array(str(folder / f"{name}.zarr"), mode="w", shape=shape, chunks=chunk, dtype=np.uint8)
        with ProcessPoolExecutor(os.cpu_count()) as pool:
            for f in [pool.submit(_fill, folder, make, size, box) for box in parts]:
                f.result()
        if then is not None:
            then(folder)
        done.write_text(f"{time.monotonic() - began:.1f} s\n")
    return folder


def volume(work, size, pgm=True):
    """The zarr arrays (and, with ``pgm``, the PGM files) of the volume of side ``size``, made once."""
    shape, chunks = (size,) * 3, (min(STORAGE, size),) * 3

    def write_pgms(folder):
        import zarr

        for name in ("image", "seeds"):
            write_pgm(folder / f"{name}.pgm", zarr.open_array(str(folder / f"{name}.zarr"), mode="r"), chunks[0])

    return _made_once(work / f"volume{size}", block, size, (shape, shape), (chunks, chunks),
                      list(boxes(size, chunks[0])), write_pgms if pgm else None)


def colour_block(side, box, seed=2):
    """The image and seeds of one box ((y0, x0), (y1, x1)) of the colour image of side ``side``: discs of
    three colours on a gradient under noise; label 1 along the border, label 2 at each disc's centre."""
    (y0, x0), (y1, x1) = box
    rng = np.random.default_rng([seed, side, y0, x0])
    y, x = np.ogrid[y0:y1, x0:x1]
    cell = 2000
    cy, cx = (y // cell) * cell + cell // 2, (x // cell) * cell + cell // 2
    r = np.hypot(y - cy, x - cx) / (cell / 2)
    inside = r < 0.6
    colours = np.array([[200, 60, 60], [60, 200, 60], [60, 60, 200]], np.float32)
    which = ((y // cell) + (x // cell)) % 3
    base = np.where(inside[..., None], colours[which], (40 + 60 * x / side)[..., None])
    image = base + rng.normal(0, 25, base.shape).astype(np.float32)
    image = np.clip(np.rint(image), 0, 255).astype(np.uint8)
    seeds = np.zeros(image.shape[:2], np.uint8)
    seeds[(y < 2) | (x < 2) | (y >= side - 2) | (x >= side - 2)] = 1
    seeds[r < 0.02] = 2
    return image, seeds


def colour_image(work, side, step=4096):
    """The zarr arrays of the colour image of side ``side``, made once."""
    parts = [((y, x), (min(y + step, side), min(x + step, side)))
             for y in range(0, side, step) for x in range(0, side, step)]
    return _made_once(work / f"colour{side}", colour_block, side, ((side, side, 3), (side, side)),
                      ((step, step, 3), (step, step)), parts)


# -- measuring a process tree -------------------------------------------------


def _tree_rss(root):
    """(summed RSS of ``root`` and its descendants, largest RSS of one chunk program, its subcommand)."""
    parent, rss, chunk = {}, {}, (0, "")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            resident = int(Path(f"/proc/{entry}/statm").read_text().split()[1]) * PAGE
        except (OSError, ValueError, IndexError):
            continue
        pid = int(entry)
        parent[pid] = int(stat[stat.rindex(")") + 2:].split()[1])
        rss[pid] = resident
        if stat[stat.index("(") + 1:stat.rindex(")")] == "tarnfell-chunk" and resident > chunk[0]:
            try:
                words = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            except OSError:
                words = [b"", b"?"]
            chunk = (resident, " ".join(w.decode() for w in words[1:3] if w and not w.startswith(b"--grid")))
    total = 0
    for pid in rss:
        p = pid
        while p in parent and p != root and p > 1:
            p = parent[p]
        if p == root:
            total += rss[pid]
    return total, chunk


def measured(command, env=None, cwd=None):
    """Run ``command``; (wall seconds, peak summed RSS, peak RSS of one chunk program, its subcommand, stdout)."""
    began = time.monotonic()
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = [0, 0, ""]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.1):
            total, (chunk, sub) = _tree_rss(process.pid)
            peak[0] = max(peak[0], total)
            if chunk > peak[1]:
                peak[1], peak[2] = chunk, sub

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    out, err = process.communicate()
    seconds = time.monotonic() - began
    stop.set()
    sampler.join()
    if process.returncode != 0:
        sys.exit(f"chunked.py: {' '.join(map(str, command))} failed with status {process.returncode}:\n{err}")
    return {"seconds": seconds, "peak_rss": peak[0], "task_rss": peak[1], "task_kind": peak[2], "stdout": out}


# -- the runs -----------------------------------------------------------------


def run_program(folder, geodesic, tarnfell_bin):
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        command = [tarnfell_bin, "-a", "1", "-i", str(folder / "image.pgm"), "-m", str(folder / "seeds.pgm"),
                   "-o", "mask.pgm"] + (["-g"] if geodesic else [])
        result = measured(command, cwd=scratch)
        result["mask"] = (Path(scratch) / "mask.pgm").read_bytes()
    return result


def run_chunked(folder, out, geodesic=False, workers=None, chunks=None, chunk_bin=None):
    """The chunked path in a process of its own (this script's run mode)."""
    command = [sys.executable, __file__, "run", str(folder), str(out)]
    command += ["--geodesic"] if geodesic else []
    command += ["--run-workers", str(workers)] if workers else []
    command += ["--run-chunks", str(chunks)] if chunks else []
    env = dict(os.environ, TARNFELL_CHUNK_BIN=chunk_bin)
    result = measured(command, env=env)
    result.update(json.loads(result.pop("stdout").splitlines()[-1]))
    return result


def run_mode(args):
    """Run mode: one run of the chunked path; prints what it reports as one JSON line."""
    from tarnfell.chunked import _run

    folder = Path(args.folder)
    began = time.monotonic()
    labels, stats = _run(str(folder / "image.zarr"), str(folder / "seeds.zarr"), args.out, method="kruskal",
                         geodesic=args.geodesic, chunks=args.run_chunks, workers=args.run_workers, overwrite=True)
    seconds = time.monotonic() - began
    report = {"inside_seconds": seconds, "chunks": list(labels.chunks), "shape": list(labels.shape)}
    report.update({f"run_{key}": value for key, value in stats.items()})
    print(json.dumps(report, default=str))


def _timed_chunk(chunk_bin, words, data):
    """One run of the chunk program: (wall seconds, peak RSS in bytes, its standard output)."""
    with tempfile.TemporaryFile() as source, tempfile.TemporaryFile() as sink:
        source.write(data)
        source.seek(0)
        began = time.monotonic()
        process = subprocess.Popen([chunk_bin, *words], stdin=source, stdout=sink, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - began
        message = process.stderr.read().decode()
        process.stderr.close()
        if status != 0:
            sys.exit(f"chunked.py: tarnfell-chunk {' '.join(words)} failed: {message}")
        sink.seek(0)
        return seconds, usage.ru_maxrss * 1024, sink.read()


def _summary_counts(summary):
    """Terminals, compressed paths and cross edges of a summary frame (its layout: magic, version,
    ten geometry fields, then each list as a count and records of 8, 32 and 32 bytes)."""
    at = 8 + 80
    counts = []
    for size in (8, 32, 32):
        (n,) = np.frombuffer(summary, "<u8", 1, at)
        counts.append(int(n))
        at += 8 + size * int(n)
    return counts


def constants(folder, size, chunk_bin, sides=(64, 128, 256)):
    """Per-task constants, measured on the chunk program alone: for boxes of each side inside the
    volume, the summary's time, peak memory and counts; the labels' time and memory (on a grid of
    that box alone); a merge of the eight half-side boxes of such a box."""
    import zarr

    image = zarr.open_array(str(folder / "image.zarr"), mode="r")
    seeds = zarr.open_array(str(folder / "seeds.zarr"), mode="r")
    frame = lambda b: len(b).to_bytes(8, "little") + b
    grid = ["--grid", f"{size},{size},{size}"]

    def blocks(lower, upper):
        extended = tuple(min(u + 1, size) for u in upper)
        part = tuple(slice(a, b) for a, b in zip(lower, extended))
        return frame(np.ascontiguousarray(image[part]).tobytes()) + frame(np.ascontiguousarray(seeds[part]).tobytes())

    def box(lower, upper):
        (z0, y0, x0), (z1, y1, x1) = lower, upper
        return ["--box", f"{x0},{y0},{z0},{x1},{y1},{z1}"]

    found = {}
    for side in sides:
        start = max(0, min(size // 4, size - side - 1))
        lower, upper = (start,) * 3, (start + side,) * 3
        seconds, peak, out = _timed_chunk(chunk_bin, ["summary", *grid, *box(lower, upper)], blocks(lower, upper))
        summary = out[8:]
        terminals, paths, crosses = _summary_counts(summary)
        voxels = side ** 3
        entry = {"summary_seconds": seconds, "summary_peak": peak, "summary_bytes": len(summary),
                 "terminals": terminals, "paths": paths, "cross_edges": crosses,
                 "peak_bytes_per_voxel": peak / voxels, "graph_edges_per_voxel": (paths + crosses) / voxels,
                 "summary_bytes_per_face_pixel": len(summary) / side ** 2}
        # The labels on a grid of this box alone, from the forest its summary kept, as the path runs them.
        one = ["--grid", f"{side},{side},{side}", "--box", f"0,0,0,{side},{side},{side}"]
        part = tuple(slice(a, b) for a, b in zip(lower, upper))
        seed_frame = frame(np.ascontiguousarray(seeds[part]).tobytes())
        data = frame(np.ascontiguousarray(image[part]).tobytes()) + seed_frame
        _, _, both = _timed_chunk(chunk_bin, ["summary", *one, "--forest"], data)
        single = both[:8 + int.from_bytes(both[:8], "little")]
        _, _, result = _timed_chunk(chunk_bin, ["global", *one[:2], "--chunks", "1"], single)
        seconds, peak, _ = _timed_chunk(chunk_bin, ["labels", *one, "--forest"], seed_frame + result + both[len(single):])
        entry.update({"labels_seconds": seconds, "labels_peak": peak})
        # A merge of the eight boxes of half the side that tile the box.
        half = side // 2
        children = b""
        for dz in (0, half):
            for dy in (0, half):
                for dx in (0, half):
                    lo = (start + dz, start + dy, start + dx)
                    up = (lo[0] + half, lo[1] + half, lo[2] + half)
                    children += _timed_chunk(chunk_bin, ["summary", *grid, *box(lo, up)], blocks(lo, up))[2]
        seconds, peak, merged = _timed_chunk(chunk_bin, ["merge", *grid, "--chunks", "8"], children)
        entry.update({"merge_seconds": seconds, "merge_peak": peak, "merge_in_bytes": len(children) - 64,
                      "merge_out_bytes": len(merged) - 8})
        found[side] = entry
    return found


def same_labels(mask, out):
    """Whether the program's mask (label 1 as 0, label 2 as 255) equals the chunked labels."""
    import zarr

    labels = zarr.open_array(str(out), mode="r")
    count = int(np.prod(labels.shape))
    pixels = np.frombuffer(mask, np.uint8, count, len(mask) - count).reshape(labels.shape)
    step = labels.chunks[0]
    for z in range(0, labels.shape[0], step):
        mine = labels[z:z + step]
        if not np.array_equal(np.where(pixels[z:z + step] == 0, 1, 2), mine):
            return False
    return True


def identical(out_a, out_b):
    import zarr

    a, b = zarr.open_array(str(out_a), mode="r"), zarr.open_array(str(out_b), mode="r")
    step = 64
    return a.shape == b.shape and all(np.array_equal(a[z:z + step], b[z:z + step]) for z in range(0, a.shape[0], step))


def task_count(result, geodesic):
    n = 1
    for side, chunk in zip(result["shape"], result["chunks"]):
        n *= -(-side // chunk)
    passes = 4 if geodesic else 2
    globals_ = 2 if geodesic else 1
    return n, n * passes + globals_


def mib(n):
    return n / 2 ** 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="mode")
    run = sub.add_parser("run")
    run.add_argument("folder")
    run.add_argument("out")
    run.add_argument("--geodesic", action="store_true")
    run.add_argument("--run-workers", type=int)
    run.add_argument("--run-chunks", type=int)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--big-size", type=int, default=1024)
    parser.add_argument("--huge-size", type=int, default=2048)
    parser.add_argument("--colour-size", type=int, default=40000)
    parser.add_argument("--cases", default="compare,scaling,tasks")
    parser.add_argument("--workers", default="1,2,4,8,0")
    parser.add_argument("--work", type=Path, default=HERE / "work" / "chunked")
    args = parser.parse_args()
    if args.mode == "run":
        return run_mode(args)

    tarnfell_bin = _program("tarnfell", "TARNFELL_BIN", "build-bench")
    chunk_bin = _program("tarnfell-chunk", "TARNFELL_CHUNK_BIN", "build-bench")
    cases = args.cases.split(",")
    work = args.work
    work.mkdir(parents=True, exist_ok=True)
    results_file = work / "results.json"
    results = json.loads(results_file.read_text()) if results_file.exists() else {}

    def save(key, value):
        results[key] = value
        results_file.write_text(json.dumps(results, indent=1, default=str))
        print(key, json.dumps(value, default=str), flush=True)

    size = args.size
    folder = volume(work, size)
    out = work / "out.zarr"
    if "compare" in cases:
        for geodesic in (False, True):
            name = "-a 1" + (" -g" if geodesic else "")
            program = run_program(folder, geodesic, tarnfell_bin)
            chunked = run_chunked(folder, out, geodesic, chunk_bin=chunk_bin)
            chunked["same_labels"] = same_labels(program.pop("mask"), out)
            chunked["chunk_count"], chunked["tasks"] = task_count(chunked, geodesic)
            save(f"compare {size} {name}", {"program": program, "chunked": chunked})
    if "scaling" in cases:
        for n in [int(w) or os.cpu_count() for w in args.workers.split(",")]:
            chunked = run_chunked(folder, out, workers=n, chunk_bin=chunk_bin)
            chunked["chunk_count"], chunked["tasks"] = task_count(chunked, False)
            save(f"scaling {size} {n}", chunked)
    if "tasks" in cases:
        for chunks in (size // 4, size // 2):
            chunked = run_chunked(folder, out, chunks=chunks, chunk_bin=chunk_bin)
            chunked["chunk_count"], chunked["tasks"] = task_count(chunked, False)
            chunked["task_bytes_per_voxel"] = chunked["task_rss"] / min(chunks, size) ** 3
            save(f"tasks {size} {chunks}", chunked)
    if "constants" in cases:
        save(f"constants {size}", constants(folder, size, chunk_bin))
    if "huge" in cases:
        began = time.monotonic()
        huge = volume(work, args.huge_size, pgm=False)
        print(f"volume {args.huge_size}: made in {time.monotonic() - began:.0f} s", flush=True)
        chunked = run_chunked(huge, work / "huge.zarr", chunk_bin=chunk_bin)
        chunked["voxels_per_second"] = args.huge_size ** 3 / chunked["seconds"]
        save(f"huge {args.huge_size}", chunked)
        shutil.rmtree(work / "huge.zarr", ignore_errors=True)
    if "colour" in cases:
        began = time.monotonic()
        picture = colour_image(work, args.colour_size)
        print(f"colour {args.colour_size}: made in {time.monotonic() - began:.0f} s", flush=True)
        chunked = run_chunked(picture, work / "colour.zarr", chunk_bin=chunk_bin)
        chunked["pixels_per_second"] = args.colour_size ** 2 / chunked["seconds"]
        save(f"colour {args.colour_size}", chunked)
        shutil.rmtree(work / "colour.zarr", ignore_errors=True)
    if "big" in cases:
        big = volume(work, args.big_size)
        outs = []
        for chunks in (None, 300):
            o = work / f"big{chunks}.zarr"
            chunked = run_chunked(big, o, chunks=chunks, chunk_bin=chunk_bin)
            chunked["chunk_count"], chunked["tasks"] = task_count(chunked, False)
            chunked["voxels_per_second"] = args.big_size ** 3 / chunked["seconds"]
            outs.append(o)
            save(f"big {args.big_size} {chunks}", chunked)
        save(f"big {args.big_size} identical", identical(*outs))


if __name__ == "__main__":
    main()
