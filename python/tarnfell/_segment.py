"""``segment``: numpy arrays in, the program run on them, labels out."""

import math
from dataclasses import dataclass
from typing import Optional

import numpy as np

from ._program import TarnfellError, run_program
from .io import read_pnm

__all__ = ["METHODS", "Result", "segment", "to_bytes", "check_seeds"]

#: Method names and the program's algorithm numbers (its ``-a`` values).
METHODS = {"kruskal": 1, "power": 2, "prim": 3}


@dataclass
class Result:
    """What one segmentation gives.

    Attributes
    ----------
    labels : numpy.ndarray
        The seeds' shape and dtype; every pixel holds one of the seed labels.
    probability : numpy.ndarray or None
        Power watershed only: float32, the probability of the lowest seed
        label, exact at 0 and 1 and within 1/255 elsewhere.
    boundaries : numpy.ndarray or None
        2-D images only: the program's overlay, the image with the region
        boundaries painted, as ``(rows, columns, 3)`` uint8.
    seconds : float
        The computation time the program reported.
    """

    labels: np.ndarray
    probability: Optional[np.ndarray]
    boundaries: Optional[np.ndarray]
    seconds: float


def _range_of(a, in_range):
    if in_range is None:
        return float(a.min()), float(a.max())
    if isinstance(in_range, str):
        if in_range != "dtype":
            raise ValueError(f"in_range={in_range!r}; expected None, 'dtype' or (low, high)")
        if a.dtype.kind in "ui":
            info = np.iinfo(a.dtype)
            return float(info.min), float(info.max)
        return 0.0, 1.0  # floats as scikit-image holds them, and booleans
    try:
        low, high = (float(v) for v in in_range)
    except (TypeError, ValueError):
        raise ValueError(f"in_range={in_range!r}; expected None, 'dtype' or (low, high)") from None
    if not (np.isfinite(low) and np.isfinite(high) and low < high):
        raise ValueError(f"in_range=({low}, {high}); expected finite low < high")
    return low, high


def to_bytes(image, in_range=None):
    """Map an image's values to the program's 0-255 bytes.

    uint8 is used as it is unless ``in_range`` is a (low, high) pair. Other
    integer, boolean and float types are mapped linearly, low to 0 and high
    to 255, rounded to the nearest byte and clipped: from ``in_range=(low,
    high)``; by default from the image's own minimum and maximum (a constant
    image gives 0 everywhere); with ``"dtype"`` from the type's full range
    (0 to 1 for floats and booleans). Any finite range maps so, even one
    whose span is wider than the largest float (``-1e308`` to ``1e308``).

    Examples
    --------
    >>> to_bytes(np.array([[0, 2048, 4095]], np.uint16)).tolist()
    [[0, 128, 255]]
    >>> to_bytes(np.array([[0, 2048, 4095]], np.uint16), in_range="dtype").tolist()
    [[0, 8, 16]]
    """
    a = np.asarray(image)
    if a.dtype.kind == "c":
        raise ValueError(f"image has complex type {a.dtype}; expected integer, boolean or real values")
    if a.dtype.kind not in "buif":
        raise ValueError(f"image has type {a.dtype}; expected integer, boolean or real values")
    if a.dtype.kind == "f" and not np.isfinite(a).all():
        raise ValueError(f"image holds {np.count_nonzero(~np.isfinite(a))} NaN or infinite values; expected finite values")
    if a.dtype == np.uint8 and (in_range is None or isinstance(in_range, str)):
        _range_of(a, in_range)  # still refuses a misspelt in_range
        return np.ascontiguousarray(a)
    low, high = _range_of(a, in_range)
    if a.size == 0 or high == low:
        return np.zeros(a.shape, np.uint8)
    span = high - low
    factor = 255.0 / span
    with np.errstate(over="ignore"):  # values far outside the range overflow to an infinity, clipped below
        if math.isinf(span):  # the ends farther apart than the largest float: both halved, exactly
            scaled = (a.astype(np.float64) * 0.5 - low * 0.5) * (255.0 / (high * 0.5 - low * 0.5))
        elif math.isinf(factor):  # a span so small that 255 over it overflows
            scaled = (a.astype(np.float64) - low) / span * 255.0
        else:
            scaled = (a.astype(np.float64) - low) * factor
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)


