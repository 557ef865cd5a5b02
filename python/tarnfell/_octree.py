"""The octree of the chunked cut: blocks of up to 2 x 2 x 2 boxes merged level by level.

When the summaries of all boxes together are too large for one task, the boxes are merged eight at
a time (four for a 2-D image) into blocks, whose summaries stand for them one level up, until the
summaries of one level fit in one task. The global step runs on that level; each block's frame is
then split into its children's frames, level by level down to the boxes. A merged summary is the
same compression one level up, so the boxes get the frames the global step would give them on the
boxes' summaries directly.

The tasks are pure: a merge or a split depends only on its inputs, so a retried task gives the same
bytes. Their frames are stored in files (see :mod:`._chunk_run`); a task that takes large summaries
holds them a few times over, so such tasks are started only while the estimates of those running
fit in a budget of memory.
"""

import math

from ._chunk_run import Stored, frame, run_chunk

__all__ = ["Budget", "group", "frame_of", "merge_up", "split_down"]

#: What a merge or a split holds at its peak, per byte of the frames it takes in, and beyond them.
STEP_FACTOR = 3
STEP_BASE = 64 << 20


def group(counts):
    """The blocks of the level above a grid of ``counts`` = (z, y, x) nodes.

    Returns the upper level's counts and, for each of its nodes in C order, the positions of its
    children in the lower level (C order over the lower grid, children in C order too).
    """
    upper = tuple(math.ceil(c / 2) for c in counts)
    blocks = []
    for bz in range(upper[0]):
        for by in range(upper[1]):
            for bx in range(upper[2]):
                blocks.append([(z * counts[1] + y) * counts[2] + x
                               for z in range(2 * bz, min(2 * bz + 2, counts[0]))
                               for y in range(2 * by, min(2 * by + 2, counts[1]))
                               for x in range(2 * bx, min(2 * bx + 2, counts[2]))])
    return upper, blocks


# -- the tasks (run on the workers) --------------------------------------------


def _merge_task(store, options, *children):
    (summary,), peak = run_chunk(["merge", *options, "--chunks", str(len(children))],
                                 [frame(c[0]) for c in children], store=store)
    return summary, peak


def _split_task(store, options, block, *children):
    frames = [frame(c[0]) for c in children] + [frame(block)]
    return run_chunk(["split", *options, "--chunks", str(len(children))], frames, store=store,
                     count=len(children))


def frame_size(data):
    """The bytes of a frame, held or stored."""
    return data.size if isinstance(data, Stored) else len(data)


def _size_task(result):
    """A summary's size and its task's peak memory: all the client needs to plan the next level."""
    return frame_size(result[0]), result[1]


class Budget:
    """Starts tasks while the memory estimates of those not yet done fit in ``limit`` bytes (one at
    least); ``limit`` None starts every task at once."""

    def __init__(self, limit):
        self.limit = limit
        self.running = []  # (future, estimate)

    def start(self, estimate, submit):
        from distributed import wait

        while self.limit is not None:
            self.running = [(f, e) for f, e in self.running if not f.done()]
            if not self.running or sum(e for _, e in self.running) + estimate <= self.limit:
                break
            wait([f for f, _ in self.running], return_when="FIRST_COMPLETED")
        future = submit()
        self.running.append((future, estimate))
        return future


def step_estimate(sizes):
    """The peak memory of a merge or a split that takes in frames of ``sizes`` bytes."""
    return STEP_BASE + STEP_FACTOR * sum(sizes)


def frame_of(result, number):
    """Frame ``number`` of a step's result (its frames, its peak)."""
    return result[0][number]


# -- planning (on the client) --------------------------------------------------


def merge_up(submit, wait, name, summaries, counts, options, limit, budget):
    """Merge levels until the summaries of one level hold at most ``limit`` bytes (or one is left).

    ``submit(name, function, *args, number=None, store=False)`` submits a task and returns its future
    (with ``store``, the task's first argument is the path its frames are stored under); ``wait(name,
    futures)`` their results in order; ``name`` keeps the keys of one pass apart from another's.
    ``summaries``: the futures of the boxes' summaries, on the grid of ``counts`` boxes; ``options``
    the grid's options; ``budget`` a :class:`Budget` the merges start within. Returns the top level's
    summaries, the levels below it (for :func:`split_down`), the bytes of every level's summaries and
    the tasks' peaks.
    """
    levels, sizes, peaks = [], [], []
    current = summaries
    while True:
        level = len(levels)
        measured = wait("sizes", [submit(f"{name}-size{level}", _size_task, s, number=i) for i, s in enumerate(current)])
        total = sum(size for size, _ in measured)
        sizes.append(total)
        peaks += [peak for _, peak in measured]
        if len(current) == 1 or total <= limit:
            return current, levels, sizes, peaks
        counts, blocks = group(counts)
        upper = [budget.start(step_estimate(measured[i][0] for i in children),
                              lambda j=j, children=children: submit(
                                  f"{name}-merge{level + 1}", _merge_task, options, *[current[i] for i in children],
                                  number=j, store=True))
                 for j, children in enumerate(blocks)]
        levels.append((blocks, current, [size for size, _ in measured]))
        current = upper


def split_down(submit, name, frames, levels, options, budget):
    """The boxes' frames from the top level's ``frames`` (futures), through the ``levels`` of
    :func:`merge_up`. ``options`` are the grid's, with ``--widest`` for width frames; the splits
    start within ``budget``."""
    for depth, (blocks, lower, sizes) in enumerate(reversed(levels)):
        below = [None] * len(lower)
        for j, children in enumerate(blocks):
            split = budget.start(step_estimate(sizes[i] for i in children),
                                 lambda j=j, children=children: submit(
                                     f"{name}-split{depth}", _split_task, options, frames[j],
                                     *[lower[i] for i in children], number=j, store=True))
            for k, i in enumerate(children):
                below[i] = submit(f"{name}-pick{depth}", frame_of, split, k, number=i)
        frames = below
    return frames
