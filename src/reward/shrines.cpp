#include "reward/shrines.hpp"

#include "util/percent_encoding.hpp"

namespace quil::reward {
namespace {

constexpr std::string_view kMapsSearchBase = "https://www.google.com/maps/search/?api=1&query=";

struct ShrineSeed {
  std::string_view id, name;
  int rank;
  std::string_view deity, prefecture, seal_style, anim_key, map_query;
};

constexpr ShrineSeed kCatalogue[] = {
    {"ise-jingu", "伊勢神宮", 5, "天照大御神・豊受大御神", "三重県", "maru", "komorebi", "伊勢神宮 内宮 三重県伊勢市"},
    {"izumo-taisha", "出雲大社", 5, "大国主大神", "島根県", "kaku", "shimenawa", "出雲大社 島根県出雲市大社町"},
    {"fushimi-inari-taisha", "伏見稲荷大社", 5, "宇迦之御魂大神", "京都府", "kitsune", "senbon",
     "伏見稲荷大社 京都府京都市伏見区"},
    {"meiji-jingu", "明治神宮", 5, "明治天皇・昭憲皇太后", "東京都", "maru", "komorebi",
     "明治神宮 東京都渋谷区代々木神園町"},
    {"itsukushima-jinja", "厳島神社", 5, "宗像三女神", "広島県", "torii", "kaijo-torii",
     "厳島神社 広島県廿日市市宮島町"},
    {"kasuga-taisha", "春日大社", 5, "武甕槌命・経津主命・天児屋根命・比売神", "奈良県", "kaku", "komorebi",
     "春日大社 奈良県奈良市春日野町"},
    {"atsuta-jingu", "熱田神宮", 5, "熱田大神", "愛知県", "maru", "komorebi", "熱田神宮 愛知県名古屋市熱田区神宮"},
    {"sumiyoshi-taisha", "住吉大社", 5, "住吉三神・神功皇后", "大阪府", "kaku", "komorebi",
     "住吉大社 大阪府大阪市住吉区住吉"},
    {"usa-jingu", "宇佐神宮", 5, "八幡大神・比売大神・神功皇后", "大分県", "maru", "komorebi",
     "宇佐神宮 大分県宇佐市南宇佐"},
    {"kumano-hongu-taisha", "熊野本宮大社", 5, "家都美御子大神", "和歌山県", "kaku", "komorebi",
     "熊野本宮大社 和歌山県田辺市本宮町"},
    {"dazaifu-tenmangu", "太宰府天満宮", 4, "菅原道真公", "福岡県", "ume", "ume", "太宰府天満宮 福岡県太宰府市宰府"},
    {"nikko-toshogu", "日光東照宮", 4, "徳川家康公", "栃木県", "kaku", "komorebi", "日光東照宮 栃木県日光市山内"},
    {"yasaka-jinja", "八坂神社", 4, "素戔嗚尊・櫛稲田姫命・八柱御子神", "京都府", "maru", "komorebi",
     "八坂神社 京都府京都市東山区祇園町"},
    {"tsurugaoka-hachimangu", "鶴岡八幡宮", 4, "応神天皇・比売神・神功皇后", "神奈川県", "maru", "komorebi",
     "鶴岡八幡宮 神奈川県鎌倉市雪ノ下"},
    {"kotohiragu", "金刀比羅宮", 4, "大物主神・崇徳天皇", "香川県", "maru", "komorebi",
     "金刀比羅宮 香川県仲多度郡琴平町"},
    {"kitano-tenmangu", "北野天満宮", 4, "菅原道真公", "京都府", "ume", "ume", "北野天満宮 京都府京都市上京区馬喰町"},
};

}  // namespace

std::string maps_search_url(std::string_view query) {
  return std::string(kMapsSearchBase) + util::percent_encode(query);
}

void seed_shrines(db::Connection& conn) {
  if (auto count = conn.prepare("SELECT COUNT(*) FROM shrines")) {
    auto row = count->step();
    if (row && *row && count->column_int(0) > 0) return;
  }
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO shrines (id, name, rank, deity, prefecture, maps_url, seal_style, anim_key) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return;
  for (const ShrineSeed& s : kCatalogue) {
    insert->reset();
    insert->bind_all(s.id, s.name, s.rank, s.deity, s.prefecture, maps_search_url(s.map_query), s.seal_style,
                     s.anim_key);
    (void)insert->run();  // a failing row is skipped; the catalogue is best effort
  }
}

}  // namespace quil::reward
