// IP ポートフォリオ: a title's health score from fourteen facts (its key
// figures recorded for the history), how those figures moved over the last
// days, the week-by-week opportunity playbook, actions with their return
// on investment, a similar and an aspirational peer, and the executive
// one-pager, shown and saved into the Downloads folder.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";

const TITLES = [
  ["hoshizora_atelier", "星空のアトリエ"],
  ["kaze_no_tabibito", "風の旅人"],
  ["neon_samurai_ryu", "ネオン侍リュウ"],
  ["umibe_no_kissaten", "海辺の喫茶店"],
  ["tsukiyo_no_panya", "月夜のパン屋"],
];

// The user id the history is kept under; one person per desktop.
const USER_ID = "local";

const COUNTS = [
  ["mal_members", "MAL メンバー数 (空欄 = 未登録)"],
  ["reddit_subs", "Reddit 購読者数"],
  ["cr_store_skus", "Crunchyroll Store 商品数"],
  ["funko_pop_count", "Funko Pop 数"],
  ["threads_last_30d", "直近 30 日のスレッド数"],
  ["language_count", "対応言語数"],
];
const FLAGS = [
  ["has_official_x", "公式 X"],
  ["has_official_instagram", "公式 Instagram"],
  ["has_official_tiktok", "公式 TikTok"],
  ["has_official_youtube", "公式 YouTube"],
  ["has_reddit_ama", "Reddit AMA 実施"],
  ["has_apparel", "アパレル展開"],
  ["has_global_ec", "海外 EC"],
];
const CATEGORY = { recognition: "認知", presence: "公式アカウント", commerce: "商品化", heat: "熱量" };
const URGENCY = { critical: "🔴 要対応", warning: "🟡 注意", healthy: "🟢 良好" };
const TREND = { up: "↑", down: "↓", flat: "→" };
const BUCKETS = [
  ["red", "🔴 要決裁"],
  ["yellow", "🟡 今月"],
  ["green", "🟢 今すぐ (無料)"],
];
const READERS = [
  ["executive", "経営層"],
  ["business_head", "事業部長"],
  ["sns_manager", "SNS 担当"],
];

// The five titles and every figure of this page (the one-pager's snapshot
// among them) are built-in samples, not any real title's numbers: the page
// says so, and so does the one-pager it shows and saves.
const SAMPLE_NOTE = "このページの作品名と数値は組み込みのサンプルデータです。実在の作品の数値ではありません。";
const SAMPLE_LINE = "> **サンプル**: 作品名と数値は組み込みのサンプルデータです（実在の作品の数値ではありません）。";
const sampleBadge = () => h("span", { class: "sample-badge", "data-testid": "sample-badge" }, "サンプル");

const yen = (n) => `¥${Number(n).toLocaleString("ja-JP")}`;

function titleSelect(testid) {
  return h("select", { "data-testid": testid, "aria-label": "作品" }, TITLES.map(([id, name]) => h("option", { value: id }, name)));
}

function section(title, ...body) {
  return h("section", { class: "dash-section" }, h("h2", {}, title), ...body);
}

