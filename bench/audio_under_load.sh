#!/usr/bin/env bash
# Silent gaps in recorded system sound while the machine is busy.
#
#   bench/audio_under_load.sh [BUILD_DIR]        (default: build)
#
# A private sound server (one null output, as the capture tests run it) and a
# private Xvfb with the stand-in game. A steady 1 kHz tone plays into the null
# output for the whole run. While `stress-ng --cpu LOAD_WORKERS` loads every
# core, tools/record_once records RUN_SECONDS through the window back end with
# sound (the app's own capture path: the sound server's monitor, the audio
# writer, the encoder's FIFO), and `parecord` records the same monitor as the
# reference of what the server itself delivered.
#
# The recording's segments are joined as the app joins a clip (concat reader,
# `duration 1.0` per segment), its audio decoded to 48 kHz mono s16le with
# timestamp holes filled with silence (as a player hears them), and the same
# is done with the reference. A gap is a run of samples below -50 dBFS longer
# than 20 ms; the first and last TRIM_SECONDS are left out (start and stop).
# One line per side: gaps, total gap time, longest gap, seconds analysed.
# The back end's own count of sound dropped on overflow (from its log) is
# shown too. The goal: no gap over 20 ms on the recording's side.
#
# Environment: RUN_SECONDS (default 60), LOAD_WORKERS (default 4),
# GAME_GEOMETRY (default 640x360+320+180: a small window, so that the video
# encoder keeps up under the load and the sound is what is measured),
# NO_LOAD (set: no stress-ng, for a baseline), TRIM_SECONDS (default 2),
# KEEP_WORK (set: keep the work folder).
#
# Needs: ninja -C BUILD_DIR sober record_once; Xvfb, xdotool,
# pulseaudio, pulseaudio-utils, stress-ng, ffmpeg, python3.
set -euo pipefail

build=$(realpath "${1:-build}")
run_seconds=${RUN_SECONDS:-60}
load_workers=${LOAD_WORKERS:-4}
trim_seconds=${TRIM_SECONDS:-2}
game_geometry=${GAME_GEOMETRY:-640x360+320+180}
record_once=$build/tools/record_once
game=$build/tools/sober
for program in Xvfb xdotool pulseaudio pactl paplay parecord ffmpeg python3; do
  command -v "$program" >/dev/null || { echo "needs $program" >&2; exit 2; }
