"""pip install --no-build-isolation into a venv of Debian's Python, offline, then use it from there."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from conftest import PACKAGE_ROOT


def offline_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TARNFELL_BIN", "VIRTUAL_ENV") and not k.startswith("PIP_")}
    # No index, no cache, no user or site pip configuration: nothing comes from elsewhere.
    env.update(PIP_NO_INDEX="1", PIP_NO_CACHE_DIR="1", PIP_CONFIG_FILE=os.devnull,
               PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def run(command, **kwargs):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done


def test_pip_install_into_a_venv_of_debian_python(tmp_path, program):
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    env = offline_env()
    run([venv / "bin" / "python", "-m", "pip", "install", "--no-build-isolation", "--no-index", source], env=env)

    # The program goes beside the package, as cmake --install with the venv as prefix puts it.
    build = Path(program).parent
    if (build / "cmake_install.cmake").exists():
        run(["cmake", "--install", build, "--prefix", venv])
    else:
        shutil.copy(program, venv / "bin" / "tarnfell")
    assert (venv / "bin" / "tarnfell").is_file()

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    script = (
        "import numpy as np, tarnfell\n"
        "print(tarnfell.__file__)\n"
        "print(tarnfell.find_program())\n"
        "image = np.zeros((6, 8), np.uint8); image[:, 4:] = 200\n"
        "seeds = np.zeros((6, 8), np.uint8); seeds[0, 0] = 4; seeds[0, 7] = 9\n"
        "print(tarnfell.segment(image, seeds).labels[0].tolist())\n"
    )
    done = run([venv / "bin" / "python", "-c", script], cwd=elsewhere, env=offline_env(PATH="/usr/bin:/bin"))
    module, found, labels = done.stdout.splitlines()
    assert module.startswith(str(venv)), "the installed copy, not the checkout, was imported"
    assert found == str(venv / "bin" / "tarnfell")
    assert labels == str([4, 4, 4, 4, 9, 9, 9, 9])
    np_image = elsewhere / "i.npy"
    # mid-grey with one white and one black seed, image and seeds at once
    run([venv / "bin" / "python", "-c", "import numpy as np; a = np.full((8, 8), 128, np.uint8); a[0, 0] = 255; "
         f"a[7, 7] = 0; np.save({str(np_image)!r}, a)"], env=offline_env())
    run([venv / "bin" / "python", "-m", "tarnfell", "-a", 3, "-i", np_image, "-s", np_image, "-o", elsewhere / "l.npy"],
        cwd=elsewhere, env=offline_env(PATH="/usr/bin:/bin"))
    assert sorted(p.name for p in elsewhere.iterdir()) == ["i.npy", "l.npy"]
