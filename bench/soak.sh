#!/usr/bin/env bash
# A soak run of the real program: it records the stand-in game for MINUTES
# with a clip (F10) every 20 s, and each minute samples its resident memory,
# open descriptors, threads and the segment folder's size. Writes soak.csv
# and soak.png to OUT_DIR and ends with a verdict line: "soak: flat" or
# "soak: GROWING <what>".
#
#   bench/soak.sh [BUILD_DIR] [MINUTES=30] [OUT_DIR]
#
# CAPTURE_METHOD picks the capture ("window", the default window
# capture, or "screen-area"). Runs as root in private namespaces (see
# bench/program_harness.sh); needs gnuplot for the plot.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
minutes=${2:-30}
out=${3:-}

if [ "${SOAK_INSIDE:-}" != 1 ]; then
  [ -n "$out" ] || out=$(mktemp -d /tmp/zentrel-soak.XXXXXX)
  mkdir -p "$out"
  out=$(realpath "$out")
  # The whole run ends with its namespace, at the latest a few minutes late.
  SOAK_INSIDE=1 exec timeout -s KILL $((minutes * 60 + 300)) \
    unshare -m -p -f --kill-child --mount-proc --propagation private \
    -- dbus-run-session -- bash "$0" "$build" "$minutes" "$out"
fi

# shellcheck source=bench/program_harness.sh
source "$here/program_harness.sh"
capture_method=${CAPTURE_METHOD:-window}
# The program's own defaults: a 60 s buffer and 30 s clips. The 9:16 copy is
# off: re-encoding a 30 s clip every 20 s takes more than two cores, so its
# queue would grow by design and hide what the soak looks for.
buffer_seconds=60
short_clip_seconds=30
harness_pids=()
run=$(mktemp -d /tmp/zentrel-soak-run.XXXXXX)
trap 'shutdown_harness; rm -rf "$run"' EXIT
boot "$run" || { echo "soak: the program did not start recording"; exit 1; }

csv=$out/soak.csv
echo "minute,rss_kib,fds,threads,segments_kib,segment_files,clips_saved,clip_failures,recorder_crashes" > "$csv"
sample() {
  printf '%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$1" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")" \
    "$(ls "/proc/$app_pid/fd" | wc -l)" \
    "$(ls "/proc/$app_pid/task" | wc -l)" \
    "$(du -sk "$segments" 2> /dev/null | cut -f1)" \
    "$(files_in "$segments")" \
    "$(count 'INFO saved ')" \
    "$(count 'clip save failed|Disk almost full|could not stage clip')" \
    "$(count 'recorder crashed')" >> "$csv"
}

echo "soak: $minutes min, capture method $capture_method, program pid $app_pid, figures in $csv"
start=$SECONDS
next_clip=$((start + 20))
next_sample=$((start + 60))
sample 0
while [ $((SECONDS - start)) -lt $((minutes * 60)) ]; do
  kill -0 "$app_pid" 2> /dev/null || { echo "soak: the program ended early"; break; }
  if [ "$SECONDS" -ge "$next_clip" ]; then
    xdotool key F10
    next_clip=$((next_clip + 20))
  fi
  if [ "$SECONDS" -ge "$next_sample" ]; then
    sample $(((SECONDS - start + 30) / 60))
    tail -n 1 "$csv"
    next_sample=$((next_sample + 60))
  fi
  sleep 0.5
done
alive=$(kill -0 "$app_pid" 2> /dev/null && echo yes || echo no)
if [ "$alive" = yes ] && [ "$next_sample" -le $((start + minutes * 60)) ]; then
  sample "$minutes"
  tail -n 1 "$csv"
fi
quit_program
strays=$(live_encoders)
left=$(files_in "$segments")
echo "program alive to the end: $alive, exit $app_exit, $strays stray encoders, $left segment files left"

if command -v gnuplot > /dev/null; then
  gnuplot <<GP
set terminal png size 900,560 font ",9"
set output "$out/soak.png"
set datafile separator ","
set key autotitle columnhead top left
set multiplot layout 2,2 title "Zentrel soak: $minutes min, $capture_method, clip every 20 s"
set xlabel "minute"
set yrange [0:*]
plot "$csv" using 1:(\$2/1024) with linespoints title "resident memory (MiB)"
plot "$csv" using 1:3 with linespoints title "open descriptors"
plot "$csv" using 1:4 with linespoints title "threads"
plot "$csv" using 1:(\$5/1024) with linespoints title "segment folder (MiB)"
unset multiplot
GP
  echo "plot: $out/soak.png"
fi

# Verdict: the samples after a warm-up (the first 5 minutes, or the first
# third of a shorter run: the buffer fills in its first minute, caches and
# allocator pools settle after that) are split in thirds; the mean of the last
# third is compared with the mean of the first. Tolerances: memory may differ
# by 10% or 8 MiB, whichever is larger (allocator arenas and encoder output
# buffers move by a few MiB with the picture); descriptors and threads by 2
# (a clip's join or a banner call in flight at sampling time); the segment
# folder by 25% (segment sizes follow the picture's detail).
verdict=$(awk -F, -v minutes="$minutes" '
  NR == 1 { next }
  { m[n] = $1; rss[n] = $2; fds[n] = $3; thr[n] = $4; seg[n] = $5; n++ }
  function mean(a, from, to,   s, i) { s = 0; for (i = from; i < to; i++) s += a[i]; return s / (to - from) }
  END {
    warm = minutes >= 15 ? 5 : int(minutes / 3)
    first = 0; while (first < n && m[first] <= warm) first++
    k = int((n - first) / 3); if (k < 1) k = 1
    a = first; b = first + k; c = n - k
    if (c < a) { print "soak: too short to judge"; exit }
    out = ""
    d = mean(rss, c, n) - mean(rss, a, b); lim = mean(rss, a, b) * 0.10; if (lim < 8192) lim = 8192
    if (d > lim) out = out " rss"
    if (mean(fds, c, n) - mean(fds, a, b) > 2) out = out " descriptors"
    if (mean(thr, c, n) - mean(thr, a, b) > 2) out = out " threads"
    if (mean(seg, c, n) > 1.25 * mean(seg, a, b) + 1024) out = out " segments"
    printf "first third (minutes %d-%d) vs last third (minutes %d-%d): rss %.1f → %.1f MiB, fds %.1f → %.1f, threads %.1f → %.1f, segments %.1f → %.1f MiB\n",
      m[a], m[b - 1], m[c], m[n - 1], mean(rss, a, b) / 1024, mean(rss, c, n) / 1024,
      mean(fds, a, b), mean(fds, c, n), mean(thr, a, b), mean(thr, c, n),
      mean(seg, a, b) / 1024, mean(seg, c, n) / 1024
    print (out == "" ? "soak: flat" : "soak: GROWING" out)
  }' "$csv")
[ "$alive" = yes ] && [ "$strays" = 0 ] || verdict="${verdict%soak:*}soak: FAILED (program alive: $alive, stray encoders: $strays)"
echo "$verdict"