def _opaque(dtype):
    """The alpha of an opaque pixel: the type's largest integer, True, or 1.0 for floats."""
    if dtype.kind == "b":
        return True
    if dtype.kind in "ui":
        return np.iinfo(dtype).max
    return 1.0


def _without_alpha(image):
    """An RGBA image's RGB when every pixel is opaque; refused with the way to flatten it otherwise."""
    if image.dtype.kind not in "buif":
        return image  # to_bytes refuses the type itself
    opaque = _opaque(image.dtype)
    alpha = image[..., 3]
    see_through = np.count_nonzero(alpha != opaque)
    if see_through:
        raise ValueError(
            f"image of shape {image.shape} has 4 channels, RGBA with {see_through} of {alpha.size} pixels not opaque "
            f"(alpha other than {opaque}); expected RGB or opaque RGBA: composite it over a background first "
            "(Image.alpha_composite(background, image).convert('RGB') with PIL, convert IMAGE -background white "
            "-flatten OUT with ImageMagick), or drop the alpha with image[..., :3]")
    return image[..., :3]


def _ambiguous(shape):
    what = "a colour image" if shape[2] == 3 else "an RGBA image"
    return (f"image and seeds both of shape {shape}: {what} with colour strokes, or a grey volume of {shape[0]} "
            f"planes? Say which: colour=True for a colour image, with seeds of shape {shape[:2]} (turn colour strokes "
            f"into labels first with tarnfell.stroke_labels); colour=False for a grey volume of {shape[0]} planes of "
            f"{shape[1]} x {shape[2]} pixels")


def _image_kind(image, seeds_shape, colour=None):
    """'colour' or 'grey', from the shapes alone (an RGBA image's alpha is checked by :func:`_without_alpha`).

    ``colour`` None: colour when the image has one axis more than the seeds, of
    3 or 4 entries; an image and seeds of one shape (rows, columns, 3 or 4) may
    be read either way and are refused.
    """
    shape, seeds_shape = image.shape, tuple(seeds_shape)
    channels = shape[-1] if shape else 0
    one_more = len(shape) == len(seeds_shape) + 1
    if colour is None:
        if len(shape) == 3 and shape == seeds_shape and channels in (3, 4):
            raise ValueError(_ambiguous(shape))
        colour = one_more and channels in (3, 4)
    if colour:
        if one_more and channels in (3, 4) and len(shape) != 3:
            raise ValueError(f"image of shape {shape} is a colour volume; colour images must be 2-D (rows, columns, 3)")
        if len(shape) != 3 or channels not in (3, 4):
            raise ValueError(f"colour=True: image of shape {shape}; expected (rows, columns, 3) RGB")
        grid = shape[:2]
        if seeds_shape == shape:
            raise ValueError(f"seeds of shape {seeds_shape} hold colours; colour=True takes seeds of shape {grid}, one "
                             "label a pixel: turn colour strokes into labels first with tarnfell.stroke_labels")
    elif len(shape) not in (2, 3):
        raise ValueError(f"image of shape {shape} is {len(shape)}-D; expected 2-D grey, 3-D grey (planes, rows, columns) or (rows, columns, 3) colour")
    else:
        grid = shape
    if grid != seeds_shape:
        raise ValueError(f"seeds of shape {seeds_shape} do not match the image of shape {shape}; expected seeds of shape {grid}")
    if 0 in grid:
        raise ValueError(f"image of shape {shape} is empty")
    return "colour" if colour else "grey"


