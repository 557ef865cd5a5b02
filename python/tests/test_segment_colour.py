"""segment() on colour: the colour= choice, an image and seeds of one shape (rows, columns, 3), RGBA images."""

import numpy as np
import pytest

import tarnfell
import tarnfell._segment
from conftest import colour_scene, scene_seeds
from test_segment import LABELS, command_line

RGB = colour_scene((30, 40), 3)
SEEDS = scene_seeds((30, 40), LABELS)


def same_result(one, other):
    np.testing.assert_array_equal(one.labels, other.labels)
    np.testing.assert_array_equal(one.boundaries, other.boundaries)


@pytest.mark.parametrize("channels", [3, 4])
def test_an_image_and_seeds_of_one_colour_shape_are_refused_naming_both_readings(monkeypatch, channels):
    monkeypatch.setattr(tarnfell._segment, "run_program", lambda *a: pytest.fail("the program ran"))
    image = np.zeros((30, 40, channels), np.uint8)
    strokes = np.zeros((30, 40, channels), np.uint8)
    strokes[0, 0, 0], strokes[29, 39, 1] = 255, 255
    with pytest.raises(ValueError) as caught:
        tarnfell.segment(image, strokes)
    message = str(caught.value)
    for words in [f"both of shape (30, 40, {channels})", "colour=True", "seeds of shape (30, 40)",
                  "tarnfell.stroke_labels", "colour=False", "grey volume of 30 planes"]:
        assert words in message
    assert "\n" not in message


def test_the_way_out_the_refusal_names_works():
    strokes = np.zeros((30, 40, 3), np.uint8)
    strokes[SEEDS == 3] = (0, 0, 255)  # the colours in the order of the labels they stand for
    strokes[SEEDS == 7] = (0, 255, 0)
    strokes[SEEDS == 20] = (255, 0, 0)
    labels, colours = tarnfell.stroke_labels(strokes)
    assert colours.tolist() == [[0, 0, 255], [0, 255, 0], [255, 0, 0]]
    result = tarnfell.segment(RGB, labels, colour=True)
    expected = tarnfell.segment(RGB, SEEDS)
    np.testing.assert_array_equal(np.choose(result.labels, [0] + list(LABELS)), expected.labels)
    np.testing.assert_array_equal(result.boundaries, expected.boundaries)


def test_a_volume_of_three_columns_segments_with_colour_false(program, tmp_path):
    volume = RGB[..., 0].reshape(30, 40, 1).repeat(3, axis=2) // 64 * 64
    seeds = np.zeros((30, 40, 3), np.int32)
    seeds[:2], seeds[-2:, :, 1:] = 3, 7
    result = tarnfell.segment(volume, seeds, method="power", colour=False)
    labels, proba, _ = command_line(program, tmp_path, volume, seeds, "power", False)
    assert result.labels.shape == (30, 40, 3) and result.boundaries is None
    np.testing.assert_array_equal(result.labels, labels)
    np.testing.assert_array_equal(result.probability, ((255 - proba.astype(np.float64)) / 255).astype(np.float32))


@pytest.mark.parametrize("colour", [True, np.bool_(True), None])
def test_colour_true_is_the_colour_reading(colour):
    same_result(tarnfell.segment(RGB, SEEDS, colour=colour), tarnfell.segment(RGB, SEEDS))
    assert tarnfell.segment(RGB, SEEDS, colour=colour).boundaries.shape == (30, 40, 3)


