// The dashboard: how many meetings and hours were recorded, how busy the
// recent days and weeks were, who speaks most, which names come up most,
// and how many action items are done. Figures are computed on each visit.
import { invoke } from "../quil-api.js";
import { fill, h } from "../lib/dom.js";

const PERIODS = [
  [7, "7日"],
  [30, "30日"],
  [90, "90日"],
];

function card(label, value, testid) {
  return h("div", { class: "dash-card", "data-testid": testid }, h("div", { class: "muted" }, label), h("div", { class: "dash-value" }, value));
}

function hoursText(minutes) {
  const h_ = Math.floor(minutes / 60);
  return h_ > 0 ? `${h_}時間${minutes % 60}分` : `${minutes}分`;
}

// Labelled horizontal bars, longest value full width.
function bars(pairs, format, testid, emptyText) {
  if (!pairs.length) return h("p", { class: "muted", "data-testid": `${testid}-empty` }, emptyText);
  const max = Math.max(...pairs.map(([, v]) => v), 0) || 1;
  return h(
    "div",
    { class: "dash-bars", "data-testid": testid },
    pairs.map(([label, value]) =>
      h(
        "div",
        { class: "dash-bar-row", "data-testid": `${testid}-row` },
        h("span", { class: "dash-bar-label" }, label),
        h("span", { class: "dash-bar" }, h("span", { class: "dash-bar-fill", style: `width: ${(100 * value) / max}%` })),
        h("span", { class: "dash-bar-value" }, format(value)),
      ),
    ),
  );
}

function section(title, body) {
  return h("section", { class: "dash-section" }, h("h2", {}, title), body);
}

export async function renderDashboard(root, params, { go, isCurrent }) {
  const days = Number(params.get("days")) || 30;
  const [report, trends] = await Promise.all([
    invoke("get_analytics_report"),
    invoke("get_meeting_trends", { days, weeks: 8, topicLimit: 10 }),
  ]);
  if (!isCurrent()) return;
  const percent = Math.round(report.completion_rate * 100);
  const periodTabs = h(
    "div",
    { class: "button-row", role: "tablist" },
    PERIODS.map(([value, label]) =>
      h("button", { class: value === days ? "btn primary" : "btn", "data-testid": `dash-days-${value}`, onclick: () => go("dashboard", { days: value }) }, label),
    ),
  );
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ダッシュボード")),
    h(
      "div",
      { class: "dash-cards" },
      card("会議の数", `${report.total_meetings} 件`, "dash-total"),
      card("録音の合計", hoursText(report.total_duration_min), "dash-duration"),
      card("平均の長さ", `${report.avg_duration_min.toFixed(1)} 分`, "dash-average"),
      card("過去7日間", `${report.meetings_this_week} 件`, "dash-week"),
      card("今月", `${report.meetings_this_month} 件`, "dash-month"),
      card("タスク完了率", `${percent}%（${report.action_items_completed} / ${report.action_items_total}）`, "dash-completion"),
    ),
    section(
      "日ごとの会議数",
      h("div", {}, periodTabs, bars(trends.meetings_per_day, (v) => `${v} 件`, "dash-per-day", "この期間の会議はありません。")),
    ),
    section("週ごとの録音時間（8週間）", bars(trends.recording_hours_per_week, (v) => `${v.toFixed(1)} 時間`, "dash-per-week", "この期間の録音はありません。")),
    section("よく話す人", bars(report.top_participants, (v) => `${v} 発言`, "dash-speakers", "話者の記録はまだありません。")),
    section("よく話題に上るもの", bars(trends.most_discussed_topics, (v) => `${v} 回`, "dash-topics", "議事録に登場した人物や企業はまだありません。")),
  );
}
