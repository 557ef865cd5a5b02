"""python3 -m tarnfell batch: the list read exactly, every pair checked before anything runs."""

import os
import re

import numpy as np
import pytest
import tifffile
from PIL import Image

import tarnfell
from conftest import colour_scene, scene, scene_seeds, write_pgm
from tarnfell._shapes import image_shape
from tarnfell.cli import list_lines
from tarnfell.io import read_image
from test_cli import batch_files, cli, fake_program
from test_outputs import UNPRIVILEGED, fill, small_disk, unprivileged  # noqa: F401 - fixtures


def snapshot(folder):
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


# --out and --format make an output of one of the list's own files.
OUTPUT_IS_INPUT = [
    ("the images' folder, their format", "in", "png", None, "line 2's image"),
    ("a seed file of an output's name", "labels", "tif", "seeds", "line 2's seeds"),
    ("a symbolic link in the folder to an image", "labels", "png", "symlink", "line 3's image"),
    ("a hard link in the folder to a seed file", "labels", "png", "hardlink", "line 2's seeds"),
]


@pytest.mark.parametrize("out, fmt, setup, message", [c[1:] for c in OUTPUT_IS_INPUT], ids=[c[0] for c in OUTPUT_IS_INPUT])
def test_an_output_that_is_an_input_is_refused_before_anything_runs(tmp_path, out, fmt, setup, message):
    batch_files(tmp_path, 2)
    (tmp_path / "labels").mkdir()
    if setup == "seeds":
        tifffile.imwrite(tmp_path / "labels" / "cell0.tif", read_image(tmp_path / "in" / "cell0_seeds.png"))
        (tmp_path / "list.csv").write_text("image,seeds\nin/cell0.png,labels/cell0.tif\nin/cell1.png,in/cell1_seeds.png\n")
    elif setup == "symlink":
        (tmp_path / "labels" / "cell1.png").symlink_to(tmp_path / "in" / "cell1.png")
    elif setup == "hardlink":
        os.link(tmp_path / "in" / "cell0_seeds.png", tmp_path / "labels" / "cell1.png")
    env = fake_program(tmp_path)
    before = snapshot(tmp_path)
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / out, "--format", fmt, status=1,
               env=env)
    assert re.search(rf"is the same file as {message} ", done.stderr), done.stderr
    assert "the program ran" not in done.stderr
    assert snapshot(tmp_path) == before


LISTS = [
    ("a header after a comment", "# cells\nimage,seeds\na.png,b.png\n", [(3, "a.png", "b.png")]),
    ("a header in capitals, blanks around", " Image , SEEDS \na.png,b.png\n", [(2, "a.png", "b.png")]),
    ("a header only first", "a.png,b.png\nimage,seeds\n", [(1, "a.png", "b.png"), (2, "image", "seeds")]),
    ("bare names lose their blanks", "  a.png , b c.png \t\n", [(1, "a.png", "b c.png")]),
    ("quoted names are exact", '" a.png","b.png "\n', [(1, " a.png", "b.png ")]),
    ("a quoted name after a blank", 'a.png, "b,c.png"\n', [(1, "a.png", "b,c.png")]),
    ("a doubled quote", '"a""q.png",b.png\n', [(1, 'a"q.png', "b.png")]),
    ("a quoted name starting with #", '"#a.png",b.png\n', [(1, "#a.png", "b.png")]),
    ("a quoted name over two lines", 'a.png,"b\nc.png"\nd.png,e.png\n', [(1, "a.png", "b\nc.png"), (3, "d.png", "e.png")]),
    ("a quote in a comment", '# the "cells\na.png,b.png\n', [(2, "a.png", "b.png")]),
    ("blank lines, comments and Windows ends", "\r\n  # x\r\n\r\na.png,b.png\r\n", [(4, "a.png", "b.png")]),
]


@pytest.mark.parametrize("text, pairs", [c[1:] for c in LISTS], ids=[c[0] for c in LISTS])
def test_the_list_is_read_exactly(tmp_path, text, pairs):
    (tmp_path / "list.csv").write_bytes(text.encode())
    assert list_lines(tmp_path / "list.csv") == [(n, os.path.join(tmp_path, a), os.path.join(tmp_path, b))
                                                  for n, a, b in pairs]


