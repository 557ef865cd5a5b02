"""Image files in and out: format from the first bytes, round trips, other readers agree."""

import numpy as np
import pytest
import tifffile
from PIL import Image

from tarnfell.io import read_image, write_image

RNG = np.random.RandomState(7)
GREY8 = RNG.randint(0, 256, (5, 7)).astype(np.uint8)
GREY16 = RNG.randint(0, 65536, (5, 7)).astype(np.uint16)
RGB = RNG.randint(0, 256, (5, 7, 3)).astype(np.uint8)
VOLUME = RNG.randint(0, 256, (4, 5, 7)).astype(np.uint8)
FLOAT = RNG.rand(4, 5, 7).astype(np.float32)

ROUND_TRIPS = [
    ("png grey", GREY8, ".png"),
    ("png 16-bit", GREY16, ".png"),
    ("png colour", RGB, ".png"),
    ("tiff grey", GREY8, ".tif"),
    ("tiff 16-bit", GREY16, ".tiff"),
    ("tiff colour", RGB, ".tif"),
    ("tiff volume", VOLUME, ".tif"),
    ("tiff float volume", FLOAT, ".tif"),
    ("npy float volume", FLOAT, ".npy"),
    ("npy int64", GREY16.astype(np.int64) - 30000, ".npy"),
    ("pgm grey", GREY8, ".pgm"),
    ("pgm 16-bit", GREY16, ".pgm"),
    ("pgm volume", VOLUME, ".pgm"),
    ("ppm colour", RGB, ".ppm"),
]


@pytest.mark.parametrize("array, ext", [c[1:] for c in ROUND_TRIPS], ids=[c[0] for c in ROUND_TRIPS])
def test_round_trip_exact(tmp_path, array, ext):
    path = tmp_path / ("image" + ext)
    write_image(path, array)
    back = read_image(path)
    assert back.dtype == array.dtype
    np.testing.assert_array_equal(back, array)


@pytest.mark.parametrize("array, ext", [c[1:] for c in ROUND_TRIPS if c[2] != ".npy"],
                         ids=[c[0] for c in ROUND_TRIPS if c[2] != ".npy"])
def test_read_by_first_bytes_not_by_name(tmp_path, array, ext):
    path = tmp_path / ("image" + ext)
    write_image(path, array)
    disguised = tmp_path / "image.jpg.txt"
    disguised.write_bytes(path.read_bytes())
    np.testing.assert_array_equal(read_image(disguised), array)


@pytest.mark.parametrize("array, ext", [(GREY8, ".png"), (GREY16, ".png"), (RGB, ".png"), (GREY8, ".pgm"),
                                        (RGB, ".ppm"), (RGB, ".jpg")])
def test_pillow_reads_what_is_written(tmp_path, array, ext):
    path = tmp_path / ("image" + ext)
    write_image(path, array)
    with Image.open(path) as img:
        back = np.asarray(img)
    assert back.shape == array.shape
    if ext != ".jpg":
        np.testing.assert_array_equal(back.astype(array.dtype), array)
    else:
        assert np.abs(back.astype(int) - array).mean() < 40  # lossy


@pytest.mark.parametrize("array", [GREY8, VOLUME, FLOAT, RGB], ids=["grey", "volume", "float", "colour"])
def test_tifffile_and_pillow_read_tiff_with_the_right_shape(tmp_path, array):
    path = tmp_path / "image.tif"
    write_image(path, array)
    np.testing.assert_array_equal(tifffile.imread(path), array)
    with Image.open(path) as img:
        assert img.n_frames == (array.shape[0] if array is VOLUME or array is FLOAT else 1)
        rows, columns = array.shape[:2] if array is RGB else array.shape[-2:]
        assert img.size == (columns, rows)


def test_multi_page_tiff_written_page_by_page_is_a_volume(tmp_path):
    path = tmp_path / "stack.tif"
    for plane in VOLUME:
        tifffile.imwrite(path, plane, append=True)
    assert len(tifffile.TiffFile(path).series) == VOLUME.shape[0]
    np.testing.assert_array_equal(read_image(path), VOLUME)


