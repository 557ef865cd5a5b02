"""Reading and writing images as numpy arrays, the format chosen from the file.

Files are read by their first bytes, never by their name: PNG, TIFF (a
multi-page file is a volume, planes first), JPEG, ``.npy``, the PGM/PPM family
(with the program's own 3-D and typed variants, and several images in one file
read as a volume), and whatever else Pillow recognises. Files are written in the
format their name asks for.

TIFF goes through tifffile where it is installed. Without it, this module
writes uncompressed TIFF itself (any integer, float or boolean samples, grey or
RGB, one page a plane) and reads uncompressed files itself and compressed ones
with Pillow, giving the arrays tifffile would.
"""

import json
import os
import re
import struct

import numpy as np

try:
    import tifffile as _tifffile
except ImportError:  # optional: Pillow and the TIFF code below stand in
    _tifffile = None

__all__ = ["read_image", "write_image", "tiff_bytes", "read_pnm", "write_pnm", "WRITE_FORMATS"]

#: File name extensions that :func:`write_image` understands.
WRITE_FORMATS = (".png", ".tif", ".tiff", ".npy", ".pgm", ".ppm", ".jpg", ".jpeg")

_TIFF_MAGICS = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")

# The PGM/PPM family: letter -> (ASCII body, colour, element type). Raw 16-bit
# samples follow the netpbm rule (big-endian); the program's typed variants
# (P8, P9, PC) are raw in the machine's order, as the program writes them.
_PNM_TYPES = {
    b"2": (True, False, None),
    b"3": (True, True, None),
    b"5": (False, False, None),
    b"6": (False, True, None),
    b"7": (False, False, None),
    b"8": (False, False, np.dtype("=i4")),
    b"9": (False, False, np.dtype("=f4")),
    b"A": (True, False, np.dtype("f4")),
    b"B": (True, False, np.dtype("i4")),
    b"C": (False, False, np.dtype("=f8")),
    b"D": (True, False, np.dtype("f8")),
}

_TOKEN = re.compile(rb"\s*(\S+)")


def _sniff(head):
    """Name of the format that the first bytes ``head`` of a file announce."""
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head[:4] in _TIFF_MAGICS:
        return "tiff"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpeg"
    if head.startswith(b"\x93NUMPY"):
        return "npy"
    if len(head) >= 3 and head[:1] == b"P" and head[1:2] in _PNM_TYPES and head[2:3].isspace():
        return "pnm"
    return "other"


def read_image(path):
    """Read an image file into a numpy array, the format taken from its first bytes.

    Parameters
    ----------
    path : str or os.PathLike
        A PNG, TIFF, JPEG, ``.npy`` or PGM/PPM file (or another format that
        Pillow reads), whatever its name.

    Returns
    -------
    numpy.ndarray
        ``(rows, columns)`` for a grey image, ``(planes, rows, columns)`` for a
        volume (a multi-page TIFF, a 3-D PGM or several PGM images in one file),
        ``(rows, columns, 3)`` for colour. The file's own sample type is kept:
        a 16-bit PNG gives ``uint16``.

    Raises
    ------
    ValueError
        The file is not an image of a known format, or its content is broken.

    Examples
    --------
    >>> import os, tempfile, numpy as np
    >>> from tarnfell.io import read_image, write_image
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "no-extension")
    >>> write_image(path, np.arange(6, dtype=np.uint8).reshape(2, 3), format=".png")
    >>> read_image(path).tolist()
    [[0, 1, 2], [3, 4, 5]]
    """
    path = os.fspath(path)
    with open(path, "rb") as f:
        head = f.read(16)
    kind = _sniff(head)
    try:
        if kind == "npy":
            return np.load(path, allow_pickle=False)
        if kind == "tiff":
            return _read_tiff(path)
        if kind == "pnm":
            with open(path, "rb") as f:
                return read_pnm(f.read(), path)
        return _read_pillow(path, kind, head)
    except ValueError:
        raise
    except Exception as e:  # a reader's own complaint about a broken file
        raise ValueError(f"{path}: cannot read it as {kind.upper()}: {e}") from e


