#!/usr/bin/env bash
# CPU cost of recording the game window through the window-capture back end
# (frames read by us with XComposite + XShm, piped into the encoder), against
# the very same encoder command fed by ffmpeg's own x11grab -window_id.
#
#   bench/window_recording_cpu.sh [BUILD_DIR]        (default: build)
#
# Environment: RUN_SECONDS (default 15) per run, ROUNDS (default 2).
#
# On a private Xvfb (1920x1080) it shows the stand-in game at 1280x720 and
# then, ROUNDS times in turn:
#   backend  tools/record_window records RUN_SECONDS through the back end
#            without sound (bundle encoder program, which execs the system
#            ffmpeg), no logo;
#   bare     the encoder's own command line, read from /proc/PID/cmdline
#            during the first backend run, with its raw-frame input on
#            standard input replaced by "-f x11grab -framerate 60 -window_id
#            {game window} -i {display}" and only the segment folder changed,
#            run for RUN_SECONDS and SIGKILLed like the back end does.
# The back end's cost is its encoder tree (user+system time of every child)
# plus record_window's own CPU (capture thread, copies, pipe writes); bare's
# is the encoder alone (x11grab reads the window inside it). "busy" is the
# whole machine's busy cores during a run, to show interference from other
# work.
#
# Needs: ninja -C BUILD_DIR ffmpeg_standin RobloxPlayer record_window
set -euo pipefail

build_dir=$(realpath "${1:-build}")
run_seconds=${RUN_SECONDS:-15}
rounds=${ROUNDS:-2}

bundle=$build_dir/Zentrel.app
standin=$bundle/Contents/Resources/ffmpeg
driver=$build_dir/tools/record_window
game=$build_dir/tools/RobloxPlayer
for program in "$standin" "$driver" "$game"; do
  if [[ ! -x $program ]]; then
    echo "missing $program; build it: ninja -C $build_dir ffmpeg_standin RobloxPlayer record_window" >&2
    exit 1
  fi
done
for program in Xvfb xdotool /usr/bin/time timeout; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/window-recording-cpu.XXXXXX")
xvfb_pid="" game_pid="" run_pid=""  # what we started and have not reaped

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
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- display and game ---------------------------------------------------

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

# --- measuring helpers ----------------------------------------------------

clock_ticks=$(getconf CLK_TCK)

# Busy and total CPU ticks of the whole machine.
machine_ticks() {
  awk '/^cpu / { total = 0; for (i = 2; i <= NF; i++) total += $i;
                 print total - $5 - $6, total }' /proc/stat
}

# Busy cores between two machine_ticks readings, over `wall` seconds.
busy_cores() {
  local before=$1 after=$2 wall=$3
  awk -v b="$before" -v a="$after" -v hz="$clock_ticks" -v w="$wall" 'BEGIN {
    split(b, x, " "); split(a, y, " "); printf "%.2f", (y[1] - x[1]) / hz / w }'
}

# The value of "name=value" in a line of words.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

segments_in() { find "$1" -name 'seg-*.ts' | wc -l; }

encoder_cmd=()  # the encoder's command line, from the first backend run
results=()      # "mode tree_cpu own_cpu" per run

print_row() {  # round mode wall tree own segments busy load
  printf '%-5s %-8s %7s %11s %10s %9s %6s  %s\n' "$@"
}

