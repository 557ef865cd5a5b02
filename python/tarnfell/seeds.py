"""Seed files read as labels: grey label values, or strokes drawn in colours.

A colour seed file gives one label to each colour but black, in increasing
order of its (R, G, B) value. Strokes painted with a soft (anti-aliased) brush
also hold the colours of their fringe, blends of a stroke with the background
or with another stroke; :func:`stroke_labels` tells those from the stroke
colours and refuses them, or leaves them unseeded with ``drop_fringe=True``.
"""

import sys

import numpy as np

from .io import read_image

__all__ = ["is_colour_seeds", "stroke_labels", "read_seeds", "FRINGE_TOLERANCE"]

#: How far (per channel, on the 0-255 scale) a fringe pixel may lie from a blend of its neighbours' colours.
FRINGE_TOLERANCE = 2

_NEIGHBOURS = ((-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1))
_CHUNK = 1 << 16  # pixels whose neighbourhood is examined at once
_MAX_LABELS = 255


def is_colour_seeds(seeds, image):
    """A seed file is colour-drawn when it has RGB or RGBA samples over a 2-D image's grid."""
    two_d = image.ndim == 2 or image.ndim == 3 and image.shape[-1] == 3
    return two_d and seeds.ndim == 3 and seeds.shape[-1] in (3, 4) and seeds.shape[:2] == image.shape[:2]


def _colour_index(seeds):
    """The distinct colours of a colour seed image and each pixel's index among them.

    Fully transparent pixels of an RGBA image count as black. Returns ``index``
    (rows, columns) int32, ``table`` (n, 3) int64 of the colours in increasing
    (R, G, B) order, and the index of black (or -1 if there is none).
    """
    if seeds.dtype == np.uint8:  # 24-bit keys: counted in one pass instead of sorted
        rgb = seeds[..., :3].astype(np.int32)
        key = (rgb[..., 0] << 16) | (rgb[..., 1] << 8) | rgb[..., 2]
        shift, mask = 8, 0xFF
    else:
        rgb = seeds[..., :3].astype(np.int64)
        key = (rgb[..., 0] << 32) | (rgb[..., 1] << 16) | rgb[..., 2]
        shift, mask = 16, 0xFFFF
    del rgb
    if seeds.shape[-1] == 4:
        key[seeds[..., 3] == 0] = 0
    if seeds.dtype == np.uint8:
        counts = np.bincount(key.ravel(), minlength=1)
        colours = np.flatnonzero(counts)
        lookup = np.zeros(counts.size, np.int32)
        lookup[colours] = np.arange(colours.size, dtype=np.int32)
        index = lookup[key]
    else:
        colours, index = np.unique(key, return_inverse=True)
        index = index.reshape(key.shape).astype(np.int32)
    black = int(np.searchsorted(colours, 0))
    if black == colours.size or colours[black] != 0:
        black = -1
    table = np.stack([colours >> (2 * shift), (colours >> shift) & mask, colours & mask], axis=1).astype(np.int64)
    return index, table, black


def _interior_colours(index, count):
    """Which colours have a pixel whose four neighbours share its colour (the border repeats the edge)."""
    same = np.ones(index.shape, bool)
    vertical = index[1:] == index[:-1]
    same[1:] &= vertical
    same[:-1] &= vertical
    horizontal = index[:, 1:] == index[:, :-1]
    same[:, 1:] &= horizontal
    same[:, :-1] &= horizontal
    return np.bincount(index[same], minlength=count) > 0


def _on_segment(c, b, a, tolerance):
    """Rows where ``c`` is a blend b + t (a - b): the least-squares t in [0, 1], the blend within
    ``tolerance`` per channel of ``c``. A ``c`` beyond ``a`` (t > 1) is no blend, however near."""
    d = a - b
    e = c - b
    t = (e * d).sum(axis=1) / (d * d).sum(axis=1)
    near = np.abs(e - t[:, None] * d).max(axis=1) <= tolerance
    return (t >= 0) & (t <= 1) & near