BAD_LISTS = [
    ("one name", "# c\n\na.png\n", "line 3: 'a.png'"),
    ("three names", "image,seeds\na.png,b.png\na.png,b.png,c.png\n", "line 3: "),
    ("an empty quoted name", 'image,seeds\n"",b.png\n', "line 2: "),
    ("a bad line after a pair of two lines", 'a.png,"b\nc.png"\nd.png\n', "line 3: 'd.png'"),
    ("a quote never closed", 'a.png,b.png\nc.png,"d.png\n\ne.png,f.png\n', "line 2: "),
    ("text after a closing quote", '"a.png"x,b.png\n', "line 1: "),
    ("nothing but a header", "image,seeds\n# none\n", "lists no image"),
]


@pytest.mark.parametrize("text, message", [c[1:] for c in BAD_LISTS], ids=[c[0] for c in BAD_LISTS])
def test_a_bad_list_names_its_line(tmp_path, text, message):
    (tmp_path / "list.csv").write_text(text)
    with pytest.raises(ValueError, match=re.escape(message)):
        list_lines(tmp_path / "list.csv")


def test_a_list_with_a_comment_before_its_header_runs(tmp_path):
    batch_files(tmp_path, 1)
    (tmp_path / "in" / " cell0.png").write_bytes((tmp_path / "in" / "cell0.png").read_bytes())
    (tmp_path / "list.csv").write_text('# made by hand\nimage,seeds\n"in/ cell0.png",in/cell0_seeds.png\n')
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels")
    assert done.stdout.count(" -> ") == 1
    assert os.listdir(tmp_path / "labels") == [" cell0.tif"]