run_backend() {
  local round=$1
  local dir=$work/backend$round log=$work/backend$round.log
  local load before after driver_pid encoder_pid=""
  load=$(cut -d' ' -f1 /proc/loadavg)
  before=$(machine_ticks)
  "$driver" "$bundle" "$dir" "$run_seconds" >"$log" 2>&1 &
  driver_pid=$!
  run_pid=$driver_pid

  # The encoder's pid from the back end's log; its command once the bundle
  # program has exec'd the system ffmpeg.
  for _ in $(seq 200); do
    encoder_pid=$(sed -n 's/.*ffmpeg-stdin started (pid \([0-9]*\)).*/\1/p' "$log")
    [[ -n $encoder_pid ]] && break
    sleep 0.05
  done
  [[ -n $encoder_pid ]] || { echo "back end did not start:" >&2; cat "$log" >&2; exit 1; }
  if ((${#encoder_cmd[@]} == 0)); then
    for _ in $(seq 100); do
      [[ $(readlink "/proc/$encoder_pid/exe" 2>/dev/null) != "$(realpath "$standin")" ]] && break
      sleep 0.02
    done
    mapfile -d '' -t encoder_cmd <"/proc/$encoder_pid/cmdline"
    if [[ " ${encoder_cmd[*]} " != *" -video_size 1280x720 "* ]]; then
      echo "the encoder does not read 1280x720 frames: ${encoder_cmd[*]}" >&2
      exit 1
    fi
    printf '%q ' "${encoder_cmd[@]}" >"$work/encoder_cmd"
  fi

  local status=0
  wait "$driver_pid" || status=$?
  run_pid=""
  if ((status != 0)); then
    echo "record_window failed:" >&2
    cat "$log" >&2
    exit 1
  fi
  after=$(machine_ticks)
  local line wall own tree
  line=$(grep '^record_window: ' "$log")
  wall=$(field encoder_s "$line")
  own=$(field self_cpu_s "$line")
  tree=$(field children_cpu_s "$line")
  results+=("backend $tree $own")
  print_row "$round" backend "$wall" "$tree" "$own" "$(segments_in "$dir")" \
    "$(busy_cores "$before" "$after" "$wall")" "$load"
}

# The encoder command with its standard-input frames replaced by x11grab of
# the game window.
bare_command() {
  local dir=$1 arg skipping=0
  bare_cmd=()
  for arg in "${encoder_cmd[@]}"; do
    if ((skipping == 0)) && [[ $arg == -use_wallclock_as_timestamps ]]; then
      skipping=1
      bare_cmd+=(-f x11grab -framerate 60 -window_id "$game_window" -i "$DISPLAY")
      continue
    fi
    if ((skipping == 1)); then
      [[ $arg == pipe:0 ]] && skipping=2
      continue
    fi
    bare_cmd+=("$arg")
  done
  bare_cmd[${#bare_cmd[@]} - 1]=$dir/seg-%06d.ts  # the output pattern is the last argument
}

run_bare() {
  local round=$1
  local dir=$work/bare$round times=$work/bare$round.time
  local load before after pid
  mkdir -p "$dir"
  bare_command "$dir"
  local cmd=("${bare_cmd[@]}")
  load=$(cut -d' ' -f1 /proc/loadavg)
  before=$(machine_ticks)
  /usr/bin/time -o "$times" -f '%e %U %S' timeout --foreground -s KILL "$run_seconds" "${cmd[@]}" \
    </dev/null >/dev/null 2>>"$work/bare$round.err" &
  pid=$!
  run_pid=$pid
  wait "$pid" || true  # timeout's kill makes a non-zero status
  run_pid=""
  after=$(machine_ticks)
  local wall user sys tree
  read -r wall user sys < <(tail -n 1 "$times")
  tree=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
  results+=("bare $tree 0")
  print_row "$round" bare "$wall" "$tree" - "$(segments_in "$dir")" \
    "$(busy_cores "$before" "$after" "$wall")" "$load"
}

# --- runs ------------------------------------------------------------------

echo "recording 1280x720@60 of the stand-in game window on Xvfb $DISPLAY (1920x1080)," \
  "$rounds rounds of ${run_seconds}s, $(nproc) cores"
print_row round mode wall_s tree_cpu_s own_cpu_s segments busy load1
for ((round = 1; round <= rounds; round++)); do
  run_backend "$round"
  run_bare "$round"
done
echo "encoder command: $(cat "$work/encoder_cmd")"
bare_command "$work/bare"
echo "bare command: ${bare_cmd[*]}"

printf '%s\n' "${results[@]}" | awk '
  $1 == "backend" { tree_a += $2; own_a += $3 }
  $1 == "bare"    { tree_b += $2 }
  END {
    printf "backend: encoder tree %.3f s + own %.3f s; bare (x11grab -window_id): %.3f s\n",
           tree_a, own_a, tree_b
    printf "ratio (encoder alone): %.3f\n", tree_a / tree_b
    printf "ratio (encoder tree + own): %.3f   (goal <= 1.10)\n", (tree_a + own_a) / tree_b
  }'