def test_planar_rgb_tiff_gives_samples_last(tmp_path):
    path = tmp_path / "planar.tif"
    tifffile.imwrite(path, np.moveaxis(RGB, -1, 0), photometric="rgb", planarconfig="separate")
    np.testing.assert_array_equal(read_image(path), RGB)


def test_jpeg_read_as_colour(tmp_path):
    path = tmp_path / "photo.jpeg"
    Image.fromarray(RGB).save(path, quality=100)
    back = read_image(path)
    assert back.shape == RGB.shape and back.dtype == np.uint8


def test_16_bit_png_keeps_its_values(tmp_path):
    path = tmp_path / "deep.png"
    Image.fromarray(GREY16).save(path)  # Pillow's own writer, not ours
    back = read_image(path)
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, GREY16)


PNM_CASES = [
    ("P5 one-line header", b"P5 3 2 255\n" + bytes([0, 1, 2, 3, 4, 255]), [[0, 1, 2], [3, 4, 255]]),
    ("P5 comments and #xdim", b"P5\n# made here\n#xdim 0.5\n3 2\n255\n" + bytes([9, 8, 7, 6, 5, 4]), [[9, 8, 7], [6, 5, 4]]),
    ("P5 one number a line", b"P5\n3\n2\n255\n" + bytes(range(6)), [[0, 1, 2], [3, 4, 5]]),
    ("P2 ASCII", b"P2\n3 2\n255\n\n\n  0   7 255 \n  1   2   3 \n\n", [[0, 7, 255], [1, 2, 3]]),
    ("P2 16-bit", b"P2\n2 1\n65535\n65535 511\n", [[65535, 511]]),
    ("P5 16-bit big-endian", b"P5\n2 1\n65535\n\x01\x02\xff\xfe", [[0x0102, 0xFFFE]]),
    ("P5 volume of the program", b"P5\n2 1 2\n255\n" + bytes([1, 2, 3, 4]), [[[1, 2]], [[3, 4]]]),
    ("P7 volume of the program", b"P7\n2 1 2\n255\n" + bytes([1, 2, 3, 4]), [[[1, 2]], [[3, 4]]]),
    ("two images in one file", b"P5\n2 1\n255\n\x01\x02P5\n2 1\n255\n\x03\x04", [[[1, 2]], [[3, 4]]]),
    ("P3 ASCII colour", b"P3\n1 1\n255\n10 20 30\n", [[[10, 20, 30]]]),
    ("P6 with ##rgb", b"P6\n##rgb\n2 1\n255\n" + bytes([1, 2, 3, 4, 5, 6]), [[[1, 2, 3], [4, 5, 6]]]),
    ("P9 floats", b"P9\n2 1\n0\n" + np.array([0.5, -2], "=f4").tobytes(), [[0.5, -2.0]]),
    ("PB ASCII int32", b"PB\n2 1\n4294967295\n-5 70000\n", [[-5, 70000]]),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in PNM_CASES], ids=[c[0] for c in PNM_CASES])
def test_pnm_family(tmp_path, data, expected):
    path = tmp_path / "x"
    path.write_bytes(data)
    assert read_image(path).tolist() == expected


BROKEN = [
    ("unknown format", b"GIF-ish nonsense bytes", "not an image of a known format"),
    ("short raw body", b"P5\n3 2\n255\n\x00\x01", "body holds 2 bytes; its header asks for 6"),
    ("short ASCII body", b"P2\n3 2\n255\n1 2 3\n", "holds 3 values; its header asks for 6"),
    ("ASCII value above maxval", b"P2\n2 1\n255\n7 300\n", "holds the value 300; expected 0 to 255"),
    ("ASCII value above a small maxval", b"P2\n2 1\n15\n7 16\n", "holds the value 16; expected 0 to 15"),
    ("negative ASCII value", b"P3\n1 1\n255\n1 -2 3\n", "holds the value -2; expected 0 to 255"),
    ("ASCII int32 out of range", b"PB\n1 1\n1\n4294967296\n", "holds the value 4294967296"),
    ("garbled header", b"P5\n3 x\n255\n", "where a number was expected"),
    ("PAM header", b"P7\nWIDTH 2\nHEIGHT 1\n", "where a number was expected"),
    ("truncated PNG", b"\x89PNG\r\n\x1a\n\x00\x00", "cannot read it as PNG"),
    ("size line of five", b"P5\n1 1 1 1 1\n255\n\x00", "expected 2 to 4"),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in BROKEN], ids=[c[0] for c in BROKEN])
