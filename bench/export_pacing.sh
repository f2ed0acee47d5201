#!/usr/bin/env bash
# What a game loses to a 9:16 export: a CPU-bound stand-in game's throughput
# alone, beside a paced export (read at the clip's rate, -re) and beside an
# unpaced one (as fast as it goes), both at niceness 19 as the program runs
# them. Prints one line per case: the game's work per second against alone,
# and how long the export took.
#
#   bench/export_pacing.sh [CLIP_SECONDS] [GAME_THREADS] [ROUNDS]
#
# CLIP_SECONDS (default 20) is the landscape clip's length; GAME_THREADS
# (default: the cores this shell may use) the game's busy threads; ROUNDS
# (default 3) how often the three cases run, in turn, each figure the
# median of its rounds. Needs ffmpeg, bc and a C compiler. Other work on the
# machine skews every figure: run it on an otherwise idle machine.
set -euo pipefail
seconds=${1:-20}
cores=$(nproc)
threads=${2:-$cores}
rounds=${3:-3}
work=$(mktemp -d /tmp/zentrel-export-pacing.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The stand-in game: THREADS threads spinning on arithmetic for SECONDS,
# then the loops they ran per second, summed.
cat > "$work/game.c" <<'C'
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
static atomic_int stop;
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static void *spin(void *out) {
  unsigned long long loops = 0; volatile double x = 1.0;
  while (!atomic_load_explicit(&stop, memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 0.0000001;
    ++loops;
  }
  *(unsigned long long *)out = loops;
  return NULL;
}
int main(int argc, char **argv) {
  int n = atoi(argv[1]); double secs = atof(argv[2]);
  pthread_t t[256]; unsigned long long loops[256]; double begin = now();
  for (int i = 0; i < n; ++i) pthread_create(&t[i], NULL, spin, &loops[i]);
  struct timespec d = {(time_t)secs, (long)((secs - (time_t)secs) * 1e9)};
  nanosleep(&d, NULL);
  atomic_store(&stop, 1);
  unsigned long long all = 0;
  for (int i = 0; i < n; ++i) { pthread_join(t[i], NULL); all += loops[i]; }
  printf("%.0f\n", all / (now() - begin));
  return 0;
}
C
cc -O2 -pthread -o "$work/game" "$work/game.c"

# A landscape clip as the program saves them: 1280×720 at 60 fps.
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=60" -t "$seconds" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/landscape.mp4"

# export PACED: the program's 9:16 command (postprocess::vertical_arguments)
# at niceness 19; prints its wall time in seconds.
export_clip() {
  local re=() t0
  [ "$1" = paced ] && re=(-re)
  t0=$(date +%s.%N)
  nice -n 19 ffmpeg -hide_banner -loglevel error "${re[@]}" -i "$work/landscape.mp4" \
    -vf "crop=ih*9/16:ih,scale=1080:1920" -r 30 -c:v libx264 -preset ultrafast \
    -tune zerolatency -sc_threshold 0 -b:v 8M -c:a copy -movflags +faststart \
    -y "$work/vertical.mp4"
  echo "$(date +%s.%N) - $t0" | bc
}

# game_beside CASE: the game's loops per second over the clip's length,
# with an export of CASE (none, paced, unpaced) running beside it.
game_beside() {
  local out=$work/game-$1.txt export_pid=""
  "$work/game" "$threads" "$seconds" > "$out" &
  local game_pid=$!
  if [ "$1" != none ]; then
    export_clip "$1" > "$work/export-$1.txt" &
    export_pid=$!
  fi
  wait "$game_pid"
  [ -n "$export_pid" ] && wait "$export_pid"
  cat "$out"
}

# median: the middle of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); game: $threads busy threads; clip: ${seconds}s; $rounds rounds"
for ((r = 1; r <= rounds; r++)); do
  for case in none paced unpaced; do
    game_beside "$case" >> "$work/loops-$case.txt"
    [ "$case" = none ] || cat "$work/export-$case.txt" >> "$work/took-$case.txt"
  done
done
alone=$(median < "$work/loops-none.txt")
for case in paced unpaced; do
  loops=$(median < "$work/loops-$case.txt")
  took=$(median < "$work/took-$case.txt")
  printf '%-8s game at %5.1f%% of alone, export took %5.1f s (%.2f× the clip)\n' \
    "$case" "$(echo "100 * $loops / $alone" | bc -l)" "$took" "$(echo "$took / $seconds" | bc -l)"
done
# The export alone, for its own speed on this machine.
printf '%-8s export took %5.1f s with no game beside it\n' "unpaced" "$(export_clip unpaced)"
