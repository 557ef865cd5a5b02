"""python3 -m tarnfell: files of any common format in, the program's results out."""

import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image

import tarnfell
from conftest import CHECKOUT, colour_scene, read_netpbm, run_program, scene, scene_seeds, write_pgm
from tarnfell.io import read_image

DATA = CHECKOUT / "data"


def cli(*arguments, status=0, env=None):
    done = subprocess.run([sys.executable, "-m", "tarnfell", *map(str, arguments)], capture_output=True, text=True,
                          env=env)
    assert done.returncode == status, done.stderr
    return done


def test_two_label_seeds_of_the_project_work_as_they_are(program, tmp_path):
    out = cli("-a", 2, "-i", DATA / "sample.pgm", "-s", DATA / "sample_seeds.pgm", "-o", tmp_path / "labels.png",
              "--proba", tmp_path / "p.tif", "--overlay", tmp_path / "overlay.png")
    assert out.stdout.startswith("Computation time : ")
    cli("-a", 2, "-i", DATA / "sample.pgm", "-s", DATA / "sample_seeds.pgm", "-o", tmp_path / "p8.pgm",
        "--proba", tmp_path / "p8.png")
    run_program(program, tmp_path, "-a", "2", "-i", str(DATA / "sample.pgm"), "-s", str(DATA / "sample_seeds.pgm"))
    shape = read_image(DATA / "sample.pgm").shape
    mask = read_netpbm(tmp_path / "mask.pgm", shape)
    proba = read_netpbm(tmp_path / "proba.pgm", shape)

    labels = np.asarray(Image.open(tmp_path / "labels.png"))
    np.testing.assert_array_equal(labels, np.where(mask == 0, 1, 2))  # two labels: 0 is label 1, 255 label 2
    p = tifffile.imread(tmp_path / "p.tif")
    assert p.dtype == np.float32
    np.testing.assert_array_equal(p, ((255 - proba.astype(np.float64)) / 255).astype(np.float32))
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "p8.png")), 255 - proba)
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "overlay.png")),
                                  read_netpbm(tmp_path / "overlay.ppm", shape + (3,)))


def test_label_values_on_a_colour_photograph(program, tmp_path):
    cli("-a", 1, "-i", DATA / "sample.ppm", "-m", DATA / "sample_mseeds.pgm", "-o", tmp_path / "labels.npy")
    run_program(program, tmp_path, "-a", "1", "-i", str(DATA / "sample.ppm"), "-m", str(DATA / "sample_mseeds.pgm"))
    seeds = read_image(DATA / "sample_mseeds.pgm")
    present = np.unique(seeds[seeds > 0])
    nb_labels = int(present.max())
    mask = read_netpbm(tmp_path / "mask.pgm", seeds.shape)
    decode = {(label - 1) * 255 // (nb_labels - 1): label for label in present}
    np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"), np.vectorize(decode.get)(mask))


def test_colour_drawn_seeds_one_label_a_colour(tmp_path):
    image = scene((30, 40), 4)
    seeds = scene_seeds((30, 40), (3, 7, 20))
    colours = {3: (255, 0, 0), 7: (0, 255, 0), 20: (0, 0, 255)}
    drawn = np.zeros((30, 40, 3), np.uint8)
    for label, colour in colours.items():
        drawn[seeds == label] = colour
    Image.fromarray(image).save(tmp_path / "image.png")
    Image.fromarray(drawn).save(tmp_path / "strokes.png")
    out = cli("-a", 3, "-i", tmp_path / "image.png", "-m", tmp_path / "strokes.png", "-o", tmp_path / "labels.tif")
    # increasing (R, G, B): blue, green, red
    assert out.stdout.splitlines()[:3] == [f"{tmp_path / 'strokes.png'}: label {i} = colour {c}"
                                           for i, c in enumerate([(0, 0, 255), (0, 255, 0), (255, 0, 0)], 1)]
    expected = tarnfell.segment(image, np.select([seeds == 20, seeds == 7, seeds == 3], [1, 2, 3]), method="prim")
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "labels.tif"), expected.labels)


def test_sixteen_bit_png_is_mapped_from_its_range(tmp_path):
    image = scene((30, 40), 5)
    seeds = scene_seeds((30, 40), (1, 2, 3)).astype(np.uint8)
    Image.fromarray(image.astype(np.uint16) * 16).save(tmp_path / "deep.png")  # 12-bit values
    Image.fromarray(seeds).save(tmp_path / "seeds.png")
    cli("-a", 1, "-i", tmp_path / "deep.png", "-m", tmp_path / "seeds.png", "-o", tmp_path / "a.pgm",
        "--range", "0,4080")
    np.testing.assert_array_equal(read_image(tmp_path / "a.pgm"), tarnfell.segment(image, seeds).labels)
    cli("-a", 1, "-i", tmp_path / "deep.png", "-m", tmp_path / "seeds.png", "-o", tmp_path / "b.pgm")
    np.testing.assert_array_equal(read_image(tmp_path / "b.pgm"),
                                  tarnfell.segment(image.astype(np.uint16) * 16, seeds).labels)


