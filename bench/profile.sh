#!/usr/bin/env bash
# Profiles tarnfell with callgrind on the benchmark's inputs (make them first
# with bash bench/run.sh, or bench/make_inputs.py bench/work).
#   bash bench/profile.sh NAME IMAGE SEEDS TARNFELL-OPTIONS...
#   e.g. bash bench/profile.sh colour1MP_a1 colour_1MP.ppm colour_1MP_seeds2.pgm -a 1 -s
# IMAGE and SEEDS are names in bench/work/; the seed option (-s or -m) comes
# last among the options and takes SEEDS. Builds an optimised program with
# symbols in build-bench-prof/, runs it under callgrind in bench/work/prof/,
# and writes the functions by own instruction count and by inclusive count to
# bench/work/prof/NAME.txt. CACHE_SIM=1 adds callgrind's cache simulation
# (misses per function); NO_BUILD=1 uses build-bench-prof/ as it is (for
# several profiles at once).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
[ "$#" -ge 5 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
name="$1" image="$bench/work/$2" seeds="$bench/work/$3"
shift 3
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S "$root" -B "$root/build-bench-prof" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" >/dev/null
  cmake --build "$root/build-bench-prof" -j "$(nproc 2>/dev/null || echo 2)" --target tarnfell >/dev/null
fi

out="$bench/work/prof"
mkdir -p "$out/run-$name"
cd "$out/run-$name"
cache=()
[ -n "${CACHE_SIM:-}" ] && cache=(--cache-sim=yes)
valgrind --tool=callgrind "${cache[@]}" --callgrind-out-file="$out/$name.callgrind" \
  "$root/build-bench-prof/tarnfell" -i "$image" "$@" "$seeds" >"$out/$name.stdout" 2>"$out/$name.valgrind"
# The rows of callgrind_annotate's table, the first 20 functions, without the
# long argument lists (awk reads to the end, so no pipe breaks early).
top() {
  callgrind_annotate --inclusive="$1" "$out/$name.callgrind" 2>/dev/null |
    awk '/^-/ { if (state == 1) state = 2; else if (state == 2) state = 3; next }
         state == 2 && NF && n < 20 { gsub(/\([^%()]*\)/, "()"); sub(/ \[\/[^]]*\]$/, ""); print; n++ }
         /file:function/ { state = 1 }'
}
{
  echo "== $name: tarnfell -i $(basename "$image") $* $(basename "$seeds")"
  grep -o "Computation time.*" "$out/$name.stdout" || true
  echo "== by own cost"
  top no
  echo "== inclusive"
  top yes
} >"$out/$name.txt"
cat "$out/$name.txt"
