#!/usr/bin/env bash
# The benchmark in one command, from anywhere:
#   bash bench/run.sh            full run (about a quarter of an hour): table, bench/plot.png, bench/RESULTS.md
#   bash bench/run.sh --quick    two-label seeds without -g only, table on the terminal
# Further options go to bench/bench.py (--runs N, --big-runs N, --report-only).
# Builds tarnfell in Release in build-bench/, makes the inputs into bench/work/
# (not committed) and runs tarnfell and its peers there. Installs the Debian
# packages that are missing first (as root), or prints the line that does.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"

# What is missing, by what the run uses: the build tools and CSparse, and
# Debian's Python modules of the peers and the plot.
need=()
for tool in cmake make g++; do command -v "$tool" >/dev/null || need+=("$tool"); done
[ -e /usr/include/suitesparse/cs.h ] || need+=(libsuitesparse-dev)
for mod in numpy:python3-numpy cv2:python3-opencv skimage:python3-skimage matplotlib:python3-matplotlib; do
  /usr/bin/python3 -c "import ${mod%%:*}" 2>/dev/null || need+=("${mod#*:}")
done
if [ "${#need[@]}" -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "the benchmark needs: sudo apt-get install ${need[*]}" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$(nproc 2>/dev/null || echo 2)" --target tarnfell
# Debian's Python, which has the peers' packages (not a python found first on PATH).
exec /usr/bin/python3 "$bench/bench.py" --bin "$root/build-bench/tarnfell" --work "$bench/work" "$@"
