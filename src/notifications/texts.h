// Every text our banners show, in one table so they can be translated
// together. A banner's summary is its headline; its body says the detail in
// plain words, without file paths (the clip banner's actions open the file).
// Texts with "{}" are fmt format strings; the comment beside each says what
// fills them. Pure data; any thread.
#pragma once

#include <string_view>

namespace zentrel::notify::texts {

struct Banner {
  std::string_view summary;
  std::string_view body;
  // Only tells what goes on: left out while status banners are off. The
  // others are clip outcomes, errors and what needs the user.
  bool status = false;
};

inline constexpr bool kStatus = true;

inline constexpr Banner kWelcome{
    "Zentrel is running",
    "Its icon is in the panel's tray (○ while idle, ● while recording): click it to clip, see "
    "status, or quit.",
    kStatus};
// The clip key: how to ask for a clip, as every text naming the key says it
// (see how_to_clip); the second while another program holds the key.
// the key
inline constexpr std::string_view kClipByKey = "Press {} or use the tray menu";
inline constexpr std::string_view kClipKeyTaken =
    "{} is taken by another program: use the menu or `zentrel --clip short`";
// buffer seconds, how to clip
inline constexpr Banner kRobloxDetected{
    "Recording", "Zentrel keeps the last {} seconds of Roblox. {} to save a clip.", kStatus};
// buffered seconds
inline constexpr Banner kRobloxLost{
    "Game closed", "Roblox ended and recording stopped with {} seconds buffered.", kStatus};
// X11 needs no permission: "access" is reaching the desktop's display.
inline constexpr Banner kDisplayMissing{
    "Cannot reach the display",
    "Zentrel cannot open the desktop's display, so nothing is recorded. Recording starts on its "
    "own once the display answers."};
inline constexpr std::string_view kDisplayBackSummary = "Display available";
// how to clip, clip seconds
inline constexpr std::string_view kDisplayBackRecording =
    "Capture is starting now. {} to clip the last {} seconds.";
inline constexpr std::string_view kDisplayBackIdle =
    "Capture will start the next time Roblox launches.";
inline constexpr Banner kBufferEmpty{
    "Nothing to clip yet",
    "Roblox isn't being captured — make sure it's running with its window open."};
inline constexpr std::string_view kClipSavedSummary = "Clip saved";
// The game of a clip whose game is not known.
inline constexpr std::string_view kUnknownGame = "Roblox";
// game, when: "Adopt Me · 2024-05-01 14:05"
inline constexpr std::string_view kClipSavedBody = "{} · {}";
// seconds held, seconds asked, why
inline constexpr std::string_view kClipShortLine = "\n{} of {} seconds: {}";
inline constexpr std::string_view kClipShortOfBuffer = "the buffer held no more";
inline constexpr std::string_view kShowInFolder = "Show in folder";
inline constexpr std::string_view kPlay = "Play";
inline constexpr std::string_view kClipFailedSummary = "Couldn't save clip";
inline constexpr std::string_view kVerticalFailedSummary = "Couldn't make the vertical copy";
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
inline constexpr Banner kAlreadyRunning{
    "Already running",
    "Zentrel's icon is in the panel's tray (○ or ●); there is no need to start it again."};
// version
inline constexpr Banner kUpdateAvailable{"Update available",
                                         "Version {} is ready to install. Click for details."};
inline constexpr std::string_view kUpdateDetails = "Details";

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
    "you picked. Keep the game on it.",
    kStatus};

}  // namespace zentrel::notify::texts
