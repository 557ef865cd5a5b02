"""The README as a new user follows it.

- Its "Common messages" table quotes what the program prints for each mistake, and the commands it
  gives as the way out run on the same files; the man page lists the same messages.
- Its "Quick start", "Install", "From Python" and "Images of any size" sections run as written, block after block, in a
  fresh clone of this checkout with a home folder of their own:
  test_readme_blocks_run_as_written_in_a_fresh_clone (about two minutes, most of it the build of
  the demo; alone with ``-k fresh_clone``).
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
from PIL import Image

from conftest import CHECKOUT, read_netpbm, write_pgm

README = (CHECKOUT / "README.md").read_text()
MAN_PAGE = (CHECKOUT / "man" / "tarnfell.1.in").read_text()


def section(heading, readme=README):
    """The text of the README's section "## heading", up to the next section of that level."""
    match = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    assert match, f"the README has no section {heading!r}"
    return match.group(1)


def code_spans(cell):
    return [span.replace("\\|", "|") for span in re.findall(r"`([^`]+)`", cell)]


def table_rows(text):
    """The body rows of the first table of text, as lists of cells (``\\|`` is a pipe in a cell)."""
    rows = [re.split(r"(?<!\\)\|", line.strip()[1:-1]) for line in text.splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in row] for row in rows[2:]]


# ------------------------------------------------------------------ the common messages

PACKAGE = "~/tarnfell-env/bin/python3 -m tarnfell"
MESSAGE_ROWS = table_rows(section("Common messages")) if "\n## Common messages\n" in README else []


def mistake_files(folder):
    """The files the table's examples name, made from the bundled sample."""
    data = CHECKOUT / "data"
    grey = read_netpbm(data / "sample.pgm", (96, 128))
    two_label = read_netpbm(data / "sample_seeds.pgm", (96, 128))
    labels = read_netpbm(data / "sample_mseeds.pgm", (96, 128))
    shutil.copy(data / "sample.pgm", folder / "cell.pgm")
    shutil.copy(data / "sample_seeds.pgm", folder / "seeds.pgm")
    shutil.copy(data / "sample.ppm", folder / "cell.ppm")
    shutil.copy(data / "sample.ppm", folder / "colour.pgm")
    Image.fromarray(grey).save(folder / "cell.png")
    shutil.copy(folder / "cell.png", folder / "png.pgm")
    (folder / "cell16.pgm").write_bytes(b"P5\n128 96\n65535\n" + (grey.astype(">u2") * 257).tobytes())
    write_pgm(folder / "small_seeds.pgm", two_label[::2, ::2])
    markers = np.choose(labels, [0, 1, 0, 2]).astype(np.uint8)  # the cell 1, the background 2
    write_pgm(folder / "markers.pgm", markers)
    Image.fromarray(markers).save(folder / "markers.png")
    strokes = np.asarray(Image.open(CHECKOUT / "docs" / "sample_strokes.png").convert("RGB"))
    (folder / "strokes.ppm").write_bytes(b"P6\n128 96\n255\n" + strokes.tobytes())
    write_pgm(folder / "blank.pgm", np.full((96, 128), 128, np.uint8))


# Each mistake: the README row (0 the first) that quotes what it prints, the program's words,
# and whether that row quotes only the first lines (the usage text).
MISTAKES = [
    ("a PNG image", 0, "-a 1 -i cell.png -s seeds.pgm", False),
    ("a PNG seed file", 1, "-a 1 -i cell.pgm -m markers.png", False),
    ("a PNG image named .pgm", 1, "-a 1 -i png.pgm -s seeds.pgm", False),
    ("a 16-bit raw PGM", 2, "-a 1 -i cell16.pgm -s seeds.pgm", False),
    ("seeds of another size", 3, "-a 1 -i cell.pgm -s small_seeds.pgm", False),
    ("0/1/2 markers given to -s", 4, "-a 1 -i cell.pgm -s markers.pgm", False),
    ("colour seeds", 5, "-a 1 -i cell.ppm -m strokes.ppm", False),
    ("a colour image named .pgm", 5, "-a 1 -i colour.pgm -s seeds.pgm", False),
    ("seeds without a seed", 6, "-a 1 -i cell.pgm -s blank.pgm", False),
    ("an unknown algorithm", 7, "-a 4 -i cell.pgm -s seeds.pgm", True),
    ("an algorithm by name", 7, "-a kruskal -i cell.pgm -s seeds.pgm", True),
    ("no seed option", 8, "-a 1 -i cell.pgm", True),
    ("no algorithm", 8, "-i cell.pgm -s seeds.pgm", True),
    ("an option without its value", 9, "-a 1 -i cell.pgm -s", False),
    ("an option of the package", 10, "-a 1 -i cell.pgm -s seeds.pgm --proba p.tif", False),
    ("a name without its extension", 11, "-a 1 -i cell -s seeds.pgm", False),
]