REFUSALS = [
    ("a grey volume as colour", np.zeros((5, 6, 8), np.uint8), np.zeros((5, 6, 8), np.uint8), True,
     r"colour=True: image of shape \(5, 6, 8\); expected \(rows, columns, 3\) RGB"),
    ("a 2-D image as colour", np.zeros((6, 8), np.uint8), np.zeros((6, 8), np.uint8), True,
     r"colour=True: image of shape \(6, 8\)"),
    ("two channels as colour", np.zeros((6, 8, 2), np.uint8), np.zeros((6, 8), np.uint8), True,
     r"colour=True: image of shape \(6, 8, 2\)"),
    ("colour strokes as seeds", RGB, np.zeros((30, 40, 3), np.uint8), True,
     r"seeds of shape \(30, 40, 3\) hold colours; colour=True takes seeds of shape \(30, 40\), one label a pixel: "
     r"turn colour strokes into labels first with tarnfell\.stroke_labels"),
    ("a colour volume", np.zeros((2, 6, 8, 3), np.uint8), np.zeros((2, 6, 8), np.uint8), True, "colour volume"),
    ("a colour image as grey", RGB, SEEDS, False,
     r"seeds of shape \(30, 40\) do not match the image of shape \(30, 40, 3\); expected seeds of shape \(30, 40, 3\)"),
    ("colour as text", RGB, SEEDS, "yes", r"colour='yes'; expected None, True or False"),
    ("colour as 1", RGB, SEEDS, 1, r"colour=1; expected None, True or False"),
]


@pytest.mark.parametrize("image, seeds, colour, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_colour_refusals(monkeypatch, image, seeds, colour, message):
    monkeypatch.setattr(tarnfell._segment, "run_program", lambda *a: pytest.fail("the program ran"))
    with pytest.raises(ValueError, match=message):
        tarnfell.segment(image, seeds, colour=colour)


# -- RGBA -----------------------------------------------------------------------------------

def with_alpha(rgb, alpha):
    return np.concatenate([rgb, np.full(rgb.shape[:2] + (1,), alpha, rgb.dtype)], axis=-1)


OPAQUE = [
    ("uint8", RGB, 255),
    ("uint16", RGB.astype(np.uint16) * 257, 65535),
    ("float32", RGB.astype(np.float32) / 255, 1.0),
    ("float64", RGB / 255.0, 1.0),
]


@pytest.mark.parametrize("rgb, alpha", [c[1:] for c in OPAQUE], ids=[c[0] for c in OPAQUE])
@pytest.mark.parametrize("colour", [None, True])
def test_an_opaque_rgba_image_is_its_rgb(rgb, alpha, colour):
    expected = tarnfell.segment(rgb, SEEDS, method="power")
    result = tarnfell.segment(with_alpha(rgb, alpha), SEEDS, method="power", colour=colour)
    same_result(result, expected)
    np.testing.assert_array_equal(result.probability, expected.probability)


def one_pixel_seen_through(rgb, opaque, value):
    rgba = with_alpha(rgb, opaque)
    rgba[7, 9, 3] = value
    return rgba


TRANSPARENT = [
    ("uint8, alpha 0", with_alpha(RGB, 0), r"1200 of 1200 pixels not opaque \(alpha other than 255\)"),
    ("uint8, one pixel 254", one_pixel_seen_through(RGB, 255, 254), r"1 of 1200 pixels not opaque"),
    ("uint16, alpha 255", with_alpha(RGB.astype(np.uint16), 255), r"1200 of 1200 pixels not opaque \(alpha other than 65535\)"),
    ("float, one pixel half", one_pixel_seen_through(RGB / 255.0, 1.0, 0.5), r"1 of 1200 pixels not opaque \(alpha other than 1\.0\)"),
]


@pytest.mark.parametrize("image, message", [c[1:] for c in TRANSPARENT], ids=[c[0] for c in TRANSPARENT])
def test_a_transparent_rgba_image_is_refused_with_how_to_flatten_it(monkeypatch, image, message):
    monkeypatch.setattr(tarnfell._segment, "run_program", lambda *a: pytest.fail("the program ran"))
    with pytest.raises(ValueError, match=message) as caught:
        tarnfell.segment(image, SEEDS)
    text = str(caught.value)
    assert "composite it over a background first" in text and "alpha_composite" in text and "-flatten" in text
