// The marketing pack's reports on the 分析パック page: the weekly pulse of
// the watched titles, the market-channel matrix, overseas sentiment, the
// launch playbook, the sales-to-buzz correlation, the benchmark library
// with cover images, and the fandom map. Each entry is a form (fields as
// packs.js draws them) and how its answer reads.
import { h } from "../lib/dom.js";

const ANOMALY = { spike: "急増", drop: "急減", stable: "安定" };
const LEVEL = { strong: "強い", moderate: "中程度", weak: "弱い", absent: "なし" };

function items(values, testid) {
  return values && values.length
    ? h("ul", { "data-testid": testid }, values.map((v) => h("li", {}, v)))
    : h("p", { class: "muted" }, "なし");
}

function line(label, value, testid) {
  return h("p", {}, h("strong", {}, `${label}: `), h("span", { "data-testid": testid }, value ?? "—"));
}

function markdown(text) {
  return [h("h4", {}, "レポート"), h("pre", { class: "agent-body", "data-testid": "pack-markdown" }, text)];
}

function table(testid, heads, rows) {
  return h("table", { class: "pack-table", "data-testid": testid },
    h("thead", {}, h("tr", {}, heads.map((x) => h("th", {}, x)))),
    h("tbody", {}, rows.map((cells) => h("tr", {}, cells.map((c) => h("td", {}, c))))));
}

function percent(value) {
  return `${value > 0 ? "+" : ""}${Number(value).toFixed(1)}%`;
}

function score(value) {
  return value === null || value === undefined ? "—" : Number(value).toFixed(2);
}

// Only catalogue images over https are drawn; anything else is no image.
function cover(url, alt) {
  return typeof url === "string" && url.startsWith("https://")
    ? h("img", { class: "pack-cover", src: url, alt, loading: "lazy", "data-testid": "pack-cover" })
    : h("span", { class: "muted pack-cover-missing" }, "画像なし");
}

function sentiment(s) {
  return `ポジティブ ${s.positive}・ニュートラル ${s.neutral}・ネガティブ ${s.negative}`;
}

function playbookSteps(steps, testid) {
  return steps.length
    ? h("ol", { "data-testid": testid }, steps.map((s) =>
        h("li", {}, h("strong", {}, `${s.timing}・${s.channel}（優先度 ${s.priority}）`), ` ${s.action}`, h("p", { class: "muted" }, s.rationale))))
    : h("p", { class: "muted" }, "なし");
}

function peerRow(stat) {
  return [
    h("span", {}, cover(stat.image_url, stat.title), " ", stat.title),
    score(stat.mal_score),
    stat.mal_members ?? "—",
    stat.estimated_reddit_subscribers ?? "—",
    stat.has_official_english_sns === null ? "—" : stat.has_official_english_sns ? "あり" : "なし",
    stat.merch_categories.join("、") || "—",
  ];
}

const ANIME = ["anime-ip"];

