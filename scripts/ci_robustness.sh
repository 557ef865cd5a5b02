#!/usr/bin/env bash
# Robustness checks of the test command, after the Release suite:
#   sanitize  builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
#             (no recovery) in build-sanitize/ and runs it;
#   fuzz      builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each
#             for FUZZ_SECONDS (default 60), all at once; a finding fails the run and its
#             input is left in build-fuzz/findings/;
#   memcheck  runs the Release tarnfell of build/ under valgrind memcheck on the sample
#             (2-D grey, 3-D grey, colour; every algorithm, with and without -g) and on a few
#             refused inputs; any error, any byte definitely lost or an unexpected exit
#             status fails the run.
# Usage: bash scripts/ci_robustness.sh [sanitize|fuzz|memcheck|all]   (default: all)
# TARNFELL_BUILD names the Release build folder (default build); the others are
# named after it with -sanitize and -fuzz.
# The stages run in "||" lists, where set -e does not act: each stops on its own
# failures with "|| return 1".
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="$(nproc 2>/dev/null || echo 2)"
fuzz_seconds="${FUZZ_SECONDS:-60}"
build="${TARNFELL_BUILD:-build}"

say() { echo "== robustness: $*"; }

run_sanitize() {
  say "test suite under ASan + UBSan"
  cmake -S . -B "$build-sanitize" -DCMAKE_BUILD_TYPE=Release -DTARNFELL_SANITIZE=ON \
    -DTARNFELL_TESTS=ON >/dev/null || return 1
  cmake --build "$build-sanitize" -j "$jobs" || return 1
  # Death tests fork: ASan and LeakSanitizer work in the child as in any process.
  (cd "$build-sanitize" &&
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --output-on-failure -j "$jobs")
}

# fuzz_one TARGET DICT LEAKS: runs one target, growing a corpus of its own from
# the seed corpus in fuzz/corpus/ (whose files run first, as regression cases);
# LEAKS 1 makes a leak a finding. Prints the report and returns 1 on a finding.
fuzz_one() {
  local target="$1" dict="$2" leaks="$3"
  local work="$root/$build-fuzz/work/$target" findings="$root/$build-fuzz/findings/$target-"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$root/$build-fuzz/findings"
  if ! ASAN_OPTIONS="detect_leaks=$leaks" "$root/$build-fuzz/$target" -detect_leaks="$leaks" \
    -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -malloc_limit_mb=2048 -max_len=4096 -dict="$root/fuzz/$dict" -artifact_prefix="$findings" \
    -print_final_stats=1 "$work/corpus" "$root/fuzz/corpus/${target%_fuzz}" \
    </dev/null >"$work/log" 2>&1; then
    echo "FUZZ FINDING in $target (input saved as $findings*):" >&2
    # The report's first lines (what and where), then its summary and the input.
    grep -a -m1 -A30 -E 'ERROR: |runtime error: ' "$work/log" >&2 || tail -n 40 "$work/log" >&2
    grep -a -E '^SUMMARY: |Test unit written|^Base64' "$work/log" >&2 || true
    return 1
  fi
  echo "$target: $(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$') inputs, no finding"
}

run_fuzz() {
  say "fuzz targets, ${fuzz_seconds} s each"
  cmake -S . -B "$build-fuzz" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
    -DTARNFELL_TESTS=OFF -DTARNFELL_FUZZ=ON >/dev/null || return 1
  cmake --build "$build-fuzz" -j "$jobs" --target readimage_fuzz readrgbimage_fuzz \
    argv_process_fuzz || return 1
  # A repeated string option keeps its earlier copy allocated, as the argument
  # library documents, so leaks are not findings for argv_process.
  fuzz_one readimage_fuzz image.dict 1 & local p1=$!
  fuzz_one readrgbimage_fuzz image.dict 1 & local p2=$!
  fuzz_one argv_process_fuzz argv_process.dict 0 & local p3=$!
  local failed=0
  for p in $p1 $p2 $p3; do wait "$p" || failed=1; done
  return "$failed"
}

