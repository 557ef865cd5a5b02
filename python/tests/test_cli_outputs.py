"""python3 -m tarnfell: every output of a run is replaced, or none, and the files keep their kind."""

import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest
import tifffile
from PIL import Image

import tarnfell
from conftest import scene, scene_seeds
from test_cli import cli
from test_outputs import fill, small_disk, unprivileged  # noqa: F401 - fixtures

SHAPE = (20, 24)


@pytest.fixture
def inputs(tmp_path):
    """image.png and seeds.png beside each other, and the result the package gives for them."""
    image = scene(SHAPE, 3)
    seeds = scene_seeds(SHAPE, (1, 2, 5)).astype(np.uint8)
    Image.fromarray(image).save(tmp_path / "image.png")
    Image.fromarray(seeds).save(tmp_path / "seeds.png")
    return tarnfell.segment(image, seeds, method="power")


def run(folder, *outputs, status=0, **kwargs):
    return cli("-a", 2, "-i", folder / "image.png", "-m", folder / "seeds.png", *outputs, status=status, **kwargs)


def test_a_full_disk_keeps_every_earlier_output(tmp_path, inputs, small_disk):
    (small_disk / "labels.npy").write_bytes(b"earlier labels")
    (small_disk / "p.tif").write_bytes(b"earlier probability")
    fill(small_disk)
    done = run(tmp_path, "-o", small_disk / "labels.npy", "--proba", small_disk / "p.tif", status=1)
    assert "labels.npy could not be written: No space left on device" in done.stderr
    assert (small_disk / "labels.npy").read_bytes() == b"earlier labels"
    assert (small_disk / "p.tif").read_bytes() == b"earlier probability"
    assert sorted(os.listdir(small_disk)) == ["filler", "labels.npy", "p.tif"]


def test_an_output_that_cannot_be_written_stops_the_run_before_any_is(tmp_path, inputs):
    (tmp_path / "labels.npy").write_bytes(b"earlier labels")
    (tmp_path / "o.ppm").mkdir()
    done = run(tmp_path, "-o", tmp_path / "labels.npy", "--overlay", tmp_path / "o.ppm", status=1)
    assert "--overlay" in done.stderr and "it is a folder" in done.stderr
    assert (tmp_path / "labels.npy").read_bytes() == b"earlier labels"
    done = run(tmp_path, "-o", tmp_path / "new.npy", "--overlay", tmp_path / "none" / "o.png", status=1)
    assert "its folder does not exist" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["image.png", "labels.npy", "o.ppm", "seeds.png"]


def test_a_replaced_output_keeps_its_bits_a_new_one_follows_the_umask(tmp_path, inputs):
    (tmp_path / "labels.tif").write_bytes(b"old")
    (tmp_path / "labels.tif").chmod(0o604)
    done = subprocess.run([sys.executable, "-m", "tarnfell", "-a", "2", "-i", str(tmp_path / "image.png"), "-m",
                           str(tmp_path / "seeds.png"), "-o", str(tmp_path / "labels.tif"), "--proba",
                           str(tmp_path / "p.npy")], capture_output=True, text=True, umask=0o077)
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(os.stat(tmp_path / "labels.tif").st_mode) == 0o604
    assert stat.S_IMODE(os.stat(tmp_path / "p.npy").st_mode) == 0o600
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "labels.tif"), inputs.labels)
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy"), inputs.probability)


