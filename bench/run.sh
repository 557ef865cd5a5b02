#!/usr/bin/env bash
# The benchmark in one command, from anywhere:
#   bash bench/run.sh            full run (about an hour and a half): table, bench/plot.png, bench/RESULTS.md,
#                                then the perf phase breakdown of the volume runs (bench/perf_profile.sh)
#   bash bench/run.sh --quick    two-label seeds without -g only, table on the terminal
#   bash bench/run.sh --only 1MP --only 128^3    those images only, table on the terminal
#   bash bench/run.sh --growth-only    the 1 and 16 MP growth cases by turns only, on the terminal
# Further options go to bench/bench.py (--runs N, --big-runs N, --huge-runs N, --growth-runs N,
# --work DIR, --report-only).
# Builds tarnfell in Release in build-bench/, the tree it is compared with
# (commit $BEFORE, default fa5e426) from its own sources in build-bench-before/,
# the floor program (bench/floor.cpp) and the memory latency probe
# (bench/latency.cpp) beside tarnfell; makes the inputs into
# bench/work/ (not committed) and runs tarnfell, the tree before, the floor and
# the peers there. Installs the Debian packages that are missing first (as
# root), or prints the line that does. BENCH_JOBS sets the build's parallel jobs.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
before_rev="${BEFORE:-fa5e426}"
jobs="${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# What is missing, by what the run uses: the build tools and CSparse, and
# Debian's Python modules of the peers and the plot.
need=()
for tool in cmake make g++ git; do command -v "$tool" >/dev/null || need+=("$tool"); done
[ -e /usr/include/suitesparse/cs.h ] || need+=(libsuitesparse-dev)
for mod in numpy:python3-numpy cv2:python3-opencv skimage:python3-skimage matplotlib:python3-matplotlib; do
  /usr/bin/python3 -c "import ${mod%%:*}" 2>/dev/null || need+=("${mod#*:}")
done
if [ "${#need[@]}" -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "the benchmark needs: sudo apt-get install ${need[*]}" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
# The random walker's multigrid mode needs pyamg; where Debian has no package
# for it, the benchmark says so and measures the other modes.
if ! /usr/bin/python3 -c "import pyamg" 2>/dev/null && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-pyamg >/dev/null 2>&1 ||
    echo "python3-pyamg is not available from apt here: the random walker's cg_mg mode is left out" >&2
fi

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$jobs" --target tarnfell
# The floor: the same flags as the program's Release build.
g++ -std=c++17 -O2 -DNDEBUG -Wall -Wextra -o "$root/build-bench/floor" "$bench/floor.cpp"
g++ -std=c++17 -O2 -DNDEBUG -Wall -Wextra -o "$root/build-bench/latency" "$bench/latency.cpp"

# The tree before, from its own sources (git archive, not a work tree, so the
# repository's metadata is left alone); rebuilt only when the commit changes.
before="$root/build-bench-before"
want="$(git -C "$root" rev-parse "$before_rev^{commit}")"
if [ "$(cat "$before/commit" 2>/dev/null || true)" != "$want" ]; then
  rm -rf "$before"
  mkdir -p "$before/src"
  git -C "$root" archive "$want" | tar -x -C "$before/src"
  echo "$want" >"$before/commit"
fi
cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
cmake --build "$before/build" -j "$jobs" --target tarnfell

# Debian's Python, which has the peers' packages (not a python found first on PATH).
status=0
/usr/bin/python3 "$bench/bench.py" --bin "$root/build-bench/tarnfell" \
  --before "$before/build/tarnfell" --before-rev "$before_rev" --floor "$root/build-bench/floor" \
  --latency "$root/build-bench/latency" \
  --work "$bench/work" "$@" || status=$?
# A full run ends with the phase breakdown of the volume runs (perf), also when
# outputs differed (status 3); the status stays the benchmark's.
full=1
for arg in "$@"; do
  case "$arg" in --quick | --only | --only=* | --growth-only | --report-only | --work | --work=* | -h | --help) full=0 ;; esac
done
if [ "$full" = 1 ] && { [ "$status" = 0 ] || [ "$status" = 3 ]; } && command -v perf >/dev/null; then
  BENCH_JOBS="$jobs" bash "$bench/perf_profile.sh" >/dev/null || echo "the perf profile failed" >&2
fi
exit "$status"
