"""segment(): the same labels, probability and overlay as the program's own files."""

import concurrent.futures
import os
import stat

import numpy as np
import pytest

import tarnfell
import tarnfell._segment
from conftest import colour_scene, read_netpbm, run_program, scene, scene_seeds, write_pgm, write_ppm

LABELS = (3, 7, 20)
ALGORITHMS = {"kruskal": "1", "power": "2", "prim": "3"}


def inputs(kind):
    # Grey levels in steps of 64 make plateaus where seeds of different labels meet,
    # so the power watershed has probabilities strictly between 0 and 1 to compare.
    if kind == "grey 2-D":
        return scene((36, 44), 1) // 64 * 64, scene_seeds((36, 44), LABELS)
    if kind == "grey 3-D":
        return scene((5, 18, 22), 2) // 64 * 64, scene_seeds((5, 18, 22), LABELS)
    return colour_scene((30, 40), 3), scene_seeds((30, 40), LABELS)


def command_line(program, folder, image, seeds, method, geodesic):
    """The program run directly on the same pixels; its mask, proba.pgm and overlay decoded."""
    colour = image.ndim == seeds.ndim + 1
    image_name = "image.ppm" if colour else "image.pgm"
    (write_ppm if colour else write_pgm)(folder / image_name, image)
    write_pgm(folder / "seeds.pgm", seeds)
    extra = ["-g"] if geodesic else []
    run_program(program, folder, "-a", ALGORITHMS[method], "-i", image_name, "-m", "seeds.pgm", *extra)
    # With -m and the labels as they are, label L of nb_labels = max label is stored as
    # (L-1)*255 // (nb_labels-1).
    nb_labels = int(seeds.max())
    stored = {(label - 1) * 255 // (nb_labels - 1): label for label in np.unique(seeds[seeds > 0])}
    mask = read_netpbm(folder / "mask.pgm", seeds.shape)
    assert set(np.unique(mask)) <= set(stored), "the mask holds a value of no seed label"
    labels = np.vectorize(stored.get)(mask)
    overlay = read_netpbm(folder / "overlay.ppm", seeds.shape + (3,)) if seeds.ndim == 2 else None
    proba = None
    if method == "power":
        # The probability is that of label 1: seeds renumbered 1..k in their order.
        renumbered = np.searchsorted(np.unique(seeds[seeds > 0]), seeds) + 1
        renumbered[seeds == 0] = 0
        write_pgm(folder / "seeds1.pgm", renumbered)
        run_program(program, folder, "-a", "2", "-i", image_name, "-m", "seeds1.pgm", "-o", "m1.pgm", *extra)
        proba = read_netpbm(folder / "proba.pgm", seeds.shape)
    return labels, proba, overlay


@pytest.mark.parametrize("kind", ["grey 2-D", "grey 3-D", "colour"])
@pytest.mark.parametrize("geodesic", [False, True], ids=["plain", "geodesic"])
@pytest.mark.parametrize("method", list(ALGORITHMS))
def test_matches_the_command_line(program, tmp_path, method, geodesic, kind):
    image, seeds = inputs(kind)
    result = tarnfell.segment(image, seeds, method=method, geodesic=geodesic)
    labels, proba, overlay = command_line(program, tmp_path, image, seeds, method, geodesic)

    assert result.labels.dtype == seeds.dtype and result.labels.shape == seeds.shape
    np.testing.assert_array_equal(result.labels, labels)
    assert set(np.unique(result.labels)) == set(LABELS), "a fixture whose segmentation lost a label tests little"
    if method == "power":
        assert result.probability.dtype == np.float32
        np.testing.assert_array_equal(result.probability, ((255 - proba.astype(np.float64)) / 255).astype(np.float32))
        # exact at both ends and within 1/255 of the program's integer elsewhere
        assert ((result.probability == 0) == (proba == 255)).all()
        assert ((result.probability == 1) == (proba == 0)).all()
        assert 0 < np.count_nonzero((proba > 0) & (proba < 255)), "no intermediate probability to compare"
    else:
        assert result.probability is None
    if seeds.ndim == 2:
        np.testing.assert_array_equal(result.boundaries, overlay)
    else:
        assert result.boundaries is None
    assert result.seconds >= 0


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint16, np.int64])
def test_labels_keep_the_seeds_dtype(dtype):
    image, seeds = inputs("grey 2-D")
    result = tarnfell.segment(image, seeds.astype(dtype))
    assert result.labels.dtype == dtype
    np.testing.assert_array_equal(result.labels, tarnfell.segment(image, seeds).labels)


