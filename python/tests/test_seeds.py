"""Colour seed files: stroke colours are labels, the anti-aliased fringe around them is not."""

import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image, ImageDraw

import tarnfell
from tarnfell.io import read_image
from tarnfell.seeds import read_seeds, stroke_labels

ROWS, COLUMNS = 120, 160
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 200, 0), (30, 60, 220), (230, 200, 40)
STROKES = (RED, GREEN, BLUE, YELLOW)
OBJECTS = ((34, 36, 18, 22), (88, 110, 22, 25))  # ellipses of the scene: row, column, half height, half width


def draw_strokes(scale, mode="RGB"):
    """The strokes a user draws on the scene, at ``scale`` times its size, with a hard brush.

    A red disk in the first object, green lines in the background (one over
    the other), a blue disk in the second object and a yellow line across the
    blue disk, so that two colours touch.
    """
    fill = {c: c + (255,) if mode == "RGBA" else c for c in STROKES}
    canvas = Image.new(mode, (COLUMNS * scale, ROWS * scale), (0, 0, 0, 0) if mode == "RGBA" else 0)
    draw = ImageDraw.Draw(canvas)

    def at(*values):
        return [round(v * scale) for v in values]

    draw.ellipse(at(26, 27, 46, 41), fill=fill[RED])
    draw.line(at(75, 15, 140, 48), fill=fill[GREEN], width=4 * scale)
    draw.line(at(12, 106, 88, 70), fill=fill[GREEN], width=3 * scale)
    draw.line(at(60, 100, 80, 60), fill=fill[GREEN], width=5 * scale)
    draw.ellipse(at(100, 78, 121, 99), fill=fill[BLUE])
    draw.line(at(98, 89, 124, 89), fill=fill[YELLOW], width=3 * scale)
    return canvas


def soft_strokes(resample=Image.BOX, mode="RGB"):
    """The strokes anti-aliased: drawn at 4x and scaled down, as a soft brush leaves them."""
    return np.asarray(draw_strokes(4, mode).resize((COLUMNS, ROWS), resample))


def hard_strokes():
    return np.asarray(draw_strokes(1))


def exactly(strokes, colours):
    """The pixels whose value is one of ``colours`` exactly."""
    return np.isin(strokes[..., :3] @ np.array([65536, 256, 1]), np.asarray(colours) @ np.array([65536, 256, 1]))


