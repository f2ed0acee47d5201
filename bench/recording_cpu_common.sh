# Shared part of the recording CPU scripts (bench/recording_cpu.sh,
# bench/window_recording_cpu.sh); sourced, not run. The sourcing script sets
#   method         crop|window, passed to tools/record_once
#   goal           the ratio to stay under
#   check_encoder  function: fails when the encoder command ("${encoder_cmd[@]}")
#                  is not the one expected
#   bare_command   function DIR: sets bare_cmd to the command run bare, its
#                  segments written to DIR
# and then calls run_comparison BUILD_DIR.
#
# Method. On a private Xvfb (1920x1080) the stand-in game draws a 1280x720
# window that changes every frame at 60 fps. ROUNDS times, in the order
# backend, bare, idle:
#   backend  record_once records RUN_SECONDS through the back end;
#   bare     the command from bare_command, the encoder's own arguments as the
#            back end's encoder ran them (read from /proc/PID/cmdline after
#            the bundle program has exec'd the system ffmpeg, so after its
#            translation), killed with SIGKILL after RUN_SECONDS as the back
#            end kills its encoder;
#   idle     nothing but the game, RUN_SECONDS, for the X server's own rate.
# CPU is user+system time from wait4 (/usr/bin/time) of the whole process
# tree: for backend record_once with all its threads plus every child (the
# encoder and start-up helpers), for bare `timeout` plus the encoder. Each
# is divided by the run's wall time, so runs of slightly different lengths
# compare as cores (the back end's wall time is its encoder's lifetime: its
# start-up before the encoder runs is short but would dilute). The X server (which does the window copy on both sides)
# is not in the trees; its extra rate over the idle run is shown per run
# (xserver) and in a second ratio that adds it to both sides. "frames" is
# the video frames in the run's segments (same rate on both sides, or the
# comparison is off), "faults" the tree's minor page faults per second,
# "busy" the whole machine's busy cores (interference from other work).
# Summary: per-round ratios backend/bare, their median and spread
# (lowest..highest); "encoder alone" leaves out record_once's own CPU and
# start-up helpers.
#
# Environment: RUN_SECONDS (default 10) per run, ROUNDS (default 5),
# BACKEND_ENV (extra NAME=VALUE words for the back end, for experiments).

run_seconds=${RUN_SECONDS:-10}
rounds=${ROUNDS:-5}

work="" xvfb_pid="" game_pid="" run_pid=""  # what we started and have not reaped

# Kills a process we started and the children it started, children first.
kill_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "$run_pid" "$game_pid" "$xvfb_pid"; do
    [[ -n $pid ]] || continue
    kill_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  [[ -z $work ]] || rm -rf "$work"
}