def check_seeds(seeds):
    """Check a seed array: integer labels 0-255 (0 = no seed), at least two labels.

    Returns the sorted distinct labels (without 0).

    Examples
    --------
    >>> check_seeds(np.array([[0, 7], [3, 7]])).tolist()
    [3, 7]
    """
    s = np.asarray(seeds)
    if s.dtype.kind not in "bui":
        raise ValueError(f"seeds have type {s.dtype}; expected integer labels (0 = no seed, 1-255)")
    if s.size and (s.min() < 0 or s.max() > 255):
        raise ValueError(f"seeds hold labels {s.min()}..{s.max()}; expected 0 (no seed) to 255")
    labels = np.unique(s[s != 0]).astype(np.int64)
    if labels.size == 0:
        raise ValueError("seeds hold no seed (all 0); expected at least two labels")
    if labels.size < 2:
        raise ValueError(f"seeds hold only label {labels[0]}; expected at least two different labels")
    return labels


def _pnm_bytes(array, colour):
    """The program's input file: raw P5 (2-D or "columns rows planes") or P6."""
    if colour:
        header = f"P6\n{array.shape[1]} {array.shape[0]}\n255\n"
    elif array.ndim == 3:
        header = f"P5\n{array.shape[2]} {array.shape[1]} {array.shape[0]}\n255\n"
    else:
        header = f"P5\n{array.shape[1]} {array.shape[0]}\n255\n"
    return header.encode("ascii") + np.ascontiguousarray(array, np.uint8).tobytes()


def decode_mask(mask, nb_labels):
    """Labels 1..nb_labels from the program's mask, which stores L as (L-1)*255 // (nb_labels-1).

    The stored values of different labels differ (255 // (nb_labels-1) >= 1 for
    up to 256 labels), so the decoding is exact.

    Examples
    --------
    >>> decode_mask(np.array([0, 85, 255], np.uint8), 4).tolist()
    [1, 2, 4]
    """
    table = np.zeros(256, np.int64)
    known = np.zeros(256, bool)
    for label in range(1, nb_labels + 1):
        value = (label - 1) * 255 // (nb_labels - 1)
        table[value] = label
        known[value] = True
    if not known[mask].all():
        raise TarnfellError(f"mask.pgm holds values {sorted(set(np.unique(mask)) - set(np.flatnonzero(known)))} that no label of {nb_labels} gives")
    return table[mask]