def bad_pairs(tmp_path):
    """A list of two good pairs among bad ones; returns the bad lines and what their reasons say."""
    batch_files(tmp_path, 2)
    folder = tmp_path / "in"
    Image.fromarray(np.arange(25, dtype=np.uint8).reshape(5, 5)).save(folder / "small.png")
    Image.fromarray(np.where(scene_seeds((24, 30)) > 0, 1, 0).astype(np.uint8)).save(folder / "one_label.png")
    noisy = np.random.RandomState(0).randint(1, 256, (24, 30, 3)).astype(np.uint8)
    Image.fromarray(noisy).save(folder / "noisy.png")
    (folder / "notes.png").write_text("not an image\n")
    tifffile.imwrite(folder / "stack.tif", np.stack([scene((24, 30), 1)] * 5))
    np.save(folder / "stack_seeds.npy", np.stack([scene_seeds((24, 30), (1, 2, 4)).astype(np.uint8)] * 5))
    # A PNG cut short after its header: the checks read headers only, the run finds it.
    data = (folder / "cell0.png").read_bytes()
    (folder / "cut.png").write_bytes(data[:len(data) // 2])
    # A float image with a NaN: refused by the job itself, while the batch runs.
    np.save(folder / "nan.npy", np.where(scene_seeds((24, 30)) == 20, np.nan, 1.0))
    lines = {
        3: ("in/cell0.png,in/missing.png", "No such file or directory: .*missing.png"),
        4: ("in/cell1.png,in/small.png", r"seeds of shape \(5, 5\) do not match .* differ in size"),
        5: ("in/cell0.png,in/one_label.png", "one_label.png: seeds hold only label 1"),
        6: ("in/cell1.png,in/noisy.png", "noisy.png: holds .* different colours besides black"),
        7: ("in/notes.png,in/cell0_seeds.png", "notes.png: not an image of a known format"),
        8: ("in/stack.tif,in/stack_seeds.npy", "stack.png: PNG holds 2-D images"),
    }
    rows = ["image,seeds", "in/cell0.png,in/cell0_seeds.png"] + [lines[n][0] for n in sorted(lines)]
    rows += ["in/cut.png,in/cell0_seeds.png", "in/nan.npy,in/cell0_seeds.png", "in/cell1.png,in/cell1_seeds.png"]
    # Outputs of different names for the same images, so that no two clash.
    for i, row in enumerate(rows[2:], 2):
        image = row.split(",")[0]
        copy = f"in/{i + 1}_{os.path.basename(image)}"
        (tmp_path / copy).write_bytes((tmp_path / image).read_bytes())
        rows[i] = f"{copy},{row.split(',')[1]}"
    lines = {n: (rows[n - 1], why.replace("stack.png", "8_stack.png")) for n, (_, why) in lines.items()}
    (tmp_path / "list.csv").write_text("\n".join(rows) + "\n")
    return lines


def test_every_bad_pair_is_named_and_nothing_runs(tmp_path):
    bad = bad_pairs(tmp_path)
    env = fake_program(tmp_path)
    before = snapshot(tmp_path)
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", "--format", "png",
               status=1, env=env)
    errors = [line for line in done.stderr.splitlines() if "warning" not in line]
    assert len(errors) == len(bad) + 1, done.stderr
    for (number, (_, why)), line in zip(sorted(bad.items()), errors):
        assert re.search(rf"^tarnfell: error: .*list.csv line {number}: .*{why}", line), line
    assert errors[-1].endswith(f"{len(bad)} of 10 pairs cannot be segmented; nothing was written "
                               "(--keep-going runs the others)")
    assert "the program ran" not in done.stderr and done.stdout == ""
    assert snapshot(tmp_path) == before


def test_keep_going_runs_the_good_pairs_and_lists_the_others_at_the_end(tmp_path):
    bad = bad_pairs(tmp_path)
    bad[9] = (None, r"9_cut.png: cannot read it as PNG")
    bad[10] = (None, r"10_nan.npy: image holds 4 NaN or infinite values")
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", "--format", "png",
               "--keep-going", status=1)
    assert sorted(os.listdir(tmp_path / "labels")) == ["11_cell1.png", "cell0.png"]
    for name, i in (("cell0.png", 0), ("11_cell1.png", 1)):
        image = read_image(tmp_path / "in" / f"cell{i}.png")
        expected = tarnfell.segment(image, read_image(tmp_path / "in" / f"cell{i}_seeds.png")).labels
        np.testing.assert_array_equal(read_image(tmp_path / "labels" / name), expected)
    errors = [line for line in done.stderr.splitlines() if " line " in line]
    assert [int(re.search(r" line (\d+):", line).group(1)) for line in errors] == sorted(bad)
    for (number, (_, why)), line in zip(sorted(bad.items()), errors):
        assert re.search(why, line), line
    assert done.stderr.splitlines()[-1].endswith(f"{len(bad)} of 10 pairs of {tmp_path / 'list.csv'} failed; "
                                                  "2 were written")


def test_a_job_that_fails_while_the_batch_runs_stops_it_at_its_line(tmp_path):
    batch_files(tmp_path, 2)
    np.save(tmp_path / "in" / "nan.npy", np.where(scene_seeds((24, 30)) == 20, np.nan, 1.0))
    (tmp_path / "list.csv").write_text("in/cell0.png,in/cell0_seeds.png\n\nin/nan.npy,in/cell0_seeds.png\n"
                                       "in/cell1.png,in/cell1_seeds.png\n")
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", "--jobs", 1, status=1)
    assert re.fullmatch(r"tarnfell: error: .*list.csv line 3: .*nan.npy: image holds 4 NaN or infinite values; .*\n",
                        done.stderr), done.stderr
    assert done.stdout.count(" -> ") == 1 and os.listdir(tmp_path / "labels") == ["cell0.tif"]


def test_keep_going_with_nothing_wrong_is_a_success(tmp_path):
    expected = batch_files(tmp_path, 2)
    done = cli("batch", "-a", 2, "-g", "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", "--keep-going")
    assert done.stderr == ""
    for name, labels in expected.items():
        np.testing.assert_array_equal(tifffile.imread(tmp_path / "labels" / f"{name}.tif"), labels)


