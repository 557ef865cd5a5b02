#!/usr/bin/python3
"""Installing tarnfell the ordinary ways, and what the installed copy does.

Run by CTest, one case a test:

  install_test.py CASE --source DIR --work DIR --program FILE --version V --man FILE

CASE is one of
  setup    configure and build a private build tree (WORK/tree) of the checkout,
           which the other cases install from, so the suite's own tree is left alone;
  prefix   cmake --install --prefix into a fresh folder and into one that already
           holds files, then uninstall;
  destdir  the same with DESTDIR;
  make     make install PREFIX=... [DESTDIR=...] and make uninstall;
  user     make install and uninstall as an unprivileged user, from a copy of the
           project that make configures and builds (when run as root);
  package  cpack -G DEB: the two packages (tarnfell, python3-tarnfell), their
           control fields, files and lintian's verdict, both unpacked with dpkg -x
           (never installed) and run from there;
  manual   the man page: lint, rendering, and its agreement with the README.

Every installed copy is checked the same way (check_installed): the files it
holds, the program on the installed sample byte for byte against the suite's
build (FILE), the installed Python package segmenting with the installed
program, the man page, and the man page's examples run as written.
"""

import argparse
import difflib
import filecmp
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

PYTHON_DIR = "lib/python3/dist-packages"
SAMPLE = ["sample.pgm", "sample.ppm", "sample_seeds.pgm", "sample_mseeds.pgm"]
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests

# Runs of the sample compared between the installed program and the build's:
# name, then the words ({data} is the folder holding the sample).
SAMPLE_RUNS = [
    ("kruskal, grey, two labels", "-a 1 -i {data}/sample.pgm -s {data}/sample_seeds.pgm"),
    ("power watershed, grey, two labels", "-a 2 -i {data}/sample.pgm -s {data}/sample_seeds.pgm"),
    ("prim, colour, three labels, geodesic", "-a 3 -g -i {data}/sample.ppm -m {data}/sample_mseeds.pgm"),
    ("power watershed, colour, three labels", "-a 2 -i {data}/sample.ppm -m {data}/sample_mseeds.pgm"),
]

_TIME = re.compile(rb"Computation time : [0-9.]+ seconds elapsed")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def clean_env(**extra):
    """The environment of every command: nothing that would redirect an install,
    choose a program or a package, or feed the program extra words."""
    drop = ("DESTDIR", "TARNFELL_BIN", "PYTHONPATH", "ARGV_TARNFELL", "GLOBAL_ARGV", "MAKEFLAGS",
            "MFLAGS", "MAKELEVEL", "PYTHONDONTWRITEBYTECODE", "MANPATH", "MANPAGER", "PAGER")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(LC_ALL="C.UTF-8", **extra)
    return env


def run(command, env=None, cwd=None, user=None):
    """Runs a command, failing the test on a non-zero status; returns the finished process."""
    command = [str(c) for c in command]
    if user is not None:
        command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
    done = subprocess.run(command, env=env or clean_env(), cwd=cwd, capture_output=True,
                          stdin=subprocess.DEVNULL)
    check(done.returncode == 0, f"{' '.join(command)} ended with status {done.returncode}:\n"
          f"{done.stdout.decode(errors='replace')}\n{done.stderr.decode(errors='replace')}")
    return done


def refused(command, env, reason):
    """Runs a command that must fail, and say why on standard error."""
    done = subprocess.run([str(c) for c in command], env=env, capture_output=True, stdin=subprocess.DEVNULL)
    said = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
    check(done.returncode != 0 and reason in " ".join(said.split()),
          f"{' '.join(map(str, command))} ended with status {done.returncode}, not a refusal naming "
          f"{reason!r}:\n{said}")


def files_below(root):
    """Relative paths of every file (not folder) below root."""
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if not p.is_dir())


