#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/store.hpp"
#include "db/db.hpp"
#include "preferences/preferences.hpp"
#include "recording_panel/placement.hpp"
#include "shell/core.hpp"
#include "shell/window_commands.hpp"
#include "support/broken_lock.hpp"
#include "support/temp_dir.hpp"

namespace quil::recording_panel {
namespace {

using shell::App;
using shell::FakeWindow;
using shell::Monitor;

// 1440 x 900 points at scale 2, at the desktop's origin: area (0, 28, 1440, 872).
// The error text, or "" for a success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

constexpr MonitorRect kRetina{0, 0, 2880, 1800, 2};

TEST(PanelArea, TheWholeMonitorLessTheTopBand) {
  struct Case {
    std::string name;
    MonitorRect monitor;
    Area area;
  };
  const Case cases[] = {
      {"scale 2", kRetina, {0, 28, 1440, 872}},
      {"second monitor right of the first", {2880, 0, 1920, 1080, 1}, {2880, 28, 1920, 1052}},
      {"second monitor above, scale 1.5", {0, -1620, 2880, 1620, 1.5}, {0, -1052, 1920, 1052}},
      {"a monitor shorter than the band keeps one point", {0, 0, 800, 20, 1}, {0, 28, 800, 1}},
      {"a scale that is no number counts as 1", {0, 0, 1920, 1080, std::nan("")}, {0, 28, 1920, 1052}},
      {"a zero scale counts as 1", {0, 0, 1920, 1080, 0}, {0, 28, 1920, 1052}},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_area(c.monitor), c.area) << c.name;
}

TEST(PanelShow, StoredFractionsElseBottomCentre) {
  const Area area = panel_area(kRetina);
  const Point bottom_centre{(1440 - 132) * 0.5, 28 + 872 - 48 - 12};
  struct Case {
    std::string stored;
    Point at;
  };
  const Case cases[] = {
      {"", bottom_centre},
      {"   \n", bottom_centre},
      {R"({"fx":0,"fy":0})", {0, 28}},
      {R"({"fx":1,"fy":1})", {1440 - 132, 28 + 872 - 48}},
      {R"({"fx":0.5,"fy":0.25})", {(1440 - 132) * 0.5, 28 + (872 - 48) * 0.25}},
      {"[1, 0]", {1440 - 132, 28}},
      {R"({"fx":-0.01,"fy":0})", bottom_centre},
      {R"({"fx":0,"fy":1.01})", bottom_centre},
      {R"({"fx":1e999,"fy":0})", bottom_centre},  // overflows to infinity
      {R"({"fx":0})", bottom_centre},
      {R"({"fx":"0","fy":0})", bottom_centre},
      {"not json", bottom_centre},
      {"[0.5]", bottom_centre},
  };
  for (const auto& c : cases) EXPECT_EQ(show_position(area, c.stored), c.at) << c.stored;
}

TEST(PanelSnap, NearLinesWinWithinTheSnapDistanceAndEverythingIsClamped) {
  const Area area = panel_area(kRetina);  // lines: x 12 and 1296, y 40 and 840 for 132 x 48
  struct Case {
    std::string name;
    Point dropped;
    double w;
    Point at;
  };
  const Case cases[] = {
      {"20 from the left line snaps to it", {32, 400}, 132, {12, 400}},
      {"30 from both lines stays", {42, 400}, 132, {42, 400}},
      {"near the right line", {1280, 400}, 132, {1296, 400}},
      {"near the top", {500, 50}, 132, {500, 40}},
      {"near the bottom", {500, 830}, 132, {500, 840}},
      {"dragged far off the left is pulled in", {-400, 400}, 132, {12, 400}},
      {"dragged off the bottom right", {5000, 5000}, 132, {1296, 840}},
      {"a widened panel snaps by its own width", {1060, 400}, 360, {1068, 400}},
  };
  for (const auto& c : cases) EXPECT_EQ(snap_to_edges(area, c.dropped, c.w, 48), c.at) << c.name;

  // Equal distance from both lines within the snap distance: left and top win.
  const Area narrow{0, 0, 180, 96};  // x lines 12 and 36, y lines 12 and 36
  EXPECT_EQ(snap_to_edges(narrow, {24, 24}, 132, 48), (Point{12, 12}));
  // Narrower than the panel and both margins: the lines cross, the smaller bounds.
  const Area tiny{0, 0, 140, 60};  // x lines 12 and -4; y lines 12 and 0
  EXPECT_EQ(snap_to_edges(tiny, {100, 100}, 132, 48, 0), (Point{12, 12}));
  EXPECT_EQ(snap_to_edges(tiny, {-100, -100}, 132, 48, 0), (Point{-4, 0}));
}

TEST(PanelSide, TheCentreLineCountsAsRight) {
  const Area area{0, 28, 1000, 800};
  EXPECT_EQ(side_of(area, 434, 132), "right");  // centre exactly at 500
  EXPECT_EQ(side_of(area, 433.9, 132), "left");
}

TEST(PanelRemembered, AWidePanelOnTheRightIsRememberedByAStandardPanelsLeftEdge) {
  const Area area = panel_area(kRetina);
  // Snapped to the right line (1068 for 360 points); a standard panel with
  // the same right edge starts at 1068 + 360 - 132 = 1296.
  PosFrac frac = remembered_fraction(area, {1068, 840}, 360, 48, "right");
  EXPECT_DOUBLE_EQ(frac.fx, 1296.0 / 1308);
  EXPECT_DOUBLE_EQ(frac.fy, (840.0 - 28) / 824);
  // The next show at standard size sits flush at the same right edge.
  EXPECT_DOUBLE_EQ(show_position(area, pos_frac_json(frac)).x + 132, 1068.0 + 360);
  // Left of the area the fraction stops at 0, past it at 1.
  EXPECT_EQ(remembered_fraction(area, {-50, 2000}, 132, 48, "left").fx, 0.0);
  EXPECT_EQ(remembered_fraction(area, {-50, 2000}, 132, 48, "left").fy, 1.0);
  PosFrac left = remembered_fraction(area, {12, 40}, 132, 48, "left");
  EXPECT_NEAR(left.fx, 12.0 / 1308, 1e-12);
  EXPECT_NEAR(left.fy, 12.0 / 824, 1e-12);
}

TEST(PanelJson, GeometryKeysInOrder) {
  PanelGeom geom{.at = {1, 2}, .w = 132, .h = 48, .area = {0, 28, 1440, 872}, .side = "left"};
  EXPECT_EQ(compact_json(to_json(geom)),
            R"({"x":1.0,"y":2.0,"w":132.0,"h":48.0,"area_x":0.0,"area_y":28.0,"area_w":1440.0,"area_h":872.0,"side":"left"})");
}

// The commands on the headless window shell with a real store.
class PanelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn);
    app_.manage(std::make_shared<db::DbState>(std::move(*conn)));
    for (const auto& entry : shell::window_table()) {
      auto w = std::make_shared<FakeWindow>(entry);
      if (entry.label == "recording-panel") panel_ = w;
      app_.add_window(w);
    }
    shell::register_commands(app_.commands());
  }

  std::expected<nlohmann::json, std::string> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    std::expected<nlohmann::json, std::string> out = std::unexpected(std::string("no answer"));
    app_.dispatch(cmd, std::move(args), [&](quil::Reply r) {
      if (r) {
        out = nlohmann::json::parse(r->dump());
      } else {
        out = std::unexpected(r.error().text());
      }
    });
    app_.wait_idle();
    return out;
  }

  std::string stored_position() {
    auto held = app_.try_state<db::DbState>()->lock();
    return preferences::load_preferences(**held)->floating_bar_position;
  }

  quil::testing::TempDir dir_;
  App app_;
  std::shared_ptr<FakeWindow> panel_;
};