def _in_triangle(c, a, b, tolerance):
    """Rows where ``c`` is a blend s a + u b (the rest black): the least-squares s, u >= 0 with
    s + u <= 1, the blend within ``tolerance`` per channel of ``c``. Collinear a, b are left to
    :func:`_on_segment`."""
    aa, ab, bb = (a * a).sum(1), (a * b).sum(1), (b * b).sum(1)
    ac, bc = (a * c).sum(1), (b * c).sum(1)
    det = aa * bb - ab * ab
    plane = det > 1e-9 * aa * bb
    det = np.where(plane, det, 1)
    s = (bb * ac - ab * bc) / det
    u = (aa * bc - ab * ac) / det
    near = np.abs(c - s[:, None] * a - u[:, None] * b).max(axis=1) <= tolerance
    return plane & (s >= 0) & (u >= 0) & (s + u <= 1) & near


def _blends(pixels, index, table, black, tolerance, opacity):
    """Which of the flat ``pixels`` are a blend of the colours among their 8 neighbours.

    A blend is s A + u B (+ black for the rest) with s, u >= 0, s + u <= 1, A
    and B colours of two neighbours (or one), other than black and other than
    the pixel's own colour. Colours are taken over black: times ``opacity``
    (flat, 0 to 1), unless it is None.
    """
    rows, columns = index.shape
    flat = index.ravel()
    y, x = np.divmod(pixels, columns)
    own = flat[pixels]
    c = table[own] if opacity is None else table[own] * opacity[pixels, None]
    seen, near, valid = [], [], []
    for dy, dx in _NEIGHBOURS:
        ny, nx = y + dy, x + dx
        inside = (ny >= 0) & (ny < rows) & (nx >= 0) & (nx < columns)
        where = np.where(inside, ny * columns + nx, pixels)  # outside: the pixel itself, so not used
        colour = flat[where]
        alpha = 1 if opacity is None else opacity[where]
        ok = (colour != own) & (colour != black)
        for earlier, earlier_alpha in seen:  # a colour met twice (under one opacity) adds nothing
            ok &= (colour != earlier) | (alpha != earlier_alpha)
        seen.append((colour, alpha))
        near.append(table[colour] if opacity is None else table[colour] * alpha[:, None])
        valid.append(ok)
    blend = np.zeros(pixels.size, bool)
    for k in range(len(near)):
        rest = np.flatnonzero(valid[k] & ~blend)
        blend[rest] = _on_segment(c[rest], np.zeros(3), near[k][rest], tolerance)
    for k in range(len(near)):
        for m in range(k + 1, len(near)):
            rest = np.flatnonzero(valid[k] & valid[m] & ~blend)
            a, b, cr = near[k][rest], near[m][rest], c[rest]
            blend[rest] = _on_segment(cr, b, a, tolerance) | _in_triangle(cr, a, b, tolerance)
    return blend


def _stroke_colours(index, table, black, tolerance, opacity):
    """Which colours are stroke colours (not fringe, not black); complete unless more than 255 are found.

    Returns the mask and whether every pixel was examined (the count stops once it passes 255).
    """
    stroke = _interior_colours(index, len(table))
    undecided = ~stroke
    if black >= 0:
        stroke[black] = False
        undecided[black] = False
    pixels = np.flatnonzero(undecided[index])
    table = table.astype(np.float64)
    for start in range(0, pixels.size, _CHUNK):
        if np.count_nonzero(stroke) > _MAX_LABELS:
            return stroke, False
        part = pixels[start:start + _CHUNK]
        alone = part[~_blends(part, index, table, black, tolerance, opacity)]
        stroke[index.ravel()[alone]] = True
    return stroke, True


def _plural(count, word):
    return f"{count} {word}" + ("" if count == 1 else "s")