function healthSection() {
  const title = titleSelect("ip-health-title");
  const counts = COUNTS.map(([key, label]) => [
    key,
    h("input", { type: "number", min: "0", step: "1", "data-testid": `ip-health-${key}`, "aria-label": label, value: key === "mal_members" ? "" : "0" }),
    label,
  ]);
  const ratio = h("input", { type: "number", step: "0.01", value: "0", "data-testid": "ip-health-benchmark_ratio", "aria-label": "ベンチマーク比" });
  const flags = FLAGS.map(([key, label]) => [key, h("input", { type: "checkbox", "data-testid": `ip-health-${key}` }), label]);
  const result = h("div", { "data-testid": "ip-health-result" });
  const history = h("div", { "data-testid": "ip-history" });
  const days = h("input", { type: "number", min: "0", value: "30", "data-testid": "ip-history-days", "aria-label": "日数" });

  const showHistory = async () => {
    try {
      const diffs = await invoke("ip_metrics_diff", { userId: USER_ID, ipId: title.value, days: Number(days.value) || 0 });
      fill(
        history,
        diffs.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "指標"), h("th", {}, "開始"), h("th", {}, "現在"), h("th", {}, "増減"), h("th", {}, "増減率")),
              diffs.map((d) =>
                h("tr", { "data-testid": "ip-history-row" },
                  h("td", {}, d.metric_name),
                  h("td", {}, d.previous_value ?? "—"),
                  h("td", {}, d.current_value),
                  h("td", {}, `${TREND[d.trend] ?? ""} ${d.delta_abs}`),
                  h("td", {}, `${d.delta_pct.toFixed(1)}%`))))
          : h("p", { class: "muted" }, "この期間の記録はありません"),
      );
    } catch (e) {
      showError("履歴を読み込めませんでした", e);
    }
  };

  const compute = async () => {
    const inputs = { benchmark_ratio: Number(ratio.value) || 0 };
    for (const [key, input] of counts) {
      if (key === "mal_members" && input.value.trim() === "") inputs[key] = null;
      else inputs[key] = Math.max(0, Math.trunc(Number(input.value) || 0));
    }
    for (const [key, input] of flags) inputs[key] = input.checked;
    try {
      const score = await invoke("compute_ip_health", { userId: USER_ID, ipId: title.value, inputs });
      fill(
        result,
        h("div", { class: "dash-cards" },
          h("div", { class: "dash-card", "data-testid": "ip-health-total" }, h("div", { class: "muted" }, "総合"), h("div", { class: "dash-value" }, score.total ?? "—")),
          ["recognition", "presence", "commerce", "heat"].map((k) =>
            h("div", { class: "dash-card" }, h("div", { class: "muted" }, CATEGORY[k]), h("div", { class: "dash-value" }, `${score[k]}/25`)))),
        h("p", { "data-testid": "ip-health-urgency" }, `${URGENCY[score.urgency] ?? score.urgency} ・ 最も弱い領域: ${CATEGORY[score.weakest_category]}`),
      );
      await showHistory();
    } catch (e) {
      showError("ヘルススコアを計算できませんでした", e);
    }
  };

  return section(
    "ヘルススコア",
    h("div", { class: "setting-row" }, h("label", {}, "作品 ", title)),
    counts.map(([, input, label]) => h("div", { class: "setting-row" }, h("label", {}, `${label} `, input))),
    h("div", { class: "setting-row" }, h("label", {}, "ベンチマーク比 (1.0 = 同等) ", ratio)),
    h("div", { class: "check-group" }, flags.map(([, input, label]) => h("label", { class: "check-label" }, input, label))),
    h("div", { class: "button-row" }, h("button", { class: "btn primary", "data-testid": "ip-health-compute", onclick: compute }, "スコアを計算")),
    result,
    h("h3", {}, "指標の推移"),
    h("div", { class: "button-row" }, h("label", {}, "過去 ", days, " 日"), h("button", { class: "btn", "data-testid": "ip-history-show", onclick: showHistory }, "表示")),
    history,
  );
}

function playbookSection() {
  const members = h("input", { type: "number", min: "0", "data-testid": "ip-playbook-members", "aria-label": "MAL メンバー数" });
  const rights = h("select", { "data-testid": "ip-playbook-rights", "aria-label": "権利構造" },
    h("option", { value: "single" }, "単独"), h("option", { value: "committee" }, "委員会"), h("option", { value: "complex" }, "複雑"));
  const timing = h("select", { "data-testid": "ip-playbook-timing", "aria-label": "放送時期" },
    h("option", { value: "pre_broadcast" }, "放送前"), h("option", { value: "during" }, "放送中"), h("option", { value: "post_broadcast" }, "放送後"));
  const out = h("div", { "data-testid": "ip-playbook-result" });
  const show = async () => {
    const mal = members.value.trim() === "" ? null : Math.max(0, Math.trunc(Number(members.value) || 0));
    try {
      const p = await invoke("compute_opportunity_manual", { inputs: { mal_members: mal, rights: rights.value, timing: timing.value } });
      fill(
        out,
        h("p", { "data-testid": "ip-playbook-label" }, `${p.label} ・ 未実施の場合の推定損失 ${yen(p.loss_estimate_jpy)}`),
        h("table", { class: "audit-table" },
          h("tr", {}, h("th", {}, "週"), h("th", {}, "緊急度"), h("th", {}, "タスク"), h("th", {}, "担当")),
          p.schedule.map((t) =>
            h("tr", { "data-testid": "ip-playbook-task" }, h("td", {}, t.week > 0 ? `+${t.week}` : t.week), h("td", {}, t.urgency), h("td", {}, t.title), h("td", {}, t.assignee)))),
        h("h3", {}, "代替案"),
        h("ul", {}, p.alternatives.map((a) => h("li", {}, a))),
        h("p", { class: "muted" }, `参考作品: ${p.similar_benchmark_ips.join(" / ")}`),
      );
    } catch (e) {
      showError("プレイブックを作成できませんでした", e);
    }
  };
  return section(
    "機会プレイブック",
    h("div", { class: "button-row" }, h("label", {}, "MAL メンバー数 ", members), rights, timing,
      h("button", { class: "btn primary", "data-testid": "ip-playbook-show", onclick: show }, "表示")),
    out,
  );
}

