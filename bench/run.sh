#!/usr/bin/env bash
# The benchmark in one command, from anywhere:
#   bash bench/run.sh            full run (about half an hour): table, bench/plot.png, bench/RESULTS.md
#   bash bench/run.sh --quick    two-label seeds without -g only, table on the terminal
# Further options go to bench/bench.py (--runs N, --big-runs N, --report-only).
# Builds tarnfell in Release in build-bench/, makes the inputs into bench/work/
# (not committed) and runs tarnfell and its peers there. Installs the Debian
# packages that are missing first (as root), or prints the line that does.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"

packages=(cmake make g++ libsuitesparse-dev python3-numpy python3-opencv python3-skimage python3-matplotlib)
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
    echo "the benchmark needs these packages; install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc 2>/dev/null || echo 2)" --target tarnfell
# Debian's Python, which has the peers' packages (not a python found first on PATH).
exec /usr/bin/python3 "$bench/bench.py" --bin "$root/build-bench/tarnfell" --work "$bench/work" "$@"
