"""Outputs written all or nothing: temporary files beside them, renamed when every one is complete.

Also the fixtures of the tests that write outputs: a small full disk, and the
command line run as an unprivileged user.
"""

import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

from conftest import PACKAGE_ROOT
from tarnfell import _outputs
from tarnfell._outputs import OutputError

UNPRIVILEGED = 65534  # nobody, as the program's own tests use


def fill(folder):
    """Take every free byte of the file system of ``folder``; returns the filler's name."""
    filler = Path(folder) / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    return filler


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 256 KiB of its own (a tmpfs; needs root)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tarnfell-test", str(disk)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {done.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


class User:
    """Runs ``python3 -m tarnfell`` as an unprivileged user, in a folder that user owns.

    The package and the program are copied into that folder, since the
    checkout may lie in a folder closed to other users.
    """

    def __init__(self, root):
        self.root = root
        self.folder = root / "work"
        self.folder.mkdir()
        shutil.copytree(PACKAGE_ROOT / "tarnfell", root / "pkg" / "tarnfell",
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(os.environ.get("TARNFELL_BIN") or shutil.which("tarnfell") or _program(), root / "tarnfell")
        (root / "tmp").mkdir()
        for path in [root, *root.rglob("*")]:
            os.chown(path, UNPRIVILEGED, UNPRIVILEGED, follow_symlinks=False)
        root.chmod(0o755)

    def run(self, *arguments):
        env = dict(os.environ, PYTHONPATH=str(self.root / "pkg"), TARNFELL_BIN=str(self.root / "tarnfell"),
                   TMPDIR=str(self.root / "tmp"))
        return subprocess.run([sys.executable, "-m", "tarnfell", *map(str, arguments)], cwd=self.folder,
                              env=env, capture_output=True, text=True, user=UNPRIVILEGED, group=UNPRIVILEGED,
                              extra_groups=[])


def _program():
    import tarnfell

    return tarnfell.find_program()


@pytest.fixture
def unprivileged():
    """A :class:`User` (the suite runs as root: permissions mean nothing to root)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run as another user")
    root = Path(tempfile.mkdtemp(prefix="h-user-", dir="/tmp"))
    try:
        yield User(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def writer(data):
    def write(path):
        with open(path, "wb") as f:
            f.write(data)

    return write


def failing(path):
    with open(path, "wb") as f:
        f.write(b"half")
    raise OSError(errno.EIO, "Input/output error")


def listing(folder):
    return sorted(os.listdir(folder))


def test_a_failed_output_leaves_every_earlier_file_and_no_temporary(tmp_path):
    (tmp_path / "a.npy").write_bytes(b"old a")
    targets = _outputs.plan([("-o", tmp_path / "a.npy"), ("--overlay", tmp_path / "b.png")])
    with pytest.raises(OutputError, match=r"^--overlay .*b\.png could not be written: Input/output error$"):
        _outputs.write_all(targets, [writer(b"new a"), failing])
    assert (tmp_path / "a.npy").read_bytes() == b"old a"
    assert listing(tmp_path) == ["a.npy"]


def test_an_interruption_while_writing_leaves_no_temporary(tmp_path):
    (tmp_path / "a.npy").write_bytes(b"old a")

    def interrupted(path):
        Path(path).write_bytes(b"part")
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _outputs.write_all(_outputs.plan([("-o", tmp_path / "a.npy")]), [interrupted])
    assert listing(tmp_path) == ["a.npy"] and (tmp_path / "a.npy").read_bytes() == b"old a"


def test_an_interruption_during_the_renames_finishes_them_first(tmp_path, monkeypatch):
    for name in ("a.npy", "b.npy", "c.npy"):
        (tmp_path / name).write_bytes(b"old")
    replace = os.replace
    renamed = []

    def interrupted_once(source, target):
        replace(source, target)
        renamed.append(os.path.basename(target))
        if len(renamed) == 1:
            raise KeyboardInterrupt  # as a signal's handler raises it, between two renames

    monkeypatch.setattr(os, "replace", interrupted_once)
    targets = _outputs.plan([("-o", tmp_path / "a.npy"), ("--proba", tmp_path / "b.npy"),
                             ("--overlay", tmp_path / "c.npy")])
    with pytest.raises(KeyboardInterrupt):
        _outputs.write_all(targets, [writer(b"new")] * 3)
    assert renamed == ["a.npy", "b.npy", "c.npy"]
    assert listing(tmp_path) == ["a.npy", "b.npy", "c.npy"]
    assert all((tmp_path / name).read_bytes() == b"new" for name in renamed)


def test_written_beside_the_target_under_a_hidden_name_then_renamed(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link.tif").symlink_to("real/labels.tif")  # a link to a file still to be made
    seen = []

    def spy(path):
        seen.append((listing(tmp_path / "real"), os.path.realpath(path)))
        Path(path).write_bytes(b"labels")

    _outputs.write_all(_outputs.plan([("-o", tmp_path / "link.tif")]), [spy])
    (names, written), = seen
    assert len(names) == 1 and names[0].startswith(".tarnfell.")
    assert written == str(tmp_path / "real" / names[0])
    assert os.readlink(tmp_path / "link.tif") == "real/labels.tif"
    assert (tmp_path / "real" / "labels.tif").read_bytes() == b"labels"
    assert listing(tmp_path / "real") == ["labels.tif"]


def test_permission_bits_kept_or_from_the_umask(tmp_path):
    (tmp_path / "old.npy").write_bytes(b"old")
    (tmp_path / "old.npy").chmod(0o604)
    previous = os.umask(0o027)
    try:
        targets = _outputs.plan([("-o", tmp_path / "old.npy"), ("--proba", tmp_path / "new.npy")])
        _outputs.write_all(targets, [writer(b"1"), writer(b"2")])
    finally:
        os.umask(previous)
    assert stat.S_IMODE(os.stat(tmp_path / "old.npy").st_mode) == 0o604
    assert stat.S_IMODE(os.stat(tmp_path / "new.npy").st_mode) == 0o640


def test_special_files_and_hard_links_are_written_in_place(tmp_path):
    (tmp_path / "labels.npy").write_bytes(b"old")
    os.link(tmp_path / "labels.npy", tmp_path / "other-link.npy")
    (tmp_path / "null.png").symlink_to(os.devnull)
    targets = _outputs.plan([("-o", tmp_path / "labels.npy"), ("--overlay", tmp_path / "null.png"),
                             ("--proba", os.devnull)])
    assert [t.direct for t in targets] == [True, True, True]
    _outputs.write_all(targets, [writer(b"new"), writer(b"x"), writer(b"y")])
    assert (tmp_path / "other-link.npy").read_bytes() == b"new"
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode) and os.readlink(tmp_path / "null.png") == os.devnull


SAME_FILE = [
    ("one name twice", ["a.png", "a.png"]),
    ("a symbolic link to the other", ["a.png", "link.png"]),
    ("a hard link to the other", ["a.png", "hard.png"]),
    ("a new file by two spellings", ["new.png", "sub/../new.png"]),
    ("a link to a new file", ["dangling.png", "ahead.png"]),
]


@pytest.mark.parametrize("names", [c[1] for c in SAME_FILE], ids=[c[0] for c in SAME_FILE])
def test_two_outputs_that_are_one_file_are_refused(tmp_path, names):
    (tmp_path / "a.png").write_bytes(b"a")
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.png").symlink_to("a.png")
    os.link(tmp_path / "a.png", tmp_path / "hard.png")
    (tmp_path / "dangling.png").symlink_to("ahead.png")
    outputs = [("-o", tmp_path / names[0]), ("--overlay", tmp_path / names[1])]
    with pytest.raises(OutputError, match=rf"^--overlay .*{names[1]} is the same file as -o .*{names[0]}$"):
        _outputs.plan(outputs)


def test_an_output_that_is_an_input_is_refused(tmp_path):
    (tmp_path / "image.png").write_bytes(b"i")
    (tmp_path / "labels.png").symlink_to("image.png")
    with pytest.raises(OutputError, match=r"output .*labels\.png is the same file as line 4's image .*image\.png"):
        _outputs.check_distinct([("output", tmp_path / "labels.png")], [("line 4's image", tmp_path / "image.png")])
    _outputs.check_distinct([("output", os.devnull)], [("line 1's image", os.devnull)])  # special files: no clash


UNWRITABLE = [
    ("missing folder", "none/x.png", "its folder does not exist"),
    ("link into a missing folder", "to-none.png", "its folder does not exist"),
    ("a folder", "folder", "it is a folder"),
    ("a name ending in a slash", "x.png/", "it names a folder"),
    ("a file as a folder", "file.png/x.png", "a part of its folder is not a folder"),
    ("a link loop", "loop.png", "too many levels of symbolic links"),
    ("a name too long", "n" * 300 + ".png", "its name is too long"),
]


@pytest.mark.parametrize("name, why", [c[1:] for c in UNWRITABLE], ids=[c[0] for c in UNWRITABLE])
def test_outputs_that_cannot_be_written_are_refused_first(tmp_path, name, why):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file.png").write_bytes(b"f")
    (tmp_path / "to-none.png").symlink_to("none/y.png")
    (tmp_path / "loop.png").symlink_to("loop.png")
    with pytest.raises(OutputError, match=rf"^-o .* cannot be written: {why}$"):
        _outputs.plan([("-o", os.path.join(tmp_path, name))])


def test_a_full_disk_keeps_the_earlier_file(small_disk):
    (small_disk / "labels.npy").write_bytes(b"earlier labels")
    fill(small_disk)
    targets = _outputs.plan([("-o", small_disk / "labels.npy")])
    with pytest.raises(OutputError, match="labels.npy could not be written: No space left on device"):
        _outputs.write_all(targets, [writer(np.zeros(65536, np.uint8).tobytes())])
    assert (small_disk / "labels.npy").read_bytes() == b"earlier labels"
    assert listing(small_disk) == ["filler", "labels.npy"]
