// The tray's menu and icon as a panel sees them over D-Bus.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCursor>
#include <QMenu>

#include "config/folder_bookmark.h"
#include "handoff/clip_feedback.h"
#include "handoff/requests.h"
#include "support/linux_words.h"
#include "tray_fixture.h"
#include "ui/recent_clips.h"
#include "ui/tray_texts.h"

namespace zentrel {
namespace {
using nlohmann::json;
using testing::panel_bytes;
using testing::TrayTest;

// X11 has nothing to grant or choose: no "Choose what to record…" entry;
// without an update framework the package manager updates: no "Check for
// Updates…" either.
TEST_F(TrayTest, PanelSeesTheFourteenEntriesInOrder) {
  build();
  const json menu = panel_.layout();
  ASSERT_TRUE(menu.is_object()) << menu;
  const json& entries = menu["children"];
  struct Row {
    const char* label;  // empty for a separator
    bool enabled;
  };
  const Row rows[] = {{"Zentrel", false},
                      {"", true},
                      {"Idle · Roblox not running", false},
                      {"", true},
                      {"Clip last 30 seconds", true},
                      {"Clip last 60 seconds", true},
                      {"", true},
                      {"Recent Clips", true},
                      {"Open clips folder", true},
                      {"Settings…", true},
                      {"", true},
                      {"Contact Support…", true},
                      {"", true},
                      {"Quit Zentrel", true}};
  ASSERT_EQ(entries.size(), std::size(rows)) << menu.dump(1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i + 1);
    const json& entry = entries[i];
    if (*rows[i].label == '\0') {
      EXPECT_EQ(entry.value("type", ""), "separator");
      continue;
    }
    EXPECT_EQ(entry.value("label", ""), rows[i].label);
    EXPECT_EQ(entry.value("enabled", true), rows[i].enabled);
  }
  EXPECT_EQ(entries[4]["shortcut"], json::parse(R"([["F10"]])"));
  EXPECT_EQ(entries[5]["shortcut"], json::parse(R"([["F9"]])"));
  EXPECT_FALSE(entries[8].contains("shortcut"));
  EXPECT_EQ(entries[7].value("children_display", ""), "submenu");
  const json& recent = entries[7]["children"];
  ASSERT_EQ(recent.size(), 1u) << recent;
  EXPECT_EQ(recent[0].value("label", ""), "Press F10 in Roblox to clip");
  EXPECT_FALSE(recent[0].value("enabled", true));
  EXPECT_EQ(panel_.tooltip(), "Zentrel — click for menu");
  EXPECT_TRUE(panel_.icon_bytes(22) == panel_bytes("○", 22));
  EXPECT_EQ(testing::foreign_word(menu.dump()), "");
}

TEST_F(TrayTest, EachItemDoesItsWork) {
  build();
  struct Case {
    const char* label;
    std::function<bool(const Action&)> is_expected;
  };
  auto clip_of = [](uint32_t seconds) {
    return [seconds](const Action& a) {
      // get_if gives null for another kind of Action, so a wrong kind fails the expectation
      // instead of throwing.
      auto* clip = std::get_if<Action::Clip>(&a.kind);
      return clip && clip->seconds == seconds;
    };
  };
  // Quit can stand among the others because the Action only reaches the test's own receiver; the
  // tray lives on and is clicked again below.
  const Case cases[] = {
      {"Clip last 30 seconds", clip_of(30)},
      {"Clip last 60 seconds", clip_of(60)},
      {"Open clips folder",
       [](const Action& a) { return std::holds_alternative<Action::OpenFolder>(a.kind); }},
      {"Settings…",
       [](const Action& a) { return std::holds_alternative<Action::OpenSettings>(a.kind); }},
      {"Quit Zentrel",
       [](const Action& a) { return std::holds_alternative<Action::Quit>(a.kind); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(panel_.click(c.label));
    // Taking the Action before the next click pairs each Action with its own entry. The listener
    // sends from another thread, hence the wait.
    const std::optional<Action> action = next_action();
    ASSERT_TRUE(action);
    EXPECT_TRUE(c.is_expected(*action));
  }

  ASSERT_TRUE(panel_.click("Contact Support…"));
  ASSERT_TRUE(testing::wait_until([&] {
    platform::process_events(10);
    return !opener_->opened().empty();
  }));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"mailto:" ZENTREL_SUPPORT_EMAIL
                                                        "?subject=Zentrel%201.0.1%20support"});
  // The loop took one Action for each click, so one still queued here would be a surplus, from the
  // support entry or from a click that sent two.
  EXPECT_FALSE(action_rx_.try_recv()) << "support sends no Action";
}

TEST_F(TrayTest, ChangedClipLengthRelabelsOnTheNextTickAndClipsThatLength) {
  build();
  tray_->tick();
  Config changed = Config::defaults();
  changed.long_clip_seconds = 45;
  ASSERT_TRUE(app_.config.save(changed));
  // Saving alone must leave the menu as it is; the tick is what picks up the new configuration.
  EXPECT_EQ(panel_.find("Clip last 45 seconds"), nullptr) << "not before the tick";
  tray_->tick();
  ASSERT_NE(panel_.find("Clip last 45 seconds"), nullptr) << panel_.layout().dump(1);
  // Checks the length sent as well as the label: an entry that was only renamed would still send
  // 60.
  ASSERT_TRUE(panel_.click("Clip last 45 seconds"));
  const std::optional<Action> action = next_action();
  ASSERT_TRUE(action);
  ASSERT_TRUE(std::holds_alternative<Action::Clip>(action->kind));
  EXPECT_EQ(std::get<Action::Clip>(action->kind).seconds, 45u);
}

TEST_F(TrayTest, IconFlashesTheOutcomeForTwoSecondsOnTicks) {
  build();
  constexpr uint64_t kAt = 1'800'000'000'000;
  struct Step {
    uint8_t status;
    int64_t offset_ms;  // the tick's clock relative to the outcome
    const char* glyph;
  };
  // The mark lasts through 2000 ms and is gone at 2001. In the last step the tick's clock is a
  // minute before the outcome; an unsigned now minus then would wrap to a huge age and end the
  // flash at once.
  const Step steps[] = {
      {0, 100, "○"},  // no outcome recorded: never a mark
      {1, 0, "✓"},   {1, 2000, "✓"}, {1, 2001, "○"},
      {2, 500, "✗"}, {2, 2001, "○"}, {1, -60000, "✓"},  // a clock set back keeps the flash
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << int(step.status) << " at " << step.offset_ms);
    // The step without an outcome has to run first, since a recorded outcome stays in the App for
    // the ticks that follow.
    if (step.status != 0)
      app_.clip_outcome.record(static_cast<ClipOutcome::Kind>(step.status), kAt);
    // The sum is made in signed arithmetic because an offset may be negative; kAt is far larger
    // than any offset here, so the cast back cannot wrap.
    tray_->tick_at(static_cast<uint64_t>(static_cast<int64_t>(kAt) + step.offset_ms));
    EXPECT_EQ(tray_->status_item().title(), step.glyph);
    EXPECT_TRUE(panel_.icon_bytes(22) == panel_bytes(step.glyph, 22));
  }
}