def _read_tiff(path):
    if _tifffile is None:
        return _read_tiff_without_tifffile(path)
    with _tifffile.TiffFile(path) as tif:
        series = tif.series
        if len(series) == 1:
            array, axes = series[0].asarray(), series[0].axes
            if axes.startswith("S") and array.shape[0] in (3, 4) and array.ndim == 3:
                array = np.moveaxis(array, 0, -1)  # planar RGB: samples last, as elsewhere
            return array
        # Pages written one by one (each its own series) are the planes of a volume.
        pages = [page.asarray() for page in tif.pages]
    return _stack_pages(path, pages)


def _stack_pages(path, pages):
    shapes = {(p.shape, p.dtype) for p in pages}
    if len(shapes) != 1:
        raise ValueError(
            f"{path}: its {len(pages)} pages differ in shape or type {sorted(str(s) for s in shapes)};"
            " expected pages of one shape to stack as a volume"
        )
    return np.stack(pages)


# ---------------------------------------------------------------- TIFF without tifffile
#
# Classic TIFF (32-bit offsets): an 8-byte header naming the byte order and the
# first image file directory (IFD); each IFD lists its page's tags (12 bytes an
# entry: tag, type, count, value or offset) and the offset of the next IFD.

# Tag numbers.
_WIDTH, _LENGTH, _BITS, _COMPRESSION, _PHOTOMETRIC = 256, 257, 258, 259, 262
_DESCRIPTION, _STRIP_OFFSETS, _SAMPLES, _ROWS_PER_STRIP, _STRIP_COUNTS = 270, 273, 277, 278, 279
_X_RESOLUTION, _Y_RESOLUTION, _PLANAR, _RESOLUTION_UNIT, _TILE_WIDTH = 282, 283, 284, 296, 322
_EXTRA_SAMPLES, _SAMPLE_FORMAT = 338, 339
# Field type -> struct code of one value (RATIONAL: two LONGs).
_FIELD_TYPES = {1: "B", 2: "s", 3: "H", 4: "I", 5: "2I", 6: "b", 7: "B", 8: "h", 9: "i", 10: "2i", 11: "f", 12: "d"}
_SAMPLE_KINDS = {1: "u", 2: "i", 3: "f"}  # SampleFormat -> numpy kind


def _tiff_ifds(data, path):
    """The byte order and each page's tags (tag -> tuple of values) of a classic TIFF file."""
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    if struct.unpack(order + "H", data[2:4])[0] != 42:
        raise ValueError(f"{path}: BigTIFF needs tifffile to be read (Debian: python3-tifffile)")
    pages, seen = [], set()
    (offset,) = struct.unpack(order + "I", data[4:8])
    while offset:
        if offset in seen or offset + 2 > len(data):
            raise ValueError(f"{path}: TIFF directory offset {offset} is out of the file or repeats")
        seen.add(offset)
        (count,) = struct.unpack_from(order + "H", data, offset)
        end = offset + 2 + 12 * count
        if end + 4 > len(data):
            raise ValueError(f"{path}: TIFF directory at {offset} runs past the end of the file")
        tags = {}
        for pos in range(offset + 2, end, 12):
            tag, kind, n = struct.unpack_from(order + "HHI", data, pos)
            code = _FIELD_TYPES.get(kind)
            if code is None:
                continue
            size = struct.calcsize(code) * n
            where = pos + 8 if size <= 4 else struct.unpack_from(order + "I", data, pos + 8)[0]
            if where + size > len(data):
                raise ValueError(f"{path}: TIFF tag {tag} points past the end of the file")
            if code == "s":
                tags[tag] = (data[where : where + n].split(b"\0")[0],)
            else:
                tags[tag] = struct.unpack_from(order + code[-1] * (n * len(code)), data, where)
        pages.append(tags)
        (offset,) = struct.unpack_from(order + "I", data, end)
    if not pages:
        raise ValueError(f"{path}: the TIFF file holds no image")
    return order, pages


