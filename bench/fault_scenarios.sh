#!/usr/bin/env bash
# Fault injection on the real program: each scenario starts Zentrel with the
# stand-in game on its own display, bus, folders and pid namespace, injects one
# fault, checks that the program copes, ends it and everything it started, and
# prints one PASS/FAIL line with its figures. The last line counts the ones
# that held.
#
#   bench/fault_scenarios.sh [BUILD_DIR] [SCENARIO...]
#
# Runs as root (mount and pid namespaces, tmpfs mounts). Needs Xvfb,
# dbus-run-session, xdotool, ffprobe and python3. Capture is "screen-area"
# (lighter) unless CAPTURE_METHOD names another; FAULT_KILLS and
# FAULT_PRESSES scale the first two scenarios, FAULT_TRIALS the launches of
# two_copies.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# ---- Scenarios: each boots the program, injects its fault and sets
# `figures`; `check` records what did not hold.

# figure TEXT: adds TEXT to the scenario's figures.
figure() { figures+="${figures:+, }$1"; }

# Checks shared by every scenario once the program has been told to quit.
quit_and_check_leftovers() {
  quit_program
  strays=$(live_encoders)
  segments_left=$(files_in "$segments")
  staging_left=$(files_in "$staging")
  check "program ended on SIGTERM (exit $app_exit)" test "$app_exit" = 0
  check "no stray encoder ($strays)" test "$strays" = 0
  check "no segment file left ($segments_left)" test "$segments_left" = 0
  check "no staging file left ($staging_left)" test "$staging_left" = 0
  figure "exit $app_exit, $strays stray encoders, $segments_left segment files and $staging_left staged files left"
}

# A clip saves and ffprobe reads a plausible length from it.
check_clip_saves() {
  local clip seconds
  clip=$(press_and_save 40)
  seconds=$(clip_seconds "${clip:-/nonexistent}")
  check "a clip saves ($1)" awk -v s="$seconds" 'BEGIN { exit !(s >= 2) }'
  figure "$1 clip ${seconds%.*}s"
}

# Descriptors and threads of the program, "FDS THREADS".
fds_threads() { echo "$(ls "/proc/$app_pid/fd" | wc -l) $(ls "/proc/$app_pid/task" | wc -l)"; }

# check_no_growth BEFORE AFTER: descriptors and threads did not pile up.
check_no_growth() {
  local fds0 thr0 fds1 thr1
  read -r fds0 thr0 <<< "$1"
  read -r fds1 thr1 <<< "$2"
  figure "descriptors $fds0 → $fds1, threads $thr0 → $thr1"
  check "descriptors do not pile up" test $((fds1 - fds0)) -le 3
  check "threads do not pile up" test $((thr1 - thr0)) -le 2
}