def test_other_types_are_mapped_to_bytes_as_the_uint8_image():
    image, seeds = inputs("grey 2-D")
    expected = tarnfell.segment(image, seeds, method="power")
    twelve_bit = image.astype(np.uint16) * 16  # a 12-bit image in 16-bit samples
    cases = [
        (twelve_bit, dict(in_range=(0, 255 * 16))),
        (image / 255.0, dict(in_range="dtype")),
        (image.astype(np.float32) - 1000, dict(in_range=(-1000, -745))),
    ]
    for other, kwargs in cases:
        result = tarnfell.segment(other, seeds, method="power", **kwargs)
        np.testing.assert_array_equal(result.labels, expected.labels)
        np.testing.assert_array_equal(result.probability, expected.probability)


@pytest.mark.parametrize("values, in_range, expected", [
    ([0, 2048, 4095], None, [0, 128, 255]),          # own minimum and maximum
    ([100, 100, 100], None, [0, 0, 0]),              # constant image
    ([0, 2048, 4095], "dtype", [0, 8, 16]),          # uint16's full range
    ([-1.0, 0.0, 0.5, 2.0], "dtype", [0, 0, 128, 255]),  # floats: 0..1, clipped
    ([10, 20, 30], (20, 30), [0, 0, 255]),
    ([0, 1, 255], "dtype", [0, 1, 255]),             # uint8 as it is
])
def test_to_bytes(values, in_range, expected):
    dtype = np.uint8 if values == [0, 1, 255] else (np.float64 if isinstance(values[0], float) else np.uint16)
    got = tarnfell._segment.to_bytes(np.array([values], dtype), in_range)
    assert got.dtype == np.uint8 and got.tolist() == [expected]


def plain_mapping(values, low, high):
    """The mapping to bytes for every range whose span and scale are finite floats, as it has always been."""
    with np.errstate(over="ignore"):
        scaled = (values.astype(np.float64) - low) * (255.0 / (high - low))
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("low, high", [
    (0.0, 1.0), (-1000.0, -745.0), (0.0, 4095.0), (1e-300, 3e-300), (-5.0, 5e300), (-1e307, 1e307),
    (-8.9e307, 8.9e307), (0.0, float(np.finfo(np.float64).max)), (-float(np.finfo(np.float64).max), 0.0),
    (1.0, 1.0 + 2.0 ** -40),
])
def test_finite_spans_map_as_they_always_have(low, high):
    rng = np.random.RandomState(5)
    inside = low + (high - low) * rng.random_sample(200)
    with np.errstate(over="ignore"):
        outside = np.array([low, high, low - 1.0, high + 1.0, low / 2 + high / 2, low - abs(low) / 4, high + abs(high) / 4])
    values = np.concatenate([inside, outside[np.isfinite(outside)]])
    expected = plain_mapping(values, low, high)
    assert tarnfell._segment.to_bytes(values, (low, high)).tobytes() == expected.tobytes()
    own = values.clip(low, high)
    assert tarnfell._segment.to_bytes(own).tobytes() == plain_mapping(own, own.min(), own.max()).tobytes()


BIG = np.finfo(np.float64).max
TINY = np.finfo(np.float64).smallest_subnormal


@pytest.mark.parametrize("values, in_range", [
    ([-1e308, 0.0, 1e308], None),
    ([-BIG, -BIG / 2, -1.0, 0.0, 1.0, BIG / 3, BIG], None),
    ([-BIG, -1e308, 0.0, 1e300, BIG], (-1e308, 1e308)),      # clipped at both ends
    ([0.0, TINY, 2 * TINY, 3 * TINY, 4 * TINY], None),         # 255 over the span overflows
    ([0.0, TINY, 2 * TINY, -1.0, 1.0], (0.0, 2 * TINY)),
], ids=["-1e308..1e308", "the whole float range", "given overflowing range", "subnormal span", "given subnormal range"])
def test_spans_that_overflow_map_linearly(values, in_range):
    import warnings
    from fractions import Fraction

    values = np.array(values)
    low, high = (values.min(), values.max()) if in_range is None else in_range
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NaN on the way
        got = tarnfell._segment.to_bytes(values, in_range)
    for value, byte in zip(values.tolist(), got.tolist()):
        exact = min(max(255 * (Fraction(value) - Fraction(low)) / (Fraction(high) - Fraction(low)), 0), 255)
        assert abs(byte - exact) <= Fraction(1, 2) + Fraction(1, 10 ** 9), (value, byte, float(exact))
    assert got.min() == 0 and got.max() == 255