def test_multi_page_tiff_volume_in_and_out(tmp_path):
    volume = scene((5, 18, 22), 6)
    seeds = scene_seeds((5, 18, 22), (2, 9, 11)).astype(np.uint8)
    tifffile.imwrite(tmp_path / "stack.tif", volume)
    np.save(tmp_path / "seeds.npy", seeds)
    cli("-a", 2, "-i", tmp_path / "stack.tif", "-m", tmp_path / "seeds.npy", "-o", tmp_path / "labels.tif",
        "--proba", tmp_path / "p.npy")
    labels = tifffile.imread(tmp_path / "labels.tif")
    assert labels.shape == volume.shape
    assert Image.open(tmp_path / "labels.tif").n_frames == volume.shape[0]
    expected = tarnfell.segment(volume, seeds, method="power")
    np.testing.assert_array_equal(labels, expected.labels)
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy"), expected.probability)


def fake_program(folder):
    """An environment whose program says that it ran and fails: a refusal must come before it."""
    (folder / "bin").mkdir()
    fake = folder / "bin" / "tarnfell"
    fake.write_text("#!/bin/sh\necho 'the program ran' >&2\nexit 9\n")
    fake.chmod(0o755)
    return dict(os.environ, TARNFELL_BIN=str(fake))


def refusal_files(tmp_path):
    image = scene((20, 24), 8)
    Image.fromarray(image).save(tmp_path / "image.png")
    markers = scene_seeds((20, 24), (1, 2, 2)).astype(np.uint8)  # 0/1/2, as scikit-image users make them
    Image.fromarray(markers).save(tmp_path / "markers.png")
    noisy = np.random.RandomState(0).randint(1, 256, (20, 24, 3)).astype(np.uint8)
    Image.fromarray(noisy).save(tmp_path / "noisy.jpg", quality=80)
    Image.fromarray(np.where(markers[..., None] > 0, [200, 10, 10], 0).astype(np.uint8)).save(tmp_path / "red.png")
    Image.fromarray(np.where(markers[:10, :12, None] > 0, [200, 10, 10], 0).astype(np.uint8)).save(tmp_path / "red_small.png")
    tifffile.imwrite(tmp_path / "stack.tif", np.stack([image, image]))
    np.save(tmp_path / "stack_seeds.npy", np.stack([markers, markers]))


CLI_REFUSALS = [
    ("0/1/2 markers given to -s", ["-a", 1, "-i", "image.png", "-s", "markers.png", "-o", "out.png"], 1,
     ["warning: .*markers.png marks 100% of the pixels", "only label 2"]),
    ("lossy JPEG seeds", ["-a", 1, "-i", "image.png", "-m", "noisy.jpg", "-o", "out.png"], 1,
     ["different colours besides black; expected at most 255", "lossy JPEG"]),
    ("colour seeds to -s", ["-a", 1, "-i", "image.png", "-s", "red.png", "-o", "out.png"], 1, ["this one is colour"]),
    ("probability of Kruskal", ["-a", 1, "-i", "image.png", "-m", "markers.png", "-o", "out.png", "--proba", "p.tif"],
     1, ["--proba needs -a 2"]),
    ("unknown output format", ["-a", 1, "-i", "image.png", "-m", "markers.png", "-o", "out.bmp"], 1, ["cannot write .bmp"]),
    ("volume to PNG", ["-a", 1, "-i", "stack.tif", "-m", "stack_seeds.npy", "-o", "out.png"], 1, ["PNG holds 2-D images"]),
    ("volume probability to PNG", ["-a", 2, "-i", "stack.tif", "-m", "stack_seeds.npy", "-o", "out.tif", "--proba",
                                   "p.png"], 1, ["PNG holds 2-D images"]),
    ("colour seeds of another size", ["-a", 1, "-i", "image.png", "-m", "red_small.png", "-o", "out.png"], 1,
     [r"seeds of shape \(10, 12, 3\) do not match the image of shape \(20, 24\): the seeds .*red_small.png and "
      r"the image differ in size \(10 × 12 against 20 × 24 pixels\)"]),
    ("labels and probability one file", ["-a", 2, "-i", "image.png", "-m", "markers.png", "-o", "out.png", "--proba",
                                         "out.png"], 1, ["--proba .*out.png is the same file as -o .*out.png"]),
    ("output in a missing folder", ["-a", 1, "-i", "image.png", "-m", "markers.png", "-o", "none/out.png"], 1,
     ["-o .*none/out.png cannot be written: its folder does not exist"]),
    ("overlay of a volume", ["-a", 1, "-i", "stack.tif", "-m", "stack_seeds.npy", "-o", "out.tif", "--overlay", "o.png"],
     1, ["only 2-D images have an overlay"]),
    ("missing image file", ["-a", 1, "-i", "none.png", "-m", "markers.png", "-o", "out.png"], 1, ["No such file"]),
    ("no algorithm", ["-i", "image.png", "-m", "markers.png", "-o", "out.png"], 2, ["required: -a"]),
    ("both seed rules", ["-a", 1, "-i", "image.png", "-s", "markers.png", "-m", "markers.png", "-o", "out.png"], 2,
     ["not allowed with"]),
    ("algorithm 4", ["-a", 4, "-i", "image.png", "-m", "markers.png", "-o", "out.png"], 2, ["invalid choice: 4"]),
]


