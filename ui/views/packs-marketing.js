// The marketing pack's forms and answers on the analysis-pack page: a blog
// draft from the knowledge base, a title's trends, a meeting's campaign
// insights, competitor page changes and brand risks. Reports about a title
// show its cover image from the anime catalogues when one is found.
import { invoke } from "../quil-api.js";
import { fill, h } from "../lib/dom.js";

// kind "lines": one entry per line, sent as a list. verticals: the
// verticals every run of the form asks for.
export const MARKETING_FORMS = {
  "marketing/generate_blog_post": {
    label: "ブログ記事の下書き",
    about: "ナレッジベースにあるトピックの記述をもとに、Markdown のブログ記事を下書きします。",
    fields: [
      { key: "topic", label: "トピック", kind: "text" },
      { key: "tone", label: "トーン（既定: professional）", kind: "text", optional: true },
    ],
  },
  "marketing/extract_campaign_insights": {
    label: "キャンペーン洞察の抽出",
    about: "会議の議事録から、ターゲット層・チャネル・数値目標・企画案・リスクに関する洞察を抜き出します。",
    fields: [{ key: "meeting_id", label: "会議", kind: "meeting" }],
  },
  "marketing/detect_trends": {
    label: "トレンドの検出",
    about: "作品の外部シグナル（カタログ・ニュース・コミュニティ）をいま取得し、トレンドの洞察をまとめます。",
    fields: [
      { key: "topic", label: "作品名", kind: "text" },
      { key: "vertical", label: "業界データ", kind: "vertical", optional: true },
    ],
  },
  "marketing/competitor_research": {
    label: "競合ページの監視",
    about: "競合のページ（1 行に 1 件、最大 8 件）を取得し、前回から変わった点を伝えます。初回は基準として保存します。",
    fields: [
      { key: "competitor_name", label: "競合名", kind: "text" },
      { key: "urls", label: "ページの URL", kind: "lines" },
    ],
  },
  "marketing/brand_risk_sentinel": {
    label: "ブランドリスク分析",
    about: "収集済みのシグナルと外部シグナルから作品へのネガティブな言及をまとめ、機会損失を見積もります。",
    fields: [
      { key: "topic", label: "作品名", kind: "text" },
      { key: "lookback_days", label: "対象期間（日）", kind: "number", optional: true, value: 14, min: 1, max: 3650 },
    ],
    verticals: ["anime-ip"],
  },
};

const SEVERITY = { high: "高", medium: "中", low: "低" };
const CHANGE_TYPES = { pricing: "価格", feature: "機能", messaging: "訴求", minor: "軽微" };

function bullets(items, testid) {
  return items.length ? h("ul", { "data-testid": testid }, items.map((item) => h("li", {}, item))) : h("p", { class: "muted" }, "なし");
}

function line(label, value, testid) {
  return h("p", {}, h("strong", {}, `${label}: `), h("span", { "data-testid": testid }, value ?? "—"));
}

function markdown(text) {
  return h("pre", { class: "agent-body", "data-testid": "pack-markdown" }, text);
}

function yen(n) {
  return `¥${Number(n).toLocaleString("ja-JP")}`;
}

// The title's cover image, filled in once the catalogues answer; nothing
// when they have none. Only https addresses come back.
export function coverImage(title) {
  const slot = h("div", { class: "pack-cover", "data-testid": "pack-cover" });
  invoke("ip_image_lookup", { titles: [title] })
    .then(([url]) => {
      if (url && url.startsWith("https://")) {
        fill(slot, h("img", { src: url, alt: `${title} のカバー画像`, "data-testid": "pack-cover-image", loading: "lazy", width: 120 }));
      }
    })
    .catch(() => {});
  return slot;
}

export const MARKETING_RESULTS = {
  "marketing/generate_blog_post": (data) =>
    h("div", {},
      h("h4", { "data-testid": "pack-title" }, data.title_suggestion),
      markdown(data.markdown),
      h("h4", {}, "参考にしたナレッジ"), bullets(data.related_meeting_titles, "pack-sources")),
  "marketing/extract_campaign_insights": (data) =>
    data.length
      ? h("ul", { "data-testid": "pack-insights" }, data.map((i) =>
          h("li", {}, h("strong", {}, i.category), ` ${i.summary}`, h("p", { class: "muted" }, `「${i.quote}」`), h("p", {}, `次のアクション: ${i.recommended_next}`))))
      : h("p", { class: "muted" }, "キャンペーンに関する洞察は見つかりませんでした"),
  "marketing/detect_trends": (data) =>
    h("div", {},
      coverImage(data.topic),
      line("作品", data.topic, "pack-topic"),
      line("シグナル", `${data.signal_count} 件`, "pack-signal-count"),
      line("業界データ", data.vertical_used ?? "使用なし", "pack-vertical-used"),
      data.sources.length ? line("取得元", data.sources.join("、"), "pack-trend-sources") : null,
      markdown(data.markdown)),
  "marketing/competitor_research": (data) =>
    h("div", {},
      line("競合", data.competitor, "pack-competitor"),
      h("p", { "data-testid": "pack-competitor-summary" }, data.summary),
      h("p", { class: "muted" }, `確認した URL: ${data.urls_checked} 件・初回保存: ${data.baseline_established} 件`),
      data.changes.length
        ? h("ul", { "data-testid": "pack-changes" }, data.changes.map((c) =>
            h("li", {},
              h("strong", {}, `[${CHANGE_TYPES[c.change_type] ?? c.change_type}・重要度 ${SEVERITY[c.severity] ?? c.severity}] ${c.summary}`),
              h("p", { class: "muted" }, c.url),
              c.quote_old || c.quote_new ? h("p", {}, `旧: 「${c.quote_old}」 → 新: 「${c.quote_new}」`) : null)))
        : null),
  "marketing/brand_risk_sentinel": (data) =>
    h("div", {},
      coverImage(data.topic),
      line("作品", data.topic, "pack-topic"),
      line("ネガティブ言及", `${data.negative_count} / ${data.total_signals} 件（${Math.round(data.negative_ratio * 100)}%）・過去 ${data.period_days} 日`, "pack-negative"),
      h("h4", {}, "テーマ"),
      data.themes.length
        ? h("ul", { "data-testid": "pack-themes" }, data.themes.map((t) =>
            h("li", {}, h("strong", {}, `${t.label}（${t.mention_count} 件・重要度 ${SEVERITY[t.severity] ?? t.severity}）`),
              h("p", { class: "muted" }, `「${t.sample_quote}」`),
              t.sample_url ? h("p", { class: "muted" }, t.sample_url) : null)))
        : h("p", { class: "muted" }, "なし"),
      h("h4", {}, "代表的な声"), bullets(data.representative_negatives, "pack-negatives"),
      line("推定機会損失", `${yen(data.opportunity_loss.estimated_lower_jpy)} 〜 ${yen(data.opportunity_loss.estimated_upper_jpy)}`, "pack-loss"),
      h("p", { class: "muted" }, data.opportunity_loss.assumptions),
      h("h4", {}, "推奨アクション"), bullets(data.recommended_actions, "pack-actions"),
      markdown(data.markdown)),
};