start_display_and_game() {
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
  [[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  DISPLAY=":$(tr -d '\n' <"$work/display")"
  export DISPLAY

  "$game" --geometry 1280x720+320+180 >"$work/game.log" 2>&1 &
  game_pid=$!
  if ! game_window=$(timeout 10 xdotool search --sync --onlyvisible --class Roblox | head -n 1); then
    echo "the stand-in game window did not appear" >&2
    exit 1
  fi
  sleep 1  # let it settle into its frame loop
}

# --- measuring helpers ----------------------------------------------------

clock_ticks=$(getconf CLK_TCK)

# Busy CPU ticks of the whole machine.
machine_ticks() {
  awk '/^cpu / { total = 0; for (i = 2; i <= NF; i++) total += $i; print total - $5 - $6 }' /proc/stat
}

# User+system ticks of one process (its threads and reaped children excluded).
process_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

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
results=()      # "round mode cores own_cores helpers_cores xserver_cores" per run
xserver_idle=() # the X server's rate while idle, per round

print_row() {  # round mode wall cores own faults/s xserver frames busy load
  printf '%-5s %-8s %6s %6s %6s %9s %7s %6s %5s %5s\n' "$@"
}

# Runs "$@" under /usr/bin/time in the background, sets run_pid; the times
# go to $1.time.
timed_start() {
  local base=$1
  shift
  /usr/bin/time -o "$base.time" -f '%e %U %S %R' "$@" >"$base.log" 2>&1 &
  run_pid=$!
}

# Waits for the timed run and sets wall, cpu (tree user+system) and faults
# (tree minor page faults).
timed_finish() {
  wait "$run_pid" || true  # a killed encoder makes a non-zero status
  run_pid=""
  read -r wall cpu faults < <(awk 'END { printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$1.time")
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
  for _ in $(seq 100); do
    [[ $(readlink "/proc/$encoder_pid/exe" 2>/dev/null) != "$(realpath "$standin")" ]] && break
    sleep 0.02
  done
  mapfile -d '' -t encoder_cmd <"/proc/$encoder_pid/cmdline"
  check_encoder
  printf '%q ' "${encoder_cmd[@]}" >"$work/encoder_cmd"
}

# One measured run; $2 is backend, bare or idle.
run_one() {
  local round=$1 mode=$2
  local base=$work/$mode$round dir=$work/$mode$round.segments
  local load busy_before x_before wall cpu faults own=- helpers=0 frames=-
  mkdir -p "$dir"
  load=$(cut -d' ' -f1 /proc/loadavg)
  busy_before=$(machine_ticks)
  x_before=$(process_ticks "$xvfb_pid")
  case $mode in
    backend)
      # shellcheck disable=SC2086 # BACKEND_ENV is words on purpose
      timed_start "$base" env ${BACKEND_ENV:-} "$driver" "$method" "$bundle" "$dir" "$run_seconds"
      ((${#encoder_cmd[@]} > 0)) || read_encoder_cmd "$base.log"
      ;;
    bare)
      bare_command "$dir"
      timed_start "$base" timeout --foreground -s KILL "$run_seconds" "${bare_cmd[@]}"
      ;;
    idle) timed_start "$base" sleep "$run_seconds" ;;
  esac
  timed_finish "$base"
  local x_after busy_after
  x_after=$(process_ticks "$xvfb_pid")
  busy_after=$(machine_ticks)
  if [[ $mode == backend ]]; then
    local line
    line=$(grep '^record_once: ' "$base.log") || {
      echo "record_once failed:" >&2
      cat "$base.log" >&2
      exit 1
    }
    wall=$(field encoder_s "$line")  # from the encoder's start, as for bare
    own=$(awk -v c="$(field self_cpu_s "$line")" -v w="$wall" 'BEGIN { printf "%.3f", c / w }')
    helpers=$(awk -v c="$(field helpers_cpu_s "$line")" -v w="$wall" 'BEGIN { printf "%.3f", c / w }')
  fi
  local xserver busy cores
  xserver=$(ticks_per_s "$x_before" "$x_after" "$wall")
  busy=$(ticks_per_s "$busy_before" "$busy_after" "$wall")
  cores=$(awk -v c="$cpu" -v w="$wall" 'BEGIN { printf "%.3f", c / w }')
  [[ $mode == idle ]] || frames=$(frames_in "$dir")
  rm -rf "$dir"
  if [[ $mode == idle ]]; then
    xserver_idle[round]=$xserver
  else
    results+=("$round $mode $cores ${own/-/0} $helpers $xserver")
  fi
  print_row "$round" "$mode" "$wall" "$cores" "$own" \
    "$(awk -v f="$faults" -v w="$wall" 'BEGIN { printf "%.0f", f / w }')" "$xserver" "$frames" \
    "$busy" "$load"
}

summarize() {
  local idle_rows="" round
  for round in "${!xserver_idle[@]}"; do idle_rows+="$round idle ${xserver_idle[round]}"$'\n'; done
  { printf '%s' "$idle_rows"; printf '%s\n' "${results[@]}"; } | awk -v goal="$goal" '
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
    $2 == "backend" { a[$1] = $3; own[$1] = $4; helpers[$1] = $5; xa[$1] = $6 }
    $2 == "bare"    { b[$1] = $3; xb[$1] = $6 }
    END {
      n = 0
      for (r in a) if (r in b) {
        n++
        tree[n] = a[r] / b[r]
        alone[n] = (a[r] - own[r] - helpers[r]) / b[r]
        ca[n] = a[r]; cb[n] = b[r]; co[n] = own[r]
        if (r in idle) {
          xs[n] = (a[r] + xa[r] - idle[r]) / (b[r] + xb[r] - idle[r])
          xda[n] = xa[r] - idle[r]; xdb[n] = xb[r] - idle[r]
        }
      }
      if (n == 0) exit 1
      report("backend tree cores", ca, n)
      report("  of it record_once itself", co, n)
      report("bare cores", cb, n)
      report("X server extra cores, backend", xda, n)
      report("X server extra cores, bare", xdb, n)
      report("ratio encoder alone", alone, n)
      report("ratio with X server on both sides", xs, n)
      report("ratio backend tree / bare", tree, n)
      printf "goal: ratio backend tree / bare <= %.2f\n", goal
    }'
}

# Checks tools, starts the display and game, runs the rounds, prints rows
# and the summary.
run_comparison() {
  build_dir=$(realpath "${1:-build}")
  bundle=$build_dir/Zentrel.app
  standin=$bundle/Contents/Resources/ffmpeg
  driver=$build_dir/tools/record_once
  game=$build_dir/tools/RobloxPlayer
  local program
  for program in "$standin" "$driver" "$game"; do
    if [[ ! -x $program ]]; then
      echo "missing $program; build it: ninja -C $build_dir ffmpeg_standin RobloxPlayer record_once" >&2
      exit 1
    fi
  done
  for program in Xvfb xdotool ffprobe /usr/bin/time timeout; do
    command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
  done

  work=$(mktemp -d "${TMPDIR:-/tmp}/recording-cpu.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  start_display_and_game

  echo "recording 1280x720@60 of the stand-in game window ($method) on Xvfb $DISPLAY," \
    "$rounds rounds of ${run_seconds}s, $(nproc) cores${BACKEND_ENV:+, backend env: $BACKEND_ENV}"
  print_row round mode wall_s cores own faults/s xserver frames busy load1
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
