#!/usr/bin/env bash
# Set-up, build and run in one step.
#   bash run.sh demo   builds tarnfell and segments the sample in data/ into out/
#   bash run.sh test   builds tarnfell with its tests and runs the whole suite and the
#                      Python package's tests, then the suite again under sanitizers,
#                      the fuzz targets and valgrind memcheck
# Both install the Debian packages that are missing first (as root), or print
# the line that installs them and stop.
set -euo pipefail
cd "$(dirname "$0")"

mode="${1:-}"
# The Python package (python/) runs on Debian's own Python 3 and its packages.
python_packages=(python3 python3-numpy python3-pil python3-tifffile python3-distributed python3-zarr
                 python3-pytest python3-venv python3-pip python3-setuptools python3-wheel)
case "$mode" in
  demo) packages=(cmake make g++ libsuitesparse-dev libgtest-dev "${python_packages[@]}") ;;
  test) packages=(cmake make g++ libsuitesparse-dev libgtest-dev netpbm imagemagick
                  valgrind clang libclang-rt-14-dev mandoc man-db dpkg-dev lintian
                  chromium chromium-driver python3-selenium "${python_packages[@]}") ;;
  *) echo "usage: bash run.sh demo|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq "${missing[@]}"
  else
    echo "tarnfell needs these packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

jobs="$(nproc 2>/dev/null || echo 2)"
case "$mode" in
  demo)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
    cmake --build build -j "$jobs"
    mkdir -p out
    cd out
    ../build/tarnfell -a 2 -i ../data/sample.pgm -s ../data/sample_seeds.pgm
    echo "Outputs written to out/: $(ls | tr '\n' ' ')"
    ;;
  test)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=ON >/dev/null
    cmake --build build -j "$jobs"
    (cd build && ctest --output-on-failure -j "$jobs")
    # The Python package's tests, on this build's program, with Debian's Python
    # (a python3 earlier on PATH may lack Debian's packages).
    TARNFELL_BIN="$PWD/build/tarnfell" /usr/bin/python3 -m pytest -q -p no:cacheprovider python
    # The same suite under ASan + UBSan, the fuzz targets, valgrind memcheck.
    bash scripts/ci_robustness.sh all
    ;;
esac