def run_as_typed(program, words, folder):
    """Run a command of the table: the program as `tarnfell`, the package with this Python."""
    if words.startswith(PACKAGE + " "):
        argv = [sys.executable, "-m", "tarnfell"] + shlex.split(words[len(PACKAGE):])
        return subprocess.run(argv, cwd=folder, capture_output=True, text=True,
                              env=dict(os.environ, TARNFELL_BIN=str(program)))
    assert words.startswith("tarnfell "), words
    return subprocess.run(["tarnfell"] + shlex.split(words[len("tarnfell "):]), executable=program, cwd=folder,
                          capture_output=True, text=True)


def test_every_row_of_the_table_is_a_mistake_shown_here():
    assert MESSAGE_ROWS, "the README has no table of common messages"
    assert [len(row) for row in MESSAGE_ROWS] == [3] * len(MESSAGE_ROWS)
    assert sorted({row for _, row, _, _ in MISTAKES}) == list(range(len(MESSAGE_ROWS)))


@pytest.mark.parametrize("row, words, first_lines_only", [m[1:] for m in MISTAKES], ids=[m[0] for m in MISTAKES])
def test_the_table_quotes_what_the_program_prints(program, tmp_path, row, words, first_lines_only):
    message, cause, remedy = MESSAGE_ROWS[row]
    mistake_files(tmp_path)
    before = sorted(os.listdir(tmp_path))
    done = run_as_typed(program, "tarnfell " + words, tmp_path)
    quoted = code_spans(message)
    assert quoted, f"row {row + 1} quotes no message"
    if message.startswith("none but"):
        # a run that succeeds: its only line on standard output, nothing on standard error
        assert (done.returncode, done.stderr) == (0, "")
        printed = re.sub(r"\d+\.\d+", "…", done.stdout).splitlines()
        mask = read_netpbm(tmp_path / "mask.pgm", (96, 128))
        assert "mask is all 255" in message and set(np.unique(mask)) == {255}
    else:
        assert (done.returncode, done.stdout) == (1, "")
        printed = done.stderr.splitlines()
        assert sorted(os.listdir(tmp_path)) == before, "a refused run wrote a file"
    printed = [line.rstrip() for line in printed]
    if first_lines_only:
        printed = printed[:len(quoted)]
    assert quoted == printed


def ways_out(row):
    """The commands of a row's "what to do" that run on the example's files (the painter waits for
    a browser)."""
    return [c for c in code_spans(MESSAGE_ROWS[row][2])
            if c.startswith(("tarnfell ", PACKAGE + " ")) and " paint " not in c]


@pytest.mark.parametrize("row", [row for row in range(len(MESSAGE_ROWS)) if ways_out(row)])
def test_the_way_out_runs_on_the_same_files(program, tmp_path, row):
    """Every command of the "what to do" column runs on the files of the mistake it follows."""
    commands = ways_out(row)
    mistake_files(tmp_path)
    for command in commands:
        done = run_as_typed(program, command, tmp_path)
        assert done.returncode == 0, f"{command}\n{done.stderr}"
        if command.startswith(PACKAGE):
            labels = np.asarray(Image.open(tmp_path / "labels.png"))
        else:
            labels = read_netpbm(tmp_path / "mask.pgm", (96, 128))
        # a segmentation, not one label everywhere (as markers given to -s give)
        assert labels.shape == (96, 128) and len(np.unique(labels)) >= 2, command
        for name in ("labels.png", "mask.pgm"):
            (tmp_path / name).unlink(missing_ok=True)


