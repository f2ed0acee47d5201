#!/usr/bin/env bash
# The program's processor time while idle (no game running), with the few
# processes of a bare session and with PROCESSES more of the user's sleeping
# beside it: the /proc watcher looks at every one of them each second. Rounds
# alternate the two cases; each measures SECONDS_PER_ROUND of utime+stime of
# the program (all its threads) from /proc/PID/stat. Prints each round, the
# medians and the spread, and the ratio of the two medians. Goal: below 0.2 %
# of a core with 300 processes.
#
#   bench/idle_cpu.sh [BUILD_DIR] [ROUNDS=3] [SECONDS_PER_ROUND=20] [PROCESSES=300]
#
# Runs as root in private namespaces (see bench/program_harness.sh), so only
# this run's processes are in its /proc.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
rounds=${2:-3}
seconds=${3:-20}
processes=${4:-300}

if [ "${IDLE_INSIDE:-}" != 1 ]; then
  IDLE_INSIDE=1 exec timeout -s KILL $((rounds * seconds * 2 + 300)) \
    unshare -m -p -f --kill-child --mount-proc --propagation private \
    -- dbus-run-session -- bash "$0" "$build" "$rounds" "$seconds" "$processes"
fi

# shellcheck source=bench/program_harness.sh
source "$here/program_harness.sh"
harness_pids=()
sleepers=()
run_dir=$(mktemp -d /tmp/zentrel-idle.XXXXXX)
end_sleepers() {
  [ ${#sleepers[@]} -gt 0 ] || return 0  # a bare wait would wait for every child
  for p in "${sleepers[@]}"; do kill "$p" 2>/dev/null; done
  wait "${sleepers[@]}" 2>/dev/null
  sleepers=()
}
# The program and the notification server end before their folders go.
trap 'end_sleepers; [ -n "${app_pid:-}" ] && quit_program; stop_notify_server; shutdown_harness;
  rm -rf "$run_dir"' EXIT

# As boot() does, without the game.
export USER=player HOME=$run_dir/player
export XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$run_dir/run TMPDIR=$run_dir/tmp
export XDG_STATE_HOME=$HOME/.local/state XDG_CACHE_HOME=$HOME/.cache NO_COLOR=1
export ZENTREL_WEB_BASE_URL=http://127.0.0.1:9
mkdir -p "$XDG_CONFIG_HOME/Zentrel" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
clips="$HOME/Videos/Roblox Clips"
log=$XDG_STATE_HOME/zentrel/zentrel.log
write_config screen-area 10
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp > "$run_dir/display" 2>/dev/null &
harness_pids+=("$!")
for _ in $(seq 100); do grep -q . "$run_dir/display" 2>/dev/null && break; sleep 0.1; done
read -r display < "$run_dir/display"
export DISPLAY=:$display
start_notify_server
"$build/zentrel" > "$run_dir/zentrel.out" 2>&1 &
app_pid=$!
wait_for "tray ready" 1 40 || { echo "idle: the program did not start"; exit 1; }
sleep 3  # start-up work done

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$app_pid/stat"; }
# The same in nanoseconds, summed over the threads: a tick is 0.05 % of a
# core over 20 s, too coarse for the goal.
cpu_ns() { cat "/proc/$app_pid"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
# percent_of_core: the program's share of one core over the next round, by
# schedstat, with utime+stime beside it as "(ticks: N %)".
percent_of_core() {
  local before after ns_before ns_after
  before=$(cpu_ticks)
  ns_before=$(cpu_ns)
  sleep "$seconds"
  after=$(cpu_ticks)
  ns_after=$(cpu_ns)
  awk -v d=$((after - before)) -v hz="$ticks_per_second" -v s="$seconds" \
    -v ns=$((ns_after - ns_before)) \
    'BEGIN { printf "%.3f (ticks: %.2f)", 100 * ns / 1e9 / s, 100 * d / hz / s }'
}
spawn_sleepers() {
  for _ in $(seq "$processes"); do sleep 100000 & sleepers+=("$!"); done
  sleep 12  # past the watcher's settling time: no longer new to it
}

bare=() loaded=()
for r in $(seq "$rounds"); do
  read -r b b_ticks <<< "$(percent_of_core)"
  spawn_sleepers
  read -r l l_ticks <<< "$(percent_of_core)"
  bare+=("$b") loaded+=("$l")
  pids=(/proc/[0-9]*)
  echo "round $r: ${#pids[@]} processes $l % of a core $l_ticks;" \
    "bare session $b % $b_ticks"
  end_sleepers
done
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.3f %% (min %.3f, max %.3f, %d rounds)", m, v[1], v[NR], NR }'; }
echo "idle, bare session: $(stats "${bare[@]}")"
echo "idle, $processes more processes: $(stats "${loaded[@]}")"
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v a="$(median "${loaded[@]}")" -v b="$(median "${bare[@]}")" \
  'BEGIN { if (b > 0) printf "ratio %.2f (with/without)\n", a / b; else print "ratio: bare is 0" }'
awk -v a="$(median "${loaded[@]}")" \
  'BEGIN { print (a < 0.2 ? "goal met: below 0.2 %" : "goal missed: 0.2 % or more") }'