def stroke_labels(seeds, name="seeds", drop_fringe=False):
    """Labels of a colour-drawn seed image: each stroke colour one label, in (R, G, B) order.

    Black is no seed, and so are the fully transparent pixels of an RGBA
    image. A colour is fringe, the anti-aliased edge of a soft brush, when no
    pixel of it has its four neighbours in its own colour and each of its
    pixels is a blend of the colours of its 8 neighbours: s A + u B, the rest
    black, A and B the colours of two neighbours (or of one; never black nor
    the pixel's own colour), the least-squares weights s, u >= 0 with
    s + u <= 1, and the blend within ``FRINGE_TOLERANCE`` per channel (on the
    0-255 scale) of the pixel. Every other colour but black is a stroke colour.

    Parameters
    ----------
    seeds : numpy.ndarray
        ``(rows, columns, 3)`` RGB or ``(rows, columns, 4)`` RGBA.
    name : str
        The file's name, for the messages.
    drop_fringe : bool
        False: a file holding fringe colours is refused. True: the fringe
        pixels are no seed (0) and only the stroke colours are labels.

    Returns
    -------
    labels : numpy.ndarray
        ``(rows, columns)`` uint8, 0 where there is no seed.
    colours : numpy.ndarray
        ``(n, 3)`` int64, label i being ``colours[i - 1]``.

    Raises
    ------
    ValueError
        The file holds fringe colours (without ``drop_fringe``), or more than
        255 stroke colours.

    Notes
    -----
    Edge cases of the rule:

    - Flat colours with a pixel inside them (a hard brush wider than 2 pixels)
      are stroke colours whatever their neighbours.
    - A seed of one or two pixels' width is a stroke colour as long as one of
      its pixels is not a blend of the other colours beside it: a lone pixel
      surrounded by black is a stroke colour however dim, since black alone is
      no blend. A line drawn only along another colour, in a darker shade of
      it (or next to two colours, in a mix of them), is taken as fringe.
    - A pixel beyond a neighbour's colour (a little brighter than it, or
      farther from the other colour of the blend) is no blend however near:
      near copies of a colour do not blend each other, so a thin soft stroke
      that never reaches its full colour keeps the colour of its middle.
    - Each pixel is judged by its 8 neighbours only: filters that ring
      (Lanczos, bicubic) leave faint ripples a pixel or two beyond the fringe,
      apart from it, which are stroke colours; so may be the few pixels
      where three strokes meet.
    - A fringe pixel whose value equals a stroke colour is that stroke's seed.
    - RGBA pixels are labelled by their RGB samples but judged as they look
      over black (times their opacity): a soft edge on a transparent layer
      that keeps the stroke's colour is that stroke's seed, and one whose
      samples drifted (the rounding of a faint pixel) is fringe.
    - 16-bit samples are read on their own scale: the tolerance is 2 x 257.

    Examples
    --------
    >>> rgb = np.array([[[0, 0, 0], [255, 0, 0]], [[0, 0, 255], [255, 0, 0]]], np.uint8)
    >>> labels, colours = stroke_labels(rgb, "s.png")
    >>> labels.tolist(), colours.tolist()
    ([[0, 2], [1, 2]], [[0, 0, 255], [255, 0, 0]])

    A red block with a soft edge of half red on black:

    >>> soft = np.zeros((3, 6, 3), np.uint8); soft[:, :3] = 255, 0, 0; soft[:, 3] = 128, 0, 0
    >>> stroke_labels(soft, "soft.png")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ValueError: soft.png: anti-aliased strokes: 1 stroke colour and 1 fringe colour (3 pixels) ...
    >>> labels, colours = stroke_labels(soft, "soft.png", drop_fringe=True)
    >>> labels[1].tolist(), colours.tolist()
    ([1, 1, 1, 0, 0, 0], [[255, 0, 0]])
    """
    labels, colours, _ = _stroke_labels(seeds, name, drop_fringe)
    return labels, colours


