"""The shape an image file reads as, from its header where that suffices.

PNG and JPEG headers through Pillow, TIFF through tifffile's page records,
``.npy`` through a memory map: none of them decodes the pixels. Other files
(the PGM/PPM family among them, whose headers hold several forms) are read.
The shape is always that of :func:`tarnfell.io.read_image`.
"""

import numpy as np

from .io import _sniff, read_image

__all__ = ["image_shape"]

# Pillow's modes that read_image gives as a 2-D array, and those it converts to RGB.
_GREY_MODES = ("1", "L", "I", "F", "I;16", "I;16B", "I;16L", "I;16N")
_RGB_MODES = ("RGB", "CMYK", "YCbCr", "LAB", "HSV")


def _pillow_shape(path):
    from PIL import Image

    with Image.open(path) as img:
        rows, columns = img.size[1], img.size[0]
        if img.mode in _GREY_MODES:
            return (rows, columns)
        if img.mode in _RGB_MODES:
            return (rows, columns, 3)
        if img.mode == "P":
            return (rows, columns, 4 if "transparency" in img.info else 3)
        return (rows, columns, len(img.getbands()))


def _tiff_shape(path):
    import tifffile

    with tifffile.TiffFile(path) as tif:
        series = tif.series
        if len(series) == 1:
            shape, axes = tuple(series[0].shape), series[0].axes
            if axes.startswith("S") and len(shape) == 3 and shape[0] in (3, 4):
                shape = shape[1:] + shape[:1]
            return shape
        pages = {(tuple(page.shape), page.dtype) for page in tif.pages}
        if len(pages) != 1:
            return None  # refused by the reader, with its own message
        return (len(tif.pages),) + next(iter(pages))[0]


def image_shape(path):
    """The shape of ``path`` as :func:`tarnfell.io.read_image` gives it, decoding no pixel if it can.

    Raises
    ------
    OSError, ValueError
        The file cannot be opened, or is no image that ``read_image`` reads.

    Examples
    --------
    >>> import os, tempfile
    >>> from tarnfell.io import write_image
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "a.tif")
    >>> write_image(path, np.zeros((2, 5, 7), np.uint8))
    >>> image_shape(path)
    (2, 5, 7)
    """
    with open(path, "rb") as f:
        kind = _sniff(f.read(16))
    shape = None
    try:
        if kind in ("png", "jpeg"):
            shape = _pillow_shape(path)
        elif kind == "tiff":
            shape = _tiff_shape(path)
        elif kind == "npy":
            shape = tuple(np.load(path, mmap_mode="r", allow_pickle=False).shape)
    except Exception:  # noqa: BLE001 - the reader below says what is wrong
        shape = None
    if shape is None:
        shape = read_image(path).shape
    return tuple(int(n) for n in shape)
