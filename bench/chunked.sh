#!/usr/bin/env bash
# The chunked path's benchmark in one command, from anywhere (run by hand, never in CI):
#   bash bench/chunked.sh                          512^3: against tarnfell -a 1 and -a 1 -g, 1 to all workers, task memory
#   bash bench/chunked.sh --size 256               the same on a 256^3 volume
#   bash bench/chunked.sh --cases big              1024^3 (which the program refuses) in two chunkings
# Further options go to bench/chunked.py (--cases, --workers, --big-size, --work DIR).
# Builds tarnfell and tarnfell-chunk in Release in build-bench/ (as bench/run.sh does) and runs
# bench/chunked.py with them; its volumes and results go to bench/work/chunked/ (not committed).
# BENCH_JOBS sets the build's parallel jobs.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
jobs="${BENCH_JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$jobs" --target tarnfell tarnfell-chunk
TARNFELL_BIN="$root/build-bench/tarnfell" TARNFELL_CHUNK_BIN="$root/build-bench/tarnfell-chunk" \
  exec /usr/bin/python3 "$bench/chunked.py" "$@"