export const MARKETING_REPORT_FORMS = {
  "marketing/weekly_pulse_report": {
    label: "週次パルスレポート",
    about: "Sentinel で監視中の作品ごとに、今期と前期のシグナル数・変化率・急増/急減を集計し、注目点をまとめます。",
    fields: [{ key: "lookback_days", label: "集計期間（日）", kind: "number", optional: true, value: 7, min: 1, max: 365 }],
  },
  "marketing/market_channel_matrix": {
    label: "市場 × チャネル マトリクス",
    about: "作品と市場の組み合わせごとに、各ファンチャネルでの存在感と推奨アクションを整理します（作品は最大 10 件）。",
    fields: [
      { key: "ips", label: "作品（1 行に 1 作品）", kind: "lines" },
      { key: "markets", label: "市場コード（1 行に 1 つ。空欄なら us・uk・es_la）", kind: "lines", optional: true },
    ],
  },
  "marketing/overseas_sentiment_research": {
    label: "海外センチメント分析",
    about: "作品の海外シグナル（AniList・YouTube・Reddit・各国ニュース）から、地域別の反応・テーマ・代表的な声をまとめます。",
    verticals: ANIME,
    fields: [{ key: "topic", label: "作品名", kind: "text" }],
  },
  "marketing/strategic_playbook_generate": {
    label: "海外展開プレイブック",
    about: "原作の人気度・権利者の構成・放送タイミングから、理想のタイムラインと制約下の代替案を作ります。",
    fields: [
      { key: "target_ip", label: "作品名", kind: "text" },
      { key: "source_popularity", label: "原作の人気度（large / medium / small）", kind: "text", optional: true },
      { key: "rights_structure", label: "権利者の構成（complex / multiple など）", kind: "text", optional: true },
      { key: "broadcast_timing", label: "放送タイミング（pre_broadcast / during / post）", kind: "text", optional: true },
      { key: "months_to_broadcast", label: "放送までの月数", kind: "number", optional: true, value: 6, min: -120, max: 120 },
    ],
  },
  "marketing/time_series_correlation": {
    label: "売上とバズの相関",
    about: "売上 CSV（1 行に「YYYY-MM-DD,売上」）と作品のシグナルを週ごとに集計し、0〜12 週の遅れでの相関を求めます。",
    fields: [
      { key: "target_ip", label: "作品名", kind: "text" },
      { key: "sales_csv", label: "売上 CSV", kind: "textarea" },
    ],
  },
  "marketing/benchmark_library_lookup": {
    label: "ベンチマーク",
    about: "作品と同規模の比較対象を挙げ、海外展開の状況と足りないチャネルを比べます。カバー画像付き。",
    verticals: ANIME,
    fields: [
      { key: "target_ip", label: "作品名", kind: "text" },
      { key: "peer_count", label: "比較対象の数", kind: "number", optional: true, value: 5, min: 1, max: 10 },
    ],
  },
  "marketing/fandom_ecosystem_map": {
    label: "ファンダム マップ",
    about: "作品のシグナルをプラットフォーム別に数え、最も強い場所との比と、欠けている主要チャネルを示します。",
    verticals: ANIME,
    fields: [
      { key: "topic", label: "作品名", kind: "text" },
      { key: "lookback_days", label: "Sentinel の集計期間（日）", kind: "number", optional: true, value: 14, min: 1, max: 365 },
    ],
  },
};

