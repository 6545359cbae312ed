#include "ip_portfolio/exec_export.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "ip_portfolio/json_fields.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"

namespace quil::ip_portfolio {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

constexpr std::array<std::string_view, 3> kReaderNames = {"executive", "business_head", "sns_manager"};
constexpr std::array<std::string_view, 4> kFormatNames = {"markdown", "ppt", "pdf", "notion"};

const std::array<IpSnapshot, 5> kSnapshots = {{
    {"hoshizora_atelier", "星空のアトリエ", "Warning", "英語公式 X アカウントを開設", 1.8f, 12.0f, 42},
    {"kaze_no_tabibito", "風の旅人", "Critical", "Reddit AMA を企画", 3.2f, 8.5f, 18},
    {"neon_samurai_ryu", "ネオン侍リュウ", "Critical", "北米イベントにパネル出展", 2.4f, 27.0f, 31},
    {"umibe_no_kissaten", "海辺の喫茶店", "Critical", "公式 Instagram で作中メニューを英語紹介", 0.3f, 5.0f, 10},
    {"tsukiyo_no_panya", "月夜のパン屋", "Critical", "英語版試し読みを公式 X で告知", 0.9f, 20.0f, 24},
}};

JsonRead<ExportRequest> read_request(JsonReader& in) {
  using R = ExportRequest;
  static const std::array<JsonField<R>, 4> fields = {{
      {"ip_ids", "", true, util::read_member<&R::ip_ids>},
      {"period_days", "", true, [](JsonReader& r, R& q) { return assign(q.period_days, read_u16(r)); }},
      {"reader", "", true,
       [](JsonReader& r, R& q) { return read_variant_into(r, kReaderNames, q.reader); }},
      {"format", "", true,
       [](JsonReader& r, R& q) { return read_variant_into(r, kFormatNames, q.format); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct ExportRequest", "struct ExportRequest with 4 elements"});
}

// Rounds half away from zero into an unsigned 32-bit count: below zero and
// NaN give 0, beyond the range the largest value.
uint32_t saturating_u32(float value) {
  const float r = std::round(value);
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// The exact single-precision value to `decimals` places, an exact half to
// even (the C library's conversion is exact and rounds that way).
std::string fixed(float value, int decimals) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, static_cast<double>(value));
  return buffer.data();
}

std::string grouped(uint32_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string_view status_label(std::string_view status) {
  if (status == "Healthy") return "🟢 Healthy";
  if (status == "Warning") return "🟡 Warning";
  if (status == "Critical") return "🔴 Critical";
  return status;
}

std::string_view owner_of(ReaderType reader) {
  switch (reader) {
    case ReaderType::Executive: return "事業部";
    case ReaderType::BusinessHead: return "SNS担当G";
    case ReaderType::SnsManager: return "自分";
  }
  return "事業部";
}

struct ActionFigures {
  uint32_t budget_10k_yen;
  float revenue_100m_yen;
  uint32_t payback_days;
};

ActionFigures figures_of(const IpSnapshot& s) {
  const float budget = s.opportunity_loss_100m_yen * 1000.0f * 0.1f;
  const float revenue = s.opportunity_loss_100m_yen * s.action_roi * 0.1f;
  const uint32_t payback = s.action_roi > 0.0f ? saturating_u32(30.0f / s.action_roi * 10.0f) : 0;
  return {saturating_u32(budget), revenue, payback};
}

// The text of the export, a line at a time.
struct ExportLines {
  std::string out;
  void line(std::string_view text) {
    out += text;
    out += '\n';
  }
};

// The snapshots the request names by id or Japanese name; all when it names none.
std::vector<const IpSnapshot*> selected_snapshots(const ExportRequest& request, std::span<const IpSnapshot> snapshots) {
  std::vector<const IpSnapshot*> selected;
  for (const IpSnapshot& s : snapshots) {
    bool wanted = request.ip_ids.empty();
    for (const std::string& id : request.ip_ids) wanted = wanted || id == s.ip_id || id == s.name_ja;
    if (wanted) selected.push_back(&s);
  }
  return selected;
}

// The approval asked for this week: the action of top (none: nothing to approve).
void write_approval(ExportLines& md, const IpSnapshot* top) {
  md.line(top != nullptr ? "## 今週の承認事項(1件)" : "## 今週の承認事項(0件)");
  md.line("");
  if (top != nullptr) {
    const ActionFigures f = figures_of(*top);
    md.line(fmt::format("**{} — {}**  ", top->name_ja, top->top_action));
    md.line(fmt::format("予算: ¥{}万 / ROI: {}倍 / 投資回収: {}日", f.budget_10k_yen, fixed(top->action_roi, 0),
                        f.payback_days));
  } else {
    md.line("承認事項なし");
  }
  md.line("");
  md.line("---");
  md.line("");
}

void write_overview(ExportLines& md, const std::vector<const IpSnapshot*>& selected, float total) {
  md.line("## ポートフォリオ概況");
  md.line("");
  md.line("| IP名 | ヘルススコア | 緊急度 | 推定機会損失 |");
  md.line("|----|--------|--------|------------|");
  for (const IpSnapshot* s : selected) {
    md.line(fmt::format("| {} | {}/100 | {} | ¥{}億 |", s->name_ja, s->health_score, status_label(s->status),
                        fixed(s->opportunity_loss_100m_yen, 1)));
  }
  md.line("");
  md.line(fmt::format("**合計機会損失推定額: ¥{}億/年**", fixed(total, 1)));
  md.line("");
}

// This week's urgent actions (at most three), this month's, and the word
// for the reader.
void write_actions(ExportLines& md, const std::vector<const IpSnapshot*>& selected, ReaderType reader, float total) {
  const std::string_view owner = owner_of(reader);
  md.line("## 今週・今月アクション");
  md.line("");
  md.line("### 今週実行(緊急)");
  md.line("");
  int urgent = 0;
  for (const IpSnapshot* s : selected) {
    if (urgent == 3) break;
    if (s->status != "Warning" && s->status != "Critical") continue;
    md.line(fmt::format("{}. **{}**: {} ← {}", ++urgent, s->name_ja, s->top_action, owner));
  }
  if (urgent == 0) md.line("緊急アクションなし");
  md.line("");
  md.line("### 今月実行(中期)");
  md.line("");
  int k = 0;
  for (const IpSnapshot* s : selected) {
    md.line(fmt::format("{}. **{}**: English SNS アカウント強化 + Crunchyroll Store SKU 拡充 ← {}", ++k, s->name_ja, owner));
  }
  md.line("");
  switch (reader) {
    case ReaderType::Executive:
      md.line(fmt::format("> **推定機会損失 ¥{}億/年** に対し、今週アクションで大幅な ROI 改善が見込めます。", fixed(total, 1)));
      break;
    case ReaderType::BusinessHead:
      md.line("> 今月中に SNS 担当・制作 P・ライセンス G の横断チームを立ち上げ、施策を並列実行する体制を整備してください。");
      break;
    case ReaderType::SnsManager:
      md.line("> 今週中に着手できる最優先タスク: 上記 1 番のアクションを即時実行。テンプレートは ActionGroup カード「Reddit AMA "
              "を企画」から取得できます。");
      break;
  }
  md.line("");
}

void write_roi_basis(ExportLines& md, const std::vector<const IpSnapshot*>& selected) {
  md.line("## ROI 根拠");
  md.line("");
  md.line("| アクション | コスト概算 | 売上影響 | ROI | 回収目安 |");
  md.line("|-----------|--------|----------|-----|------|");
  for (const IpSnapshot* s : selected) {
    const ActionFigures f = figures_of(*s);
    md.line(fmt::format("| {} | ¥{}万 | ¥{}億 | {}倍 | {}日 |", s->top_action, grouped(f.budget_10k_yen),
                        fixed(f.revenue_100m_yen, 1), fixed(s->action_roi, 0), f.payback_days));
  }
  md.line("");
}

std::string markdown(const ExportRequest& request, std::span<const IpSnapshot> snapshots, util::SystemTime now) {
  const std::vector<const IpSnapshot*> selected = selected_snapshots(request, snapshots);
  // The largest loss (the last of equals) and the sum of them all.
  const IpSnapshot* top = nullptr;
  float total = 0.0f;
  for (const IpSnapshot* s : selected) {
    if (top == nullptr || s->opportunity_loss_100m_yen >= top->opportunity_loss_100m_yen) top = s;
    total += s->opportunity_loss_100m_yen;
  }
  ExportLines md;
  write_approval(md, top);
  write_overview(md, selected, total);
  write_actions(md, selected, request.reader, total);
  write_roi_basis(md, selected);
  md.line("## 制約・リスク");
  md.line("");
  md.line("- **権利者調整**: 海外展開施策には Crunchyroll・制作委員会の承認が必要な場合があります。");
  md.line("- **市場変動**: MAL Members・Reddit Subscribers は季節要因で変動します。");
  md.line("- **競合 IP**: 同時期に放送される類似 IP との注目度競合リスクがあります。");
  md.line("");
  md.line("---");
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  md.line(fmt::format("*対象: 自社 {} IP | 期間: 過去 {} 日 | {} UTC | Quil AI*", selected.size(), request.period_days,
                      date::format("%Y-%m-%d %H:%M:%S", seconds)));
  return std::move(md.out);
}

}  // namespace

std::span<const IpSnapshot> portfolio_snapshots() { return kSnapshots; }

std::string_view format_name(ExportFormat format) { return kFormatNames[static_cast<size_t>(format)]; }

std::expected<ExportRequest, std::string> read_export_request(std::string_view json_text) {
  auto read = util::read_whole(json_text, read_request);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

ExportResult generate_export(const ExportRequest& request) {
  return generate_export(request, portfolio_snapshots(), std::chrono::system_clock::now());
}

ExportResult generate_export(const ExportRequest& request, std::span<const IpSnapshot> snapshots, util::SystemTime now) {
  ExportResult out{.format = request.format};
  switch (request.format) {
    case ExportFormat::Markdown: out.content = markdown(request, snapshots, now); break;
    case ExportFormat::Ppt: out.note = "PPT 生成は次フェーズで実装(pptxgenjs 統合)"; break;
    case ExportFormat::Pdf: out.note = "PDF 生成は次フェーズで実装(headless Chrome / wkhtmltopdf 統合)"; break;
    case ExportFormat::Notion: out.note = "Notion エクスポートは次フェーズで実装(Notion API 統合)"; break;
  }
  return out;
}

OrderedJson to_json(const ExportResult& result) {
  OrderedJson out = OrderedJson::object();
  out["format"] = format_name(result.format);
  QUIL_JSON_ADD_FIELDS(out, result, content, note);
  return out;
}

}  // namespace quil::ip_portfolio