def _tiff_page_dtype(tags):
    """The numpy type of an uncompressed page this module decodes itself, or None."""
    samples = tags.get(_SAMPLES, (1,))[0]
    bits = set(tags.get(_BITS, (1,)))
    formats = set(tags.get(_SAMPLE_FORMAT, (1,)))
    if (tags.get(_COMPRESSION, (1,))[0] != 1 or _TILE_WIDTH in tags or len(bits) != 1 or len(formats) != 1
            or tags.get(_PHOTOMETRIC, (1,))[0] not in (0, 1, 2) or _STRIP_OFFSETS not in tags):
        return None
    (bits,), (kind,) = bits, formats
    kind = _SAMPLE_KINDS.get(kind)
    if bits == 1 and kind == "u" and samples == 1:
        return np.dtype(bool)
    if kind is None or bits not in (8, 16, 32, 64) or kind == "f" and bits == 8:
        return None
    return np.dtype(f"{kind}{bits // 8}")


def _tiff_page(data, order, tags, dtype, path):
    rows, columns = tags[_LENGTH][0], tags[_WIDTH][0]
    samples = tags.get(_SAMPLES, (1,))[0]
    counts = tags.get(_STRIP_COUNTS)
    offsets = tags[_STRIP_OFFSETS]
    if counts is None or len(counts) != len(offsets):
        raise ValueError(f"{path}: TIFF page lists {len(offsets)} strips and "
                         f"{'no' if counts is None else len(counts)} strip sizes")
    body = b"".join(data[o : o + c] for o, c in zip(offsets, counts))
    if dtype == bool:
        stride = (columns + 7) // 8
        if len(body) < rows * stride:
            raise ValueError(f"{path}: TIFF page holds {len(body)} bytes; its size asks for {rows * stride}")
        packed = np.frombuffer(body, np.uint8, rows * stride).reshape(rows, stride)
        return np.unpackbits(packed, axis=1)[:, :columns].astype(bool)
    need = rows * columns * samples * dtype.itemsize
    if len(body) < need:
        raise ValueError(f"{path}: TIFF page holds {len(body)} bytes; its size asks for {need}")
    page = np.frombuffer(body, dtype.newbyteorder(order), rows * columns * samples).astype(dtype)
    if samples == 1:
        return page.reshape(rows, columns)
    if tags.get(_PLANAR, (1,))[0] == 2:
        return np.moveaxis(page.reshape(samples, rows, columns), 0, -1)
    return page.reshape(rows, columns, samples)


def _described_shape(tags, size):
    """The array shape that the first page's description records (as tifffile writes it), if it fits."""
    text = tags.get(_DESCRIPTION, (b"",))[0]
    if not text.startswith(b"{"):
        return None
    try:
        shape = json.loads(text.decode("ascii")).get("shape")
    except (ValueError, AttributeError):
        return None
    if isinstance(shape, list) and all(isinstance(n, int) and n >= 0 for n in shape) and np.prod(shape) == size:
        return tuple(shape)
    return None


def _read_tiff_without_tifffile(path):
    with open(path, "rb") as f:
        data = f.read()
    order, ifds = _tiff_ifds(data, path)
    dtypes = [_tiff_page_dtype(tags) for tags in ifds]
    if any(dtype is None for dtype in dtypes):
        return _read_tiff_pillow(path, ifds)
    pages = [_tiff_page(data, order, tags, dtype, path) for tags, dtype in zip(ifds, dtypes)]
    array = pages[0] if len(pages) == 1 else _stack_pages(path, pages)
    if any(tags.get(_PLANAR, (1,))[0] == 2 for tags in ifds):
        return array  # the recorded shape is the stored one, samples first
    shape = _described_shape(ifds[0], array.size)
    return array if shape is None else array.reshape(shape)


def _read_tiff_pillow(path, ifds):
    """Compressed, tiled or palette TIFF, decoded page by page by Pillow, for the samples
    that Pillow gives exactly: up to 8 bits, or one sample of 16-bit integers or 32-bit
    integers or floats."""
    from PIL import Image, ImageSequence

    for tags in ifds:
        bits, kind = max(tags.get(_BITS, (1,))), tags.get(_SAMPLE_FORMAT, (1,))[0]
        one = tags.get(_SAMPLES, (1,))[0] == 1
        if not (bits <= 8 and kind == 1 or one and (bits, kind) in ((16, 1), (16, 2), (32, 2), (32, 3))):
            samples = f"{_SAMPLE_KINDS.get(kind, '?')}{bits} {'grey' if one else 'colour'}"
            raise ValueError(f"{path}: a compressed TIFF of {samples} samples needs tifffile to be read "
                             "exactly (Debian: python3-tifffile)")
    with Image.open(path) as img:
        pages = []
        for frame, tags in zip(ImageSequence.Iterator(img), ifds):
            page = np.asarray(frame)
            signed16 = tags.get(_BITS, (1,))[0] == 16 and tags.get(_SAMPLE_FORMAT, (1,))[0] == 2
            pages.append(page.astype(np.int16 if signed16 else page.dtype.newbyteorder("=")))  # Pillow widens int16
    return pages[0] if len(pages) == 1 else _stack_pages(path, pages)