# run_has_segments N: waits (up to 10 s) until the newest run folder holds N
# segment files, so that the first has been finished.
run_has_segments() {
  local run
  for _ in $(seq 100); do
    run=$(find "$segments" -mindepth 1 -maxdepth 1 -name 'run-*' 2> /dev/null | sort | tail -n 1)
    [ -n "$run" ] && [ "$(find "$run" -name '*.ts' | wc -l)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

scenario_encoder_kills() {
  boot "$dir"
  local kills=${FAULT_KILLS:-100} i enc before rss_before
  sleep 2
  before=$(fds_threads)
  rss_before=$(rss_kib)
  for ((i = 1; i <= kills; i++)); do
    wait_for "recorder started" "$i" 30 || break
    enc=""
    for _ in $(seq 200); do
      enc=$(encoder_pid)
      [ -n "$enc" ] && break
      sleep 0.05
    done
    [ -n "$enc" ] || break
    # A working encoder: its run has finished a segment (one dying before
    # that is paced by the restart back-off instead).
    run_has_segments 2 || break
    sleep 0.3
    kill -KILL "$enc"
    wait_for "recorder crashed" "$i" 30 || break
  done
  local killed=$((i - 1))
  wait_for "recorder started" $((killed + 1)) 30
  # Work the kills set going (banners being posted, runs being cleared)
  # settles first: what is left after that has piled up.
  local fds0 thr0 fds1 thr1
  read -r fds0 thr0 <<< "$before"
  for _ in $(seq 30); do
    sleep 1
    read -r fds1 thr1 <<< "$(fds_threads)"
    [ $((fds1 - fds0)) -le 3 ] && [ $((thr1 - thr0)) -le 2 ] && break
  done
  check_no_growth "$before" "$(fds_threads)"
  figure "RSS $rss_before → $(rss_kib) KiB"
  check_clip_saves "after the kills:"
  local crashed started banner_count
  crashed=$(count "recorder crashed")
  started=$(count "recorder started")
  banner_count=$(banners "Capture pipeline died")
  figures="$killed kills, $crashed RecorderCrashed in the log, $banner_count crash banners, $started recorder starts${figures:+, }$figures"
  check "every kill seen ($crashed of $kills)" test "$crashed" = "$kills"
  check "a restart after every kill ($started)" test "$started" = $((kills + 1))
  quit_and_check_leftovers
}

# join_place ID [FILE]: the game client's log (the newest, or FILE) says the
# player joined place ID.
join_place() {
  local file now
  file=${2:-$(ls -t "$game_log_dir"/*.log | head -n 1)}
  now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
  {
    printf '%s,9.0,7f3a,6 [FLog::GameJoinUtil] GameJoinUtil::joinGamePostStandard: URL: https://gamejoin.roblox.com/v1/join-game Body: {"placeId":%s,"isTeleport":false}\n' "$now" "$1"
    printf "%s,9.1,7f3a,6 [FLog::Output] ! Joining game '8f1c2b7e-0000-4000-8000-000000000001' place %s at 127.0.0.1\n" "$now" "$1"
  } >> "$file"
}

# The clip folder's game folder, relative to the output folder.
game_folder_of() { basename "$(dirname "$(dirname "$1")")"; }

scenario_hotkey_storm() {
  boot "$dir"
  sleep 4
  local presses=${FAULT_PRESSES:-1000} t0 spent requests before
  before=$(fds_threads)
  t0=$(date +%s%N)
  # One xdotool, 1,000 XTest presses about 10 ms apart (press and release each).
  # shellcheck disable=SC2046 # one argument per press
  xdotool key --delay 6 $(yes F10 | head -n "$presses") 2> /dev/null
  spent=$((($(date +%s%N) - t0) / 1000000))
  wait_for "clip requested" "$presses" 20
  # The storm lasts until its last request is seen.
  local storm_ms=$((($(date +%s%N) - t0) / 1000000))
  # Everything requested has been answered once no clip is in flight.
  sleep 3
  for _ in $(seq 100); do
    [ "$(count 'clip: writing')" = "$(count 'INFO saved |clip save failed')" ] && break
    sleep 0.2
  done
  requests=$(count "clip requested")
  local after
  after=$(fds_threads)
  # Replays the debounce over the logged request times: a request passes when
  # it comes a second or more after the last one that passed. Log times are
  # taken a moment after the program reads its clock, so requests within 5 ms
  # of the boundary may go either way.
  local verdict
  verdict=$(awk '
    function secs(ts,   t) { split(substr(ts, 12, 15), t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
    / clip requested: / { n++; when[n] = secs($1); ignored[n] = 0 }
    / clip request ignored: / { ignored[n] = 1 }
    / clip: writing to / { if (in_join) overlap++; in_join = 1; joins++ }
    / INFO saved | clip save failed/ { in_join = 0 }
    / still processing previous clip/ { busy++ }
    / clip: nothing new since the last clip/ { again++ }
    END {
      for (i = 1; i <= n; i++) {
        gap = (i == 1 || last == "") ? 99 : when[i] - last
        expect_pass = gap >= 1.0
        if (!ignored[i]) { passed++; last = when[i] }
        if (expect_pass == !ignored[i]) continue
        if (gap > 0.995 && gap < 1.005) edge++; else wrong++
      }
      printf "%d %d %d %d %d %d %d\n", passed, joins, busy, wrong + 0, edge + 0, overlap + 0, again + 0
    }' "$log")
  # "again": requests with no new footage since the last clip, answered by it.
  read -r passed joins busy wrong edge overlap again <<< "$verdict"
  local saved slow_banners saved_banners
  saved=$(count "INFO saved ")
  saved_banners=$(banners '"summary":"Clip saved"')
  slow_banners=$(banners "Slow down")
  figures="$presses presses in ${spent} ms, $requests requests seen, $passed passed the debounce (replay: $wrong wrong, $edge on the 1 s edge), $joins joins ($busy refused as busy, $again answered by the last clip), $saved saved, $saved_banners saved banners, $slow_banners slow-down banners, $overlap overlapping joins"
  check_no_growth "$before" "$after"
  check "every press seen" test "$requests" = "$presses"
  check "debounce exact" test "$wrong" = 0
  check "every passed request joined, refused as busy or answered by the last clip" test $((joins + busy + again)) = "$passed"
  check "never two joins at once" test "$overlap" = 0
  check "a banner per saved clip" test "$saved_banners" = $((saved + again))
  # Refusal banners are throttled: one per 5 s, each replacing the last.
  local slow_allowed=$((storm_ms / 5000 + 1))
  figure "storm of ${storm_ms} ms: at most $slow_allowed slow-down banners allowed"
  check "slow-down banners at most 1 per 5 s ($slow_banners of $slow_allowed)" test "$slow_banners" -le "$slow_allowed"
  check "ignored presses are told" test "$slow_banners" -ge $((requests > passed ? 1 : 0))
  quit_and_check_leftovers
}

# The output folder on a 32 MiB file system, filled up.
mount_small_output() {
  mkdir -p "$clips"
  mount -t tmpfs -o size=32m tmpfs "$clips"
}

# The newest segment file of the newest run.
newest_segment() { find "$segments" -name '*.ts' 2> /dev/null | sort | tail -n 1; }

# Recording goes on: the encoder that ran before the fault still runs, or a
# new one started, and segments keep coming (in run folders of their own).
recording_goes_on() {
  local before
  before=$(newest_segment)
  sleep 3
  [ -n "$(encoder_pid)" ] && [ "$(newest_segment)" != "$before" ]
}

# check_clip_refused WHAT: F10 gives a ClipFailed banner, no saved clip and no file.
check_clip_refused() {
  local failed_before saved_before clip_files
  failed_before=$(banners "Couldn't save clip")
  saved_before=$(count "INFO saved ")
  xdotool key F10
  for _ in $(seq 200); do
    [ "$(banners "Couldn't save clip")" -gt "$failed_before" ] && break
    sleep 0.1
  done
  local reason
  reason=$(grep -F "Couldn't save clip" "$run_dir/notifications.txt" | tail -n 1 |
    sed 's/.*"body":"Couldn.t save clip\\n\([^"]*\)".*/\1/')
  clip_files=$(find "$clips" -name '*.mp4' 2> /dev/null | wc -l)
  figure "$1: ClipFailed \"$reason\", $(($(count 'INFO saved ') - saved_before)) saved, $clip_files mp4 files"
  check "$1: a ClipFailed banner" test "$(banners "Couldn't save clip")" -gt "$failed_before"
  check "$1: nothing presented as saved" test "$(count 'INFO saved ')" = "$saved_before"
  check "$1: no clip file" test "$clip_files" = 0
}

scenario_output_full() {
  before_start=mount_small_output
  boot "$dir"
  dd if=/dev/zero of="$clips/filler" bs=1M 2> /dev/null
  sleep 4
  check_clip_refused "output full"
  check "recording goes on" recording_goes_on
  rm -f "$clips/filler"
  mount -o remount,size=2g "$clips"
  sleep 1.2
  check_clip_saves "after freeing:"
  local crashes
  crashes=$(count "recorder crashed")
  figure "$crashes recorder crashes"
  check "no recorder crash" test "$crashes" = 0
  quit_and_check_leftovers
  umount "$clips"
}

# The output folder on a file system with room for bytes but no inode left:
# the pre-check passes and the join itself fails.
mount_inode_starved_output() {
  mkdir -p "$clips"
  mount -t tmpfs -o size=2g,nr_inodes=64 tmpfs "$clips"
}

scenario_output_inodes_full() {
  before_start=mount_inode_starved_output
  boot "$dir"
  # Room for the clip's folder but not for its file: the join itself fails.
  mkdir -p "$clips/filler" "$clips/place1818"
  for i in $(seq 100); do touch "$clips/filler/$i" 2> /dev/null || break; done
  rm -f "$clips/filler/1"
  sleep 4
  check_clip_refused "output inodes used up"
  local kept
  kept=$(find "$clips/place1818" -mindepth 1 | wc -l)
  figure "$kept entries left in the game folder"
  check "the failed clip's folder is removed" test "$kept" = 0
  check "recording goes on" recording_goes_on
  rm -rf "$clips/filler"
  sleep 1.2
  check_clip_saves "after freeing:"
  quit_and_check_leftovers
  umount "$clips"
}

# A small temporary folder, and a runtime folder too small for the buffer,
# so that the segments stay in the temporary folder that fills up.
mount_small_temp() {
  mount -t tmpfs -o size=48m tmpfs "$TMPDIR"
  mount -t tmpfs -o size=8m,mode=0700 tmpfs "$XDG_RUNTIME_DIR"
}

scenario_segments_full() {
  before_start=mount_small_temp
  boot "$dir"
  sleep 4
  dd if=/dev/zero of="$TMPDIR/filler" bs=64k 2> /dev/null
  sleep 8
  local saved_before failed_before during
  saved_before=$(count "INFO saved ")
  # While the encoder cannot write, each restart begins with an empty
  # buffer: "Nothing to clip yet" is as clear a refusal as "Couldn't save clip".
  failed_before=$(($(banners "Couldn't save clip") + $(banners "Nothing to clip yet")))
  xdotool key F10
  sleep 8
  # A clip of what was buffered before the disk filled may save; it must play.
  during="not answered"
  if [ "$(count 'INFO saved ')" -gt "$saved_before" ]; then
    during="saved $(clip_seconds "$(last_saved_clip)")s"
    check "a clip saved on a full disk plays" awk -v s="${during#saved }" 'BEGIN { exit !(s + 0 > 1) }'
  else
    during="refused ($(grep -oE "Couldn't save clip[^\"]*|Nothing to clip yet" "$run_dir/notifications.txt" | tail -n 1))"
    check "a refused clip says so" test $(($(banners "Couldn't save clip") + $(banners "Nothing to clip yet"))) -gt "$failed_before"
  fi
  local crashes_full starts_full
  crashes_full=$(count "recorder crashed")
  starts_full=$(count "recorder started")
  rm -f "$TMPDIR/filler"
  sleep 12
  check "recording goes on once there is room" recording_goes_on
  check_clip_saves "after freeing:"
  figures="segment disk full: clip $during, $crashes_full recorder crashes and $starts_full starts while full${figures:+, }$figures"
  check "program alive" kill -0 "$app_pid"
  quit_and_check_leftovers
}

scenario_segment_folder_deleted() {
  boot "$dir"
  sleep 4
  rm -rf "$segments"
  sleep 10
  check "recording goes on" recording_goes_on
  check_clip_saves "after deleting the segment folder:"
  figures="$(count 'recorder crashed') recorder crashes, $(count 'recorder started') starts${figures:+, }$figures"
  quit_and_check_leftovers
}

scenario_output_folder_removed() {
  boot "$dir"
  sleep 4
  check_clip_saves "first:"
  rm -rf "$clips"
  sleep 1.2
  check_clip_saves "after removing the output folder:"
  quit_and_check_leftovers
}

# A read-only bind mount: as root, file modes do not stop writes, a
# read-only mount does.
scenario_output_folder_read_only() {
  boot "$dir"
  sleep 4
  mkdir -p "$clips"
  mount --bind "$clips" "$clips"
  mount -o remount,bind,ro "$clips"
  check_clip_refused "read-only output"
  check "recording goes on" recording_goes_on
  umount "$clips"
  sleep 1.2
  check_clip_saves "writable again:"
  quit_and_check_leftovers
}

scenario_notify_server_restart() {
  boot "$dir"
  sleep 4
  stop_notify_server
  check_clip_saves "server gone:"
  sleep 1
  local before
  start_notify_server
  before=$(banners '"summary":"Clip saved"')
  sleep 1
  check_clip_saves "server back:"
  for _ in $(seq 100); do [ "$(banners '"summary":"Clip saved"')" -gt "$before" ] && break; sleep 0.1; done
  check "banner reaches the new server" test "$(banners '"summary":"Clip saved"')" -gt "$before"
  figure "$(banners '"summary":"Clip saved"') saved banners received"
  check "program alive" kill -0 "$app_pid"
  quit_and_check_leftovers
  stop_notify_server
}

# check_clip_length WHAT SECONDS: F10 saves a clip about SECONDS long.
check_clip_length() {
  local clip seconds
  sleep 1.2
  clip=$(press_and_save 40)
  seconds=$(clip_seconds "${clip:-/nonexistent}")
  figure "$1: ${seconds%.*}s"
  check "$1: clip of $2 s" awk -v s="$seconds" -v w="$2" 'BEGIN { exit !(s > w - 1.2 && s < w + 1.2) }'
}

# As root, chmod 000 does not stop reads: the file is replaced by a folder
# (unreadable as a file), then by invalid bytes, then fixed.
scenario_config_broken() {
  boot "$dir"
  sleep 12
  local config=$XDG_CONFIG_HOME/Zentrel/config.toml
  write_config screen-area 8
  check_clip_length "valid, 8 s" 8
  rm -f "$config"
  mkdir "$config"
  check_clip_length "a folder in its place" 8
  rmdir "$config"
  head -c 4096 /dev/urandom > "$config"
  check_clip_length "invalid bytes" 8
  write_config screen-area 6
  check_clip_length "fixed, 6 s" 6
  figure "$(count 'recorder crashed') recorder crashes"
  check "program alive" kill -0 "$app_pid"
  quit_and_check_leftovers
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status"; }

scenario_client_log_abuse() {
  boot "$dir"
  sleep 3
  local file rss0 rss1 rss2 rss3
  file=$(ls -t "$game_log_dir"/*.log | head -n 1)
  rss0=$(rss_kib)
  # 10 MB without a line feed, then a join the follower must still read.
  head -c 10000000 /dev/zero | tr '\0' 'x' >> "$file"
  printf '\n' >> "$file"
  join_place 3001
  wait_for "in game \(place 3001\)" 1 20
  check "a join after a 10 MB line is read" test "$(count 'in game \(place 3001\)')" = 1
  rss1=$(rss_kib)
  head -c 2000000 /dev/urandom >> "$file"
  printf '\n' >> "$file"
  join_place 3002
  wait_for "in game \(place 3002\)" 1 20
  check "a join after binary garbage is read" test "$(count 'in game \(place 3002\)')" = 1
  rss2=$(rss_kib)
  # 10,000 more logs in the folder (older than the game's own).
  local t0=$SECONDS
  # Made aside with an old time, then moved in: the game's log stays the newest.
  mkdir "$run_dir/old-logs"
  (cd "$run_dir/old-logs" && for i in $(seq -w 10000); do : > "0.0.0.0_20200101T000000Z_Player_${i}_last.log"; done)
  touch -d '2020-01-01' "$run_dir"/old-logs/*
  mv "$run_dir"/old-logs/* "$game_log_dir"/
  join_place 3003
  wait_for "in game \(place 3003\)" 1 30
  check "a join beside 10,000 other logs is read" test "$(count 'in game \(place 3003\)')" = 1
  rss3=$(rss_kib)
  # A clip is filed under the place its newest footage shows: let a segment
  # be recorded there first.
  : > "$run_dir/joined-3003"
  for _ in $(seq 100); do
    [ "$(find "$segments" -name '*.ts' -newer "$run_dir/joined-3003" | wc -l)" -ge 3 ] && break
    sleep 0.1
  done
  check_clip_saves "after it all:"
  local folder
  folder=$(game_folder_of "$(last_saved_clip)")
  check "the clip is filed under the last place ($folder)" test "$folder" = place3003
  figures="RSS ${rss0} → ${rss1} (10 MB line) → ${rss2} (garbage) → ${rss3} KiB (10,000 files)${figures:+, }$figures, folder $folder"
  check "RSS grew less than 32 MiB" test $((rss3 - rss0)) -lt 32768
  quit_and_check_leftovers
}

# A loopback name-lookup server: place 4001 answers after 10 s, 4002 with
# 50 MB, 4003 with invalid JSON, 4004 names the game "../../etc", 4005 a
# 300-character name, 4006 a name of emoji only.
start_name_server() {
  python3 -u - "$run_dir/name-server.port" > "$run_dir/name-server.log" 2>&1 <<'PY' &
import http.server, json, re, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        m = re.match(r"/universes/v1/places/(\d+)/universe", self.path)
        if m:
            return self.answer(json.dumps({"universeId": int(m.group(1))}).encode())
        m = re.match(r"/v1/games\?universeIds=(\d+)", self.path)
        place = int(m.group(1)) if m else 0
        names = {4001: "Slow Game", 4004: "../../etc", 4005: "A" * 300, 4006: "😀🎮🔥"}
        if place == 4001:
            time.sleep(10)
        if place == 4002:
            return self.answer(b'{"data":[{"name":"' + b"x" * 50_000_000 + b'"}]}')
        if place == 4003:
            return self.answer(b'{"data":[{"name": "Broken"')
        self.answer(json.dumps({"data": [{"name": names.get(place, "Plain")}]}).encode())

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
open(sys.argv[1], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
  harness_pids+=("$!")
  for _ in $(seq 50); do [ -s "$run_dir/name-server.port" ] && break; sleep 0.1; done
  ZENTREL_WEB_BASE_URL=http://127.0.0.1:$(cat "$run_dir/name-server.port")
  export ZENTREL_WEB_BASE_URL
}

scenario_name_lookup_abuse() {
  run_dir=$dir
  start_name_server
  boot "$dir"
  sleep 4
  local place folder expected t0 ms
  for place in 4001 4002 4003 4004 4005 4006; do
    join_place "$place"
    wait_for "in game \(place $place\)" 1 20
    # The slow one is pressed for while its lookup waits (the clip must not
    # wait for it); the others once answered.
    if [ "$place" = 4001 ]; then
      sleep 1
    else
      wait_for "(resolved|could not resolve) place $place" 1 20
    fi
    sleep 1.1
    t0=$(date +%s%N)
    folder=$(game_folder_of "$(press_and_save 40)")
    ms=$((($(date +%s%N) - t0) / 1000000))
    case $place in
      4001) expected=place4001 ;;
      4002 | 4003 | 4006) expected=place$place ;;
      4004) expected=etc ;;
      4005) expected=$(printf 'a%.0s' $(seq 40)) ;;
    esac
    figure "$place → \"$folder\" in ${ms} ms"
    check "place $place filed under $expected (got \"$folder\")" test "$folder" = "$expected"
  done
  # The lookup gives up after its time-out; the place keeps its number.
  wait_for "could not resolve place 4001|resolved place 4001" 1 20
  sleep 1.1
  join_place 4001
  wait_for "in game \(place 4001\)" 2 20
  folder=$(game_folder_of "$(press_and_save 40)")
  figure "4001 after its lookup ended → \"$folder\""
  check "the slow place keeps its number" test "$folder" = place4001
  check "the slow lookup timed out" test "$(count 'could not resolve place 4001')" = 1
  local outside
  outside=$(find "$HOME" -name '*.mp4' -not -path "$clips/*" | wc -l)
  check "nothing written outside the output folder ($outside)" test "$outside" = 0
  figure "$outside clips outside the output folder, RSS $(rss_kib) KiB"
  quit_and_check_leftovers
}

# The 9:16 copies are made (the program's state folder inside the run).
enable_vertical() {
  export XDG_STATE_HOME=$HOME/.local/state
  sed -i 's/^also_vertical = false$/also_vertical = true/' "$XDG_CONFIG_HOME/Zentrel/config.toml"
}

# The running 9:16 export: the program's ffmpeg child at niceness 19.
wait_for_export() {
  local pid
  for _ in $(seq 600); do
    for pid in $(pgrep -P "$app_pid" -x ffmpeg); do
      [ "$(ps -o ni= -p "$pid" | tr -d ' ')" = 19 ] && echo "$pid" && return 0
    done
    sleep 0.05
  done
  return 1
}

# Files named like the 9:16 copy in folder $1 (whole or partial).
vertical_files() { find "$1" -name '*vertical*' 2> /dev/null | wc -l; }

# The export's encoder is killed; then the program quits mid-export and the
# next start makes that copy.
scenario_export_killed() {
  before_start=enable_vertical
  boot "$dir"
  sleep 6
  local first second encoder told left queue seconds
  first=$(dirname "$(press_and_save 40)")
  encoder=$(wait_for_export)
  sleep 1
  [ -n "$encoder" ] && kill -KILL "$encoder"
  wait_for "vertical encode failed" 1 20
  for _ in $(seq 100); do [ "$(banners "Couldn't make the vertical copy")" -gt 0 ] && break; sleep 0.1; done
  told=$(banners "Couldn't make the vertical copy")
  left=$(vertical_files "$first")
  figure "killed export: $told banners, $left vertical files left"
  check "a killed export is told" test "$told" = 1
  check "a killed export leaves no file" test "$left" = 0
  sleep 1.2
  second=$(dirname "$(press_and_save 40)")
  wait_for_export > /dev/null
  sleep 1
  quit_and_check_leftovers
  left=$(vertical_files "$second")
  queue=$XDG_STATE_HOME/zentrel/vertical-exports
  figure "quit mid-export: $left vertical files left"
  check "quitting mid-export leaves no file" test "$left" = 0
  check "the unfinished export is kept" grep -qaF "$second/vertical.mp4" "$queue"
  "$build/zentrel" > "$run_dir/zentrel-2.out" 2>&1 &
  app_pid=$!
  wait_for "vertical encoded → " 1 240
  seconds=$(clip_seconds "$second/vertical.mp4")
  figure "next start: vertical.mp4 of ${seconds%.*}s"
  check "the next start makes it whole" awk -v s="$seconds" 'BEGIN { exit !(s >= 2) }'
  check "the made export is forgotten" test ! -e "$queue"
  quit_and_check_leftovers
}

# ---- Recording sizes and the 9:16 backlog.

# The width×height of FILE's video stream.
video_size() {
  ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$1" 2> /dev/null
}

# Window capture records the game's whole window (no title bar to take off).
whole_window_config() {
  echo 'exclude_window_titlebar = false' >> "$XDG_CONFIG_HOME/Zentrel/config.toml"
}

# A game whose window is a 64×64 splash for its first 2 s, then 640×360: its
# clips are 640×360; relaunched at 1280×720, the next session's are 1280×720.
scenario_session_sizes() {
  capture_method=${CAPTURE_METHOD:-window}
  before_start=whole_window_config
  game_args="--geometry 640x360+0+0 --splash 64x64:2000"
  boot "$dir"
  local first second waited
  run_has_segments 4
  first=$(video_size "$(press_and_save 40)")
  figure "splash then 640x360: ${first:-no clip}"
  check "the splash is not the session's size (clip ${first:-none})" test "$first" = 640x360
  check "the splash was waited out" test "$(count 'game session: its window is 64x64')" -ge 1
  kill -TERM "$game_pid"
  wait "$game_pid" 2> /dev/null
  wait_for "recorder stopped" 1 20
  "$build/tools/sober" --geometry 1280x720+0+0 --log-dir "$game_log_dir" --place 1818 > /dev/null 2>&1 &
  game_pid=$!
  harness_pids+=("$game_pid")
  waited=$SECONDS
  wait_for "recorder started" 2 40
  waited=$((SECONDS - waited))
  run_has_segments 4
  sleep 1.2
  second=$(video_size "$(press_and_save 40)")
  figure "next session at 1280x720: ${second:-no clip} (recording within ${waited} s of the relaunch, $(count "recorder failed to start") failed starts)"
  check "the next session decides afresh (clip ${second:-none})" test "$second" = 1280x720
  check "a new session is logged" test "$(count 'game session: a new one')" -ge 1
  quit_and_check_leftovers
}

# The encoder ZENTREL_FFMPEG names: a 9:16 export takes 8 s more than it
# would, so that clips come faster than their copies.
use_slow_export_encoder() {
  printf '#!/bin/sh\ncase "$*" in *"crop=ih*9/16"*) sleep 8 ;; esac\nexec "%s" "$@"\n' \
    "$(command -v ffmpeg)" > "$run_dir/slow-export-ffmpeg"
  chmod +x "$run_dir/slow-export-ffmpeg"
  export ZENTREL_FFMPEG=$run_dir/slow-export-ffmpeg
}

# Copies in the export queue file (two NUL-ended fields each).
exports_queued() {
  local file=$XDG_STATE_HOME/zentrel/vertical-exports
  [ -f "$file" ] || { echo 0; return; }
  echo $(($(tr -cd '\0' < "$file" | wc -c) / 2))
}

# Twenty clips 1.2 s apart with the 9:16 copy on, each copy slower than
# that: at most 10 copies ever wait, the newest beyond are refused with a
# banner, and their clips keep landscape.mp4.
scenario_vertical_storm() {
  run_dir=$dir
  before_start="enable_vertical_slowly"
  boot "$dir"
  sleep 6
  local i most=0 now
  for ((i = 1; i <= 20; i++)); do
    xdotool key F10
    for _ in $(seq 12); do
      now=$(exports_queued)
      [ "$now" -gt "$most" ] && most=$now
      sleep 0.1
    done
  done
  wait_for 'INFO saved ' 20 60
  now=$(exports_queued)
  [ "$now" -gt "$most" ] && most=$now
  local saved refused banner_count kept=0 folder
  saved=$(count 'INFO saved ')
  refused=$(count 'no 9:16 copy of')
  banner_count=$(banners 'copies are already waiting')
  while IFS= read -r folder; do
    [ -s "$folder/landscape.mp4" ] && [ ! -e "$folder/vertical.mp4" ] && kept=$((kept + 1))
  done < <(grep -oE 'no 9:16 copy of [^:]*' "$log" | sed 's/no 9:16 copy of //; s#/landscape.mp4$##')
  figure "$saved clips saved, at most $most copies waiting, $refused refused ($kept kept landscape only), $banner_count refusal banners"
  check "every clip saved ($saved)" test "$saved" = 20
  check "at most 10 copies wait ($most)" test "$most" -le 10
  check "beyond 10 the newest are refused ($refused)" test "$refused" -ge 1
  check "each refused clip keeps landscape.mp4 ($kept of $refused)" test "$kept" = "$refused"
  check "a banner says so" test "$banner_count" -ge 1
  quit_and_check_leftovers
}

enable_vertical_slowly() {
  enable_vertical
  use_slow_export_encoder
}

# ---- Bounded work and signals.

# The encoder ZENTREL_FFMPEG names: while "encoder-dies" is in the run's
# folder, a recording starts and dies at once; the version probe and joins
# always get the system's ffmpeg.
use_dying_encoder() {
  touch "$run_dir/encoder-dies"
  printf '#!/bin/sh\ncase "$*" in *seg-%%06d.ts*) [ -e "%s" ] && { sleep 0.2; exit 1; } ;; esac\nexec "%s" "$@"\n' \
    "$run_dir/encoder-dies" "$(command -v ffmpeg)" > "$run_dir/dying-ffmpeg"
  chmod +x "$run_dir/dying-ffmpeg"
  export ZENTREL_FFMPEG=$run_dir/dying-ffmpeg
}

scenario_quick_encoder_deaths() {
  run_dir=$dir
  before_start=use_dying_encoder
  boot "$dir"
  local t0=$SECONDS log_bytes0 deaths starts crash_banners banners_all log_bytes
  log_bytes0=$(stat -c %s "$log")
  sleep 60
  deaths=$(count "recorder crashed")
  starts=$(count "recorder started")
  crash_banners=$(banners "Capture pipeline died")
  banners_all=$(grep -c . "$run_dir/notifications.txt" 2> /dev/null || echo 0)
  log_bytes=$(($(stat -c %s "$log") - log_bytes0))
  figure "in $((SECONDS - t0)) s: $deaths deaths, $starts starts, $crash_banners crash banners, $banners_all banners in all, log +$log_bytes bytes"
  check "backs off: at most 10 deaths in 60 s ($deaths)" test "$deaths" -le 10
  check "one crash banner for the streak ($crash_banners)" test "$crash_banners" = 1
  # The real encoder back: recording resumes at the next restart (a minute at most).
  rm "$run_dir/encoder-dies"
  wait_for "recorder started" $((starts + 1)) 75
  check "recording resumes once the encoder works" run_has_segments 2
  # A clip holds at least two finished seconds of the new run.
  run_has_segments 4 || true
  check_clip_saves "after the encoder came back:"
  quit_and_check_leftovers
}

# Another program holds F10 when Zentrel starts: the banners offer the other
# ways, F10 saves nothing while it is held, and once it is let go the retry
# has it and F10 saves.
hold_f10() {
  "$build/tools/key_holder" F10 > "$run_dir/holder.out" 2>&1 < <(sleep 900) &
  holder_pid=$!
  harness_pids+=("$holder_pid")
  for _ in $(seq 50); do grep -q held "$run_dir/holder.out" 2> /dev/null && break; sleep 0.1; done
}

scenario_held_key() {
  run_dir=$dir
  before_program=hold_f10
  boot "$dir"
  before_program=
  wait_for "could not register F10 hotkey" 1 20
  check "the taken key is told in a banner" \
    test "$(banners "F10 is taken by another program")" -ge 1
  local before
  before=$(count 'INFO saved ')
  sleep 2
  xdotool key F10
  sleep 2
  check "F10 held elsewhere saves nothing" test "$(count 'INFO saved ')" = "$before"
  kill "$holder_pid"
  wait_for "hotkey F10 is free again and registered" 1 40
  check "the freed key is taken again within 30 s" \
    test "$(count 'hotkey F10 is free again and registered')" = 1
  check_clip_saves "once F10 is free:"
  quit_and_check_leftovers
}

# Another local user made the usual temporary folder first: Zentrel starts in
# a private folder of its own, says whose the other is, records and clips.
plant_temp_folder() {
  mkdir -p "$TMPDIR/zentrel"
  chown 12345:12345 "$TMPDIR/zentrel"
  chmod 700 "$TMPDIR/zentrel"
}

scenario_planted_temp() {
  run_dir=$dir
  before_start=plant_temp_folder
  boot "$dir"
  before_start=
  check "started beside another user's folder" kill -0 "$app_pid"
  check "a warning names the folder's owner" test "$(count 'WARN.*12345')" -ge 1
  check_clip_saves "in the private folder:"
  quit_program
  check "program ended on SIGTERM (exit $app_exit)" test "$app_exit" = 0
}

# A loopback name server that accepts and never answers.
start_silent_name_server() {
  python3 -u - "$run_dir/silent.port" > "$run_dir/silent.log" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1024)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    conn, _ = s.accept()
    held.append(conn)
PY
  harness_pids+=("$!")
  for _ in $(seq 50); do [ -s "$run_dir/silent.port" ] && break; sleep 0.1; done
  ZENTREL_WEB_BASE_URL=http://127.0.0.1:$(cat "$run_dir/silent.port")
  export ZENTREL_WEB_BASE_URL
}

scenario_lookup_flood() {
  run_dir=$dir
  start_silent_name_server
  boot "$dir"
  sleep 3
  local file before after most=0 threads now
  file=$(ls -t "$game_log_dir"/*.log | head -n 1)
  before=$(fds_threads)
  # 20,000 places joined one after another, in one write.
  awk -v now="$(date -u +%Y-%m-%dT%H:%M:%S.000Z)" 'BEGIN {
    for (p = 5000001; p <= 5020000; p++)
      printf "%s,9.1,7f3a,6 [FLog::Output] ! Joining game '\''8f1c2b7e-0000-4000-8000-000000000001'\'' place %d at 127.0.0.1\n", now, p
  }' >> "$file"
  for _ in $(seq 600); do
    now=$(ls "/proc/$app_pid/task" | wc -l)
    [ "$now" -gt "$most" ] && most=$now
    [ "$(count 'in game \(place 5020000\)')" -ge 1 ] && break
    sleep 0.1
  done
  after=$(fds_threads)
  check "the last place is read" test "$(count 'in game \(place 5020000\)')" -ge 1
  threads=${before#* }
  figure "threads $threads before, at most $most during the flood"
  check "no thread per place (at most $most)" test "$most" -le $((threads + 3))
  check_no_growth "$before" "$after"
  check "program alive" kill -0 "$app_pid"
  check_clip_saves "during the flood:"
  quit_and_check_leftovers
}

# The encoder ZENTREL_FFMPEG names: the first join writes nothing and hangs,
# as on a folder that stopped answering; recording and later joins get the
# system's ffmpeg.
use_stuck_join_encoder() {
  printf '#!/bin/sh\ncase "$*" in *"-f concat"*) if mkdir "%s" 2>/dev/null; then exec sleep 3600; fi ;; esac\nexec "%s" "$@"\n' \
    "$run_dir/join-stuck-once" "$(command -v ffmpeg)" > "$run_dir/stuck-join-ffmpeg"
  chmod +x "$run_dir/stuck-join-ffmpeg"
  export ZENTREL_FFMPEG=$run_dir/stuck-join-ffmpeg
}

# The first clip's join never ends: it is given up with "saving took too
# long" within its time limit (30 s + 1 s per segment), a clip asked for
# meanwhile is answered, and the next clip saves.
scenario_stuck_join() {
  run_dir=$dir
  before_start=use_stuck_join_encoder
  boot "$dir"
  sleep 12
  local t0 waited reason busy_banners segments_joined partials
  xdotool key F10
  t0=$SECONDS
  wait_for "clip: writing to" 1 20
  segments_joined=$(grep -oE 'clip: writing to .* \(([0-9]+) segments' "$log" | tail -n 1 | grep -oE '[0-9]+ segments' | cut -d' ' -f1)
  sleep 3
  # Pressed while the join hangs: refused as busy or queued, never lost silently.
  xdotool key F10
  wait_for "clip save failed" 1 $((30 + ${segments_joined:-30} + 20))
  waited=$((SECONDS - t0))
  for _ in $(seq 100); do [ "$(banners "Couldn't save clip")" -gt 0 ] && break; sleep 0.1; done
  reason=$(grep -F "Couldn't save clip" "$run_dir/notifications.txt" | head -n 1 |
    sed 's/.*"body":"Couldn.t save clip\\n\([^"]*\)".*/\1/')
  busy_banners=$(banners "Still finishing the previous clip")
  partials=$(find "$clips" -name '*.partial.mp4' 2> /dev/null | wc -l)
  figure "stuck join of ${segments_joined:-?} segments given up after ${waited} s: \"$reason\", $busy_banners busy banners, $partials partial files"
  check "given up within its limit (${waited} s)" test "$waited" -le $((30 + ${segments_joined:-30} + 5))
  check "the user is told saving took too long" grep -qF "saving took too long" "$run_dir/notifications.txt"
  check "no partial file left" test "$partials" = 0
  check "no stuck encoder left" test "$(pgrep -fx 'sleep 3600' | wc -l)" = 0
  sleep 1.2
  check_clip_saves "after the stuck join:"
  quit_and_check_leftovers
}

# Hundreds of MB of ordinary lines appended to the client log at once: the
# follower reads them in bounded chunks, its memory stays bounded, and the
# join after them is followed.
scenario_log_flood() {
  boot "$dir"
  sleep 3
  local file rss0 peak now megabytes=${FAULT_LOG_MB:-400} t0 spent
  file=$(ls -t "$game_log_dir"/*.log | head -n 1)
  rss0=$(rss_kib)
  peak=$rss0
  t0=$SECONDS
  # Written in the background so that memory is sampled while it is read.
  (
    yes "$(date -u +%Y-%m-%dT%H:%M:%S.000Z),9.2,7f3a,6 [FLog::Network] Replicator: stats bytes=1234 packets=56 ping=42" |
      head -c "${megabytes}M" >> "$file"
    join_place 6001 "$file"
  ) &
  local writer=$!
  for _ in $(seq 1200); do
    now=$(rss_kib)
    [ "${now:-0}" -gt "$peak" ] && peak=$now
    [ "$(count 'in game \(place 6001\)')" -ge 1 ] && break
    sleep 0.1
  done
  wait "$writer"
  spent=$((SECONDS - t0))
  check "the join after ${megabytes} MB is followed" test "$(count 'in game \(place 6001\)')" -ge 1
  sleep 2
  now=$(rss_kib)
  local folder
  check_clip_saves "after the flood:"
  folder=$(game_folder_of "$(last_saved_clip)")
  figures="${megabytes} MB appended: place followed after ${spent} s, RSS ${rss0} → peak ${peak} → ${now} KiB${figures:+, }$figures, folder $folder"
  check "RSS peak grew less than 32 MiB" test $((peak - rss0)) -lt 32768
  check "the clip is filed under the new place ($folder)" test "$folder" = place6001
  quit_and_check_leftovers
}

# The client log is emptied in place (`: > log`) and then replaced by a new
# file renamed over the same path: each new place names the next clip.
scenario_truncated_log() {
  boot "$dir"
  sleep 3
  local file folder
  file=$(ls -t "$game_log_dir"/*.log | head -n 1)
  join_place 7000 "$file"
  wait_for "in game \(place 7000\)" 1 20
  : > "$file"
  join_place 7001 "$file"
  wait_for "in game \(place 7001\)" 1 20
  sleep 1.2
  check_clip_saves "after truncation:"
  folder=$(game_folder_of "$(last_saved_clip)")
  figure "truncated → \"$folder\""
  check "truncated: filed under place7001 ($folder)" test "$folder" = place7001
  # A new file, written aside, renamed over the same path.
  : > "$run_dir/replacement.log"
  join_place 7002 "$run_dir/replacement.log"
  mv "$run_dir/replacement.log" "$file"
  wait_for "in game \(place 7002\)" 1 20
  sleep 1.2
  check_clip_saves "after the rename:"
  folder=$(game_folder_of "$(last_saved_clip)")
  figure "renamed over → \"$folder\""
  check "renamed over: filed under place7002 ($folder)" test "$folder" = place7002
  quit_and_check_leftovers
}

# zentrel.log is a FIFO nobody reads: the program starts and logs to its
# standard output only.
make_log_fifo() {
  mkdir -p "$(dirname "$log")"
  mkfifo "$log"
  fifo_log=$log
  log=$run_dir/zentrel.out
}

scenario_fifo_log() {
  run_dir=$dir
  before_start=make_log_fifo
  local t0=$SECONDS
  boot "$dir"
  figure "recording after $((SECONDS - t0)) s"
  sleep 4
  check "starts with a FIFO as its log" test "$(count 'recorder started')" -ge 1
  check "says where its log goes" test "$(count 'no log file: .* is not a regular file \(a FIFO\)')" = 1
  check "the FIFO is left a FIFO" test -p "$fifo_log"
  check_clip_saves "with the FIFO log:"
  quit_and_check_leftovers
}

# SIGUSR1 and SIGUSR2 change nothing; SIGHUP ends the program like Quit.
scenario_sighup() {
  boot "$dir"
  sleep 4
  kill -USR1 "$app_pid"
  kill -USR2 "$app_pid"
  sleep 1
  check "alive after SIGUSR1 and SIGUSR2" kill -0 "$app_pid"
  check_clip_saves "after the user signals:"
  kill -HUP "$app_pid"
  for _ in $(seq 150); do kill -0 "$app_pid" 2> /dev/null || break; sleep 0.1; done
  wait "$app_pid" 2> /dev/null
  local status=$?
  sleep 0.5
  local strays segments_left
  strays=$(live_encoders)
  segments_left=$(files_in "$segments")
  figure "SIGHUP: exit $status, $strays stray encoders, $segments_left segment files left"
  check "SIGHUP ends it with status 0 ($status)" test "$status" = 0
  check "SIGHUP is logged as a quit" test "$(count 'received SIGHUP — quitting')" = 1
  check "recording stopped in order" test "$(count 'recorder stopped')" -ge 1
  check "no stray encoder ($strays)" test "$strays" = 0
  check "no segment file left ($segments_left)" test "$segments_left" = 0
  app_pid=""
}

# The X server goes away under a window capture: the program ends by
# itself, never by a signal (exit-time destruction beside a running capture
# thread crashed it now and then). Name it several times to repeat it.
scenario_display_lost() {
  capture_method=window
  boot "$dir"
  sleep 3
  local xvfb=${harness_pids[0]} status
  kill -KILL "$xvfb"
  for _ in $(seq 300); do kill -0 "$app_pid" 2> /dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2> /dev/null; then
    status=hung
  else
    wait "$app_pid" 2> /dev/null
    status=$?
  fi
  sleep 0.5
  figure "display killed: program exit $status, $(live_encoders) stray encoders"
  check "ends by itself, not by a signal (exit $status)" test "$status" != hung -a "$status" -lt 128
  check "no stray encoder" test "$(live_encoders)" = 0
  [ "$status" = hung ] || app_pid=""
}

# ---- Clips told truly: damaged, vanished and cut-off footage.

# The length the newest "saved" line tells, in seconds.
told_seconds() {
  grep -oE 'INFO saved [0-9]+s \([0-9.]+s actual' "$log" | tail -n 1 | sed -E 's/.*\(([0-9.]+)s actual/\1/'
}

# check_told_truly WHAT: the newest clip's told length is what its file plays (within 0.1 s).
check_told_truly() {
  local clip told probed
  clip=$(last_saved_clip)
  told=$(told_seconds)
  probed=$(clip_seconds "${clip:-/nonexistent}")
  figure "$1: told ${told:-?}s, plays ${probed}s"
  check "$1: the length told is the file's (${told:-?} vs $probed)" \
    awk -v t="${told:-0}" -v p="$probed" 'BEGIN { d = t - p; exit !(p > 0 && d < 0.1 && d > -0.1) }'
}

# press_key_and_save KEY: presses KEY, then waits for one more "saved" line; prints the clip path.
press_key_and_save() {
  local before
  before=$(count 'INFO saved ')
  xdotool key "$1"
  wait_for 'INFO saved ' $((before + 1)) 40 && last_saved_clip
}

# The newest run folder.
newest_run() { find "$segments" -mindepth 1 -maxdepth 1 -name 'run-*' 2> /dev/null | sort | tail -n 1; }

# Two buffered segments go bad in place (one emptied, one overwritten with
# text): the clip leaves them out, tells the length its file plays and why
# it is short.
scenario_damaged_segments() {
  boot "$dir"
  run_has_segments 14
  local files
  # Finished files a few seconds old, inside the 10 s a clip takes.
  mapfile -t files < <(find "$(newest_run)" -name '*.ts' | sort | tail -n 8 | head -n 4)
  : > "${files[0]}"
  yes x | head -c 40000 > "${files[2]}"
  local clip left_out
  clip=$(press_and_save 40)
  left_out=$(count 'clip: leaving out segment')
  check "a clip saves" test -n "$clip"
  check_told_truly "two damaged segments"
  figure "$left_out segments left out, $(banners 's of 10s') short-clip banners"
  check "both damaged segments left out ($left_out)" test "$left_out" = 2
  check "the shortfall is logged" test "$(count 'clip: [0-9.]+s of 10s: 2 damaged segments left out')" = 1
  check "the banner tells the shortfall" test "$(banners 's of 10s')" -ge 1
  quit_and_check_leftovers
}

# Segment files deleted under the program: two of this run (a cleaner), then
# the whole segment folder; F9 (the whole buffer) 10 s later saves the new
# footage and says it is short.
scenario_segments_vanished() {
  boot "$dir"
  run_has_segments 12
  local files clip
  mapfile -t files < <(find "$(newest_run)" -name '*.ts' | sort | tail -n 6 | head -n 2)
  rm -f "${files[@]}"
  sleep 1.2
  clip=$(press_and_save 40)
  check "a clip saves after two files went" test -n "$clip"
  check_told_truly "two files gone"
  rm -rf "$segments"
  local starts
  starts=$(count 'recorder started')
  wait_for 'recorder started' $((starts + 1)) 30
  run_has_segments 11
  clip=$(press_key_and_save F9)
  check "F9 saves after the segment folder went" test -n "$clip"
  check_told_truly "folder deleted, F9"
  figure "$(count 'segment ring: .* gone') ring notices, $(banners 'could not stage clip') staging failures"
  check "no clip fails to stage" test "$(banners 'could not stage clip')" = 0
  check "the banner tells the shortfall" test "$(banners 's of 30s')" -ge 1
  quit_and_check_leftovers
}

# The encoder ZENTREL_FFMPEG names: the first join writes its file and then
# hangs, so the program can be killed in the middle of it; everything else
# gets the system's ffmpeg.
mount_join_hangs_once_encoder() {
  printf '#!/bin/sh\ncase "$*" in *"-f concat"*) if mkdir "%s" 2>/dev/null; then /usr/bin/ffmpeg "$@"; exec sleep 3600; fi ;; esac\nexec /usr/bin/ffmpeg "$@"\n' \
    "$run_dir/join-hung-once" > "$run_dir/hang-once-ffmpeg"
  chmod +x "$run_dir/hang-once-ffmpeg"
  export ZENTREL_FFMPEG=$run_dir/hang-once-ffmpeg
}

# SIGKILL while a clip is being joined: the next start saves it in the
# folder its join began, and no hidden partial file stays.
scenario_killed_mid_join() {
  run_dir=$dir
  before_start=mount_join_hangs_once_encoder
  boot "$dir"
  sleep 6
  xdotool key F10
  local partial="" clip_dir requests clip
  for _ in $(seq 300); do
    partial=$(find "$clips" -name .landscape.partial.mp4 2> /dev/null | head -n 1)
    [ -n "$partial" ] && break
    sleep 0.1
  done
  clip_dir=$(dirname "${partial:-/nonexistent/x}")
  requests=$(find "$staging" -name request.txt 2> /dev/null | wc -l)
  kill -KILL "$app_pid"
  wait "$app_pid" 2> /dev/null
  check "a join was under way" test -n "$partial"
  check "its request is recorded ($requests)" test "$requests" = 1
  "$build/zentrel" > "$run_dir/zentrel-2.out" 2>&1 &
  app_pid=$!
  wait_for 'INFO saved ' 1 60
  clip=$(last_saved_clip)
  figure "killed mid-join: the next start saved ${clip:-nothing}"
  check "the next start saves it where its join began" test "$clip" = "$clip_dir/landscape.mp4"
  check_told_truly "after the restart"
  check "no hidden partial left" test "$(find "$clips" -name '.*partial*' | wc -l)" = 0
  check "no stuck encoder left" test "$(pgrep -fx 'sleep 3600' | wc -l)" = 0
  quit_and_check_leftovers
}

# launch_pair NAME PROGRAM_A PROGRAM_B: starts both at once; sets a and b to their pids.
launch_pair() {
  "$2" > "$run_dir/$1-a.out" 2>&1 &
  a=$!
  "$3" > "$run_dir/$1-b.out" 2>&1 &
  b=$!
}

# ended_with PID SECONDS: waits up to SECONDS for PID (a child of this
# shell) to end; sets `ended` to its exit status, or "running".
ended_with() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ] && kill -0 "$1" 2> /dev/null; do sleep 0.1; done
  if kill -0 "$1" 2> /dev/null; then
    ended=running
  else
    wait "$1" 2> /dev/null
    ended=$?
  fi
}

# Two copies: launches at the same instant (the usual `zentrel & zentrel &`),
# and a second install at another path, while one runs and from nothing:
# exactly one runs each time, the others end with status 0, and the one that
# runs keeps recording and clipping.
scenario_two_copies() {
  boot "$dir"
  local other_install=$dir/opt/zentrel trials=${FAULT_TRIALS:-10} a b ended extra=0 refused=0 alone=0
  mkdir -p "$dir/opt"
  cp "$build/zentrel" "$other_install"
  for i in $(seq "$trials"); do
    launch_pair "late-$i" "$build/zentrel" "$other_install"
    ended_with "$a" 15
    local ended_a=$ended
    ended_with "$b" 15
    [ "$ended_a" = 0 ] && [ "$ended" = 0 ] && refused=$((refused + 1))
  done
  check "every later launch ended with 0 ($refused of $trials pairs)" test "$refused" = "$trials"
  check "the first copy still runs" kill -0 "$app_pid"
  run_has_segments 4
  check_clip_saves "first copy, after $((2 * trials)) refused launches"
  quit_program
  check "the first copy ended on SIGTERM (exit $app_exit)" test "$app_exit" = 0
  # From nothing: two at the same instant, one of them the other install.
  local starts pid running
  for i in $(seq "$trials"); do
    starts=$(count 'recorder started')
    launch_pair "race-$i" "$build/zentrel" "$other_install"
    wait_for 'recorder started' $((starts + 1)) 40
    # The refused one ends within moments of the other's start.
    for _ in $(seq 50); do
      if ! kill -0 "$a" 2> /dev/null || ! kill -0 "$b" 2> /dev/null; then break; fi
      sleep 0.1
    done
    running=()
    for pid in "$a" "$b"; do kill -0 "$pid" 2> /dev/null && running+=("$pid"); done
    if [ ${#running[@]} = 1 ]; then
      app_pid=${running[0]}
      if [ "$app_pid" = "$a" ]; then ended_with "$b" 1; else ended_with "$a" 1; fi
      [ "$ended" = 0 ] && alone=$((alone + 1))
      if [ "$i" = "$trials" ]; then
        run_has_segments 4
        check_clip_saves "the one of the last race"
      fi
    elif [ ${#running[@]} = 2 ]; then
      extra=$((extra + 1))
      kill -TERM "$b"
      wait "$b" 2> /dev/null
      app_pid=$a
    else
      app_pid=$a
    fi
    quit_program
  done
  figure "$refused of $trials later pairs refused, $alone of $trials races left exactly one, $extra with two"
  check "every race left exactly one copy ($alone of $trials)" test "$alone" = "$trials"
  check "no race left two ($extra)" test "$extra" = 0
  strays=$(live_encoders)
  check "no stray encoder ($strays)" test "$strays" = 0
}

if [ "${1:-}" = --one ]; then
  build=$2
  name=$3
  # shellcheck source=bench/program_harness.sh
  source "$here/program_harness.sh"
  dir=$(mktemp -d "/tmp/zentrel-fault-$name.XXXXXX")
  failures=()
  figures=""
  harness_pids=()
  capture_method=${CAPTURE_METHOD:-screen-area}
  # check DESCRIPTION COMMAND...: records DESCRIPTION as a failure unless COMMAND succeeds.
  check() {
    local what=$1
    shift
    "$@" || failures+=("$what")
  }
  report() {
    shutdown_harness
    # The run's tmpfs and bind mounts, so that its folder can go.
    local mount
    for mount in "${clips:-}" "${TMPDIR:-}"; do
      mountpoint -q "$mount" 2> /dev/null && umount -l "$mount"
    done
    if [ ${#failures[@]} -eq 0 ]; then
      echo "PASS $name: $figures"
      [ -n "${KEEP_RUN:-}" ] || rm -rf "$dir"
    else
      local IFS=';'
      echo "FAIL $name: $figures [failed: ${failures[*]}] (files kept in $dir)"
    fi
  }
  trap report EXIT
  "scenario_$name"
  exit 0
fi

build=$(realpath "${1:-$here/../build}")
shift || true
all=(encoder_kills hotkey_storm output_full output_inodes_full segments_full
  segment_folder_deleted output_folder_removed output_folder_read_only
  notify_server_restart config_broken client_log_abuse name_lookup_abuse export_killed)
all+=(quick_encoder_deaths lookup_flood fifo_log sighup display_lost)
all+=(stuck_join log_flood truncated_log)
all+=(damaged_segments segments_vanished killed_mid_join)
all+=(two_copies held_key planted_temp)
all+=(session_sizes vertical_storm)
scenarios=("${@:-${all[@]}}")
for tool in zentrel tools/sober tools/notify_server; do
  [ -x "$build/$tool" ] || { echo "missing $build/$tool: build it first" >&2; exit 2; }
done
command -v ffmpeg > /dev/null || { echo "missing ffmpeg: sudo apt install ffmpeg" >&2; exit 2; }

held=0
started=$SECONDS
for s in "${scenarios[@]}"; do
  t0=$SECONDS
  # A scenario that hangs is ended with its whole namespace.
  line=$(timeout -s KILL 400 unshare -m -p -f --kill-child --mount-proc --propagation private \
    -- dbus-run-session -- bash "$0" --one "$build" "$s" 2> "/tmp/zentrel-fault-$s.stderr" |
    grep -E '^(PASS|FAIL) ' | tail -n 1)
  [ -n "$line" ] || line="FAIL $s: no verdict (timed out or crashed; see /tmp/zentrel-fault-$s.stderr)"
  echo "$line ($((SECONDS - t0)) s)"
  case $line in PASS*) held=$((held + 1)); rm -f "/tmp/zentrel-fault-$s.stderr" ;; esac
done
echo "fault scenarios: $held of ${#scenarios[@]} held ($((SECONDS - started)) s)"