def test_links_and_special_files_stay_what_they_are(tmp_path, inputs):
    (tmp_path / "real").mkdir()
    (tmp_path / "labels.npy").symlink_to("real/labels.npy")
    (tmp_path / "real" / "p.npy").write_bytes(b"old")
    os.link(tmp_path / "real" / "p.npy", tmp_path / "p-again.npy")
    (tmp_path / "overlay.png").symlink_to(os.devnull)
    run(tmp_path, "-o", tmp_path / "labels.npy", "--proba", tmp_path / "real" / "p.npy", "--overlay",
        tmp_path / "overlay.png")
    assert os.readlink(tmp_path / "labels.npy") == "real/labels.npy"
    np.testing.assert_array_equal(np.load(tmp_path / "real" / "labels.npy"), inputs.labels)
    np.testing.assert_array_equal(np.load(tmp_path / "p-again.npy"), inputs.probability)  # both links
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert sorted(os.listdir(tmp_path / "real")) == ["labels.npy", "p.npy"]


def test_a_fifo_is_written_through(tmp_path, inputs):
    os.mkfifo(tmp_path / "overlay.ppm")
    got = []
    reader = threading.Thread(target=lambda: got.append(open(tmp_path / "overlay.ppm", "rb").read()), daemon=True)
    reader.start()
    try:
        run(tmp_path, "-o", tmp_path / "labels.npy", "--overlay", tmp_path / "overlay.ppm")
        reader.join(30)
    finally:
        if reader.is_alive():  # the run never opened it: let the reader go
            os.close(os.open(tmp_path / "overlay.ppm", os.O_WRONLY | os.O_NONBLOCK))
            reader.join(5)
    assert stat.S_ISFIFO(os.lstat(tmp_path / "overlay.ppm").st_mode)
    assert got and got[0].startswith(b"P6\n24 20\n255\n") and len(got[0]) == 13 + 20 * 24 * 3


def test_an_output_may_replace_its_own_input(tmp_path, inputs):
    run(tmp_path, "-o", tmp_path / "seeds.png")
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "seeds.png")), inputs.labels)


# Run as a user without privileges: the folder "ro" and its file "ro/old.npy" are read-only,
# "ro/mine.npy" is writable in that read-only folder.
PERMISSIONS = [
    ("read-only file in a read-only folder", ["-o", "ro/old.npy"], 1,
     "-o ro/old.npy cannot be written: it can be neither replaced nor written: permission denied"),
    ("new file in a read-only folder", ["-o", "ro/new.npy"], 1,
     "-o ro/new.npy cannot be written: its folder is not writable: permission denied"),
    ("the second output only", ["-o", "ok.npy", "--proba", "ro/new.npy"], 1,
     "--proba ro/new.npy cannot be written: its folder is not writable"),
    ("writable file in a read-only folder", ["-o", "ro/mine.npy"], 0, ""),
]


@pytest.mark.parametrize("outputs, status, message", [c[1:] for c in PERMISSIONS], ids=[c[0] for c in PERMISSIONS])
def test_permissions_are_checked_before_the_run(unprivileged, outputs, status, message):
    folder = unprivileged.folder
    image = scene(SHAPE, 3)
    seeds = scene_seeds(SHAPE, (1, 2, 5)).astype(np.uint8)
    np.save(folder / "image.npy", image)
    np.save(folder / "seeds.npy", seeds)
    (folder / "ro").mkdir()
    (folder / "ro" / "old.npy").write_bytes(b"old")
    (folder / "ro" / "mine.npy").write_bytes(b"mine")
    for path in folder.rglob("*"):
        os.chown(path, 65534, 65534)
    (folder / "ro" / "old.npy").chmod(0o444)
    (folder / "ro").chmod(0o555)
    done = unprivileged.run("-a", 2, "-i", "image.npy", "-m", "seeds.npy", *outputs)
    assert done.returncode == status, done.stderr
    assert message in done.stderr
    if status:
        assert "Computation time" not in done.stdout, "refused after the run"
        assert not (folder / "ok.npy").exists()
        assert (folder / "ro" / "old.npy").read_bytes() == b"old"
    else:
        np.testing.assert_array_equal(np.load(folder / "ro" / "mine.npy"),
                                      tarnfell.segment(image, seeds, method="power").labels)
    assert sorted(os.listdir(folder / "ro")) == ["mine.npy", "old.npy"]