def test_broken_files_are_refused_naming_the_file(tmp_path, data, message):
    path = tmp_path / "broken.img"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message) as caught:
        read_image(path)
    assert "broken.img" in str(caught.value)


WRITE_REFUSALS = [
    ("volume as png", VOLUME, "x.png", "holds a 2-D grey"),
    ("floats as png", GREY8.astype(float), "x.png", "holds integer samples"),
    ("too large for pgm", GREY16.astype(np.int32) + 70000, "x.pgm", "do not fit"),
    ("negative for png", GREY8.astype(np.int16) - 1, "x.png", "do not fit"),
    ("unknown extension", GREY8, "x.bmp", "cannot tell the format"),
    ("no extension", GREY8, "labels", "no extension"),
]


@pytest.mark.parametrize("array, name, message", [c[1:] for c in WRITE_REFUSALS], ids=[c[0] for c in WRITE_REFUSALS])
def test_write_refusals(tmp_path, array, name, message):
    with pytest.raises(ValueError, match=message):
        write_image(tmp_path / name, array)
    assert not (tmp_path / name).exists()


def test_imagemagick_stack_is_a_volume_not_its_first_frame(tmp_path):
    import shutil
    import subprocess

    if shutil.which("convert") is None:
        pytest.skip("ImageMagick's convert is not installed")
    for name, grey in (("a.pgm", "gray20"), ("b.pgm", "gray80")):
        subprocess.run(["convert", "-size", "4x3", f"xc:{grey}", "-depth", "16", str(tmp_path / name)], check=True)
    subprocess.run(["convert", str(tmp_path / "a.pgm"), str(tmp_path / "b.pgm"), str(tmp_path / "stack.pgm")], check=True)
    volume = read_image(tmp_path / "stack.pgm")
    assert volume.shape == (2, 3, 4) and volume.dtype == np.uint16
    assert volume[0].max() == volume[0].min() == 0x3333 and volume[1].min() == 0xCCCC


# ------------------------------------------------------------ TIFF without tifffile
#
# tarnfell.io picks tifffile when it imports, else its own TIFF code (Pillow for
# compressed files). Each case here runs that code and holds it against tifffile.

import io as _bytes_io
import os
import subprocess
import sys

import tarnfell.io as tarnfell_io

TIFF_ARRAYS = [
    ("grey 8-bit", GREY8, False),
    ("grey 16-bit", GREY16, False),
    ("int16 negative", GREY16.astype(np.int16), False),
    ("int64 labels", GREY16.astype(np.int64) - 30000, False),
    ("uint32", GREY16.astype(np.uint32) * 65537, False),
    ("float32 volume", FLOAT, False),
    ("float64", RNG.rand(5, 7), False),
    ("float16", RNG.rand(5, 7).astype(np.float16), False),
    ("bool, rows not whole bytes", GREY8 > 100, False),
    ("bool volume", VOLUME > 100, False),
    ("uint8 volume, odd page size", VOLUME, False),
    ("volume of one plane", VOLUME[:1], False),
    ("4-D grey", RNG.randint(0, 256, (2, 3, 5, 7)).astype(np.uint8), False),
    ("rgb", RGB, True),
    ("rgb 16-bit", GREY16[..., None] * np.array([1, 3, 7], np.uint16), True),
    ("rgba", RNG.randint(0, 256, (5, 7, 4)).astype(np.uint8), True),
    ("rgb volume", RNG.randint(0, 256, (3, 5, 7, 3)).astype(np.uint8), True),
    ("non-contiguous view", VOLUME[:, ::2, 1:], False),
]


@pytest.fixture
def no_tifffile(monkeypatch):
    monkeypatch.setattr(tarnfell_io, "_tifffile", None)


def same_array(got, want):
    assert (got.shape, got.dtype) == (want.shape, want.dtype)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("array, colour", [c[1:] for c in TIFF_ARRAYS], ids=[c[0] for c in TIFF_ARRAYS])