class Project:
    def __init__(self, args):
        self.source = Path(args.source)
        self.work = Path(args.work)
        self.tree = self.work / "tree"
        self.program = Path(args.program)
        self.version = args.version
        self.man = Path(args.man)

    def expected(self):
        """What an install holds, relative to its prefix, with the file each one is a copy of
        (None for the program, which the install may strip)."""
        files = {"bin/tarnfell": None, "bin/tarnfell-chunk": None,
                 "share/man/man1/tarnfell.1": self.tree / "tarnfell.1",
                 "share/doc/tarnfell/README.md": self.source / "README.md"}
        for name in SAMPLE:
            files[f"share/tarnfell/{name}"] = self.source / "data" / name
        package = self.source / "python" / "tarnfell"
        for rel in files_below(package):
            if "__pycache__" not in Path(rel).parts and not rel.endswith(".pyc"):
                files[f"{PYTHON_DIR}/tarnfell/{rel}"] = package / rel
        return files


def sample_outputs(program, data, words, folder):
    """Runs program in an empty folder; every file it leaves and its standard
    output with the time taken out."""
    folder.mkdir(parents=True)
    done = run([program, *words.format(data=data).split()], cwd=folder,
               env=clean_env(PATH="/usr/bin:/bin"))
    outputs = {name: (folder / name).read_bytes() for name in files_below(folder)}
    return outputs, _TIME.sub(b"Computation time : T seconds elapsed", done.stdout)


def pgm_body(data, pixels):
    """The pixels of a raw PGM file: its last bytes, after the header."""
    check(data[:2] == b"P5" and len(data) > pixels, "the mask is not a raw PGM file of the sample's size")
    return np.frombuffer(data[-pixels:], np.uint8)


# The installed package, imported by Debian's python3 from the installed copy
# alone: it must find the installed program beside it and segment with it.
PYTHON_SCRIPT = """
import sys
import numpy as np
import tarnfell
from tarnfell.io import read_image
share, out = sys.argv[1:]
image = read_image(share + "/sample.pgm")
seeds = read_image(share + "/sample_mseeds.pgm")
np.save(out, tarnfell.segment(image, seeds, method="kruskal").labels)
print(tarnfell.__file__)
print(tarnfell.find_program())
print(tarnfell.__version__)
"""