def _tiff_entry(tag, code, values, order):
    """One IFD entry: its 12 bytes with the values in place, or its first 8 and the values apart."""
    kind = {"H": 3, "I": 4, "2I": 5, "s": 2}[code]
    if code == "s":
        raw = values + b"\0"
        count = len(raw)
    else:
        raw = struct.pack(order + code[-1] * len(values), *values)
        count = len(values) // len(code)
    head = struct.pack(order + "HHI", tag, kind, count)
    return (head + raw.ljust(4, b"\0"), b"") if len(raw) <= 4 else (head, raw)


def _tiff_chunks(array, colour):
    """The pieces of an uncompressed little-endian TIFF file holding ``array``, one page a plane."""
    order = "<"
    array = np.asarray(array)
    page_dims = 3 if colour else 2
    if array.ndim < page_dims or array.size == 0:
        raise ValueError(f"TIFF holds {'(rows, columns, 3)' if colour else '(rows, columns)'} pages, "
                         f"stacked in the axes before; got shape {array.shape}")
    if array.dtype.kind not in "buif" or colour and array.dtype == bool:
        raise ValueError(f"TIFF holds integer, real{'' if colour else ' or boolean'} samples; got {array.dtype}")
    if colour and array.shape[-1] not in (3, 4):
        raise ValueError(f"a colour TIFF holds 3 (RGB) or 4 (RGBA) samples a pixel; got {array.shape[-1]}")
    pages = array.reshape((-1,) + array.shape[-page_dims:])
    rows, columns = pages.shape[1:3]
    samples = pages.shape[3] if colour else 1
    if array.dtype == bool:
        bits, sample_format = 1, 1
        bodies = (np.packbits(page, axis=1).tobytes() for page in pages)
        body_size = rows * ((columns + 7) // 8)
    else:
        dtype = array.dtype.newbyteorder(order)
        bits, sample_format = dtype.itemsize * 8, {"u": 1, "b": 1, "i": 2, "f": 3}[dtype.kind]
        bodies = (np.ascontiguousarray(page, dtype).tobytes() for page in pages)
        body_size = rows * columns * samples * dtype.itemsize
    description = json.dumps({"shape": list(array.shape)}).encode("ascii")
    ifd_size = 2 + 12 * 16 + 4  # at most 16 entries
    extra_size = 2 * 8 + 2 * samples * 2 + len(description) + 2
    if len(pages) * (body_size + ifd_size + extra_size) + 9 >= 2**32:
        raise ValueError(f"an array of {array.nbytes} bytes is too large for classic TIFF; "
                         "tifffile writes BigTIFF (Debian: python3-tifffile)")

    # The pages' bodies back to back, then the directories, each followed by
    # the values that do not fit in it; tifffile reads such a volume in one block.
    data_end = 8 + len(pages) * body_size
    directories = data_end + data_end % 2  # on a word boundary
    yield struct.pack(order + "2sHI", b"II", 42, directories)
    yield from bodies
    yield b"\0" * (directories - data_end)
    position = directories
    for index in range(len(pages)):
        entries = [(_WIDTH, "I", (columns,)), (_LENGTH, "I", (rows,)), (_BITS, "H", (bits,) * samples),
                   (_COMPRESSION, "H", (1,)), (_PHOTOMETRIC, "H", (2 if colour else 1,))]
        if index == 0:
            entries.append((_DESCRIPTION, "s", description))
        entries += [(_STRIP_OFFSETS, "I", (8 + index * body_size,)), (_SAMPLES, "H", (samples,)),
                    (_ROWS_PER_STRIP, "I", (rows,)), (_STRIP_COUNTS, "I", (body_size,)),
                    (_X_RESOLUTION, "2I", (1, 1)), (_Y_RESOLUTION, "2I", (1, 1)),
                    (_PLANAR, "H", (1,)), (_RESOLUTION_UNIT, "H", (1,))]
        if samples == 4:
            entries.append((_EXTRA_SAMPLES, "H", (2,)))  # unassociated alpha
        entries.append((_SAMPLE_FORMAT, "H", (sample_format,) * samples))
        extra_at = position + 2 + 12 * len(entries) + 4
        heads, extras = [], b""
        for tag, code, values in entries:
            head, raw = _tiff_entry(tag, code, values, order)
            if raw:
                head += struct.pack(order + "I", extra_at + len(extras))
                extras += raw + b"\0" * (len(raw) % 2)
            heads.append(head)
        position = extra_at + len(extras)
        next_ifd = 0 if index == len(pages) - 1 else position
        yield struct.pack(order + "H", len(entries)) + b"".join(heads) + struct.pack(order + "I", next_ifd) + extras


def tiff_bytes(array, colour=False):
    """The bytes of a TIFF file holding ``array``, as :func:`write_image` writes it.

    Parameters
    ----------
    array : numpy.ndarray
        ``(rows, columns)`` grey, or ``(planes, rows, columns)``: one page a plane.
        With ``colour``, ``(rows, columns, 3)`` RGB (or ``(planes, rows, columns, 3)``).
    colour : bool
        Whether the last axis holds the RGB samples of each pixel.

    Returns
    -------
    bytes
        The whole file: through tifffile where it is installed, else uncompressed TIFF.

    Examples
    --------
    >>> import numpy as np
    >>> data = tiff_bytes(np.zeros((3, 4, 5), np.uint16))
    >>> data[:2] in (b"II", b"MM")
    True
    """
    if _tifffile is None:
        return b"".join(_tiff_chunks(array, colour))
    import io

    out = io.BytesIO()
    _tifffile.imwrite(out, np.asarray(array), photometric="rgb" if colour else "minisblack")
    return out.getvalue()


def _read_pillow(path, kind, head):
    from PIL import Image, UnidentifiedImageError

    try:
        img = Image.open(path)
    except UnidentifiedImageError:
        if kind != "other":
            raise ValueError(f"{path}: cannot read it as {kind.upper()}: broken or truncated") from None
        raise ValueError(
            f"{path}: not an image of a known format (first bytes {head[:8]!r});"
            " expected PNG, TIFF, JPEG, .npy or PGM/PPM"
        ) from None
    with img:
        if img.mode == "P":
            img = img.convert("RGBA" if "transparency" in img.info else "RGB")
        elif img.mode in ("1", "CMYK", "YCbCr", "LAB", "HSV"):
            img = img.convert("L" if img.mode == "1" else "RGB")
        array = np.asarray(img)
        if img.mode.startswith("I") and kind == "png":
            # Pillow widens 16-bit grey PNG samples to 32 bits; their file type is 16 bits.
            array = array.astype(np.uint16)
    return array


def read_pnm(data, name="<bytes>"):
    """Decode the bytes of a PGM/PPM file (one image, or several stacked as planes).

    Parameters
    ----------
    data : bytes
        The whole file.
    name : str
        Used in error messages.

    Returns
    -------
    numpy.ndarray
        As :func:`read_image` describes.

    Examples
    --------
    >>> read_pnm(b"P2\\n3 1\\n255\\n0 7 255\\n").tolist()
    [[0, 7, 255]]
    """
    frames = []
    pos = 0
    while True:
        array, pos = _read_pnm_frame(data, pos, name)
        frames.append(array)
        while pos < len(data) and data[pos : pos + 1].isspace():
            pos += 1
        if pos >= len(data) or data[pos : pos + 1] != b"P":
            break
    if len(frames) == 1:
        return frames[0]
    if len({(f.shape, f.dtype) for f in frames}) != 1:
        raise ValueError(f"{name}: its {len(frames)} images differ in size; expected one size for a volume")
    return np.concatenate([f if f.ndim == 3 and f.shape[-1] != 3 else f[None] for f in frames])


def _next_number(data, pos, name):
    """The next decimal number of a header from ``pos``, comments passed over; (value, end)."""
    while True:
        while pos < len(data) and data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] != b"#":
            break
        end = data.find(b"\n", pos)
        pos = len(data) if end < 0 else end + 1
    m = _TOKEN.match(data, pos)
    if m is None or not m.group(1).isdigit():
        got = m.group(1)[:10] if m else b"the end of the file"
        raise ValueError(f"{name}: PGM/PPM header holds {got!r} where a number was expected")
    return int(m.group(1)), m.end()