def test_tiff_written_without_tifffile_reads_back_the_same_anywhere(tmp_path, no_tifffile, array, colour):
    path = tmp_path / "x.tif"
    write_image(path, array, colour=colour)
    same_array(tifffile.imread(path), array)
    same_array(read_image(path), array)
    assert tarnfell_io.tiff_bytes(array, colour) == path.read_bytes()
    # tifffile's own file of the array, read without tifffile
    tifffile.imwrite(path, array, photometric="rgb" if colour else "minisblack")
    same_array(read_image(path), array)


# The samples Pillow reads: booleans, 8 and 16 bits unsigned, 32-bit floats.
PILLOW_TIFF = [c for c in TIFF_ARRAYS if c[1].dtype.kind in "bu" and c[1].itemsize <= 2 or c[1].dtype == np.float32]


@pytest.mark.parametrize("array, colour", [c[1:] for c in PILLOW_TIFF], ids=[c[0] for c in PILLOW_TIFF])
def test_pillow_opens_tiff_written_without_tifffile(tmp_path, no_tifffile, array, colour):
    path = tmp_path / "x.tif"
    write_image(path, array, colour=colour)
    with Image.open(path) as img:
        pages = array.reshape((-1,) + array.shape[-3 if colour else -2:])
        assert img.n_frames == len(pages)
        img.seek(len(pages) - 1)
        back = np.asarray(img)
    if back.dtype == pages.dtype:  # Pillow reads 16-bit colour as 8 bits
        np.testing.assert_array_equal(back, pages[-1])


PLANES = np.stack([GREY8, 255 - GREY8])


def tifffile_writes(array, **options):
    def write(path):
        tifffile.imwrite(path, array, **{"photometric": "minisblack", **options})
        return array if options.get("planarconfig") != "separate" else np.moveaxis(array, 0, -1)
    return write


def pillow_writes(array, compression=None, mode=None):
    def write(path):
        img = Image.fromarray(array)
        img = img.convert(mode) if mode else img
        img.save(path, compression=compression)
        return np.asarray(img)
    return write


def appended_pages(path):
    for plane in PLANES:
        tifffile.imwrite(path, plane, append=True)
    return PLANES


# TIFF files as other programs write them: name, writer(path) -> the array the file holds.
ORDINARY_TIFF = [
    ("tifffile deflate 16-bit", tifffile_writes(GREY16, compression="zlib")),
    ("tifffile deflate with predictor", tifffile_writes(GREY16, compression="zlib", predictor=True)),
    ("tifffile deflate volume", tifffile_writes(PLANES, compression="zlib")),
    ("tifffile deflate int16", tifffile_writes(GREY16.astype(np.int16), compression="zlib")),
    ("tifffile deflate int32", tifffile_writes(GREY16.astype(np.int32) - 40000, compression="zlib")),
    ("tifffile deflate float32", tifffile_writes(FLOAT[0], compression="zlib")),
    ("tifffile big-endian", tifffile_writes(GREY16, byteorder=">")),
    ("tifffile big-endian float volume", tifffile_writes(FLOAT, byteorder=">")),
    ("tifffile strips of two rows", tifffile_writes(RGB, rowsperstrip=2, photometric="rgb")),
    ("tifffile without shape metadata", tifffile_writes(PLANES, metadata=None)),
    ("tifffile planar rgb", tifffile_writes(np.moveaxis(RGB, -1, 0), photometric="rgb", planarconfig="separate")),
    ("tifffile pages appended one by one", appended_pages),
    ("pillow grey", pillow_writes(GREY8)),
    ("pillow 16-bit", pillow_writes(GREY16)),
    ("pillow float", pillow_writes(FLOAT[0])),
    ("pillow rgb", pillow_writes(RGB)),
    ("pillow palette", pillow_writes(GREY8, mode="P")),
    ("pillow deflate grey", pillow_writes(GREY8, "tiff_adobe_deflate")),
    ("pillow deflate 16-bit", pillow_writes(GREY16, "tiff_adobe_deflate")),
    ("pillow deflate rgb", pillow_writes(RGB, "tiff_adobe_deflate")),
    ("pillow packbits float", pillow_writes(FLOAT[0], "packbits")),
]


