#!/usr/bin/env bash
# Disk writes of recording: the real program records the stand-in game for
# SECONDS with no clip saved, once with the recorded seconds in memory (the
# runtime folder a tmpfs with room, as a desktop session's /run/user/UID is)
# and once in the temporary folder on disk (the runtime folder too small for
# the buffer). Each round reads write_bytes of /proc/PID/io of the program
# and of its encoder at the start and the end, and scales the sum to an
# hour. Goal: 0 bytes an hour with the buffer in memory. Prints one line per
# round and a summary with the spread over ROUNDS.
#
#   bench/buffer_disk_writes.sh [BUILD_DIR] [SECONDS=60] [ROUNDS=3]
#
# CAPTURE_METHOD picks the capture ("screen-area", the default here, or
# "window"). Runs as root in private namespaces (see bench/program_harness.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
seconds=${2:-60}
rounds=${3:-3}

if [ "${DISK_WRITES_INSIDE:-}" != 1 ]; then
  DISK_WRITES_INSIDE=1 exec timeout -s KILL $(((seconds + 90) * rounds * 2 + 60)) \
    unshare -m -p -f --kill-child --mount-proc --propagation private \
    -- dbus-run-session -- bash "$0" "$build" "$seconds" "$rounds"
fi

# shellcheck source=bench/program_harness.sh
source "$here/program_harness.sh"
capture_method=${CAPTURE_METHOD:-screen-area}
buffer_seconds=60
short_clip_seconds=30

runtime_with_room() { mount -t tmpfs -o size=1g,mode=0700 tmpfs "$XDG_RUNTIME_DIR"; }
runtime_too_small() { mount -t tmpfs -o size=8m,mode=0700 tmpfs "$XDG_RUNTIME_DIR"; }

write_bytes() { awk '/^write_bytes:/ {print $2}' "/proc/$1/io" 2> /dev/null || echo 0; }

# measure PLACE: one round; prints "PLACE BYTES_PER_HOUR SEGMENT_FOLDER ENCODER_RESTARTS".
measure() {
  local place=$1 run encoder app0 enc0 app1 enc1 starts0 starts1
  harness_pids=()
  run=$(mktemp -d /var/tmp/zentrel-writes.XXXXXX)
  if [ "$place" = memory ]; then before_start=runtime_with_room; else before_start=runtime_too_small; fi
  if ! boot "$run"; then
    echo "buffer_disk_writes: the program did not start recording" >&2
    shutdown_harness
    rm -rf "$run"
    return 1
  fi
  sleep 5  # past the encoder's start and its first segments
  encoder=$(encoder_pid)
  app0=$(write_bytes "$app_pid")
  enc0=$(write_bytes "$encoder")
  starts0=$(count "recorder started")
  sleep "$seconds"
  app1=$(write_bytes "$app_pid")
  enc1=$(write_bytes "$encoder")
  starts1=$(count "recorder started")
  echo "$place $(((app1 - app0 + enc1 - enc0) * 3600 / seconds)) $segments $((starts1 - starts0))"
  quit_program > /dev/null 2>&1
  shutdown_harness
  umount "$XDG_RUNTIME_DIR" 2> /dev/null
  rm -rf "$run"
}

results=()
for round in $(seq "$rounds"); do
  for place in memory disk; do
    line=$(measure "$place") || exit 1
    read -r p bytes folder restarts <<< "$line"
    echo "round $round, $p: $((bytes / 1000000)) MB/h written ($bytes bytes/h), segments in $folder, $restarts encoder restarts"
    results+=("$p $bytes")
  done
done

summary() {
  printf '%s\n' "${results[@]}" | awk -v p="$1" '$1 == p {
      v[n++] = $2 / 1e6; s += $2 / 1e6
      if (n == 1 || $2 / 1e6 < lo) lo = $2 / 1e6
      if (n == 1 || $2 / 1e6 > hi) hi = $2 / 1e6 }
    END { printf "%s: mean %.1f MB/h, spread %.1f–%.1f over %d rounds", p, s / n, lo, hi, n }'
}
echo "buffer_disk_writes: $capture_method, ${seconds}s rounds, 16 Mbit/s: $(summary memory); $(summary disk)"
