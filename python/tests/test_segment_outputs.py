"""segment() on what a program that exits with status 0 may have left: missing, misshapen or garbled files."""

import numpy as np
import pytest

import tarnfell
from test_segment import GREY, TWO, fake_program


def pgm(rows, columns, values=0, maxval=255):
    body = np.full(rows * columns, values, ">u2" if maxval > 255 else np.uint8).tobytes()
    return f"P5\n{columns} {rows}\n{maxval}\n".encode() + body


def ppm(rows, columns):
    return f"P6\n{columns} {rows}\n255\n".encode() + bytes(rows * columns * 3)


GOOD = {"mask.pgm": pgm(6, 8), "overlay.ppm": ppm(6, 8)}
GOOD_POWER = dict(GOOD, **{"proba.pgm": pgm(6, 8)})

# (what the program leaves, the method, what the message must say)
CASES = [
    ("nothing", {}, "kruskal", r"wrote no mask\.pgm; expected one of shape \(6, 8\)"),
    ("a mask of another size", dict(GOOD, **{"mask.pgm": pgm(3, 4)}), "kruskal",
     r"wrote mask\.pgm of shape \(3, 4\) \(uint8\); expected shape \(6, 8\)"),
    ("a mask of 16-bit samples", dict(GOOD, **{"mask.pgm": pgm(6, 8, maxval=65535)}), "kruskal",
     r"wrote mask\.pgm of shape \(6, 8\) \(uint16\); expected shape \(6, 8\) \(uint8\)"),
    ("a colour mask", dict(GOOD, **{"mask.pgm": ppm(6, 8)}), "kruskal",
     r"wrote mask\.pgm of shape \(6, 8, 3\) \(uint8\); expected shape \(6, 8\)"),
    ("text for a mask", dict(GOOD, **{"mask.pgm": b"Segmentation fault\n"}), "kruskal",
     r"wrote a mask\.pgm that is not a PGM/PPM image of shape \(6, 8\) \(mask\.pgm: not a PGM/PPM image"),
    ("a mask cut short", dict(GOOD, **{"mask.pgm": pgm(6, 8)[:-5]}), "kruskal",
     r"wrote a mask\.pgm that is not a PGM/PPM image of shape \(6, 8\) \(mask\.pgm: body holds 43 bytes"),
    ("an empty mask", dict(GOOD, **{"mask.pgm": b""}), "kruskal", r"wrote a mask\.pgm that is not a PGM/PPM"),
    ("a mask value of no label", dict(GOOD, **{"mask.pgm": pgm(6, 8, 9)}), "kruskal",
     r"its mask\.pgm holds values \[9\] that no label of 2 gives"),
    ("no overlay", {"mask.pgm": pgm(6, 8)}, "kruskal", r"wrote no overlay\.ppm; expected one of shape \(6, 8, 3\)"),
    ("a grey overlay", dict(GOOD, **{"overlay.ppm": pgm(6, 8)}), "kruskal",
     r"wrote overlay\.ppm of shape \(6, 8\) \(uint8\); expected shape \(6, 8, 3\)"),
    ("no probability", GOOD, "power", r"wrote no proba\.pgm; expected one of shape \(6, 8\)"),
    ("a probability of another size", dict(GOOD, **{"proba.pgm": pgm(8, 6)}), "power",
     r"wrote proba\.pgm of shape \(8, 6\) \(uint8\); expected shape \(6, 8\)"),
    ("a folder for a mask", {"mask.pgm/": None, "overlay.ppm": ppm(6, 8)}, "kruskal", r"wrote no mask\.pgm"),
]


@pytest.mark.parametrize("leaves, method, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_what_a_successful_program_left_is_checked(tmp_path, monkeypatch, leaves, method, message):
    made = tmp_path / "made"
    made.mkdir()
    for name, data in leaves.items():
        if data is None:
            (made / name).mkdir()
        else:
            (made / name).write_bytes(data)
    script = f"cp -R '{made}'/. .\necho 'tarnfell: a word on the way' >&2\nexit 0\n"
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, script))
    with pytest.raises(tarnfell.TarnfellError, match=message) as caught:
        tarnfell.segment(GREY, TWO, method=method)
    assert str(caught.value).startswith("tarnfell exited with status 0 but ")
    assert caught.value.status == 0 and caught.value.stderr == "tarnfell: a word on the way\n"
    # the autouse fixture checks that the temporary folder went too


def test_the_stand_in_files_are_what_the_program_writes(tmp_path, monkeypatch):
    """The same fake with well-formed files gives a result: the cases above fail for their one fault."""
    made = tmp_path / "made"
    made.mkdir()
    for name, data in GOOD_POWER.items():
        (made / name).write_bytes(data)
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, f"cp -R '{made}'/. .\n"))
    result = tarnfell.segment(GREY, TWO, method="power")
    assert (result.labels == 1).all() and (result.probability == 1).all() and result.boundaries.shape == (6, 8, 3)


def test_a_volume_mask_of_the_wrong_depth(tmp_path, monkeypatch):
    made = tmp_path / "made"
    made.mkdir()
    (made / "mask.pgm").write_bytes(b"P5\n8 6 3\n255\n" + bytes(6 * 8 * 3))
    monkeypatch.setenv("TARNFELL_BIN", fake_program(tmp_path, f"cp -R '{made}'/. .\n"))
    seeds = np.zeros((2, 6, 8), np.uint8)
    seeds[0, 0, 0], seeds[1, 5, 7] = 1, 2
    with pytest.raises(tarnfell.TarnfellError, match=r"wrote mask\.pgm of shape \(3, 6, 8\) \(uint8\); expected "
                                                     r"shape \(2, 6, 8\)"):
        tarnfell.segment(np.zeros((2, 6, 8), np.uint8), seeds)