TEST_F(PanelCommandsTest, ASnapIsRememberedAndTheNextShowUsesItOnAnotherMonitor) {
  panel_->set_monitor(Monitor{2880, 1800, 2});
  ASSERT_TRUE(panel_->set_position(1250, 500));  // dropped 46 from the right line: stays
  ASSERT_TRUE(panel_->set_position(1290, 830));  // near the right and bottom lines
  auto snapped = call("recording_panel_snap", {{"width", 132}, {"height", 48}});
  ASSERT_TRUE(snapped) << snapped.error();
  EXPECT_EQ((*snapped)["x"], 1296.0);
  EXPECT_EQ((*snapped)["y"], 840.0);
  EXPECT_EQ((*snapped)["side"], "right");
  EXPECT_EQ(panel_->snapshot().x, 1296.0);
  const double fx = 1296.0 / (1440 - 132), fy = (840.0 - 28) / (872 - 48);
  auto stored = parse_pos_frac(stored_position());
  ASSERT_TRUE(stored) << stored_position();
  EXPECT_DOUBLE_EQ(stored->fx, fx);
  EXPECT_DOUBLE_EQ(stored->fy, fy);

  // A 1920 x 1080 monitor right of a 2880-pixel one: the same relative place in its area.
  panel_->set_monitor(Monitor{1920, 1080, 1, 2880, 0});
  auto shown = call("show_recording_panel");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_DOUBLE_EQ((*shown)["x"].get<double>(), 2880 + (1920 - 132) * fx);
  EXPECT_DOUBLE_EQ((*shown)["y"].get<double>(), 28 + (1052 - 48) * fy);
  EXPECT_DOUBLE_EQ(panel_->snapshot().x, 2880 + (1920 - 132) * fx);
  EXPECT_EQ((*shown)["area_x"], 2880.0);
  EXPECT_TRUE(panel_->snapshot().visible);
  EXPECT_EQ(panel_->snapshot().width, 132.0);
}