done
[[ -n ${NO_LOAD:-} ]] || command -v stress-ng >/dev/null || { echo "needs stress-ng" >&2; exit 2; }
for file in "$record_once" "$game"; do
  [[ -x $file ]] || { echo "missing $file: ninja -C $build sober record_once" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/audio-under-load.XXXXXX")
started=()  # pids we started and have not reaped

kill_tree() {
  local pid=$1 child
  for child in $(pgrep -P "$pid" 2>/dev/null); do kill_tree "$child"; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in ${started[@]+"${started[@]}"}; do
    kill_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  [[ -n ${KEEP_WORK:-} ]] && echo "work folder kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# waits up to 10 s for a command to succeed
wait_for() {
  local _
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

# --- the private sound server -------------------------------------------------
mkdir -p "$work/pulse/home"
chmod 700 "$work/pulse"
XDG_RUNTIME_DIR=$work/pulse HOME=$work/pulse/home pulseaudio --daemonize=no -n \
  --use-pid-file=no --exit-idle-time=-1 --disallow-exit --log-target=stderr --log-level=error \
  "--load=module-null-sink sink_name=zentrel_null" \
  "--load=module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
  >/dev/null 2>"$work/pulse.log" &
started+=($!)
export PULSE_SERVER=unix:$work/pulse/native
wait_for pactl info || { echo "the private sound server did not answer" >&2; cat "$work/pulse.log" >&2; exit 1; }

# --- the private display and the game ---------------------------------------
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for test -s "$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(tr -d '\n' <"$work/display")"
export DISPLAY
"$game" --geometry "$game_geometry" --no-log >"$work/game.log" 2>&1 &
started+=($!)
timeout 10 xdotool search --sync --onlyvisible --class org.vinegarhq.Sober >/dev/null ||
  { echo "the stand-in game window did not appear" >&2; exit 1; }

# --- the tone, the load, the two recordings -----------------------------------
tone_seconds=$((run_seconds + 30))
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=1000:duration=$tone_seconds" \
  -ac 2 -ar 48000 "$work/tone.wav"
paplay "$work/tone.wav" &
tone_pid=$!
started+=("$tone_pid")
sleep 1  # the tone is flowing before anything records

if [[ -z ${NO_LOAD:-} ]]; then
  stress-ng --cpu "$load_workers" --timeout "$((run_seconds + 15))s" --quiet &
  started+=($!)
  sleep 1
fi

parecord --device=zentrel_null.monitor --format=s16le --rate=48000 --channels=2 \
  --file-format=wav "$work/reference.wav" &
reference_pid=$!
started+=("$reference_pid")

"$record_once" window "$work/segments" "$run_seconds" audio \
  >"$work/record_once.out" 2>"$work/record_once.log" || {
  echo "record_once failed:" >&2; tail -n 20 "$work/record_once.log" >&2; exit 1; }
kill -INT "$reference_pid" 2>/dev/null || true
wait "$reference_pid" 2>/dev/null || true

# --- the join and the gap count -------------------------------------------------
: >"$work/list.txt"
# The newest segment may be unfinished (the encoder was killed): left out.
segment_files=("$work/segments"/seg-*.ts)
unset 'segment_files[-1]'
for segment in "${segment_files[@]}"; do
  printf "file '%s'\nduration 1.0\n" "${segment//\'/\'\\\'\'}" >>"$work/list.txt"
done
ffmpeg -hide_banner -loglevel error -y -f concat -safe 0 -i "$work/list.txt" -c copy \
  "$work/clip.mp4"

# to_pcm IN OUT [FILTER]: the first audio track, 48 kHz mono s16le; by
# default with holes in its timestamps filled with silence (as played)
to_pcm() {
  ffmpeg -hide_banner -loglevel error -y -i "$1" -map 0:a:0 \
    -af "${3:-aresample=async=1:first_pts=0}" -ac 1 -ar 48000 -f s16le "$2"
}
to_pcm "$work/clip.mp4" "$work/clip.pcm"
# The samples alone, timestamps ignored: silence that was written, not
# timing holes.
to_pcm "$work/clip.mp4" "$work/clip-samples.pcm" anull
to_pcm "$work/reference.wav" "$work/reference.pcm"

gaps() {
  python3 - "$1" "$2" "$trim_seconds" <<'EOF'
import array, sys
name, path, trim = sys.argv[1], sys.argv[2], float(sys.argv[3])
rate = 48000
samples = array.array("h")
with open(path, "rb") as f:
    samples.frombytes(f.read())
samples = samples[int(trim * rate): len(samples) - int(trim * rate)]
threshold = int(32767 * 10 ** (-50 / 20))   # -50 dBFS
min_run = int(0.020 * rate)                 # 20 ms
count = total = longest = run = 0
for s in samples:
    if -threshold <= s <= threshold:
        run += 1
        continue
    if run > min_run:
        count += 1; total += run; longest = max(longest, run)
    run = 0
if run > min_run:
    count += 1; total += run; longest = max(longest, run)
print(f"{name}: gaps={count} gap_total_ms={total * 1000 // rate} "
      f"longest_ms={longest * 1000 // rate} analysed_s={len(samples) / rate:.1f}")
sys.exit(0 if count == 0 else 3)
EOF
}

load_text=$([[ -n ${NO_LOAD:-} ]] && echo "none" || echo "stress-ng --cpu $load_workers")
echo "audio_under_load: run_s=$run_seconds load=\"$load_text\" segments=${#segment_files[@]}"
dropped=$(cat "$work/record_once.log" "$work/record_once.out" | grep -o 'dropped_ms=[0-9]*' | tail -n 1 | cut -d= -f2 || true)
echo "recording dropped by the back end: ${dropped:-not reported} ms"
status=0
gaps recording "$work/clip.pcm" || status=$?
gaps "recording (samples only)" "$work/clip-samples.pcm" || true
gaps reference "$work/reference.pcm" || true
if ((status == 0)); then echo "audio_under_load: HELD (no gap over 20 ms)"; else echo "audio_under_load: NOT HELD"; fi
exit "$status"