def test_geodesic_takes_numpy_booleans():
    image, seeds = inputs("grey 2-D")
    for flag in (False, True):
        np.testing.assert_array_equal(tarnfell.segment(image, seeds, method="prim", geodesic=np.bool_(flag)).labels,
                                      tarnfell.segment(image, seeds, method="prim", geodesic=flag).labels)


def test_to_bytes_over_the_whole_volume():
    volume = np.zeros((2, 2, 2), np.int32)
    volume[0] = 10
    volume[1] = 20
    assert tarnfell._segment.to_bytes(volume)[1].max() == 255 and tarnfell._segment.to_bytes(volume)[0].max() == 0


GREY = np.zeros((6, 8), np.uint8)
TWO = np.zeros((6, 8), np.uint8)
TWO[0, 0], TWO[5, 7] = 1, 2

REFUSALS = [
    ("RGBA", np.zeros((6, 8, 4), np.uint8), TWO, {}, "4 channels"),
    ("4-D", np.zeros((2, 6, 8, 5), np.uint8), TWO, {}, "4-D"),
    ("colour volume", np.zeros((2, 6, 8, 3), np.uint8), np.zeros((2, 6, 8), np.uint8), {}, "colour volume"),
    ("1-D", np.zeros(8, np.uint8), np.array([1, 2, 0, 0, 0, 0, 0, 0]), {}, "1-D"),
    ("NaN", np.where(GREY == 0, np.nan, 0.0), TWO, {}, "NaN or infinite"),
    ("infinity", np.full((6, 8), np.inf), TWO, {}, "NaN or infinite"),
    ("complex", GREY.astype(np.complex64), TWO, {}, "complex"),
    ("strings", GREY.astype(str), TWO, {}, "expected integer, boolean or real"),
    ("shape mismatch", np.zeros((8, 6), np.uint8), TWO, {}, r"seeds of shape \(6, 8\) do not match"),
    ("colour shape mismatch", np.zeros((6, 7, 3), np.uint8), TWO, {}, r"expected seeds of shape \(6, 7\)"),
    ("no seed", GREY, np.zeros((6, 8), np.uint8), {}, "no seed"),
    ("one label", GREY, np.where(TWO > 0, 4, 0), {}, "only label 4"),
    ("label above 255", GREY, np.where(TWO == 2, 256, TWO), {}, r"labels 0\.\.256"),
    ("negative label", GREY, np.where(TWO == 2, -1, TWO), {}, r"labels -1\.\.1"),
    ("float seeds", GREY, TWO.astype(float), {}, "seeds have type float64"),
    ("unknown method", GREY, TWO, {"method": "watershed"}, "method='watershed'"),
    ("unknown range", GREY, TWO, {"in_range": "full"}, "in_range='full'"),
    ("empty range", GREY.astype(np.int16), TWO, {"in_range": (5, 5)}, "low < high"),
    ("geodesic as text", GREY, TWO, {"geodesic": "no"}, r"geodesic='no'; expected True or False"),
    ("geodesic as 1", GREY, TWO, {"geodesic": 1}, r"geodesic=1; expected True or False"),
    ("geodesic as 0", GREY, TWO, {"geodesic": np.int64(0)}, r"geodesic=0; expected True or False"),
    ("geodesic as None", GREY, TWO, {"geodesic": None}, r"geodesic=None; expected True or False"),
]


@pytest.mark.parametrize("image, seeds, kwargs, message", [case[1:] for case in REFUSALS],
                         ids=[case[0] for case in REFUSALS])
def test_refusals_before_the_program_runs(monkeypatch, image, seeds, kwargs, message):
    def must_not_run(*args):
        raise AssertionError("the program ran")

    monkeypatch.setattr(tarnfell._segment, "run_program", must_not_run)
    with pytest.raises(ValueError, match=message):
        tarnfell.segment(image, seeds, **kwargs)


def fake_program(folder, script):
    path = folder / "fake-tarnfell"
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_a_failing_program_raises_with_its_status_and_message(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, "touch half-written.pgm\necho 'der_or: no luck' >&2\nexit 3\n"))
    with pytest.raises(tarnfell.TarnfellError, match="no luck") as caught:
        tarnfell.segment(GREY, TWO)
    assert caught.value.status == 3
    assert caught.value.stderr == "der_or: no luck\n"
    # the autouse fixture checks that its folder went too


