// Searching the minutes of every meeting by keyword and by meaning. The three
// best hits show their title, date, summary excerpt and, when the language
// model chose them, why. The query and the period stay in the address
// (?q=...&days=...).
import { invoke } from "../quil-api.js";
import { fill, h, showError } from "../lib/dom.js";
import { formatDate, meetingTitle } from "../lib/format.js";

const PERIODS = [
  ["", "全期間"],
  ["30", "過去30日"],
  ["90", "過去90日"],
  ["365", "過去1年"],
];

function score(value) {
  return Number.isFinite(value) ? value.toFixed(2) : "-";
}

function hitCard(hit, go) {
  return h(
    "a",
    {
      class: "search-hit",
      href: `?${new URLSearchParams({ page: "meeting", id: hit.meeting_id })}`,
      "data-testid": "minutes-hit",
      "data-meeting-id": hit.meeting_id,
      onclick: (e) => {
        e.preventDefault();
        go("meeting", { id: hit.meeting_id });
      },
    },
    h("div", { class: "hit-head" }, h("span", { class: "hit-title" }, meetingTitle(hit)), h("span", { class: "muted" }, formatDate(hit.date))),
    h("div", { class: "hit-snippet" }, hit.excerpt || "（要約はありません）"),
    hit.relevance_reason !== null && hit.relevance_reason !== undefined
      ? h("div", { class: "hit-reason", "data-testid": "minutes-hit-reason" }, `選ばれた理由: ${hit.relevance_reason}`)
      : null,
    h(
      "div",
      { class: "muted hit-scores", "data-testid": "minutes-hit-scores" },
      `総合 ${score(hit.hybrid_score)} · 意味 ${score(hit.cosine_score)} · キーワード ${hit.bm25_score ? "一致" : "なし"}`,
    ),
  );
}

export async function renderMinutesSearch(root, params, { go, isCurrent }) {
  const input = h("input", {
    type: "search",
    class: "search-input",
    "data-testid": "minutes-search-input",
    placeholder: "議事録を言葉と意味で検索（例: 来期の予算をどうするか）",
    "aria-label": "検索語",
    value: params.get("q") || "",
  });
  const period = h(
    "select",
    { class: "search-period", "data-testid": "minutes-search-period", "aria-label": "期間" },
    PERIODS.map(([value, label]) => h("option", { value }, label)),
  );
  period.value = params.get("days") || "";
  const results = h("div", { class: "search-results", "data-testid": "minutes-search-results" });
  const form = h(
    "form",
    {
      class: "search-form",
      onsubmit: (e) => {
        e.preventDefault();
        const q = input.value.trim();
        const query = { page: "minutes" };
        if (q) query.q = q;
        if (period.value) query.days = period.value;
        history.replaceState(null, "", `${location.pathname}?${new URLSearchParams(query)}`);
        run(q, period.value);
      },
    },
    input,
    period,
    h("button", { class: "btn primary", type: "submit", "data-testid": "minutes-search-submit" }, "検索"),
  );
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "議事録検索")),
    h("p", { class: "muted" }, "キーワードと意味の近さを合わせて、関係の深い議事録を最大3件表示します。"),
    form,
    results,
  );
  input.focus();

  async function run(query, days) {
    if (!query) {
      fill(results, h("p", { class: "muted" }, "探したい内容を入力してください。"));
      return;
    }
    fill(results, h("p", { class: "muted" }, "検索中…"));
    let hits;
    try {
      hits = await invoke("rag_hybrid_search", { query, sinceDays: days ? Number(days) : null });
    } catch (e) {
      if (isCurrent()) {
        fill(results);
        showError("議事録を検索できませんでした", e);
      }
      return;
    }
    if (!isCurrent()) return;
    if (!hits.length) {
      fill(results, h("p", { class: "empty", "data-testid": "minutes-search-empty" }, `「${query}」に関係する議事録は見つかりませんでした。`));
      return;
    }
    fill(results, hits.map((hit) => hitCard(hit, go)));
  }

  await run(input.value.trim(), period.value);
}
