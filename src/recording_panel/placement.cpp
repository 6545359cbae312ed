#include "recording_panel/placement.hpp"

#include <algorithm>
#include <cmath>

#include "util/json_fields.hpp"
#include "util/utf8.hpp"

namespace quil::recording_panel {
namespace {

bool fraction(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return std::isfinite(out) && out >= 0 && out <= 1;
}

// One axis: near line first (ties to it), then the far line, then clamped.
double snap_axis(double v, double near, double far, double snap) {
  double dn = std::abs(v - near), df = std::abs(v - far);
  if (dn <= snap && dn <= df) {
    v = near;
  } else if (df <= snap) {
    v = far;
  }
  return std::clamp(v, std::min(near, far), std::max(near, far));
}

}  // namespace

OrderedJson to_json(const PanelGeom& geom) {
  OrderedJson out = OrderedJson::object();
  out["x"] = geom.at.x;
  out["y"] = geom.at.y;
  out["w"] = geom.w;
  out["h"] = geom.h;
  out["area_x"] = geom.area.x;
  out["area_y"] = geom.area.y;
  out["area_w"] = geom.area.w;
  out["area_h"] = geom.area.h;
  out["side"] = geom.side;
  return out;
}

Area panel_area(const MonitorRect& m) {
  double s = std::isfinite(m.scale) && m.scale > 0 ? m.scale : 1;
  return {m.x / s, m.y / s + kMenuBarBand, m.width / s, std::max(m.height / s - kMenuBarBand, 1.0)};
}

std::optional<PosFrac> parse_pos_frac(std::string_view text) {
  text = util::trim_ascii(text);
  if (text.empty()) return std::nullopt;
  auto doc = util::parse_json(text);
  if (!doc) return std::nullopt;
  PosFrac pos;
  if (doc->is_object()) {
    if (!doc->contains("fx") || !doc->contains("fy")) return std::nullopt;
    if (!fraction((*doc)["fx"], pos.fx) || !fraction((*doc)["fy"], pos.fy)) return std::nullopt;
    return pos;
  }
  if (doc->is_array() && doc->size() == 2 && fraction((*doc)[0], pos.fx) && fraction((*doc)[1], pos.fy)) return pos;
  return std::nullopt;
}

std::string pos_frac_json(const PosFrac& pos) {
  return compact_json(QUIL_JSON_FIELDS(pos, fx, fy));
}

Point show_position(const Area& area, std::string_view stored) {
  if (auto pos = parse_pos_frac(stored)) {
    return {area.x + std::max(area.w - kPanelWidth, 0.0) * pos->fx,
            area.y + std::max(area.h - kPanelHeight, 0.0) * pos->fy};
  }
  return {area.x + (area.w - kPanelWidth) * 0.5, area.y + area.h - kPanelHeight - kBottomMargin};
}

std::string side_of(const Area& area, double x, double width) {
  return x + width * 0.5 >= area.x + area.w * 0.5 ? "right" : "left";
}

Point snap_to_edges(const Area& area, Point at, double width, double height, double snap, double margin) {
  return {snap_axis(at.x, area.x + margin, area.x + area.w - width - margin, snap),
          snap_axis(at.y, area.y + margin, area.y + area.h - height - margin, snap)};
}

PosFrac remembered_fraction(const Area& area, Point at, double width, double height, std::string_view side) {
  double left = side == "right" ? at.x + width - kPanelWidth : at.x;
  return {std::clamp((left - area.x) / std::max(area.w - kPanelWidth, 1.0), 0.0, 1.0),
          std::clamp((at.y - area.y) / std::max(area.h - height, 1.0), 0.0, 1.0)};
}

}  // namespace quil::recording_panel