TEST_F(TrayTest, StatusLineFollowsPermissionOnTheNextTick) {
  build();
  screen_->granted = false;
  tray_->tick();
  EXPECT_NE(panel_.find("Idle · no display to record"), nullptr);
  screen_->granted = true;
  apps_->set({testing::player_process()});  // the tick's scan finds the client
  tray_->tick();
  EXPECT_NE(panel_.find("Idle · Roblox starting…"), nullptr) << panel_.layout().dump(1);
}

TEST_F(TrayTest, RequestsAreTakenOncePerTick) {
  build();
  int opened = 0;
  tray_->windows().open_settings = [&](App&, Sender<Action>) { ++opened; };
  for (int i = 0; i < 3; ++i) app_.requests.request_settings();
  tray_->tick();
  tray_->tick();
  EXPECT_EQ(opened, 1);
  tray_->windows().open_settings = nullptr;
  testing::LogCapture log;
  app_.requests.request_settings();
  tray_->tick();
  EXPECT_TRUE(log.contains("settings: window requested"));
}

// A left click on the icon (the item's Activate) opens the same menu, at the
// pointer, as trays do with a right click.
TEST_F(TrayTest, LeftClickOpensTheMenuAtThePointer) {
  build();
  // Makes sure that the popup found below comes from this click.
  ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
  ASSERT_TRUE(panel_.activate(10, 10));
  QMenu* shown = nullptr;
  ASSERT_TRUE(testing::wait_until([&] {
    platform::process_events(10);
    shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return shown != nullptr && shown->isVisible();
  }));
  ASSERT_FALSE(shown->actions().isEmpty());
  EXPECT_EQ(shown->actions().first()->text(), "Zentrel");
  EXPECT_TRUE(shown->geometry().contains(QCursor::pos()) ||
              shown->geometry().topLeft() == QCursor::pos())
      << "at the pointer";
  // An open popup would outlive the test and still be the active one for later tests in this
  // process.
  shown->close();
}