def check_python(project, prefix, scratch, user=None):
    folder = scratch / "python-cwd"
    folder.mkdir()
    labels_file = scratch / "labels.npy"
    if user is not None:
        # Importing writes byte code into the installed package: the owner of the prefix does it.
        for path in (scratch, folder):
            os.chown(path, user, user)
    # No TARNFELL_BIN and a PATH without any tarnfell: only the installed program can be found.
    env = clean_env(PATH="/usr/bin:/bin", PYTHONPATH=str(prefix / PYTHON_DIR))
    done = run(["/usr/bin/python3", "-c", PYTHON_SCRIPT, prefix / "share" / "tarnfell", labels_file],
               env=env, cwd=folder, user=user)
    module, found, version = done.stdout.decode().splitlines()
    check(module == str(prefix / PYTHON_DIR / "tarnfell" / "__init__.py"),
          f"imported {module}, not the installed package")
    check(found == str(prefix / "bin" / "tarnfell"), f"the installed package found {found}, not the installed program")
    check(version == project.version, f"the Python package says version {version}, the build {project.version}")
    check(os.listdir(folder) == [], "the package wrote in its caller's folder")
    labels = np.load(labels_file)
    # The same segmentation by the build's program: mask value (L - 1) * 255 / (3 - 1).
    outputs, _ = sample_outputs(project.program, project.source / "data",
                                "-a 1 -i {data}/sample.pgm -m {data}/sample_mseeds.pgm", scratch / "python-ref")
    mask = pgm_body(outputs["mask.pgm"], labels.size)
    check(sorted(np.unique(labels).tolist()) == [1, 2, 3], f"labels {np.unique(labels)} from the installed package")
    check(np.array_equal((labels.ravel().astype(int) - 1) * 255 // 2, mask),
          "the installed package's labels differ from the build's mask")


def check_man_page(page, version):
    lint = subprocess.run(["mandoc", "-Tlint", "-Wall", page], capture_output=True, text=True)
    check(lint.returncode == 0 and lint.stdout + lint.stderr == "",
          f"mandoc -Tlint on {page}:\n{lint.stdout}{lint.stderr}")
    rendered = run(["man", "-l", page], env=clean_env(MANWIDTH="80"))
    check(rendered.stderr == b"", f"man -l {page} warns:\n{rendered.stderr.decode(errors='replace')}")
    shown = re.sub(r".\x08", "", rendered.stdout.decode())
    check(shown.splitlines()[0].split() == ["TARNFELL(1)", "User", "Commands", "TARNFELL(1)"],
          f"man -l {page} shows no TARNFELL(1) heading:\n{shown[:400]}")
    check(f"tarnfell {version}" in shown.splitlines()[-1], f"the page's foot does not name version {version}")
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"):
        check(re.search(rf"^{heading}$", shown, re.M), f"man -l {page} shows no {heading} section")


def man_examples(page_text):
    """The examples of the page as a shell reads them, but the batch (it needs GNU parallel)."""
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", page_text, re.M | re.S)
    shell = [unescape(b) for b in blocks]
    return [b for b in shell if not b.startswith("parallel")]


def check_examples(project, prefix, scratch):
    """The man page's examples, run as written but for the sample's folder."""
    examples = man_examples(project.man.read_text())
    check(len(examples) >= 2, "the man page has lost its examples")
    script = "set -e\n" + "\n".join(examples).replace("/usr/share/tarnfell", str(prefix / "share" / "tarnfell"))
    folder = scratch / "examples"
    folder.mkdir()
    run(["bash", "-c", script], cwd=folder, env=clean_env(PATH=f"{prefix / 'bin'}:/usr/bin:/bin"))
    written = files_below(folder)
    want = ["out/boundaries.ppm", "out/labels.pgm", "out/mask.pgm", "out/overlay.ppm", "out/proba.pgm"]
    check(written == want, f"the man page's examples wrote {written}, not {want}")


def check_installed(project, prefix, scratch, program_copied=True, user=None, expected=None,
                    page="share/man/man1/tarnfell.1"):
    """Everything an install into prefix must give: by default the files of project.expected()."""
    expected = project.expected() if expected is None else expected
    got = files_below(prefix)
    check(got == sorted(expected), "installed files differ from what an install holds:\n" +
          "\n".join(difflib.unified_diff(sorted(expected), got, "expected", "installed", lineterm="")))
    for rel, origin in expected.items():
        if origin is not None:
            check(filecmp.cmp(prefix / rel, origin, shallow=False), f"{rel} is not a copy of {origin}")
    program = prefix / "bin" / "tarnfell"
    check(os.access(program, os.X_OK), f"{program} is not executable")
    if program_copied:
        check(filecmp.cmp(program, project.tree / "tarnfell", shallow=False), "bin/tarnfell is not the built program")
    for i, (name, words) in enumerate(SAMPLE_RUNS):
        mine = sample_outputs(program, prefix / "share" / "tarnfell", words, scratch / f"run{i}")
        build = sample_outputs(project.program, project.source / "data", words, scratch / f"ref{i}")
        check(mine[0].keys() == build[0].keys(), f"{name}: the installed program wrote {sorted(mine[0])}, "
              f"the build's {sorted(build[0])}")
        for file in build[0]:
            check(mine[0][file] == build[0][file], f"{name}: {file} differs from the build's")
        check(mine[1] == build[1], f"{name}: standard output differs: {mine[1]!r} against {build[1]!r}")
    check_python(project, prefix, scratch, user)
    check_man_page(prefix / page, project.version)
    shown = run(["man", "-M", prefix / "share" / "man", "1", "tarnfell"], env=clean_env(MANWIDTH="80"))
    check(b"tarnfell" in shown.stdout, "man finds no tarnfell page under the prefix's share/man")
    check_examples(project, prefix, scratch)


def install(project, prefix=None, destdir=None):
    """cmake --install from the private tree; without a prefix, into the default one."""
    env = clean_env(DESTDIR=str(destdir)) if destdir else clean_env()
    run(["cmake", "--install", project.tree, *(["--prefix", prefix] if prefix else [])], env=env)


def uninstall(project, env=None):
    run(["cmake", "--build", project.tree, "--target", "uninstall"], env=env)


# ---------------------------------------------------------------- the cases

def case_setup(project, scratch):
    project.work.mkdir(parents=True, exist_ok=True)
    run(["cmake", "-S", project.source, "-B", project.tree, "-DCMAKE_BUILD_TYPE=Release", "-DTARNFELL_TESTS=OFF"])
    run(["cmake", "--build", project.tree, "-j", "4"])
    check((project.tree / "tarnfell").is_file(), "the private build tree has no program")


def snapshot(root):
    """Every entry below root with its kind and, for files, content, to see that nothing changed."""
    state = {}
    for p in sorted(Path(root).rglob("*")):
        state[str(p.relative_to(root))] = "dir" if p.is_dir() else p.read_bytes()
    return state


def case_prefix(project, scratch):
    # A fresh prefix that does not exist yet: install creates it, uninstall removes it again.
    fresh = scratch / "fresh" / "prefix"
    install(project, fresh)
    check_installed(project, fresh, scratch / "fresh-checks")
    uninstall(project)
    check(not (scratch / "fresh").exists(), "uninstall left folders it created: "
          f"{[str(p) for p in (scratch / 'fresh').rglob('*')]}")
    # A prefix in use: what was there before stays, folders and files alike, and only that.
    used = scratch / "used"
    (used / "bin").mkdir(parents=True)
    (used / "bin" / "other").write_bytes(b"another program\n")
    (used / "share" / "man" / "man1").mkdir(parents=True)
    (used / PYTHON_DIR).mkdir(parents=True)
    before = snapshot(used)
    install(project, used)
    check(sorted(files_below(used)) == sorted(["bin/other", *project.expected()]),
          "an install beside other files holds other files than its own and those")
    uninstall(project)
    check(snapshot(used) == before, "uninstall did not give the prefix back as it was: "
          f"{sorted(snapshot(used))} against {sorted(before)}")


def case_destdir(project, scratch):
    stage = scratch / "stage"
    stage.mkdir()
    real = Path("/usr/local/bin/tarnfell")
    real_before = real.read_bytes() if real.exists() else None
    install(project, destdir=stage)  # the default prefix, /usr/local
    check((real.read_bytes() if real.exists() else None) == real_before, "an install with DESTDIR touched /usr/local")
    check_installed(project, stage / "usr" / "local", scratch / "checks")
    # The files are where that install put them: another DESTDIR is refused, not searched.
    installed = files_below(stage)
    refused(["cmake", "--build", project.tree, "--target", "uninstall"], clean_env(DESTDIR=str(scratch / "other")),
            f"used DESTDIR={stage}")
    check(files_below(stage) == installed, "a refused uninstall removed files")
    # Without DESTDIR, uninstall goes to the one the install used.
    uninstall(project)
    check(os.listdir(stage) == [], f"uninstall left {files_below(stage) or os.listdir(stage)} in DESTDIR")


def make(project, *words, user=None, env=None):
    return run(["make", "-C", project.source, *words, f"BUILD={project.tree}"], user=user, env=env)


def case_make(project, scratch):
    # make install PREFIX=..., then with DESTDIR as well: (prefix given to make, where the files land).
    cases = [("PREFIX only", scratch / "plain", [], scratch / "plain"),
             ("PREFIX and DESTDIR", Path("/opt/tarnfell"), [f"DESTDIR={scratch / 'stage'}"],
              scratch / "stage" / "opt" / "tarnfell")]
    for name, prefix, extra, landed in cases:
        make(project, "install", f"PREFIX={prefix}", *extra)
        try:
            check_installed(project, landed, scratch / f"checks-{landed.name}")
        except Failure as e:
            raise Failure(f"{name}: {e}")
        make(project, "uninstall", *extra)
        top = scratch / landed.relative_to(scratch).parts[0]
        check(not top.exists(), f"{name}: make uninstall left {[str(p) for p in top.rglob('*')]}")


# What a build of the program and its install read, copied for the user of case_user.
BUILD_INPUTS = ["CMakeLists.txt", "Makefile", "README.md", "cmake", "man", "src", "argv", "imagelib", "data",
                "python/tarnfell"]


def case_user(project, scratch):
    if os.geteuid() != 0:
        print("not root: the other cases already install as an unprivileged user")
        return SKIPPED
    nobody = 65534
    # The user's own copy of the project (the checkout may be out of their reach), built
    # by make install itself, into a prefix in their home.
    home = scratch / "home"
    source = home / "tarnfell"
    for name in BUILD_INPUTS:
        if (project.source / name).is_dir():
            shutil.copytree(project.source / name, source / name, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(project.source / name, source / name)
    run(["chown", "-R", f"{nobody}:{nobody}", scratch])
    prefix = home / ".local"
    env = clean_env(HOME=str(home))
    run(["make", "-C", source, "install", f"PREFIX={prefix}", "JOBS=4"], user=nobody, env=env)
    check((source / "build" / "tarnfell").is_file(), "make install did not build the program in build/")
    owners = {(prefix / rel).stat().st_uid for rel in files_below(prefix)}
    check(owners == {nobody}, f"files installed by the user belong to {owners}")
    check_installed(project, prefix, scratch / "checks", program_copied=False, user=nobody)
    run(["make", "-C", source, "uninstall"], user=nobody, env=env)
    check(not prefix.exists(), "make uninstall as the user left the prefix behind")


def library_packages(program):
    """The Debian packages holding the libraries the program is linked with directly."""
    needed = re.findall(r"^\s*NEEDED\s+(\S+)$", run(["objdump", "-p", program]).stdout.decode(), re.M)
    where = dict(re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", program]).stdout.decode(), re.M))
    packages = {}
    for library in needed:
        check(library in where, f"ldd does not resolve {library}")
        path = where[library]
        # Merged /usr: dpkg may know the file under /lib or under /usr/lib.
        candidates = [path, os.path.realpath(path), "/usr" + path if path.startswith("/lib") else path]
        for candidate in candidates:
            owner = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if owner.returncode == 0:
                packages[library] = owner.stdout.split(":")[0]
                break
        check(library in packages, f"no Debian package holds {path}")
    return packages


def depends_names(field):
    """Package names of a Depends field: versions and alternatives set aside."""
    names = set()
    for item in field.split(","):
        for alternative in item.split("|"):
            names.add(alternative.strip().split(" ")[0].split(":")[0])
    return names


def control_fields(deb):
    """The control fields of a package file, continuation lines joined."""
    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).stdout.decode().splitlines():
        if line.startswith(" "):
            fields[name] += "\n" + line
        else:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def relation_items(field):
    """The items of a Depends/Suggests field, spaces normalised: "a (>= 1)", "b", ..."""
    return {" ".join(item.split()) for item in field.split(",") if item.strip()}


def package_files(project):
    """The files each Debian package holds below /usr, with the file each one is a copy of
    (None for the program, which is stripped, and for what is compressed)."""
    debian = project.source / "cmake" / "debian"
    installed = project.expected()
    python = {rel: origin for rel, origin in installed.items() if rel.startswith(PYTHON_DIR + "/")}
    program = {rel: origin for rel, origin in installed.items() if rel not in python}
    del program["share/man/man1/tarnfell.1"]
    program["share/man/man1/tarnfell.1.gz"] = None
    for files, name in ((program, "tarnfell"), (python, "python3-tarnfell")):
        files[f"share/doc/{name}/copyright"] = debian / "copyright"
        files[f"share/doc/{name}/changelog.gz"] = None
    return {"tarnfell": program, "python3-tarnfell": python}


def check_debian_gzip(path, plain):
    """Compressed as Debian wants it (gzip -9n: no name, no time, best compression), of plain's text."""
    data = path.read_bytes()
    check(data[:3] == b"\x1f\x8b\x08", f"{path.name} is not gzip data")
    check(not data[3] & 0x08 and data[4:8] == bytes(4), f"{path.name} records a file name or a time (not gzip -n)")
    check(data[8] == 2, f"{path.name} is not compressed at gzip's best level (-9)")
    check(gzip.decompress(data) == plain, f"{path.name} does not hold its text")


def case_package(project, scratch):
    # An install of the tree stays the one uninstall removes, whatever cpack stages meanwhile.
    earlier = scratch / "earlier"
    install(project, earlier)

    out = scratch / "package"
    run(["cpack", "-G", "DEB", "-B", out], cwd=project.tree)
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    debs = {"tarnfell": out / f"tarnfell_{project.version}_{arch}.deb",
            "python3-tarnfell": out / f"python3-tarnfell_{project.version}_all.deb"}
    made = sorted(p.name for p in out.glob("*.deb"))
    check(made == sorted(d.name for d in debs.values()), f"cpack made {made}")
    uninstall(project)
    check(not earlier.exists(), "uninstall after cpack did not remove the install made before it")

    fields = {name: control_fields(deb) for name, deb in debs.items()}
    for name, f in fields.items():
        print(f"{debs[name].name}: Depends: {f.get('Depends')}; Suggests: {f.get('Suggests')}")
        check(f["Package"] == name and f["Version"] == project.version, f"{name}: control fields {f}")
        check("Recommends" not in f, f"{name} recommends {f.get('Recommends')}: apt would install it by default")
    check(fields["tarnfell"]["Architecture"] == arch, f"tarnfell is for {fields['tarnfell']['Architecture']}")
    check(fields["python3-tarnfell"]["Architecture"] == "all",
          f"python3-tarnfell is for {fields['python3-tarnfell']['Architecture']}, not all")
    # The program needs its libraries only, as dpkg-shlibdeps found them.
    libraries = library_packages(project.tree / "tarnfell")
    print("libraries linked: " + ", ".join(f"{lib} ({pkg})" for lib, pkg in sorted(libraries.items())))
    depends = depends_names(fields["tarnfell"]["Depends"])
    check(depends == set(libraries.values()), f"tarnfell depends on {sorted(depends)}, "
          f"not just the packages of its libraries {sorted(set(libraries.values()))}")
    check(any("cxsparse" in p for p in depends), "tarnfell's Depends names no CXSparse library package")
    python_depends = relation_items(fields["python3-tarnfell"]["Depends"])
    want = {f"tarnfell (= {project.version})", "python3", "python3-numpy", "python3-pil"}
    check(python_depends == want, f"python3-tarnfell depends on {sorted(python_depends)}, not {sorted(want)}")
    suggests = relation_items(fields["python3-tarnfell"].get("Suggests", ""))
    want = {"python3-tifffile", "python3-distributed", "python3-zarr"}
    check(suggests == want, f"python3-tarnfell suggests {sorted(suggests)}, not {sorted(want)}")

    expected = package_files(project)
    for name, deb in debs.items():
        contents = run(["dpkg-deb", "-c", deb]).stdout.decode()
        listed = sorted(line.split()[-1][len("./usr/"):] for line in contents.splitlines() if not line.endswith("/"))
        check(listed == sorted(expected[name]), f"{name} holds other files than it should:\n" +
              "\n".join(difflib.unified_diff(sorted(expected[name]), listed, "expected", "package", lineterm="")))
    control = scratch / "control"
    run(["dpkg-deb", "-e", debs["python3-tarnfell"], control])
    for script in ("postinst", "prerm"):
        check(os.access(control / script, os.X_OK), f"python3-tarnfell's {script} is not executable")
        run(["sh", "-n", control / script])

    # Debian's own checks of a package: no error from either.
    if shutil.which("lintian") is None:
        raise Failure("lintian is not installed (bash run.sh test installs it)")
    verdict = subprocess.run(["lintian", "--fail-on", "error", *debs.values()], capture_output=True, text=True,
                             env=clean_env(), stdin=subprocess.DEVNULL)
    print(f"lintian:\n{verdict.stdout}", end="")
    check(verdict.returncode == 0, f"lintian finds errors:\n{verdict.stdout}{verdict.stderr}")

    # Unpacked, never installed: the throw-away root stands for a machine without the build tree.
    root = scratch / "root"
    for deb in debs.values():
        run(["dpkg", "-x", deb, root])
    check_debian_gzip(root / "usr/share/man/man1/tarnfell.1.gz", (project.tree / "tarnfell.1").read_bytes())
    for name in debs:
        changelog = gzip.decompress((root / f"usr/share/doc/{name}/changelog.gz").read_bytes()).decode()
        check(changelog.startswith(f"{name} ({project.version}) "), f"{name}'s changelog does not open on "
              f"its version: {changelog.splitlines()[0]!r}")
        check_debian_gzip(root / f"usr/share/doc/{name}/changelog.gz", changelog.encode())
    check_installed(project, root / "usr", scratch / "checks", program_copied=False,
                    expected={**expected["tarnfell"], **expected["python3-tarnfell"]},
                    page="share/man/man1/tarnfell.1.gz")


# ------------------------------------------------ the man page and the README

_ESCAPES = [(r"\-", "-"), (r"\e", "\\"), (r"\&", ""), (r"\(mu", "×"), (r"\(aq", "'"), (r"\~", " "), ("\\ ", " ")]


def unescape(text):
    for escape, plain in _ESCAPES:
        text = text.replace(escape, plain)
    return text


def man_text(line):
    """The words of one line of the page's source, font macros resolved."""
    if not line.startswith("."):
        return unescape(line)
    macro, _, rest = line.partition(" ")
    args = [quoted or bare for quoted, bare in re.findall(r'"((?:[^"]|"")*)"|(\S+)', rest)]
    args = [a.replace('""', '"') for a in args]
    if macro in (".BR", ".RB", ".BI", ".IB", ".IR", ".RI"):
        return unescape("".join(args))      # alternating fonts: the pieces touch
    if macro in (".B", ".I"):
        return unescape(" ".join(args))
    return ""


def man_sections(page_text):
    """Each .SH section as a list of (tag, body) items: a .TP tag with its text, or a
    paragraph with the tag None."""
    sections, items = {}, None
    lines = page_text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH "):
            items = sections.setdefault(line[4:].strip('"'), [])
            items.append((None, []))
        elif items is None or line.startswith('.\\"'):
            pass
        elif line == ".TP":
            i += 1
            items.append((man_text(lines[i]), []))
        elif line in (".PP", ".RE"):
            items.append((None, []))
        else:
            items[-1][1].append(man_text(line))
        i += 1
    return {name: [(tag, " ".join(w for w in body if w)) for tag, body in items] for name, items in sections.items()}


def readme_section(readme, heading):
    """The text of one README section, up to the next heading of the same or a higher level."""
    level = heading.split(" ")[0]
    match = re.search(rf"^{re.escape(heading)}\n(.*?)(?=^#{{1,{len(level)}}} |\Z)", readme, re.M | re.S)
    check(match, f"the README has no section {heading!r}")
    return match.group(1)


def readme_table(text):
    """First and second cells of the body rows of the tables in text."""
    rows = re.findall(r"^\| *(.*?) *\| *(.*?) *\|", text, re.M)
    return [(a, b) for a, b in rows if not re.fullmatch(r"[-: ]*", a) and a not in ("option", "status")]


_OPTION = re.compile(r"--?[a-z?][a-z-]*")


def readme_spans(text):
    """The backticked spans of the prose of text (code blocks left out), each with the
    character before it."""
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    return [(prose[m.start() - 1], m.group(1)) for m in re.finditer(r"`([^`\n]+)`", prose)]


def readme_options(readme):
    usage = readme_section(readme, "## Usage")
    body = usage.split("### ")[0]
    options = {cell.strip("`") for cell, _ in readme_table(body)}
    # The informational options in the prose; a token just after "(" is an example of a rule
    # ("(`-ga 1`)", "(`--u`)"), not an option of its own.
    for before, span in readme_spans(body):
        name = re.match(r"(--?[a-z?][a-z-]*)(?:=FILE| FILE)?$", span)
        if name and before != "(":
            options.add(name.group(1))
    return options


def man_options(sections):
    options = set()
    for tag, _ in sections["OPTIONS"]:
        if tag:
            options.update(_OPTION.match(piece.strip()).group(0) for piece in tag.split(","))
    return options


def normalised(text):
    text = text.replace("`", "").replace("…", "...").replace("\\&", "")
    return re.sub(r"\s+", " ", text).strip().rstrip(".").lower()


def readme_statuses(readme):
    return {status: normalised(meaning)
            for status, meaning in readme_table(readme_section(readme, "### Exit statuses"))}


def man_statuses(sections):
    return {tag: normalised(body) for tag, body in sections["EXIT STATUS"] if tag}


def readme_environment(readme):
    usage = readme_section(readme, "## Usage").split("### ")[0]
    return {span for _, span in readme_spans(usage) if re.fullmatch(r"[A-Z]+_[A-Z_]+|[a-z]+=[a-z|]+", span)}


def man_environment(sections):
    found = set()
    for tag, body in sections["ENVIRONMENT"]:
        found.update(re.findall(r"(?<![\w=|])([A-Z]+_[A-Z_]+|[a-z]+=[a-z|]+)(?![\w=|])", f"{tag or ''} {body}"))
    return found


def readme_files_written(readme):
    return set(re.findall(r"^\d+\. `([^`]+)`", readme_section(readme, "### Files written"), re.M)) | \
        set(re.findall(r"default `([^`]+)`", readme_section(readme, "### Files written")))


def man_files_written(sections):
    return {tag.split(" ")[0] for tag, _ in sections["FILES WRITTEN"] if tag}


AGREEMENT = [
    ("options", readme_options, man_options),
    ("exit statuses", readme_statuses, man_statuses),
    ("environment variables and settings", readme_environment, man_environment),
    ("files written", readme_files_written, man_files_written),
]


def case_manual(project, scratch):
    check_man_page(project.man, project.version)
    readme = (project.source / "README.md").read_text()
    sections = man_sections(project.man.read_text())
    problems = []
    for what, from_readme, from_man in AGREEMENT:
        a, b = from_readme(readme), from_man(sections)
        if not a:
            problems.append(f"{what}: none found in the README")
        if a != b:
            problems.append(f"{what}: README {sorted(a.items()) if isinstance(a, dict) else sorted(a)}\n"
                            f"    man page {sorted(b.items()) if isinstance(b, dict) else sorted(b)}")
    check(not problems, "the README and the man page disagree:\n  " + "\n  ".join(problems))
    # The README's install instructions name the package file and the version of this build.
    section = readme_section(readme, "## Install")
    named = set(re.findall(r"tarnfell_([0-9][^_]*)_", section)) | set(re.findall(r"The version, ([0-9.]+),", section))
    check(named == {project.version}, f"the README's Install section names versions {sorted(named)}, "
          f"the build is {project.version}")


CASES = {"setup": case_setup, "prefix": case_prefix, "destdir": case_destdir, "make": case_make,
         "user": case_user, "package": case_package, "manual": case_manual}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=CASES)
    for option in ("--source", "--work", "--program", "--version", "--man"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    project = Project(args)
    with tempfile.TemporaryDirectory(prefix="tarnfell-install-") as scratch:
        try:
            return CASES[args.case](project, Path(scratch)) or 0
        except Failure as e:
            print(f"FAILED: {e}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main())