def test_a_full_disk_keeps_the_earlier_labels(tmp_path, small_disk):
    batch_files(tmp_path, 2)
    (small_disk / "cell0.tif").write_bytes(b"earlier labels")
    fill(small_disk)
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", small_disk, status=1)
    assert "cell0.tif could not be written: No space left on device" in done.stderr
    assert (small_disk / "cell0.tif").read_bytes() == b"earlier labels"
    assert sorted(os.listdir(small_disk)) == ["cell0.tif", "filler"]


READ_ONLY_OUT = [
    ("a new file", False, "output labels/cell0.tif cannot be written: its folder is not writable: permission denied"),
    ("a read-only file", True, "output labels/cell0.tif cannot be written: it can be neither replaced nor written: "
                               "permission denied"),
]


@pytest.mark.parametrize("existing, message", [c[1:] for c in READ_ONLY_OUT], ids=[c[0] for c in READ_ONLY_OUT])
def test_a_read_only_out_folder_is_refused_before_anything_runs(unprivileged, existing, message):
    folder = unprivileged.folder
    batch_files(folder, 1)
    (folder / "labels").mkdir()
    if existing:
        (folder / "labels" / "cell0.tif").write_bytes(b"old")
        (folder / "labels" / "cell0.tif").chmod(0o444)
    for path in folder.rglob("*"):
        os.chown(path, UNPRIVILEGED, UNPRIVILEGED)
    (folder / "labels").chmod(0o555)
    done = unprivileged.run("batch", "-a", 1, "-m", "list.csv", "--out", "labels")
    assert done.returncode == 1
    assert done.stderr == f"tarnfell: error: {message}\n"
    assert done.stdout == ""
    assert sorted(os.listdir(folder / "labels")) == (["cell0.tif"] if existing else [])


def shape_files(folder):
    grey, rgb = scene((6, 7), 1), colour_scene((6, 7), 1)
    Image.fromarray(grey).save(folder / "grey.png")
    Image.fromarray(grey.astype(np.uint16) * 200).save(folder / "deep.png")
    Image.fromarray(rgb).save(folder / "rgb.png")
    Image.fromarray(np.dstack([rgb, grey])).save(folder / "rgba.png")
    Image.fromarray(rgb).convert("P").save(folder / "palette.png")
    Image.fromarray(np.dstack([grey, grey])).save(folder / "grey_alpha.png")
    Image.fromarray(rgb).save(folder / "photo.jpg")
    Image.fromarray(grey).convert("1").save(folder / "bits.png")
    tifffile.imwrite(folder / "volume.tif", np.stack([grey] * 4), photometric="minisblack")
    tifffile.imwrite(folder / "rgb.tif", rgb, photometric="rgb")
    tifffile.imwrite(folder / "planar.tif", np.moveaxis(rgb, -1, 0), photometric="rgb", planarconfig="separate")
    with tifffile.TiffWriter(folder / "pages.tif") as tif:
        for _ in range(3):
            tif.write(grey, photometric="minisblack", metadata=None)
    np.save(folder / "array.npy", np.zeros((3, 5, 7), np.int16))
    np.save(folder / "fortran.npy", np.asfortranarray(np.zeros((5, 7), np.float32)))
    write_pgm(folder / "volume.pgm", np.stack([grey] * 2))
    (folder / "no_name").write_bytes((folder / "rgb.png").read_bytes())
    return sorted(p.name for p in folder.iterdir())


def test_shapes_from_headers_are_those_the_reader_gives(tmp_path):
    for name in shape_files(tmp_path):
        assert image_shape(tmp_path / name) == read_image(tmp_path / name).shape, name


def test_shapes_come_from_the_headers_alone(tmp_path):
    shape_files(tmp_path)
    for name, shape in (("grey.png", (6, 7)), ("photo.jpg", (6, 7, 3))):
        data = (tmp_path / name).read_bytes()
        (tmp_path / name).write_bytes(data[:len(data) - 40])  # the last pixels cut away
        assert image_shape(tmp_path / name) == shape, name
    with pytest.raises(ValueError, match="not an image of a known format"):
        (tmp_path / "text").write_text("hello\n")
        image_shape(tmp_path / "text")
