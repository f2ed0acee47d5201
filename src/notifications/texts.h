// Every text our banners show, in one table so they can be translated
// together. Texts with "{}" are fmt format strings; the comment beside each
// says what fills them. Pure data; any thread.
#pragma once

#include <string_view>

namespace zentrel::notify::texts {

struct Banner {
  std::string_view subtitle;
  std::string_view body;
};

inline constexpr std::string_view kTitle = "Zentrel";
inline constexpr std::string_view kClipSavedTitle = "Clip saved";

inline constexpr Banner kWelcome{
    "Running in the panel's tray",
    "Click Zentrel's icon in the panel's tray (○ while idle, ● while recording) to clip, see "
    "status, or quit."};
// The clip key: how to ask for a clip, as every text naming the key says it
// (see how_to_clip); the second while another program holds the key.
// the key
inline constexpr std::string_view kClipByKey = "Press {} or use the menu";
inline constexpr std::string_view kClipKeyTaken =
    "{} is taken by another program: use the menu or `zentrel --clip short`";
// buffer seconds, how to clip
inline constexpr Banner kRobloxDetected{"Roblox detected",
                                        "Recording the last {} seconds. {} to clip."};
// buffered seconds
inline constexpr Banner kRobloxLost{"Roblox closed", "Stopped recording. Buffer held {}s at exit."};
// X11 needs no permission: "access" is reaching the desktop's display.
inline constexpr Banner kDisplayMissing{
    "Cannot reach the display",
    "Zentrel cannot open the desktop's display, so nothing is recorded. Recording starts on its "
    "own once the display answers."};
inline constexpr std::string_view kDisplayBackSubtitle = "Display available";
// how to clip, clip seconds
inline constexpr std::string_view kDisplayBackRecording =
    "Capture is starting now. {} to clip the last {}s.";
inline constexpr std::string_view kDisplayBackIdle =
    "Capture will start the next time Roblox launches.";
inline constexpr Banner kBufferEmpty{
    "Nothing to clip yet",
    "Roblox isn't being captured — make sure it's running with its window open."};
// seconds held, seconds asked
inline constexpr std::string_view kClipShortLine = "\n{}s of {}s: {}";
inline constexpr std::string_view kClipShortOfBuffer = "the buffer held no more";
inline constexpr std::string_view kClipFailedSubtitle = "Couldn't save clip";
inline constexpr std::string_view kVerticalFailedSubtitle = "Couldn't make the vertical copy";
// support address
inline constexpr Banner kRecorderCrashed{
    "Recording stopped unexpectedly",
    "Capture pipeline died mid-session. Restarting — what was buffered is kept. If this keeps "
    "happening, email {}."};
// support address
inline constexpr Banner kFfmpegMissing{
    "ffmpeg not found",
    "Install ffmpeg (`sudo apt install ffmpeg`, or your distribution's ffmpeg package) and "
    "relaunch. Still stuck? Email {}."};
// the bundled encoder's path, support address
inline constexpr Banner kEncoderBroken{
    "Zentrel's encoder cannot run",
    "ffmpeg is installed, but the encoder that comes with Zentrel ({}) does not start. "
    "Reinstall Zentrel. Still stuck? Email {}."};
inline constexpr Banner kAlreadyRunning{
    "Already running",
    "Look for Zentrel's icon (○ or ●) in the panel's tray. No need to launch again."};
// version
inline constexpr Banner kUpdateAvailable{"Update available",
                                         "Version {} is ready to install. Click for details."};

// The Wayland portal's news. Detail texts come from the portal.
// detail
inline constexpr Banner kNoPortal{
    "Cannot record on this desktop",
    "Recording a Wayland game needs the desktop portal: install xdg-desktop-portal and your "
    "desktop's backend (xdg-desktop-portal-gnome, -kde or -wlr), then restart Zentrel. ({})"};
// what the portal said
inline constexpr Banner kPortalDeclined{
    "Not recording", "{}. To record, open the tray menu and pick \"Choose what to record…\"."};
inline constexpr Banner kMonitorOnly{
    "Recording the whole monitor",
    "This desktop shares whole monitors only, not single windows: Zentrel records the monitor "
    "you picked. Keep the game on it."};

}  // namespace zentrel::notify::texts
