"""The README's section "From Python" does what it says."""

import re
import subprocess
import sys

import numpy as np
import pytest
import tifffile
from PIL import Image

from conftest import CHECKOUT

SECTION = (CHECKOUT / "README.md").read_text().split("## From Python", 1)[1].split("\n## ", 1)[0]


def blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", SECTION, re.S)


def test_the_python_example_prints_what_its_comments_say(monkeypatch):
    monkeypatch.chdir(CHECKOUT)
    (code,) = blocks("python")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    comments = [line.split("# ", 1)[1] for line in code.splitlines() if line.startswith("print(")]
    printed = done.stdout.splitlines()
    assert printed == ["[10 20 30]", "float32 1.0", "(96, 128, 3)"]
    assert all(comment.startswith(line) for comment, line in zip(comments, printed)), comments


def test_the_shell_example_on_colour_drawn_seeds(tmp_path):
    (command,) = [b for b in blocks("sh") if "docs/sample_strokes.png" in b]
    words = command.replace("\\\n", " ").split("\n")[1].split()
    assert words[:3] == ["~/tarnfell-env/bin/python3", "-m", "tarnfell"]
    words = [str(CHECKOUT / w) if w.startswith(("data/", "docs/")) else w.replace("out/", f"{tmp_path}/") for w in words]
    done = subprocess.run([sys.executable] + words[1:], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    # three colours, in increasing (R, G, B) order: background blue, cell red, nucleus yellow
    assert [line.rsplit("= ", 1)[1] for line in done.stdout.splitlines()[:3]] == \
        ["colour (40, 90, 230)", "colour (220, 40, 40)", "colour (240, 200, 0)"]
    labels = np.asarray(Image.open(tmp_path / "labels.png"))
    assert labels.shape == (96, 128) and set(np.unique(labels)) == {1, 2, 3}
    assert labels[0, 0] == 1 and tifffile.imread(tmp_path / "proba.tif")[0, 0] == 1.0
    assert np.asarray(Image.open(tmp_path / "overlay.png")).shape == (96, 128, 3)
