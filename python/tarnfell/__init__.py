"""tarnfell from Python: seeded segmentation of numpy images, files of any common format.

The package is a thin layer over the ``tarnfell`` program: every call writes
the image and the seeds to a private temporary folder, runs the program there
and reads its files back, so results are byte for byte those of the command
line, calls are safe in parallel, and the caller's folder is never touched.

>>> import numpy as np, tarnfell
>>> image = np.zeros((4, 6), np.uint8); image[:, 3:] = 200
>>> seeds = np.zeros((4, 6), np.uint8); seeds[:, 0] = 1; seeds[:, 5] = 2
>>> tarnfell.segment(image, seeds).labels[0].tolist()
[1, 1, 1, 2, 2, 2]
"""

from ._program import TarnfellError, clean_exit_on_signals, end_children, find_chunk_program, find_program
from ._segment import METHODS, Result, segment
from .batch import segment_many
from .io import read_image, write_image
from .seeds import stroke_labels

__version__ = "0.1.0"

__all__ = ["segment", "segment_many", "segment_chunked", "Result", "TarnfellError", "find_program",
           "find_chunk_program", "read_image", "write_image", "stroke_labels", "end_children", "clean_exit_on_signals", "METHODS", "__version__"]

# Taken from tarnfell.chunked when first asked for: the chunked path needs Dask
# and zarr only when it runs, and the package itself never imports them.
_LAZY = {"segment_chunked": "chunked"}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