def _read_pnm_frame(data, pos, name):
    letter = data[pos + 1 : pos + 2]
    if data[pos : pos + 1] != b"P" or letter not in _PNM_TYPES:
        raise ValueError(f"{name}: not a PGM/PPM image (starts with {data[pos:pos + 2]!r})")
    ascii_body, colour, dtype = _PNM_TYPES[letter]
    magic_end = data.find(b"\n", pos)
    rs, pos = _next_number(data, pos + 2, name)
    # How many numbers the size line holds decides the form: "rs cs maxval" on
    # the magic line; "rs cs", "rs cs ds" or "rs cs ds nb" on a line of its own
    # (the program's volumes); or one number a line, as netpbm allows.
    line_end = data.find(b"\n", pos)
    line = data[pos : len(data) if line_end < 0 else line_end].split(b"#")[0].split()
    on_magic_line = magic_end < 0 or pos <= magic_end
    ds = nb = 1
    if on_magic_line or colour or len(line) <= 1:
        cs, pos = _next_number(data, pos, name)
    elif len(line) in (2, 3):
        sizes = [rs]
        for _ in line:
            value, pos = _next_number(data, pos, name)
            sizes.append(value)
        rs, cs, ds, nb = (sizes + [1, 1])[:4]
    else:
        raise ValueError(f"{name}: PGM/PPM size line holds {len(line) + 1} numbers; expected 2 to 4")
    maxval, pos = _next_number(data, pos, name)
    pos += 1  # the single white-space byte that ends the header
    samples = 3 if colour else 1
    count = rs * cs * ds * nb * samples
    if dtype is None:
        dtype = np.dtype(np.uint8 if maxval < 256 else ">u2")
    if ascii_body:
        tokens = data[pos:].split()
        if len(tokens) < count:
            raise ValueError(f"{name}: holds {len(tokens)} values; its header asks for {count}")
        values = np.array(tokens[:count], dtype=np.float64 if dtype.kind == "f" else np.int64)
        # A value that its samples cannot hold is refused rather than wrapped (300 is not 44).
        if dtype.kind in "ui" and values.size:
            low, high = (0, maxval) if dtype.kind == "u" else (np.iinfo(dtype).min, np.iinfo(dtype).max)
            if values.min() < low or values.max() > high:
                bad = values[(values < low) | (values > high)][0]
                raise ValueError(f"{name}: holds the value {bad}; expected {low} to {high}")
        array = values.astype(dtype.newbyteorder("=") if dtype.kind != "u" else dtype)
        # Past the values read, the next image of the file (if any) starts.
        end = pos
        for _ in range(count):
            end = _TOKEN.match(data, end).end()
        pos = end
    else:
        nbytes = count * dtype.itemsize
        if len(data) - pos < nbytes:
            raise ValueError(f"{name}: body holds {len(data) - pos} bytes; its header asks for {nbytes}")
        array = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
        pos += nbytes
    array = array.astype(array.dtype.newbyteorder("="))
    if colour:
        return array.reshape(cs, rs, 3), pos
    if nb > 1:
        return array.reshape(nb, ds, cs, rs).squeeze(), pos
    return (array.reshape(ds, cs, rs) if ds > 1 else array.reshape(cs, rs)), pos



