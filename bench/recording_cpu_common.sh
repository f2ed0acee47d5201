# shellcheck shell=bash
# shellcheck disable=SC2154 # method, goal and encoder_must_hold: set by the sourcing script
# Shared part of the recording CPU scripts (bench/recording_cpu.sh,
# bench/window_recording_cpu.sh, bench/portal_recording_cpu.sh); sourced, not
# run. The sourcing script sets
#   method         crop|window, passed to tools/record_once
#   goal           the ratio to stay under
#   encoder_must_hold  words the encoder's command line must hold
#   bare_command   function DIR: sets bare_cmd to the command run bare, its
#                  segments written to DIR
# and then calls run_comparison BUILD_DIR. A script for another display may
# also redefine start_display_and_game and outside_pids (the display's own
# processes, measured apart from the runs' trees), set game_tool,
# needed_programs, outside_column and outside_name, and define
# bare_reader_pid (the bare run's frame reader, shown as its "own") and
# inspect_segments (called with a run's segment folder, mode and round).
#
# Method. On a private Xvfb (1920x1080) the stand-in game draws a 1280x720
# window that changes every frame at 60 fps. ROUNDS times, in the order
# backend, bare, idle:
#   backend  record_once records RUN_SECONDS through the back end;
#   bare     the command from bare_command, the encoder's own arguments as the
#            back end's encoder ran them (read from /proc/PID/cmdline of the
#            system ffmpeg the back end started), killed with SIGKILL after
#            RUN_SECONDS as the back end kills its encoder;
#   idle     nothing but the game, for the X server's own rate.
# Alternating the modes spreads the load of other work on the machine over
# both sides; the median of the per-round ratios and their spread say how
# much it still moves them.
#
# The figure compared is the steady recording rate: user+system CPU of every
# process of the run's tree (/proc/PID/stat, which sums all threads of a
# process) between WARMUP_SECONDS after the start and two seconds before the
# end, divided by that wall time: for backend record_once (capture thread,
# copies, pipe writes, everything) and its encoder, for bare the encoder
# (and `timeout`). Start-up (library loading, encoder set-up, helpers the
# back end runs once) is left out: a recording runs for hours. The whole
# run's tree CPU from wait4 (/usr/bin/time), start-up included, is shown
# too ("whole", per second of the run).
# The X server does the window copy on both sides but also draws the game;
# it is not in the trees. Its rate over the idle run's is shown per run
# ("xserver") and a second ratio adds it to both sides.
# "frames" is the video frames in the run's segments (the same on both
# sides, or the comparison is off), "faults" the steady minor page faults of
# the tree per second, "busy" the whole machine's busy cores in the window.
#
# Environment: RUN_SECONDS (default 12) per run, WARMUP_SECONDS (default 4),
# KEEP_WORK (set: keep the work folder with logs and readings),
# ROUNDS (default 5), BACKEND_ENV (extra NAME=VALUE words for the back end,
# for experiments).

run_seconds=${RUN_SECONDS:-12}
warmup_seconds=${WARMUP_SECONDS:-4}
rounds=${ROUNDS:-5}
((run_seconds >= warmup_seconds + 4)) || { echo "RUN_SECONDS must be WARMUP_SECONDS + 4 or more" >&2; exit 2; }