function actionsSection() {
  const title = titleSelect("ip-actions-title");
  const out = h("div", { "data-testid": "ip-actions-result" });
  const show = async () => {
    try {
      const actions = await invoke("decompose_ip_actions", { ipId: title.value });
      fill(out, BUCKETS.map(([key, label]) =>
        h("div", { class: "rule" },
          h("h3", {}, label),
          actions[key].map((a) =>
            h("div", { class: "task-row", "data-testid": "ip-action" },
              h("div", { class: "task-title" }, a.title),
              h("div", { class: "muted" }, `${a.assignee} ・ ${a.cost} ・ ${a.effect_estimate}`),
              h("div", { class: "muted" }, `根拠: ${a.effect_evidence} ・ テンプレート: ${a.templates.join("、")}`),
              a.roi
                ? h("div", { "data-testid": "ip-action-roi" },
                    `ROI ${a.roi.roi_multiplier >= 999 ? "∞ (実費なし)" : `${a.roi.roi_multiplier}倍`} ・ 費用 ${yen(a.roi.cost_jpy)} ・ 売上見込み ${yen(a.roi.expected_revenue_jpy)} ・ 回収 ${a.roi.payback_days}日`)
                : null)))));
    } catch (e) {
      showError("アクションを読み込めませんでした", e);
    }
  };
  return section("アクションと ROI", h("div", { class: "button-row" }, title, h("button", { class: "btn primary", "data-testid": "ip-actions-show", onclick: show }, "表示")), out);
}

function peersSection() {
  const title = titleSelect("ip-peers-title");
  const out = h("div", { "data-testid": "ip-peers-result" });
  const row = (label, p) =>
    h("tr", {}, h("td", {}, label), h("td", {}, p ? p.name : "該当なし"), h("td", {}, p ? p.mal_members.toLocaleString("ja-JP") : "—"),
      h("td", {}, p ? p.reddit_subs.toLocaleString("ja-JP") : "—"), h("td", {}, p ? p.official_sns_count : "—"),
      h("td", {}, p ? p.cr_store_skus : "—"), h("td", {}, p ? `${p.estimated_overseas_revenue_100m_yen}億円` : "—"));
  const show = async () => {
    try {
      const c = await invoke("compute_benchmark_comparison", { targetId: title.value });
      fill(out, h("table", { class: "audit-table" },
        h("tr", {}, h("th", {}), h("th", {}, "作品"), h("th", {}, "MAL"), h("th", {}, "Reddit"), h("th", {}, "公式 SNS"), h("th", {}, "Store 商品"), h("th", {}, "海外売上推定")),
        row("対象", c.target), row("類似", c.similar), row("目標", c.aspirational)));
    } catch (e) {
      showError("比較を作成できませんでした", e);
    }
  };
  return section("ピア比較", h("div", { class: "button-row" }, title, h("button", { class: "btn primary", "data-testid": "ip-peers-show", onclick: show }, "比較")), out);
}

function exportSection() {
  const reader = h("select", { "data-testid": "ip-export-reader", "aria-label": "読み手" }, READERS.map(([v, l]) => h("option", { value: v }, l)));
  const days = h("input", { type: "number", min: "0", max: "65535", value: "30", "data-testid": "ip-export-days", "aria-label": "期間 (日)" });
  const picks = TITLES.map(([id, name]) => [id, h("input", { type: "checkbox", checked: true, "data-testid": `ip-export-${id}` }), name]);
  const preview = h("pre", { class: "report-preview", "data-testid": "ip-export-preview" });
  let content = "";
  const make = async () => {
    const ids = picks.filter(([, box]) => box.checked).map(([id]) => id);
    if (ids.length === 0) return showError("作品を 1 つ以上選んでください");
    try {
      const result = await invoke("generate_executive_export", {
        req: { ip_ids: ids, period_days: Math.min(65535, Math.max(0, Math.trunc(Number(days.value) || 0))), reader: reader.value, format: "markdown" },
      });
      content = result.content ? `${SAMPLE_LINE}\n\n${result.content}` : "";
      preview.textContent = content;
    } catch (e) {
      showError("レポートを作成できませんでした", e);
    }
  };
  const save = async () => {
    if (!content) await make();
    if (!content) return;
    try {
      const path = await invoke("save_export_text", { filename: `executive-report-${new Date().toISOString().slice(0, 10)}.md`, content });
      showNotice(`ダウンロードに保存しました: ${path}`);
    } catch (e) {
      showError("ファイルを保存できませんでした", e);
    }
  };
  return section(
    h("span", {}, "経営向けレポート", sampleBadge()),
    h("div", { class: "check-group" }, picks.map(([, box, name]) => h("label", { class: "check-label" }, box, name))),
    h("div", { class: "button-row" }, h("label", {}, "読み手 ", reader), h("label", {}, "期間 ", days, " 日"),
      h("button", { class: "btn primary", "data-testid": "ip-export-make", onclick: make }, "作成"),
      h("button", { class: "btn", "data-testid": "ip-export-save", onclick: save }, "ダウンロードに保存")),
    preview,
  );
}

export async function renderIpPortfolio(root) {
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "IP ポートフォリオ", sampleBadge())),
    h("p", { class: "muted", "data-testid": "ip-sample-note" }, SAMPLE_NOTE),
    healthSection(),
    playbookSection(),
    actionsSection(),
    peersSection(),
    exportSection(),
  );
}