def write_pnm(path, array, colour=None):
    """Write a grey image or volume as raw PGM, or a colour image as raw PPM.

    A volume gets the size line "columns rows planes", the form the program
    reads; samples above 255 are written as 16 bits, most significant byte first.

    Examples
    --------
    >>> import os, tempfile, numpy as np
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "v.pgm")
    >>> write_pnm(path, np.zeros((2, 3, 4), np.uint8))
    >>> open(path, "rb").read(13)
    b'P5\\n4 3 2\\n255\\n'
    """
    array = np.asarray(array)
    if colour is None:
        colour = array.ndim == 3 and array.shape[-1] == 3 and os.fspath(path).lower().endswith(".ppm")
    if colour:
        header = f"P6\n{array.shape[1]} {array.shape[0]}\n"
    elif array.ndim == 2:
        header = f"P5\n{array.shape[1]} {array.shape[0]}\n"
    elif array.ndim == 3:
        header = f"P5\n{array.shape[2]} {array.shape[1]} {array.shape[0]}\n"
    else:
        raise ValueError(f"{path}: a PGM holds a 2-D or 3-D grey image, a PPM a (rows, columns, 3) colour image; got shape {array.shape}")
    samples = _as_unsigned(array, path, 65535)
    if samples.dtype == np.uint8:
        body = samples.tobytes()
        header += "255\n"
    else:
        body = samples.astype(">u2").tobytes()
        header += "65535\n"
    with open(path, "wb") as f:
        f.write(header.encode("ascii") + body)