run_memcheck() {
  say "valgrind memcheck over end-to-end runs"
  local bin="$root/$build/tarnfell"
  [ -x "$bin" ] || cmake --build "$build" -j "$jobs" --target tarnfell || return 1
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/tarnfell-memcheck-XXXXXX")" || return 1
  # A volume of three planes made from the sample: its header says 128 96 3
  # and its body is the 2-D body three times.
  local plane=$((128 * 96))
  for kind in sample sample_seeds; do
    {
      printf 'P5\n128 96 3\n255\n'
      for _ in 1 2 3; do tail -c "$plane" "data/$kind.pgm"; done
    } >"$work/${kind}_3d.pgm"
  done
  # Refused inputs: their failure paths must be as clean as a full run.
  printf 'P6\n128 96\n255\n\1\2\3' >"$work/short.ppm"
  printf 'P2\n2 1\n255\n7 x\n' >"$work/word.pgm"
  printf -- '--argv-file=%s\n' "$work/self" >"$work/self"
  # Each run: its name, the exit status it must end with, its words.
  local runs=()
  for algo in 1 2 3; do
    for geod in "" "-g"; do
      runs+=("grey2d_a$algo$geod 0 -a $algo $geod -i $root/data/sample.pgm -s $root/data/sample_seeds.pgm")
      runs+=("grey3d_a$algo$geod 0 -a $algo $geod -i $work/sample_3d.pgm -s $work/sample_seeds_3d.pgm")
      runs+=("colour_a$algo$geod 0 -a $algo $geod -i $root/data/sample.ppm -m $root/data/sample_mseeds.pgm")
    done
  done
  runs+=("refused_sizes 1 -a 2 -i $work/sample_3d.pgm -s $root/data/sample_seeds.pgm")
  runs+=("refused_short_body 1 -a 1 -i $work/short.ppm -s $root/data/sample_seeds.pgm")
  runs+=("refused_word 1 -a 3 -i $root/data/sample.pgm -s $work/word.pgm")
  runs+=("refused_argv_file 1 --argv-file=$work/self")
  runs+=("refused_option 1 -a 1 -x -i $root/data/sample.pgm -s $root/data/sample_seeds.pgm")
  # An output refused before the run, and one whose write fails after the others were written.
  runs+=("refused_output 1 -a 2 -i $root/data/sample.pgm -s $root/data/sample_seeds.pgm -o $work/absent/m.pgm")
  runs+=("failed_write 1 -a 2 -i $root/data/sample.pgm -s $root/data/sample_seeds.pgm -v /dev/full")
  local failed=0 pids=() names=() statuses=()
  for r in "${runs[@]}"; do
    read -r name status args <<<"$r"
    mkdir -p "$work/$name"
    # shellcheck disable=SC2086
    (cd "$work/$name" && valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
      "$bin" $args </dev/null >stdout 2>valgrind.log) &
    pids+=($!)
    names+=("$name")
    statuses+=("$status")
  done
  for i in "${!pids[@]}"; do
    local rc=0
    wait "${pids[$i]}" || rc=$?
    if [ "$rc" -ne "${statuses[$i]}" ]; then
      echo "MEMCHECK FAILURE in ${names[$i]} (status $rc, expected ${statuses[$i]}):" >&2
      tail -n 60 "$work/${names[$i]}/valgrind.log" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] && echo "memcheck: ${#runs[@]} runs, no error, nothing definitely lost"
  rm -rf "$work"
  return "$failed"
}

mode="${1:-all}"
case "$mode" in
  sanitize) run_sanitize ;;
  fuzz) run_fuzz ;;
  memcheck) run_memcheck ;;
  all)
    # Every stage runs, so one run reports every kind of failure.
    failed=()
    run_sanitize || failed+=(sanitize)
    run_fuzz || failed+=(fuzz)
    run_memcheck || failed+=(memcheck)
    if [ "${#failed[@]}" -gt 0 ]; then
      echo "robustness checks failed: ${failed[*]}" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: bash scripts/ci_robustness.sh [sanitize|fuzz|memcheck|all]" >&2
    exit 2
    ;;
esac