def scene():
    """A grey image with the two objects (the second with a bright band) on a textured background."""
    rows, columns = np.mgrid[:ROWS, :COLUMNS]
    image = np.full((ROWS, COLUMNS), 60.0)
    for (r, c, h, w), level in zip(OBJECTS, (170, 120)):
        image[((rows - r) / h) ** 2 + ((columns - c) / w) ** 2 < 1] = level
    r, c, _, w = OBJECTS[1]
    image[((rows - r) / 6) ** 2 + ((columns - c) / w) ** 2 < 1] = 220
    image += np.random.RandomState(1).normal(0, 10, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


SMOOTHING = [("box", Image.BOX), ("bilinear", Image.BILINEAR), ("hamming", Image.HAMMING)]


@pytest.mark.parametrize("resample", [Image.BOX, Image.HAMMING, Image.LANCZOS], ids=["box", "hamming", "lanczos"])
def test_anti_aliased_strokes_are_refused_in_one_line(resample):
    strokes = soft_strokes(resample)
    with pytest.raises(ValueError) as refusal:
        stroke_labels(strokes, "aa.png")
    message = str(refusal.value)
    assert "\n" not in message
    assert message.startswith("aa.png: anti-aliased strokes: ")
    assert "hard brush" in message and "--drop-fringe" in message and "drop_fringe=True" in message
    stroke, fringe, pixels = (int(n) for n in re.search(
        r"(\d+) stroke colours and (\d+) fringe colours \((\d+) pixels\)", message).groups())
    found = len(np.unique(strokes.reshape(-1, 3), axis=0)) - 1
    assert stroke + fringe == found and fringe > 0
    if resample != Image.LANCZOS:  # its ripples beyond the fringe are colours of their own
        assert stroke == len(STROKES)
        assert pixels == np.count_nonzero(strokes.any(axis=-1) & ~exactly(strokes, STROKES))


@pytest.mark.parametrize("resample", [s[1] for s in SMOOTHING], ids=[s[0] for s in SMOOTHING])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_dropping_the_fringe_seeds_exactly_the_stroke_colours(resample, dtype):
    strokes = soft_strokes(resample)
    scale = 1 if dtype == np.uint8 else 257
    labels, colours = stroke_labels(strokes.astype(dtype) * scale, "aa.png", drop_fringe=True)
    assert labels.dtype == np.uint8 and labels.shape == strokes.shape[:2]
    np.testing.assert_array_equal(colours, np.array(sorted(STROKES)) * scale)
    expected = np.zeros(labels.shape, np.uint8)
    for label, colour in enumerate(sorted(STROKES), 1):
        expected[(strokes == colour).all(axis=-1)] = label
    np.testing.assert_array_equal(labels, expected)


def test_a_thin_soft_line_keeps_the_colour_of_its_middle():
    # across the line: black, its edge, a near copy of its colour, two pixels of its colour, and back
    across = np.array([0, 0.5, 0.995, 1, 1, 0.995, 0.5, 0])
    rgb = np.zeros((12, 8, 3), np.uint8)
    rgb[1:-1] = np.rint(across[:, None] * (200, 150, 40))
    labels, colours = stroke_labels(rgb, "line.png", drop_fringe=True)
    assert colours.tolist() == [[200, 150, 40]]
    np.testing.assert_array_equal(labels, (rgb == (200, 150, 40)).all(axis=-1))


@pytest.mark.parametrize("method", ["kruskal", "power"])
def test_soft_strokes_segment_as_the_same_strokes_drawn_hard(method):
    image = scene()
    hard, hard_colours = stroke_labels(hard_strokes(), "hard.png")
    soft, soft_colours = stroke_labels(soft_strokes(), "soft.png", drop_fringe=True)
    np.testing.assert_array_equal(soft_colours, hard_colours)
    expected = tarnfell.segment(image, hard, method=method).labels
    got = tarnfell.segment(image, soft, method=method).labels
    assert np.mean(got == expected) >= 0.99
    label = {colour: i for i, colour in enumerate(sorted(STROKES), 1)}
    assert got[OBJECTS[0][:2]] == label[RED] and got[0, 0] == label[GREEN]


def grey_blocks(count, size=4):
    """``count`` grey levels 1, 2, ... in touching square blocks: every block edge is a blend of two."""
    side = int(np.ceil(np.sqrt(count)))
    levels = np.zeros(side * side, np.uint8)
    levels[:count] = np.arange(1, count + 1)
    rgb = np.repeat(np.repeat(levels.reshape(side, side), size, 0), size, 1)
    return np.repeat(rgb[..., None], 3, axis=-1)


def lone_pixels():
    """Single-pixel seeds on black, dim ones among them, at the border too; two bright ones touch."""
    rgb = np.zeros((9, 12, 3), np.uint8)
    for (r, c), colour in {(0, 0): (1, 1, 1), (2, 3): (2, 0, 0), (4, 6): (0, 0, 3), (8, 11): (5, 5, 5),
                           (6, 1): (40, 0, 0), (2, 9): (255, 0, 0), (3, 10): (0, 0, 255), (6, 8): (80, 80, 80)}.items():
        rgb[r, c] = colour
    return rgb


def thin_lines():
    """One-pixel lines crossing, a dim one among them, and a two-pixel line of half red beside black."""
    rgb = np.zeros((16, 16, 3), np.uint8)
    rgb[np.arange(16), np.arange(16)] = 255, 0, 0
    rgb[3, :] = 0, 0, 255
    rgb[:, 12] = 2, 2, 2
    rgb[10:12, 2:8] = 128, 0, 0
    return rgb


def touching_blocks():
    """Red above a darker red and a purple: the edges between them look like blends, their middles do not."""
    rgb = np.zeros((12, 12, 3), np.uint8)
    rgb[:6] = 255, 0, 0
    rgb[6:, :6] = 128, 0, 0
    rgb[6:, 6:] = 128, 0, 128
    return rgb


ACCEPTED = [
    ("single pixels, dim ones beside black", lone_pixels()),
    ("thin hard lines", thin_lines()),
    ("255 grey levels in touching blocks", grey_blocks(255)),
    ("hard strokes touching", touching_blocks()),
]


@pytest.mark.parametrize("rgb", [a[1] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_hard_brush_files_keep_every_colour_a_label(rgb):
    key = rgb.astype(np.int64) @ np.array([65536, 256, 1])
    present = np.unique(key[key != 0])
    labels, colours = stroke_labels(rgb, "flat.png")
    np.testing.assert_array_equal(labels, np.searchsorted(present, key) * (key != 0) + (key != 0))
    assert len(colours) == len(present)
    assert stroke_labels(rgb, "flat.png", drop_fringe=True)[0].tolist() == labels.tolist()


def test_more_than_255_colours_are_refused():
    rgb = grey_blocks(255)
    rgb[-4:, -4:] = 0, 0, 255  # a 256th colour in the last block
    with pytest.raises(ValueError, match=r"^flat.png: holds 256 different colours besides black; expected at most 255"):
        stroke_labels(rgb, "flat.png")
    with pytest.raises(ValueError, match=r"^flat.png: holds 256 different colours besides black and the anti-aliased "):
        stroke_labels(rgb, "flat.png", drop_fringe=True)
    noise = np.random.RandomState(0).randint(1, 256, (300, 400, 3)).astype(np.uint8)
    with pytest.raises(ValueError, match=r"more than 255 different colours besides black and the anti-aliased"):
        stroke_labels(noise, "noise.png", drop_fringe=True)


def test_rgba_strokes_on_a_transparent_layer():
    hard = np.asarray(draw_strokes(1, "RGBA")).copy()
    hard[hard[..., 3] == 0] = 255, 255, 255, 0  # what lies under transparent pixels does not count
    hard[:2, :] = (255, 0, 0, 90)  # a soft edge on a layer keeps its colour: the stroke's seed
    labels, colours = stroke_labels(hard, "layer.png")
    np.testing.assert_array_equal(colours, sorted(STROKES))
    expected = np.zeros(labels.shape, np.uint8)
    for label, colour in enumerate(sorted(STROKES), 1):
        expected[(hard[..., :3] == colour).all(axis=-1) & (hard[..., 3] > 0)] = label
    np.testing.assert_array_equal(labels, expected)

    soft = soft_strokes(mode="RGBA")  # the yellow line blends into the blue disk
    with pytest.raises(ValueError, match=r"4 stroke colours and \d+ fringe colours"):
        stroke_labels(soft, "layer.png")
    labels, colours = stroke_labels(soft, "layer.png", drop_fringe=True)
    np.testing.assert_array_equal(colours, sorted(STROKES))
    np.testing.assert_array_equal(labels > 0, exactly(soft, STROKES) & (soft[..., 3] > 0))


def test_read_seeds_names_the_file_and_notes_the_fringe_it_drops(tmp_path):
    image = scene()
    Image.fromarray(soft_strokes()).save(tmp_path / "aa.png")
    with pytest.raises(ValueError, match="^" + re.escape(f"{tmp_path / 'aa.png'}: anti-aliased strokes: 4 stroke colours")):
        read_seeds(tmp_path / "aa.png", image, "labels")
    labels, notes = read_seeds(tmp_path / "aa.png", image, "labels", drop_fringe=True)
    dropped = np.count_nonzero(soft_strokes().any(axis=-1) & (labels == 0))
    assert notes == [f"{tmp_path / 'aa.png'}: label {i} = colour {c}" for i, c in enumerate(sorted(STROKES), 1)] + [
        f"{tmp_path / 'aa.png'}: {dropped} pixels of anti-aliased fringe left unseeded"]
    assert dropped > 0
    Image.fromarray(hard_strokes()).save(tmp_path / "hard.png")
    labels, notes = read_seeds(tmp_path / "hard.png", image, "labels")
    assert len(notes) == len(STROKES)  # nothing dropped, nothing to say


def test_command_line_refuses_soft_strokes_and_drops_their_fringe_on_request(tmp_path):
    image = scene()
    Image.fromarray(image).save(tmp_path / "image.png")
    Image.fromarray(soft_strokes()).save(tmp_path / "aa.png")
    run = [sys.executable, "-m", "tarnfell", "-a", "1", "-i", str(tmp_path / "image.png"), "-m",
           str(tmp_path / "aa.png"), "-o", str(tmp_path / "out.png")]
    refused = subprocess.run(run, capture_output=True, text=True)
    assert refused.returncode == 1
    assert refused.stderr.startswith(f"tarnfell: error: {tmp_path / 'aa.png'}: anti-aliased strokes: ")
    assert refused.stderr.count("\n") == 1 and "--drop-fringe" in refused.stderr
    assert not (tmp_path / "out.png").exists()

    done = subprocess.run(run + ["--drop-fringe"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:len(STROKES) + 1] == [
        f"{tmp_path / 'aa.png'}: label {i} = colour {c}" for i, c in enumerate(sorted(STROKES), 1)] + [
        f"{tmp_path / 'aa.png'}: "
        f"{np.count_nonzero(soft_strokes().any(axis=-1) & ~exactly(soft_strokes(), STROKES))} pixels of "
        "anti-aliased fringe left unseeded"]
    seeds, _ = stroke_labels(soft_strokes(), drop_fringe=True)
    np.testing.assert_array_equal(read_image(tmp_path / "out.png"), tarnfell.segment(image, seeds).labels)


def test_painter_reads_its_seeds_the_same_way(tmp_path):
    Image.fromarray(scene()).save(tmp_path / "image.png")
    Image.fromarray(soft_strokes()).save(tmp_path / "aa.png")
    paint = [sys.executable, "-m", "tarnfell", "paint", "-i", str(tmp_path / "image.png"), "-m",
             str(tmp_path / "aa.png"), "--port", "0"]
    refused = subprocess.run(paint, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    assert refused.returncode == 1
    assert "anti-aliased strokes" in refused.stderr and "--drop-fringe" in refused.stderr

    server = subprocess.Popen(paint + ["--drop-fringe"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              stdin=subprocess.DEVNULL)
    try:
        assert server.stdout.readline().startswith("Serving on http://127.0.0.1:")
        assert server.stdout.readline() == f"{tmp_path / 'aa.png'}: label 1 = colour {sorted(STROKES)[0]}\n"
    finally:
        server.terminate()
        server.wait(timeout=30)