def _as_unsigned(array, path, largest):
    """``array`` as uint8 (or uint16 when ``largest`` allows and values need it)."""
    if array.dtype == np.bool_:
        return array.astype(np.uint8) * 255
    if array.dtype.kind not in "ui":
        raise ValueError(f"{path}: this format holds integer samples; got {array.dtype} (write .tif or .npy instead)")
    if array.size and (array.min() < 0 or array.max() > largest):
        raise ValueError(f"{path}: samples {array.min()}..{array.max()} do not fit this format's 0..{largest}; write .tif or .npy instead")
    return array.astype(np.uint8 if array.size == 0 or array.max() <= 255 else np.uint16)


def write_image(path, array, format=None, colour=None):
    """Write a numpy array to an image file in the format its name asks for.

    Parameters
    ----------
    path : str or os.PathLike
        Where to write; an existing file is replaced.
    array : numpy.ndarray
        ``(rows, columns)`` grey, ``(planes, rows, columns)`` volume or
        ``(rows, columns, 3)`` colour.
    format : str, optional
        One of :data:`WRITE_FORMATS`; by default the extension of ``path``.
        PNG and JPEG hold 2-D images only, PNG and PGM/PPM integers up to 16
        bits, JPEG 8-bit samples (lossy); TIFF and ``.npy`` hold any of them
        exactly, volumes as one page a plane.
    colour : bool, optional
        Whether a ``(n, m, 3)`` array is a colour image or a volume of three
        columns; by default colour, except for ``.pgm``.

    Raises
    ------
    ValueError
        The format is unknown or cannot hold this array.

    Examples
    --------
    >>> import os, tempfile, numpy as np
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "labels.tif")
    >>> write_image(path, np.ones((2, 4, 5), np.uint8))
    >>> read_image(path).shape
    (2, 4, 5)
    """
    array = np.asarray(array)
    fmt = (format or os.path.splitext(os.fspath(path))[1]).lower()
    if fmt not in WRITE_FORMATS:
        raise ValueError(f"{path}: cannot tell the format from {fmt or 'no extension'!r}; expected one of {', '.join(WRITE_FORMATS)}")
    if colour is None:
        colour = array.ndim == 3 and array.shape[-1] == 3 and fmt != ".pgm"
    if fmt == ".npy":
        with open(path, "wb") as f:  # np.save would add ".npy" to another name
            np.save(f, array, allow_pickle=False)
    elif fmt in (".tif", ".tiff"):
        if _tifffile is not None:
            _tifffile.imwrite(path, array, photometric="rgb" if colour else "minisblack")
        else:
            chunks = _tiff_chunks(array, colour)
            first = next(chunks)  # refusals come before the file is touched
            with open(path, "wb") as f:
                f.write(first)
                for chunk in chunks:
                    f.write(chunk)
    elif fmt in (".pgm", ".ppm"):
        write_pnm(path, array, colour)
    else:
        if not (array.ndim == 2 or colour and array.ndim == 3):
            raise ValueError(f"{path}: {fmt[1:].upper()} holds a 2-D grey or (rows, columns, 3) colour image; got shape {array.shape} (write .tif for a volume)")
        from PIL import Image

        samples = _as_unsigned(array, path, 255 if colour or fmt != ".png" else 65535)
        if fmt == ".png":
            Image.fromarray(samples).save(path, format="PNG")
        else:
            Image.fromarray(samples).save(path, format="JPEG", quality=95)