def man_diagnostics():
    """The tags of the man page's DIAGNOSTICS entries, as the page shows them."""
    text = MAN_PAGE.split(".SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
    tags = re.findall(r"^\.TP\n\.B \"(.*)\"$", text, re.M)
    for escape, plain in [(r"\-", "-"), (r"\(aq", "'"), (r"\&", "")]:
        tags = [tag.replace(escape, plain) for tag in tags]
    return tags


def test_the_man_page_lists_the_same_messages():
    first_lines = [code_spans(message)[0].replace("…", "...") for message, _, _ in MESSAGE_ROWS]
    assert man_diagnostics() == list(dict.fromkeys(first_lines))


# ------------------------------------------------------------------ the README run as written

SECTIONS = ["Quick start", "Install", "From Python", "Images of any size"]

# Lines that are not run, by what they start with or hold (a whole line, after its
# continuations), and why. Every one must still be found in the sections.
SKIPPED = [
    (r"(sudo )?apt(-get)? ", "installs a Debian package on this machine"),
    (r"bash run\.sh test\b", "runs the whole suite again, this test among it"),
    (r".* --scheduler tcp://HOST:", "needs a Dask cluster at the address HOST"),
    (r"parallel ", "GNU parallel is none of the packages run.sh installs, and tarnfell is not on the PATH there"),
]


def blocks(text):
    """The code blocks of a section, in order: (language, lines), indented blocks included."""
    found = re.findall(r"^( *)```(sh|python)\n(.*?)^\1```$", text, re.M | re.S)
    return [(language, [line[len(indent):] for line in body.splitlines()]) for indent, language, body in found]


def logical_lines(lines):
    """Lines with their backslash continuations joined."""
    joined, pending = [], ""
    for line in lines:
        if line.endswith("\\"):
            pending += line + "\n"
        else:
            joined.append(pending + line)
            pending = ""
    assert not pending, "a block ends in a continuation"
    return joined


def python_before(text, position):
    """The Python the section names last before a Python block, as `…python3`."""
    names = re.findall(r"`([^`]*python3)`", text[:position])
    assert names, "no Python named before the Python block"
    return names[-1]


def section_script(text, skipped_seen):
    script = ["set -e"]
    for match, (language, lines) in zip(re.finditer(r"^ *```(?:sh|python)\n", text, re.M), blocks(text)):
        if language == "python":
            script += [f"{python_before(text, match.start())} - <<'README_PYTHON_BLOCK'", *lines,
                       "README_PYTHON_BLOCK"]
            continue
        for line in logical_lines(lines):
            rule = next((r for r, _ in SKIPPED if re.match(r, line, re.S)), None)
            if rule:
                skipped_seen.add(rule)
                script.append(": skipped " + shlex.quote(line))
            else:
                script.append(line)
    return "\n".join(script) + "\n"


@pytest.fixture(scope="module")
def clone_run(tmp_path_factory):
    """The sections run one after the other, each in a new shell in the clone's folder, with
    a home folder and a temporary folder of their own and nothing of this test run's Python set-up
    (but the PATH as it is, whichever python3 comes first on it)."""
    root = tmp_path_factory.mktemp("readme")
    clone, home, temporary = root / "clone", root / "home", root / "tmp"
    home.mkdir()
    temporary.mkdir()
    subprocess.run(["git", "clone", "-q", str(CHECKOUT), str(clone)], check=True, capture_output=True)
    readme = (clone / "README.md").read_text()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "TARNFELL", "MAKE", "MFLAGS", "VIRTUAL_ENV", "PYTEST"))
           and k not in ("ARGV_TARNFELL", "GLOBAL_ARGV")}
    env.update(HOME=str(home), TMPDIR=str(temporary))
    runs, skipped_seen = {}, set()
    for heading in SECTIONS:
        script = section_script(section(heading, readme), skipped_seen)
        start = time.monotonic()
        done = subprocess.run(["bash", "-x", "-c", script], cwd=clone, env=env, capture_output=True, text=True,
                              timeout=900)
        runs[heading] = (script, done, time.monotonic() - start)
    return clone, home, temporary, runs, skipped_seen


def test_readme_blocks_run_as_written_in_a_fresh_clone(clone_run):
    clone, home, temporary, runs, skipped_seen = clone_run
    for heading, (script, done, _) in runs.items():
        assert done.returncode == 0, f"section {heading!r} fails:\n{script}\n--- its output ---\n" \
            f"{done.stdout[-3000:]}\n{done.stderr[-5000:]}"
    assert skipped_seen == {rule for rule, _ in SKIPPED}, "a skipped line is no longer in the README"
    # The package's lines name the Python they need: a python3 that comes first on the PATH may
    # be another installation, so a line starting with it would pass here only by chance.
    scripts = "".join(script for script, _, _ in runs.values())
    assert not re.search(r"^(PYTHONPATH=\S+ )?python3 ", scripts, re.M), "a line runs whichever python3 comes first"
    # What each section says its lines leave behind.
    assert {"mask.pgm", "overlay.ppm", "proba.pgm"} <= set(os.listdir(clone / "out"))
    assert (home / ".local" / "bin" / "tarnfell").exists()
    assert (home / ".local" / "share" / "man" / "man1" / "tarnfell.1").exists()
    assert not (home / "stage" / "usr" / "bin" / "tarnfell").exists(), "make uninstall left the staged copy"
    assert list(clone.glob("build/tarnfell_*.deb"))
    (demo,) = [p for p in temporary.iterdir() if (p / "mask.pgm").exists()]
    assert sorted(os.listdir(demo)) == ["mask.pgm", "overlay.ppm", "proba.pgm"]
    assert (home / "tarnfell-env" / "bin" / "tarnfell").exists()
    python_run = runs["From Python"][1].stdout
    assert "[10 20 30]\nfloat32 1.0\n(96, 128, 3)\n" in python_run
    labels = np.asarray(Image.open(clone / "out" / "labels.png"))
    assert labels.shape == (96, 128) and set(np.unique(labels)) == {1, 2, 3}
    assert sorted(os.listdir(clone / "labels")) == ["sample.tif"]
    chunked_run = runs["Images of any size"][1].stdout
    assert re.search(r"^labels\.zarr: 12 chunks of 40 x 40, ", chunked_run, re.M), chunked_run
    assert "(96, 128) (32, 48) uint8\nTrue\n" in chunked_run
    assert (clone / "labels.zarr").is_dir() and (clone / "labels-g.zarr").is_dir()

