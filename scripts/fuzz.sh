#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, AddressSanitizer + UBSan) in
# build-fuzz and runs each for SECONDS on a scratch copy of its seed corpus.
#   scripts/fuzz.sh SECONDS [--keep] [TARGET...]
# --keep copies new corpus entries back into fuzz/corpus/<name>/ (only then
# is the repository's corpus written). A crash input is left in
# build-fuzz/fuzz-runs/<name>/ and named in the output.
# Prints one line per target and last "N passed, N failed".
# ZENTREL_FUZZ_BUILD names another build folder (the test command shares its
# clang build with the fuzz targets).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh SECONDS [--keep] [TARGET...]}
shift
keep=0
targets=()
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    *) targets+=("$arg") ;;
  esac
done

build=${ZENTREL_FUZZ_BUILD:-build-fuzz}
mkdir -p "$build"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja \
  -DZENTREL_FUZZ=ON -DZENTREL_BENCH=OFF >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log"; echo "configure failed"; exit 1; }
ninja -C "$build" -j"${ZENTREL_JOBS:-2}" zentrel_fuzz >/dev/null ||
  { ninja -C "$build" -j1 zentrel_fuzz | tail -40; echo "build failed"; exit 1; }

if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

passed=0
failed=0
for name in "${targets[@]}"; do
  bin=$build/fuzz/${name}_fuzz
  work=$build/fuzz-runs/$name
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -r fuzz/corpus/"$name"/. "$work/corpus/" 2>/dev/null
  log=$work/log.txt
  # One process, no workers: the seeds first, as regression cases, then a
  # timed run on the copy.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))
  entries=$(find "$work/corpus" -type f | wc -l)
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
    echo "PASS $name: ${runs:-0} runs in ${seconds}s (~${rate}/s), corpus $entries"
    if [ $keep -eq 1 ]; then
      "$bin" -merge=1 fuzz/corpus/"$name" "$work/corpus" >>"$log" 2>&1
    fi
  else
    failed=$((failed + 1))
    crash=$(ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -1)
    echo "FAIL $name: exit $rc, input ${crash:-none}, log $log"
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