TEST_F(PanelCommandsTest, SwitchedOffTheShowAnswersNullAndLeavesTheWindowHidden) {
  {
    auto held = app_.try_state<db::DbState>()->lock();
    ASSERT_TRUE(preferences::update_single_preference(**held, "recording_panel_enabled", "false"));
  }
  auto shown = call("show_recording_panel");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(shown->is_null());
  EXPECT_FALSE(panel_->snapshot().visible);
  EXPECT_TRUE(call("hide_recording_panel"));
}

TEST_F(PanelCommandsTest, ABrokenStoreLockIsALockErrorAndTheWindowStaysAsItWas) {
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  std::string expected = "Lock error: " + util::LockError{}.message();
  EXPECT_EQ(error_of(call("show_recording_panel")), expected);
  EXPECT_FALSE(panel_->snapshot().visible);
  EXPECT_EQ(error_of(call("recording_panel_snap", {{"width", 132}, {"height", 48}})), expected);
}

TEST_F(PanelCommandsTest, ThePageWidensThePanelInPlace) {
  auto placed = call("recording_panel_place", {{"x", 1068}, {"y", 840}, {"width", 360}, {"height", 48}});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(panel_->snapshot().x, 1068);
  EXPECT_EQ(panel_->snapshot().width, 360);
  EXPECT_EQ(error_of(call("recording_panel_place", {{"x", std::numeric_limits<double>::infinity()}, {"y", 0},
                                                    {"width", 132}, {"height", 48}})),
            "invalid window position");
  EXPECT_EQ(panel_->snapshot().x, 1068);
}

TEST_F(PanelCommandsTest, ASnapWithoutANumberIsRefusedAndNothingIsRemembered) {
  auto snapped = call("recording_panel_snap", {{"width", "wide"}, {"height", 48}});
  EXPECT_FALSE(snapped);
  // A window service reporting no number for the place.
  ASSERT_TRUE(panel_->set_position(std::nan(""), 400));
  EXPECT_EQ(error_of(call("recording_panel_snap", {{"width", 132}, {"height", 48}})), "invalid window position");
  panel_->set_monitor(std::nullopt);
  EXPECT_EQ(error_of(call("recording_panel_snap", {{"width", 132}, {"height", 48}})), "no monitor found");
  EXPECT_EQ(stored_position(), "");
}

}  // namespace
}  // namespace quil::recording_panel