// A clip's age counts from when the menu opens, not from the last change of
// the clips folder.
TEST_F(TrayTest, RecentClipAgesAreCountedWhenTheMenuOpens) {
  using namespace std::chrono_literals;
  windows_.populate_recent_clips_submenu = recent_clips::populate_recent_clips_submenu;
  const std::filesystem::path clip =
      app_.output_folder.effective() / "obby" / "2026-12-15 10-00-00" / "landscape.mp4";
  testing::write_file(clip, "clip");
  // Half an hour past the whole hours: an age read within the same
  // millisecond (the App's clock counts whole ones) still shows them.
  const auto age = [&clip](std::chrono::hours hours) {
    std::filesystem::last_write_time(
        clip, std::filesystem::file_time_type::clock::now() - hours - std::chrono::minutes(30));
  };
  age(3h);
  build();
  // The tracker lists the folder on its own thread; a tick shows what it found.
  ASSERT_TRUE(testing::wait_until([&] {
    tray_->tick();
    return panel_.find("obby · 3h ago") != nullptr;
  })) << panel_.layout().dump(1);

  // Hours pass (the file's time moves back, and the tracker learns it).
  const auto aged = [&](std::chrono::hours hours) {
    const uint64_t seen = recent_clips::changes();
    age(hours);
    ASSERT_TRUE(testing::wait_until([&] { return recent_clips::changes() != seen; }));
  };
  aged(5h);
  ASSERT_TRUE(panel_.about_to_show(0));  // a panel drawing the menu itself
  EXPECT_NE(panel_.find("obby · 5h ago"), nullptr) << panel_.layout().dump(1);

  aged(7h);
  ASSERT_TRUE(panel_.activate(10, 10));  // our own popup
  ASSERT_TRUE(testing::wait_until([&] {
    platform::process_events(10);
    return QApplication::activePopupWidget() != nullptr;
  }));
  EXPECT_NE(panel_.find("obby · 7h ago"), nullptr) << panel_.layout().dump(1);
  QApplication::activePopupWidget()->close();
}

TEST(TrayRun, RefusesToRunOffTheMainThread) {
  Result<void> result;
  std::thread([&] {
    auto [tx, rx] = make_channel<Action>();
    App app;
    updater::Updater updater;
    result = tray::run(app, updater, Config::defaults(), nullptr, nullptr, nullptr, std::move(tx));
  }).join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "tray::run must be called on the main thread");
}

}  // namespace
}  // namespace zentrel