def _stroke_labels(seeds, name, drop_fringe):
    """:func:`stroke_labels`, and the number of fringe pixels left unseeded."""
    index, table, black = _colour_index(seeds)
    wide = seeds.dtype.kind in "ui" and seeds.dtype.itemsize == 2
    tolerance = FRINGE_TOLERANCE * (257 if wide else 1)
    opacity = None
    if seeds.shape[-1] == 4:
        full = np.iinfo(seeds.dtype).max if seeds.dtype.kind in "ui" else 1
        opacity = (seeds[..., 3] / np.float32(full)).ravel()
    stroke, complete = _stroke_colours(index, table, black, tolerance, opacity)
    count = int(np.count_nonzero(stroke))
    colours = len(table) - (black >= 0)
    if count > _MAX_LABELS:
        if drop_fringe:
            found = f"{count}" if complete else f"more than {_MAX_LABELS}"
            raise ValueError(
                f"{name}: holds {found} different colours besides black and the anti-aliased fringe; expected "
                "at most 255, one a label (a lossy JPEG makes many: draw flat colours, save as PNG)")
        raise ValueError(
            f"{name}: holds {colours} different colours besides black; expected at most 255, one a "
            "label (a lossy JPEG or anti-aliased strokes make many: draw flat colours without smoothing, "
            "save as PNG)")
    fringe = ~stroke
    if black >= 0:
        fringe[black] = False
    pixels = int(np.bincount(index.ravel(), minlength=len(table))[fringe].sum()) if fringe.any() else 0
    if pixels and not drop_fringe:
        raise ValueError(
            f"{name}: anti-aliased strokes: {_plural(count, 'stroke colour')} and "
            f"{_plural(int(np.count_nonzero(fringe)), 'fringe colour')} ({_plural(pixels, 'pixel')}) blended from "
            "them; draw with a hard brush (anti-aliasing off), or pass --drop-fringe (drop_fringe=True) to keep "
            "the stroke colours as labels and leave the fringe unseeded")
    number = np.cumsum(stroke).astype(np.uint8)
    number[~stroke] = 0
    return number[index], table[stroke], pixels


def read_seeds(path, image, rule, drop_fringe=False):
    """Seed labels from a file: ``rule`` "two" (the program's -s) or "labels" (-m).

    A colour file (see :func:`is_colour_seeds`) is read by :func:`stroke_labels`,
    ``drop_fringe`` as there. Returns the labels and the lines to print (the
    colour mapping, and the fringe left unseeded).
    """
    seeds = read_image(path)
    notes = []
    colour = is_colour_seeds(seeds, image)
    if rule == "two":
        if colour:
            raise ValueError(f"{path}: -s reads a grey seed file by its values (above 155 label 1, 99 or "
                             "below label 2); this one is colour: give it with -m")
        if seeds.dtype == np.bool_:
            seeds = seeds.astype(np.uint8) * 255
        if seeds.dtype != np.uint8:
            raise ValueError(f"{path}: -s reads 8-bit grey values; got {seeds.dtype}: give label values with -m")
        labels = np.where(seeds > 155, 1, np.where(seeds <= 99, 2, 0)).astype(np.uint8)
        why = "-s: above 155 is label 1, 99 or below label 2, 100-155 no seed; label values belong to -m"
    elif colour:
        labels, table, dropped = _stroke_labels(seeds, path, drop_fringe)
        notes = [f"{path}: label {i} = colour ({r}, {g}, {b})" for i, (r, g, b) in enumerate(table.tolist(), 1)]
        if dropped:
            notes.append(f"{path}: {_plural(dropped, 'pixel')} of anti-aliased fringe left unseeded")
        why = "-m: every colour but black is a label"
    else:
        labels = seeds
        why = "-m: every non-zero value is a label"
    marked = np.count_nonzero(labels)
    if labels.size and marked * 2 > labels.size:
        print(f"tarnfell: warning: {path} marks {100 * marked / labels.size:.0f}% of the pixels as seeds "
              f"({why})", file=sys.stderr)
    return labels, notes