def test_the_program_setting_that_names_nothing_is_an_error(tmp_path, monkeypatch):
    monkeypatch.setenv("TARNFELL_BIN", str(tmp_path / "missing"))
    with pytest.raises(tarnfell.TarnfellError, match="TARNFELL_BIN names .*missing"):
        tarnfell.segment(GREY, TWO)


def test_not_found_names_every_place(tmp_path, monkeypatch):
    import tarnfell._program as prog

    monkeypatch.delenv("TARNFELL_BIN", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(prog, "_PACKAGE_DIR", tmp_path / "lib" / "site-packages" / "tarnfell")
    with pytest.raises(tarnfell.TarnfellError) as caught:
        tarnfell.find_program()
    text = str(caught.value)
    for place in ["TARNFELL_BIN", "beside the installed package", str(tmp_path / "bin" / "tarnfell"),
                  "build tree", "PATH"]:
        assert place in text


def test_found_beside_the_installed_package(tmp_path, monkeypatch, program):
    import shutil

    import tarnfell._program as prog

    (tmp_path / "bin").mkdir()
    shutil.copy(program, tmp_path / "bin" / "tarnfell")
    monkeypatch.delenv("TARNFELL_BIN", raising=False)
    monkeypatch.setattr(prog, "_PACKAGE_DIR", tmp_path / "lib" / "python3" / "site-packages" / "tarnfell")
    assert tarnfell.find_program() == str(tmp_path / "bin" / "tarnfell")


def test_the_callers_program_variables_change_nothing(monkeypatch):
    image, seeds = inputs("grey 2-D")
    expected = tarnfell.segment(image, seeds, method="prim")
    # -g would change this fixture's result, so a variable that got through would show.
    assert not np.array_equal(tarnfell.segment(image, seeds, method="prim", geodesic=True).labels, expected.labels)
    monkeypatch.setenv("ARGV_TARNFELL", "-g")
    monkeypatch.setenv("GLOBAL_ARGV", "env=after")
    result = tarnfell.segment(image, seeds, method="prim")
    np.testing.assert_array_equal(result.labels, expected.labels)


def test_sixteen_calls_in_parallel_equal_sixteen_in_a_row():
    cases = [(scene((24, 30), seed), scene_seeds((24, 30), LABELS), method)
             for seed in range(8) for method in ("kruskal", "power")]
    in_a_row = [tarnfell.segment(image, seeds, method=method) for image, seeds, method in cases]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        parallel = list(pool.map(lambda case: tarnfell.segment(case[0], case[1], method=case[2]), cases))
    for one, other in zip(in_a_row, parallel):
        np.testing.assert_array_equal(one.labels, other.labels)
        np.testing.assert_array_equal(one.boundaries, other.boundaries)
        if one.probability is not None:
            np.testing.assert_array_equal(one.probability, other.probability)
    assert len({r.labels.tobytes() for r in in_a_row}) > 1, "every case the same tests little"


@pytest.mark.parametrize("nb_labels", [2, 3, 7, 20, 128, 255])
def test_every_label_count_decodes_exactly(nb_labels):
    labels = np.arange(1, nb_labels + 1)
    stored = (labels - 1) * 255 // (nb_labels - 1)
    assert len(set(stored)) == nb_labels
    np.testing.assert_array_equal(tarnfell._segment.decode_mask(stored.astype(np.uint8), nb_labels), labels)


def test_a_mask_value_of_no_label_is_an_error():
    with pytest.raises(tarnfell.TarnfellError, match=r"values \[1\] that no label of 3 gives"):
        tarnfell._segment.decode_mask(np.array([0, 1, 127, 255], np.uint8), 3)


@pytest.mark.parametrize("method", list(ALGORITHMS))
def test_255_labels_each_keep_their_seed(method):
    image = scene((16, 16), 11)
    seeds = np.arange(256, dtype=np.int64).reshape(16, 16)[:, ::-1].copy()  # 0 in one corner, 1..255 elsewhere
    seeds = np.where(seeds == 0, 0, 256 - seeds)
    result = tarnfell.segment(image, seeds, method=method)
    np.testing.assert_array_equal(result.labels[seeds > 0], seeds[seeds > 0])