work="" xvfb_pid="" game_pid="" run_pid=""  # what we started and have not reaped
extra_pids=()                                # more of it, for scripts that start other displays
game_tool=${game_tool:-tools/sober}
needed_programs=(${needed_programs[@]+"${needed_programs[@]}"})
((${#needed_programs[@]} > 0)) || needed_programs=(Xvfb xdotool)
outside_column=${outside_column:-xserver}
outside_name=${outside_name:-X server}

# Kills a process we started and the children it started, children first.
kill_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "$run_pid" "$game_pid" "$xvfb_pid" ${extra_pids[@]+"${extra_pids[@]}"}; do
    [[ -n $pid ]] || continue
    kill_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  [[ -z $work || -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}

start_display_and_game() {
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
  [[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  DISPLAY=":$(tr -d '\n' <"$work/display")"
  export DISPLAY

  "$game" --geometry 1280x720+320+180 --no-log >"$work/game.log" 2>&1 &
  game_pid=$!
  # shellcheck disable=SC2034 # read by the window script's bare_command
  if ! game_window=$(timeout 10 xdotool search --sync --onlyvisible --class org.vinegarhq.Sober | head -n 1); then
    echo "the stand-in game window did not appear" >&2
    exit 1
  fi
  sleep 1  # let it settle into its frame loop
}

# The display's own processes, outside the runs' trees.
outside_pids() { echo "$xvfb_pid"; }

# --- measuring helpers ----------------------------------------------------

clock_ticks=$(getconf CLK_TCK)

# Ticks difference as cores over `wall` seconds.
ticks_per_s() { awk -v d="$(($2 - $1))" -v hz="$clock_ticks" -v w="$3" 'BEGIN { printf "%.3f", d / hz / w }'; }

# The value of "name=value" in a line of words.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

# Video frames in the segments of a folder.
frames_in() {
  local total=0 n segment
  for segment in "$1"/seg-*.ts; do
    [[ -e $segment ]] || continue
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of default=nw=1:nk=1 "$segment" 2>/dev/null | head -n 1)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

encoder_cmd=()  # the encoder's command line, from the first backend run
results=()      # "round mode cores own_cores xserver_cores whole_cores" per run
xserver_idle=() # the X server's rate while idle, per round

print_row() {  # round mode cores own whole faults/s xserver frames busy load
  printf '%-5s %-8s %6s %6s %6s %8s %7s %6s %5s %5s\n' "$@"
}

# Runs "$@" under /usr/bin/time in the background, sets run_pid; the times
# go to $1.time.
timed_start() {
  local base=$1
  shift
  /usr/bin/time -o "$base.time" -f '%e %U %S' "$@" >"$base.log" 2>&1 &
  run_pid=$!
}

# Waits for the timed run and sets wall and cpu (tree user+system).
timed_finish() {
  wait "$run_pid" || true  # a killed encoder makes a non-zero status
  run_pid=""
  read -r wall cpu < <(awk 'END { printf "%s %.3f\n", $1, $2 + $3 }' "$1.time")
}

# Records the encoder's command line from a running back end.
read_encoder_cmd() {
  local log=$1 encoder_pid=""
  for _ in $(seq 200); do
    encoder_pid=$(sed -n 's/.*started (pid \([0-9]*\)).*/\1/p' "$log" | head -n 1)
    [[ -n $encoder_pid ]] && break
    sleep 0.05
  done
  [[ -n $encoder_pid ]] || { echo "back end did not start:" >&2; cat "$log" >&2; exit 1; }
  mapfile -d '' -t encoder_cmd <"/proc/$encoder_pid/cmdline"
  if [[ " ${encoder_cmd[*]} " != *"$encoder_must_hold"* ]]; then
    echo "the encoder's command lacks \"$encoder_must_hold\": ${encoder_cmd[*]}" >&2
    exit 1
  fi
  printf '%q ' "${encoder_cmd[@]}" >"$work/encoder_cmd"
}

# A process and all its descendants.
tree_pids() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null); do tree_pids "$child"; done
}

# One reading, in a single process so that it is quick under load: the
# uptime, the machine's busy ticks and "pid ticks minor_faults" of each
# process given (gone ones left out).
snapshot() {
  local files=(/proc/uptime /proc/stat) pid
  for pid in "$@"; do [[ -r /proc/$pid/stat ]] && files+=("/proc/$pid/stat"); done
  awk 'FILENAME == "/proc/uptime" { print "uptime", $1; nextfile }
       FILENAME == "/proc/stat" { if ($1 == "cpu") { total = 0; for (i = 2; i <= NF; i++) total += $i
                                                     print "busy", total - $5 - $6 }
                                  next }
       { print $1, $14 + $15, $10; nextfile }' "${files[@]}" 2>/dev/null
}

# Between two snapshots: "seconds busy_ticks tree_ticks tree_faults
# own_ticks outside_ticks lost", where the tree is every pid but the
# outside ones ($4, words; those in both snapshots are summed), own is $3's
# and lost counts tree processes gone by the second.
snapshot_delta() {
  awk -v own="$3" -v outside="$4" '
    BEGIN { n = split(outside, list, " "); for (i = 1; i <= n; i++) out[list[i]] = 1 }
    NR == FNR { v[$1] = $2; f[$1] = $3; if ($1 ~ /^[0-9]+$/ && !($1 in out)) tree[$1] = 1; next }
    { w[$1] = $2; g[$1] = $3 }
    END {
      for (p in tree) {
        if (!(p in w)) { lost++; continue }
        dt += w[p] - v[p]; df += g[p] - f[p]
      }
      for (p in out) if ((p in v) && (p in w)) dx += w[p] - v[p]
      print w["uptime"] - v["uptime"], w["busy"] - v["busy"], dt + 0, df + 0,
            (own in w) ? w[own] - v[own] : 0, dx + 0, lost + 0
    }' "$1" "$2"
}

# Sleeps until `seconds` after the uptime `since`.
sleep_until() { sleep "$(awk -v s="$1" -v d="$2" '{ t = s + d - $1; print (t > 0 ? t : 0) }' /proc/uptime)"; }

# One measured run; $2 is backend, bare or idle.
run_one() {
  local round=$1 mode=$2
  local base=$work/$mode$round dir=$work/$mode$round.segments
  local load started wall cpu own=- frames=-
  mkdir -p "$dir"
  load=$(cut -d' ' -f1 /proc/loadavg)
  started=$(cut -d' ' -f1 /proc/uptime)
  case $mode in
    backend)
      # shellcheck disable=SC2086 # BACKEND_ENV is words on purpose
      timed_start "$base" env ${BACKEND_ENV:-} "$driver" "$method" "$dir" "$run_seconds"
      ((${#encoder_cmd[@]} > 0)) || read_encoder_cmd "$base.log"
      ;;
    bare)
      bare_command "$dir"
      timed_start "$base" timeout --foreground -s KILL "$run_seconds" "${bare_cmd[@]}"
      ;;
    idle) timed_start "$base" sleep "$run_seconds" ;;
  esac

  # The steady window: from the warm-up's end to two seconds before the end.
  sleep_until "$started" "$warmup_seconds"
  local pids own_pid outside
  mapfile -t pids < <(tree_pids "$run_pid")
  own_pid=$(pgrep -P "$run_pid" | head -n 1)
  if [[ $mode == bare ]] && declare -F bare_reader_pid >/dev/null; then own_pid=$(bare_reader_pid "${pids[@]}"); fi
  outside=$(outside_pids | tr '\n' ' ')
  # shellcheck disable=SC2086 # the outside pids are words
  snapshot "${pids[@]}" $outside >"$base.snap0"
  sleep_until "$started" $((run_seconds - 2))
  # shellcheck disable=SC2086
  snapshot "${pids[@]}" $outside >"$base.snap1"
  local steady busy_ticks tree_ticks steady_faults own_ticks x_ticks lost
  read -r steady busy_ticks tree_ticks steady_faults own_ticks x_ticks lost \
    < <(snapshot_delta "$base.snap0" "$base.snap1" "$own_pid" "$outside")
  if ((lost > 0)); then
    echo "round $round $mode: a process ended inside the steady window (machine too slow?); run left out" >&2
    timed_finish "$base"
    rm -rf "$dir"
    return
  fi

  timed_finish "$base"
  if [[ $mode == backend ]]; then
    grep -q '^record_once: ' "$base.log" || {
      echo "record_once failed:" >&2
      cat "$base.log" >&2
      exit 1
    }
    wall=$(field encoder_s "$(grep '^record_once: ' "$base.log")")  # the encoder's lifetime
    own=$(ticks_per_s 0 "$own_ticks" "$steady")
  elif [[ $mode == bare && -n $own_pid ]] && declare -F bare_reader_pid >/dev/null; then
    own=$(ticks_per_s 0 "$own_ticks" "$steady")
  fi
  local cores xserver busy whole
  cores=$(ticks_per_s 0 "$tree_ticks" "$steady")
  xserver=$(ticks_per_s 0 "$x_ticks" "$steady")
  busy=$(ticks_per_s 0 "$busy_ticks" "$steady")
  whole=$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.3f", c / w }')
  [[ $mode == idle ]] || frames=$(frames_in "$dir")
  if [[ $mode != idle ]] && declare -F inspect_segments >/dev/null; then inspect_segments "$dir" "$mode" "$round"; fi
  rm -rf "$dir"
  if [[ $mode == idle ]]; then
    xserver_idle[round]=$xserver
  else
    results+=("$round $mode $cores ${own/-/0} $xserver $whole")
  fi
  print_row "$round" "$mode" "$cores" "$own" "$whole" \
    "$(awk -v f="$steady_faults" -v w="$steady" 'BEGIN { printf "%.0f", f / w }')" "$xserver" "$frames" \
    "$busy" "$load"
}

summarize() {
  local idle_rows="" round
  for round in "${!xserver_idle[@]}"; do idle_rows+="$round idle ${xserver_idle[round]}"$'\n'; done
  { printf '%s' "$idle_rows"; printf '%s\n' "${results[@]}"; } |
    awk -v goal="$goal" -v outside="$outside_name" -v reader="$(declare -F bare_reader_pid >/dev/null && echo 1)" '
    function median(list, n,   sorted, i, j, t) {
      for (i = 1; i <= n; i++) sorted[i] = list[i]
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
          t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
        }
      lowest = sorted[1]; highest = sorted[n]
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    function report(name, list, n,   m) {
      m = median(list, n)
      printf "%-34s median %.3f  spread %.3f..%.3f (%d rounds)\n", name, m, lowest, highest, n
    }
    $2 == "idle"    { idle[$1] = $3 }
    $2 == "backend" { a[$1] = $3; own[$1] = $4; xa[$1] = $5; wa[$1] = $6 }
    $2 == "bare"    { b[$1] = $3; bown[$1] = $4; xb[$1] = $5; wb[$1] = $6 }
    END {
      n = 0
      for (r in a) if (r in b && r in idle) {
        n++
        ratio[n] = a[r] / b[r]
        alone[n] = (a[r] - own[r]) / b[r]
        whole[n] = wa[r] / wb[r]
        ca[n] = a[r]; cb[n] = b[r]; co[n] = own[r]; cbo[n] = bown[r]
        xda[n] = xa[r] - idle[r]; xdb[n] = xb[r] - idle[r]
        xs[n] = (a[r] + xda[n]) / (b[r] + xdb[n])
      }
      if (n == 0) exit 1
      report("backend cores (steady)", ca, n)
      report("  of it record_once itself", co, n)
      report("bare cores (steady)", cb, n)
      if (reader) report("  of it the bare frame reader", cbo, n)
      report(outside " extra cores, backend", xda, n)
      report(outside " extra cores, bare", xdb, n)
      report("ratio encoder alone", alone, n)
      report("ratio whole runs (with start-up)", whole, n)
      report("ratio with " outside " on both sides", xs, n)
      # Per-run noise on this machine is mostly not shared within a round,
      # so the ratio of the two medians is shown beside the paired one.
      mb = median(cb, n); printf "%-34s %.3f\n", "ratio of medians (steady)", median(ca, n) / mb
      report("RATIO backend / bare (steady)", ratio, n)
      printf "goal: RATIO <= %.2f\n", goal
    }'
}

# Checks tools, starts the display and game, runs the rounds, prints rows
# and the summary.
run_comparison() {
  build_dir=$(realpath "${1:-build}")
  driver=$build_dir/tools/record_once
  game=$build_dir/$game_tool
  local program
  for program in "$driver" "$game"; do
    if [[ ! -x $program ]]; then
      echo "missing $program; build it: ninja -C $build_dir record_once $(basename "$game_tool")" >&2
      exit 1
    fi
  done
  for program in "${needed_programs[@]}" ffmpeg ffprobe /usr/bin/time timeout; do
    command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
  done

  work=$(mktemp -d "${TMPDIR:-/tmp}/recording-cpu.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  start_display_and_game

  echo "recording 1280x720@60 of the stand-in game window ($method) on ${display_text:-Xvfb $DISPLAY}," \
    "$rounds rounds of ${run_seconds}s (steady after ${warmup_seconds}s), $(nproc) cores${BACKEND_ENV:+, backend env: $BACKEND_ENV}"
  print_row round mode cores own whole faults/s "$outside_column" frames busy load1
  local round
  for ((round = 1; round <= rounds; round++)); do
    run_one "$round" backend
    run_one "$round" bare
    run_one "$round" idle
  done
  echo "encoder command: $(cat "$work/encoder_cmd")"
  bare_command "$work/bare"
  echo "bare command: ${bare_cmd[*]}"
  summarize
}