@pytest.mark.parametrize("arguments, status, messages", [c[1:] for c in CLI_REFUSALS], ids=[c[0] for c in CLI_REFUSALS])
def test_command_line_refusals(tmp_path, arguments, status, messages):
    refusal_files(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    # Every refusal comes before the program runs: a program that would run says so and fails.
    env = fake_program(tmp_path)
    before = sorted(before + ["bin"])
    done = cli(*[tmp_path / a if isinstance(a, str) and "." in a else a for a in arguments], status=status,
               env=env)
    assert "the program ran" not in done.stderr
    for message in messages:
        assert any(__import__("re").search(message, line) for line in done.stderr.splitlines()), done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == before, "a refused run wrote a file"


def test_more_than_half_seeded_warns_but_runs(tmp_path):
    image = scene((20, 24), 9)
    seeds = np.ones((20, 24), np.uint8)
    seeds[:, 12:] = 2
    np.save(tmp_path / "image.npy", image)
    np.save(tmp_path / "seeds.npy", seeds)
    done = cli("-a", 1, "-i", tmp_path / "image.npy", "-m", tmp_path / "seeds.npy", "-o", tmp_path / "l.npy")
    assert "marks 100% of the pixels as seeds" in done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "l.npy"), seeds)
    seeds[3:, :] = 0
    np.save(tmp_path / "seeds.npy", seeds)
    done = cli("-a", 1, "-i", tmp_path / "image.npy", "-m", tmp_path / "seeds.npy", "-o", tmp_path / "l.npy")
    assert done.stderr == ""


def batch_files(tmp_path, count=4):
    rows = ["image,seeds"]
    expected = {}
    (tmp_path / "in").mkdir()
    for i in range(count):
        image = colour_scene((24, 30), i) if i % 2 else scene((24, 30), i)
        seeds = scene_seeds((24, 30), (1, 2, 4)).astype(np.uint8)
        Image.fromarray(image).save(tmp_path / "in" / f"cell{i}.png")
        Image.fromarray(seeds).save(tmp_path / "in" / f"cell{i}_seeds.png")
        rows.append(f"in/cell{i}.png,in/cell{i}_seeds.png")
        expected[f"cell{i}"] = tarnfell.segment(image, seeds, method="power", geodesic=True).labels
    (tmp_path / "list.csv").write_text("\n".join(rows) + "\n\n# done\n")
    return expected


def test_batch_in_a_process_pool(tmp_path):
    expected = batch_files(tmp_path)
    done = cli("batch", "-a", 2, "-g", "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", "--jobs", 2)
    assert len(done.stdout.splitlines()) == len(expected)
    assert sorted(p.name for p in (tmp_path / "labels").iterdir()) == sorted(f"{n}.tif" for n in expected)
    for name, labels in expected.items():
        np.testing.assert_array_equal(tifffile.imread(tmp_path / "labels" / f"{name}.tif"), labels)


def test_batch_refuses_two_images_of_one_name(tmp_path):
    batch_files(tmp_path, 1)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "cell0.png").write_bytes((tmp_path / "in" / "cell0.png").read_bytes())
    (tmp_path / "list.csv").write_text("in/cell0.png,in/cell0_seeds.png\nother/cell0.png,in/cell0_seeds.png\n")
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", status=1)
    assert "several images would write" in done.stderr
    assert not (tmp_path / "labels").exists()


def test_batch_names_the_image_that_failed(tmp_path):
    batch_files(tmp_path, 1)
    Image.fromarray(np.arange(25, dtype=np.uint8).reshape(5, 5)).save(tmp_path / "small.png")
    (tmp_path / "in" / "cell9.png").write_bytes((tmp_path / "in" / "cell0.png").read_bytes())
    (tmp_path / "list.csv").write_text("in/cell0.png,in/cell0_seeds.png\nin/cell9.png,small.png\n")
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", status=1)
    assert "cell9.png: seeds of shape (5, 5) do not match" in done.stderr


def test_batch_names_the_file_that_cannot_be_read(tmp_path):
    batch_files(tmp_path, 2)
    (tmp_path / "list.csv").write_text("in/cell0.png,in/cell0_seeds.png\nin/cell1.png,in/missing.png\n")
    done = cli("batch", "-a", 1, "-m", tmp_path / "list.csv", "--out", tmp_path / "labels", status=1)
    assert "missing.png" in done.stderr and "cell0.png" not in done.stderr
