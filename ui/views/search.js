// Transcript search across all meetings; each hit opens its meeting at the
// moment it was said. The query stays in the address (?q=...).
import { invoke } from "../quil-api.js";
import { fill, h, markedText, showError } from "../lib/dom.js";
import { formatDate, formatOffset, meetingTitle } from "../lib/format.js";

const LIMIT = 50;

export async function renderSearch(root, params, { go, isCurrent }) {
  const input = h("input", {
    type: "search",
    class: "search-input",
    "data-testid": "search-input",
    placeholder: "文字起こしを検索（例: 予算、次回の日程）",
    "aria-label": "検索語",
    value: params.get("q") || "",
  });
  const results = h("div", { class: "search-results", "data-testid": "search-results" });
  const form = h(
    "form",
    {
      class: "search-form",
      onsubmit: (e) => {
        e.preventDefault();
        const q = input.value.trim();
        history.replaceState(null, "", `${location.pathname}?${new URLSearchParams(q ? { page: "search", q } : { page: "search" })}`);
        run(q);
      },
    },
    input,
    h("button", { class: "btn primary", type: "submit", "data-testid": "search-submit" }, "検索"),
  );
  fill(root, h("header", { class: "view-header" }, h("h1", {}, "検索")), form, results);
  input.focus();

  async function run(query) {
    if (!query) {
      fill(results, h("p", { class: "muted" }, "言葉を入力して検索してください。"));
      return;
    }
    fill(results, h("p", { class: "muted" }, "検索中…"));
    let hits;
    try {
      hits = await invoke("search", { query, limit: LIMIT });
    } catch (e) {
      if (isCurrent()) {
        fill(results);
        showError("検索できませんでした", e);
      }
      return;
    }
    if (!isCurrent()) return;
    if (!hits.length) {
      fill(results, h("p", { class: "empty", "data-testid": "search-empty" }, `「${query}」は見つかりませんでした。`));
      return;
    }
    fill(
      results,
      h("p", { class: "muted", "data-testid": "search-count" }, `${hits.length}${hits.length >= LIMIT ? "+" : ""} 件`),
      hits.map((hit) =>
        h(
          "a",
          {
            class: "search-hit",
            href: `?${new URLSearchParams({ page: "meeting", id: hit.meeting_id, t: hit.start_sec })}`,
            "data-testid": "search-hit",
            "data-meeting-id": hit.meeting_id,
            onclick: (e) => {
              e.preventDefault();
              go("meeting", { id: hit.meeting_id, t: hit.start_sec });
            },
          },
          h(
            "div",
            { class: "hit-head" },
            h("span", { class: "hit-title" }, meetingTitle(hit)),
            h("span", { class: "muted" }, [formatDate(hit.meeting_date), formatOffset(hit.start_sec)].filter(Boolean).join(" · ")),
          ),
          h("div", { class: "hit-snippet" }, markedText(hit.snippet, hit.segment_text, query)),
        ),
      ),
    );
  }

  await run(input.value.trim());
}
