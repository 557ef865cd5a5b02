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