export const MARKETING_REPORT_RESULTS = {
  "marketing/weekly_pulse_report": (data) =>
    h("div", {},
      line("対象作品", `${data.watch_count} 件（${data.period_days} 日ごと）`, "pack-pulse-count"),
      data.ip_pulses.length
        ? table("pack-pulses", ["作品", "今期", "前期", "変化", "判定", "主なシグナル"], data.ip_pulses.map((p) => [
            p.topic, String(p.signal_count_this_week), String(p.signal_count_prev_week), percent(p.change_pct),
            ANOMALY[p.anomaly] ?? p.anomaly, p.top_signal_kinds.map(([kind, n]) => `${kind} ${n}`).join("、") || "—"]))
        : h("p", { class: "muted" }, "有効な監視はありません"),
      line("大きく動いた作品", data.key_movers_summary, "pack-movers"),
      h("h4", {}, "注目点"), items(data.recommended_focus, "pack-focus"),
      markdown(data.markdown)),
  "marketing/market_channel_matrix": (data) =>
    h("div", {},
      line("作品", data.ips.join("、")),
      line("市場", data.markets.join("、") || "—"),
      data.cells.map((cell) =>
        h("section", { class: "pack-cell", "data-testid": "pack-matrix-cell" },
          h("h4", {}, `${cell.ip} × ${cell.market}`),
          h("p", { class: "muted" }, `ファン規模: ${cell.fan_size_estimate}・最優先チャネル: ${cell.priority_channel}`),
          table("pack-channels", ["チャネル", "存在感", "水準", "推奨アクション"],
            cell.channels.map((c) => [c.channel, score(c.presence_score), LEVEL[c.level] ?? c.level, c.recommended_action])))),
      line("全体戦略", data.overall_strategy),
      h("h4", {}, "投資の優先順位"),
      h("ol", { "data-testid": "pack-priority" }, data.investment_priority.map((ip) => h("li", {}, ip))),
      markdown(data.markdown)),
  "marketing/overseas_sentiment_research": (data) =>
    h("div", {},
      line("シグナル", `${data.total_signals} 件（${data.sources_consulted.join("、")}）`, "pack-sentiment-total"),
      line("全体", sentiment(data.overall_sentiment), "pack-sentiment-overall"),
      table("pack-regions", ["地域", "件数", "反応", "要約", "代表的な声"],
        data.by_region.map((r) => [r.region, String(r.signal_count), sentiment(r.sentiment), r.summary, r.sample_quote ?? "—"])),
      h("h4", {}, "主なテーマ"),
      items(data.top_themes.map((t) => `${t.label}（${t.mention_count} 件）「${t.sample_quote}」`), "pack-themes"),
      h("h4", {}, "代表的な声"),
      items(data.representative_quotes.map((q) => `[${q.region}・${q.source}] 「${q.quote}」${q.url ? ` ${q.url}` : ""}`), "pack-quotes"),
      h("h4", {}, "推奨"), items(data.recommendations, "pack-recommendations"),
      markdown(data.markdown)),
  "marketing/strategic_playbook_generate": (data) =>
    h("div", {},
      line("条件", `${data.target_ip}・人気度 ${data.source_popularity}・権利者 ${data.rights_structure}・${data.broadcast_timing}`, "pack-playbook-conditions"),
      h("h4", {}, "理想のタイムライン"), playbookSteps(data.ideal_timeline, "pack-timeline"),
      h("h4", {}, "制約がある場合"),
      data.alternative_scenarios.length
        ? data.alternative_scenarios.map((a) =>
            h("section", { class: "pack-cell", "data-testid": "pack-scenario" },
              h("p", {}, h("strong", {}, a.constraint), ` ${a.mitigation}`), playbookSteps(a.modified_steps, "pack-scenario-steps")))
        : h("p", { class: "muted" }, "なし"),
      h("h4", {}, "主なマイルストーン"), items(data.key_milestones, "pack-milestones"),
      h("h4", {}, "リスク"), items(data.risk_warnings, "pack-risks"),
      markdown(data.markdown)),
  "marketing/time_series_correlation": (data) =>
    h("div", {},
      line("対象", `${data.target_ip}・${data.data_points} 週`, "pack-correlation-weeks"),
      line("最も強い遅れ", data.best_lag
        ? `${data.best_lag.lag_weeks} 週後・r = ${score(data.best_lag.correlation_coefficient)}（${LEVEL[data.best_lag.interpretation] ?? data.best_lag.interpretation}）`
        : "相関を計算できませんでした（シグナルか売上が一定です）", "pack-best-lag"),
      data.correlations_by_lag.length
        ? table("pack-lags", ["遅れ（週）", "相関係数", "強さ"],
            data.correlations_by_lag.map((c) => [String(c.lag_weeks), score(c.correlation_coefficient), LEVEL[c.interpretation] ?? c.interpretation]))
        : null,
      line("解釈", data.summary, "pack-correlation-summary"),
      h("h4", {}, "推奨アクション"), items(data.recommended_actions, "pack-actions"),
      markdown(data.markdown)),
  "marketing/benchmark_library_lookup": (data) =>
    h("div", {},
      line("対象", data.target_ip, "pack-benchmark-target"),
      table("pack-peers", ["作品", "スコア", "メンバー数", "Reddit 規模", "英語公式 SNS", "グッズ"],
        [peerRow(data.target_stats), ...data.peers.map(peerRow)]),
      line("比較", data.differential_analysis),
      h("h4", {}, "足りないチャネル"), items(data.gap_analysis, "pack-gaps"),
      h("h4", {}, "推奨アクション"), items(data.recommended_actions, "pack-actions"),
      markdown(data.markdown)),
  "marketing/fandom_ecosystem_map": (data) =>
    h("div", {},
      line("シグナル", `${data.total_signals} 件（Sentinel は直近 ${data.period_days} 日）`, "pack-fandom-total"),
      table("pack-platforms", ["プラットフォーム", "件数", "存在感", "水準"],
        data.platforms.map((p) => [p.platform, String(p.signal_count), score(p.presence_score), LEVEL[p.level] ?? p.level])),
      line("欠けている主要チャネル", data.missing_critical_channels.join("、") || "なし", "pack-missing"),
      line("突出しているチャネル", data.overrepresented_channels.join("、") || "なし"),
      line("全体像", data.ecosystem_summary),
      h("h4", {}, "推奨アクション"), items(data.recommended_actions, "pack-actions"),
      markdown(data.markdown)),
};
