#!/bin/sh
# An ffmpeg as it answers on a machine with a graphics card, for the
# encoder probe and the commands built for VA-API and NVENC. Copied into a
# test's folder as "ffmpeg"; that folder's "mode" file says what it has:
#   vaapi        h264_vaapi works on the render nodes that exist
#   nvenc        h264_nvenc works
#   vaapi-dies   h264_vaapi passes a probe, then fails while recording
#   hang         every hardware try hangs until killed
# (none: every hardware try fails as ffmpeg fails without the device). Each
# run appends its arguments, one line, to "calls". Commands without a
# hardware encoder record their arguments in "software" and idle until
# killed, as a recording encoder does.
dir=$(dirname "$0")
for a; do [ "$a" = -version ] && { echo 'ffmpeg version 6.1.1-stand-in'; exit 0; }; done
echo "$*" >> "$dir/calls"
mode=$(cat "$dir/mode" 2>/dev/null)
device= codec= probe=
prev=
for a; do
  case "$prev" in
    -vaapi_device) device=$a ;;
    -c:v) codec=$a ;;
  esac
  [ "$a" = lavfi ] && probe=1
  prev=$a
done

# A raw H.264 stream's first units (sequence and picture parameter sets,
# then an IDR slice), as "-f h264 pipe:1" writes them.
h264() { printf '\000\000\000\001\147\144\000\036\254\331\000\000\000\001\150\353\343\313\000\000\001\145\210\204'; }

case "$codec" in
  h264_vaapi)
    [ "$mode" = hang ] && { echo $$ >> "$dir/hung"; exec sleep 60; }
    if [ -e "$device" ] && { [ "$mode" = vaapi ] || [ "$mode" = vaapi-dies ]; }; then
      if [ -n "$probe" ]; then h264; exit 0; fi
      if [ "$mode" = vaapi-dies ]; then
        echo '[h264_vaapi @ 0x55f1c2a3b4c0] Failed to sync to picture completion: 23 (invalid VABufferID).' >&2
        echo '[vost#0:0/h264_vaapi @ 0x55f1c2a3a100] Error submitting video frame to the encoder' >&2
        exit 1
      fi
      exec sleep 60
    fi
    echo "[AVHWDeviceContext @ 0x5586f7a4e2c0] Failed to initialise VAAPI connection: -1 (unknown libva error)." >&2
    echo 'Device creation failed: -5.' >&2
    echo "Failed to set value '$device' for option 'vaapi_device': Input/output error" >&2
    echo 'Error parsing global options: Input/output error' >&2
    exit 1 ;;
  h264_nvenc)
    [ "$mode" = hang ] && { echo $$ >> "$dir/hung"; exec sleep 60; }
    if [ "$mode" = nvenc ]; then
      if [ -n "$probe" ]; then h264; exit 0; fi
      exec sleep 60
    fi
    echo '[h264_nvenc @ 0x590964d279c0] Cannot load libcuda.so.1' >&2
    echo '[vost#0:0/h264_nvenc @ 0x590964d2d040] Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height.' >&2
    exit 1 ;;
esac
printf '%s\n' "$@" > "$dir/software"
exec sleep 60