@pytest.mark.parametrize("write", [c[1] for c in ORDINARY_TIFF], ids=[c[0] for c in ORDINARY_TIFF])
def test_ordinary_tiff_read_alike_with_and_without_tifffile(tmp_path, monkeypatch, write):
    path = tmp_path / "x.tif"
    held = write(path)
    with_tifffile = read_image(path)
    same_array(with_tifffile, held.astype(held.dtype.newbyteorder("=")))
    monkeypatch.setattr(tarnfell_io, "_tifffile", None)
    same_array(read_image(path), with_tifffile)


def test_tiff_compressed_as_debian_tifffile_cannot_is_read_by_pillow(tmp_path, no_tifffile):
    # LZW needs imagecodecs, which Debian's tifffile goes without; Pillow decodes it.
    path = tmp_path / "lzw.tif"
    planes = [Image.fromarray(GREY8), Image.fromarray(255 - GREY8)]
    planes[0].save(path, compression="tiff_lzw", save_all=True, append_images=planes[1:])
    same_array(read_image(path), np.stack([GREY8, 255 - GREY8]))


def test_imagemagick_tiff_read_alike_with_and_without_tifffile(tmp_path, monkeypatch):
    import shutil

    if shutil.which("convert") is None:
        pytest.skip("ImageMagick's convert is not installed")
    source = tmp_path / "a.pgm"
    write_image(source, GREY16)
    for name, words in (("plain", []), ("zip", ["-compress", "zip"]), ("stack", [str(source)])):
        path = tmp_path / f"{name}.tif"
        subprocess.run(["convert", str(source), *words, str(path)], check=True)
        monkeypatch.setattr(tarnfell_io, "_tifffile", tifffile)
        want = read_image(path)
        monkeypatch.setattr(tarnfell_io, "_tifffile", None)
        same_array(read_image(path), want)


def patched(data, where, value):
    """A little-endian TIFF file with one 4-byte field of its first directory replaced: the value
    of tag ``where``, the first directory's offset ("header"), or the next directory's ("next")."""
    first = int.from_bytes(data[4:8], "little")
    entries = int.from_bytes(data[first : first + 2], "little")
    if where == "header":
        at = 4
    elif where == "next":
        at = first + 2 + 12 * entries
    else:
        at = next(first + 2 + 12 * i + 8 for i in range(entries)
                  if int.from_bytes(data[first + 2 + 12 * i : first + 4 + 12 * i], "little") == where)
    return data[:at] + value.to_bytes(4, "little") + data[at + 4 :]


TIFF_BROKEN = [
    ("strip shorter than the page", 279, 30, "holds 30 bytes; its size asks for 35"),
    ("directory past the end", "header", 10**6, "directory offset 1000000 is out of the file"),
    ("directory chain loops", "next", None, "repeats"),
    ("description past the end", 270, 10**6, "tag 270 points past the end"),
    ("no directory", "header", 0, "holds no image"),
]


@pytest.mark.parametrize("where, value, message", [c[1:] for c in TIFF_BROKEN], ids=[c[0] for c in TIFF_BROKEN])
def test_broken_tiff_refused_without_tifffile(tmp_path, no_tifffile, where, value, message):
    data = tarnfell_io.tiff_bytes(GREY8)
    first = int.from_bytes(data[4:8], "little")
    path = tmp_path / "broken.tif"
    path.write_bytes(patched(data, where, first if value is None else value))
    with pytest.raises(ValueError, match=message) as caught:
        read_image(path)
    assert "broken.tif" in str(caught.value)


TIFF_WRITE_REFUSALS = [
    ("one axis", np.arange(5, dtype=np.uint8), False, "holds \\(rows, columns\\) pages"),
    ("empty", np.zeros((0, 4), np.uint8), False, "got shape \\(0, 4\\)"),
    ("complex", np.zeros((2, 2), complex), False, "got complex128"),
    ("colour of two samples", np.zeros((2, 2, 2), np.uint8), True, "3 \\(RGB\\) or 4 \\(RGBA\\) samples"),
    ("boolean colour", np.zeros((2, 2, 3), bool), True, "integer, real samples; got bool"),
]


