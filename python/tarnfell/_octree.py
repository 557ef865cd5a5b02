"""The octree of the chunked cut: blocks of up to 2 x 2 x 2 boxes merged level by level.

When the summaries of all boxes together are too large for one task, the boxes are merged eight at
a time (four for a 2-D image) into blocks, whose summaries stand for them one level up, until the
summaries of one level fit in one task. The global step runs on that level; each block's frame is
then split into its children's frames, level by level down to the boxes. A merged summary is the
same compression one level up, so the boxes get the frames the global step would give them on the
boxes' summaries directly.

The tasks are pure: a merge or a split depends only on its inputs, so a retried task gives the same
bytes.
"""

import math

from ._chunk_run import frame, run_chunk, split_frames

__all__ = ["group", "frame_of", "merge_up", "split_down"]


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


def _merge_task(options, *children):
    out, peak = run_chunk(["merge", *options, "--chunks", str(len(children))], [frame(s) for s, _ in children])
    (summary,) = split_frames(out, 1, "tarnfell-chunk merge")
    return summary, peak


def _split_task(options, block, *children):
    frames = [frame(s) for s, _ in children] + [frame(block)]
    out, peak = run_chunk(["split", *options, "--chunks", str(len(children))], frames)
    return split_frames(out, len(children), "tarnfell-chunk split"), peak


def _size_task(result):
    """A summary's size and its task's peak memory: all the client needs to plan the next level."""
    return len(result[0]), result[1]


def frame_of(result, number):
    """Frame ``number`` of a step's result (its frames, its peak)."""
    return result[0][number]


# -- planning (on the client) --------------------------------------------------


def merge_up(submit, wait, name, summaries, counts, options, limit):
    """Merge levels until the summaries of one level hold at most ``limit`` bytes (or one is left).

    ``submit(name, function, *args, number=None)`` submits a task and returns its future; ``wait(name,
    futures)`` their results in order; ``name`` keeps the keys of one pass apart from another's. ``summaries``: the futures of the boxes' summaries, on the grid of
    ``counts`` boxes; ``options`` the grid's options. Returns the top level's summaries, the levels
    below it (for :func:`split_down`), the bytes of every level's summaries and the tasks' peaks.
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
        upper = [submit(f"{name}-merge{level + 1}", _merge_task, options, *[current[i] for i in children], number=j)
                 for j, children in enumerate(blocks)]
        levels.append((blocks, current))
        current = upper


def split_down(submit, name, frames, levels, options):
    """The boxes' frames from the top level's ``frames`` (futures), through the ``levels`` of
    :func:`merge_up`. ``options`` are the grid's, with ``--widest`` for width frames."""
    for depth, (blocks, lower) in enumerate(reversed(levels)):
        below = [None] * len(lower)
        for j, children in enumerate(blocks):
            split = submit(f"{name}-split{depth}", _split_task, options, frames[j], *[lower[i] for i in children], number=j)
            for k, i in enumerate(children):
                below[i] = submit(f"{name}-pick{depth}", frame_of, split, k, number=i)
        frames = below
    return frames
