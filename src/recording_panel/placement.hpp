// Where the floating recording panel sits: the part of its monitor it may
// use, its place on show (the remembered fractional position, else bottom
// centre), the snap to the nearest edge after a drag, the side of the
// screen it is on, and the position it remembers.
//
// All positions and sizes are logical points (physical pixels divided by
// the monitor's scale factor). Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quil::recording_panel {

inline constexpr double kPanelWidth = 132;
inline constexpr double kPanelHeight = 48;
inline constexpr double kMenuBarBand = 28;
inline constexpr double kSnapDistance = 24;
inline constexpr double kEdgeMargin = 12;
inline constexpr double kBottomMargin = 12;

// A monitor as the window service reports it: origin and size in physical
// pixels, and its scale factor.
struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0, scale = 1;
};

struct Area {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Area&) const = default;
};

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// The panel's answer to the page: place, size, area and side.
struct PanelGeom {
  Point at;
  double w = kPanelWidth, h = kPanelHeight;
  Area area;
  std::string side;  // "left" or "right"
};
// {"x","y","w","h","area_x","area_y","area_w","area_h","side"} in that order.
OrderedJson to_json(const PanelGeom& geom);

// The whole monitor less a 28-point band at the top. A scale factor that is
// not a positive finite number counts as 1 (the area would be NaN).
Area panel_area(const MonitorRect& monitor);

// The remembered position: fractions of the room the area leaves for a
// standard panel.
struct PosFrac {
  double fx = 0, fy = 0;
};
// {"fx":..,"fy":..} or [fx, fy], both finite and within 0..1; nullopt for
// blank, unreadable or out-of-range text.
std::optional<PosFrac> parse_pos_frac(std::string_view text);
// {"fx":..,"fy":..}
std::string pos_frac_json(const PosFrac& pos);

// Where a standard panel shows: at the stored fractions, else bottom centre
// 12 points above the area's bottom.
Point show_position(const Area& area, std::string_view stored);

// "right" when the panel's centre is at or right of the area's centre.
std::string side_of(const Area& area, double x, double width);

// After a drag: each axis snaps to its near line (area edge + margin) when
// within snap distance (ties go left and top), then is clamped between the
// two lines (smaller line as the lower bound, also when they cross).
Point snap_to_edges(const Area& area, Point at, double width, double height, double snap = kSnapDistance,
                    double margin = kEdgeMargin);

// The fractions to remember for a snapped panel: on the right side by the
// left edge a standard-width panel with the same right edge would have.
// Each within 0..1.
PosFrac remembered_fraction(const Area& area, Point at, double width, double height, std::string_view side);

}  // namespace quil::recording_panel