def _read_output(finished, name, shape):
    """The uint8 pixels of the program's output ``name``, of ``shape``; TarnfellError naming what is wrong."""
    data = finished.outputs.get(name)
    problem = None
    if data is None:
        problem = f"wrote no {name}; expected one of shape {shape}"
    else:
        try:
            pixels = read_pnm(data, name)
        except ValueError as e:
            problem = f"wrote a {name} that is not a PGM/PPM image of shape {shape} ({e})"
        else:
            if pixels.shape != shape or pixels.dtype != np.uint8:
                problem = (f"wrote {name} of shape {pixels.shape} ({pixels.dtype}); expected shape {shape} "
                           "(uint8)")
    if problem is not None:
        raise TarnfellError(f"tarnfell exited with status 0 but {problem}", 0, finished.stderr)
    return pixels


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def segment(image, seeds, method="kruskal", geodesic=False, in_range=None, *, colour=None):
    """Segment an image from seed labels with the tarnfell program.

    Parameters
    ----------
    image : array_like
        2-D grey ``(rows, columns)``, 3-D grey ``(planes, rows, columns)`` or
        colour ``(rows, columns, 3)``; ``(rows, columns, 4)`` RGBA whose
        alpha is opaque everywhere (255, 65535 for uint16, 1.0 for floats) is
        taken as RGB. uint8 is used as it is; other types are mapped to 0-255
        as :func:`to_bytes` says.
    seeds : array_like of int
        The image's shape without the colour axis; 0 is no seed, 1-255 the
        labels (at least two different ones; they need not be consecutive).
    method : {"kruskal", "power", "prim"}
        Kruskal maximum spanning forest, power watershed (q = 2), or Prim
        maximum spanning forest.
    geodesic : bool
        Reconstruct the edge weights geodesically from the seeds first
        (``True`` or ``False``; a ``numpy.bool_`` will do).
    in_range : None, "dtype" or (low, high)
        The values mapped to 0 and 255, for images that are not uint8.
    colour : None, True or False
        Whether the image is colour. None: colour exactly when the image has
        one axis more than ``seeds`` and that axis has 3 (or 4) entries; an
        image and seeds of the same shape ``(rows, columns, 3)`` could be a
        colour image with colour strokes or a grey volume, and are refused.
        True: a colour image, with seeds of shape ``(rows, columns)``. False: a
        grey image of the seeds' shape, 2-D or 3-D.

    Returns
    -------
    Result
        ``labels`` (seed labels, the seeds' dtype), ``probability`` (power
        watershed), ``boundaries`` (2-D) and ``seconds``.

    Raises
    ------
    ValueError
        The image, seeds or options are not what is expected (before the
        program runs).
    TarnfellError
        The program failed, or wrote files that are missing or not what was
        asked for; carries its status and standard error.

    Examples
    --------
    >>> import numpy as np, tarnfell
    >>> image = np.zeros((4, 6), np.uint8); image[:, 3:] = 200
    >>> seeds = np.zeros((4, 6), np.int32); seeds[0, 0] = 3; seeds[0, 5] = 7
    >>> r = tarnfell.segment(image, seeds, method="power")
    >>> r.labels.tolist()[0]
    [3, 3, 3, 7, 7, 7]
    >>> float(r.probability[0, 0]), float(r.probability[0, 5])
    (1.0, 0.0)
    """
    if method not in METHODS:
        raise ValueError(f"method={method!r}; expected one of {', '.join(map(repr, METHODS))}")
    if not _is_bool(geodesic):
        raise ValueError(f"geodesic={geodesic!r}; expected True or False")
    if colour is not None and not _is_bool(colour):
        raise ValueError(f"colour={colour!r}; expected None, True or False")
    seeds = np.asarray(seeds)
    image = np.asarray(image)
    is_colour = _image_kind(image, seeds.shape, colour) == "colour"
    if is_colour and image.shape[-1] == 4:
        image = _without_alpha(image)
    labels = check_seeds(seeds)
    pixels = to_bytes(image, in_range)
    # Labels renumbered 1..k in increasing order: the program compares labels
    # only for equality, and its probability map is that of label 1, the lowest.
    renumbered = np.searchsorted(labels, seeds).astype(np.uint8) + 1
    renumbered[seeds == 0] = 0
    image_name = "image.ppm" if is_colour else "image.pgm"
    arguments = ["-a", str(METHODS[method]), "-i", image_name, "-m", "seeds.pgm",
                 "-o", "mask.pgm", "-v", "overlay.ppm"] + (["-g"] if geodesic else [])
    finished = run_program(arguments, {image_name: _pnm_bytes(pixels, is_colour),
                                       "seeds.pgm": _pnm_bytes(renumbered, False)})
    mask = _read_output(finished, "mask.pgm", seeds.shape)
    try:
        decoded = decode_mask(mask, labels.size)
    except TarnfellError as e:
        raise TarnfellError(f"tarnfell exited with status 0 but its {e}", 0, finished.stderr) from None
    result_labels = labels[decoded - 1].astype(seeds.dtype)
    probability = None
    if method == "power":
        v = _read_output(finished, "proba.pgm", seeds.shape)
        probability = ((255.0 - v) / 255.0).astype(np.float32)
    boundaries = None
    if seeds.ndim == 2:
        boundaries = _read_output(finished, "overlay.ppm", seeds.shape + (3,))
    return Result(result_labels, probability, boundaries, finished.seconds)