@pytest.mark.parametrize("array, colour, message", [c[1:] for c in TIFF_WRITE_REFUSALS],
                         ids=[c[0] for c in TIFF_WRITE_REFUSALS])
def test_tiff_write_refusals_without_tifffile(tmp_path, no_tifffile, array, colour, message):
    path = tmp_path / "x.tif"
    with pytest.raises(ValueError, match=message):
        write_image(path, array, colour=colour)
    assert not path.exists()


DEEP_RGB = GREY16[..., None] * np.array([1, 2, 3], np.uint16)
NEED_TIFFFILE = [
    ("compressed 16-bit colour", DEEP_RGB, dict(photometric="rgb", compression="zlib"), "u16 colour"),
    ("compressed uint32", GREY16.astype(np.uint32) << 16, dict(compression="zlib"), "u32 grey"),
    ("compressed float64", RNG.rand(5, 7), dict(compression="zlib"), "f64 grey"),
    ("BigTIFF", DEEP_RGB, dict(photometric="rgb", bigtiff=True), "BigTIFF"),
]


@pytest.mark.parametrize("array, options, message", [c[1:] for c in NEED_TIFFFILE], ids=[c[0] for c in NEED_TIFFFILE])
def test_what_needs_tifffile_is_refused_without_it_not_misread(tmp_path, no_tifffile, array, options, message):
    # Pillow would narrow the samples, misread them or give nothing; the refusal names what reads them.
    path = tmp_path / "deep.tif"
    tifffile.imwrite(path, array, **options)
    with pytest.raises(ValueError, match=f"deep.tif: .*{message}.*python3-tifffile"):
        read_image(path)


@pytest.mark.parametrize("array, colour", [(GREY16, False), (VOLUME, False), (RGB, True)],
                         ids=["16-bit", "volume", "colour"])
def test_tiff_bytes_is_the_file_write_image_writes(tmp_path, array, colour):
    path = tmp_path / "x.tif"
    write_image(path, array, colour=colour)
    data = tarnfell_io.tiff_bytes(array, colour)
    assert data == path.read_bytes()
    with tifffile.TiffFile(_bytes_io.BytesIO(data)) as tif:
        assert len(tif.pages) == (array.shape[0] if array.ndim == 3 and not colour else 1)


# In a Python where tifffile cannot be imported at all, the package must not
# reach for it: the whole command line writes its TIFF outputs without it.
BLOCK_TIFFFILE = "import sys\nsys.modules['tifffile'] = None\n"


def test_command_line_without_tifffile_writes_the_same_tiff_arrays(tmp_path, program):
    image = np.tile(np.arange(7, dtype=np.uint8) * 36, (5, 1))
    seeds = np.zeros((5, 7), np.uint8)
    seeds[:, 0], seeds[:, -1] = 1, 2
    write_image(tmp_path / "image.tif", np.stack([image, image]))
    write_image(tmp_path / "seeds.tif", np.stack([seeds, seeds]))
    blocker = tmp_path / "block"
    blocker.mkdir()
    (blocker / "sitecustomize.py").write_text(BLOCK_TIFFFILE)
    for name, path_before in (("with", []), ("without", [str(blocker)])):
        env = dict(os.environ, TARNFELL_BIN=str(program),
                   PYTHONPATH=os.pathsep.join(path_before + [os.environ["PYTHONPATH"]]))
        folder = tmp_path / name
        folder.mkdir()
        blocked = subprocess.run([sys.executable, "-c", "import tifffile"], env=env, capture_output=True)
        assert (blocked.returncode != 0) == (name == "without")
        subprocess.run([sys.executable, "-m", "tarnfell", "-a", "2", "-i", tmp_path / "image.tif", "-m",
                        tmp_path / "seeds.tif", "-o", folder / "labels.tif", "--proba", folder / "proba.tif"],
                       env=env, cwd=folder, check=True, capture_output=True)
    for name in ("labels.tif", "proba.tif"):
        same_array(tifffile.imread(tmp_path / "without" / name), tifffile.imread(tmp_path / "with" / name))
    assert tifffile.imread(tmp_path / "with" / "proba.tif").dtype == np.float32
