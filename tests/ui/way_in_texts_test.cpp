// The way-in sentences follow what the desktop offers, one row per kind of
// desktop players run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/way_in_texts.h"

namespace zentrel {
namespace {
using platform::DesktopOffers;

struct Row {
  const char* what;
  DesktopOffers offers;
  std::vector<std::string> said;    // each stands in the texts
  std::vector<std::string> unsaid;  // none does
};

std::string all_of(const way_in::Texts& t) {
  return t.find_me + "\n" + t.clip_key + "\n" + t.use + "\n" + t.clips_shown_in + "\n" +
         t.banner_subtitle + "\n" + t.banner_body + "\n" + t.choose_again;
}

TEST(WayInTexts, SayOnlyWhatTheDesktopOffers) {
  const std::vector<Row> rows = {
      {"X11 with a tray",
       {.tray = true, .global_shortcuts = true, .wayland = false, .desktop_name = "XFCE"},
       {"Look for the ○", "panel's tray", "Press F10 in Roblox", "last 30 seconds",
        "open the tray menu"},
       {"Zentrel window", "zentrel --clip", "AppIndicator"}},
      {"KDE Plasma: a tray and the shortcuts portal",
       {.tray = true, .global_shortcuts = true, .wayland = true, .desktop_name = "KDE"},
       {"Look for the ○", "Press F10"},
       {"Zentrel window", "zentrel --clip", "AppIndicator"}},
      {"stock GNOME 43: no tray, no shortcuts portal",
       {.tray = false, .global_shortcuts = false, .wayland = true, .desktop_name = "GNOME"},
       {"Zentrel window", "application menu", "AppIndicator and KStatusNotifierItem Support",
        "Settings → Keyboard → View and Customize Shortcuts → Custom Shortcuts",
        "`zentrel --clip short`", "`zentrel --clip long`", "last 30 seconds",
        "open Zentrel from the application menu and pick \"Choose what to record…\""},
       {"Look for the ○", "panel's tray", "Press F10", "tray menu"}},
      {"GNOME with the AppIndicator extension",
       {.tray = true, .global_shortcuts = false, .wayland = true, .desktop_name = "GNOME"},
       {"Look for the ○", "`zentrel --clip short`", "Custom Shortcuts"},
       {"Zentrel window", "AppIndicator", "Press F10"}},
      {"a Wayland desktop without a tray that has the portal",
       {.tray = false, .global_shortcuts = true, .wayland = true, .desktop_name = "sway"},
       {"Zentrel window", "Press F10"},
       {"AppIndicator", "zentrel --clip", "panel's tray"}},
      {"a Wayland desktop with neither",
       {.tray = false, .global_shortcuts = false, .wayland = true, .desktop_name = ""},
       {"Zentrel window", "your desktop's keyboard shortcut settings", "`zentrel --clip short`"},
       {"AppIndicator", "Press F10"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string texts = all_of(way_in::texts_for(row.offers, "F10", 30));
    for (const std::string& said : row.said)
      EXPECT_NE(texts.find(said), std::string::npos) << "missing \"" << said << "\" in\n" << texts;
    for (const std::string& unsaid : row.unsaid)
      EXPECT_EQ(texts.find(unsaid), std::string::npos) << "stray \"" << unsaid << "\" in\n"
                                                       << texts;
  }
}

TEST(WayInTexts, ARefusedPortalSaysWhereToChooseAgain) {
  EXPECT_EQ(
      way_in::declined_body(
          {.tray = false, .global_shortcuts = false, .wayland = true, .desktop_name = "GNOME"},
          "the screen-cast dialog was cancelled"),
      "the screen-cast dialog was cancelled. To record, open Zentrel from the application "
      "menu and pick \"Choose what to record…\".");
  EXPECT_EQ(way_in::declined_body(way_in::kTrayAndKeys, "the portal refused"),
            "the portal refused. To record, open the tray menu and pick \"Choose what to "
            "record…\".");
}

TEST(WayInTexts, DesktopNameComesFromTheSessionsList) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"GNOME", "GNOME"}, {"ubuntu:GNOME", "GNOME"},    {"KDE", "KDE"},
      {"sway", "sway"},   {"X-Cinnamon", "X-Cinnamon"}, {"", ""},
  };
  for (const auto& [value, name] : cases)
    EXPECT_EQ(platform::desktop_name_of(value), name) << value;
}

}  // namespace
}  // namespace zentrel
