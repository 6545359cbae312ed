// The knowledge base: text documents the user adds (a file read as text, or
// pasted text under a name), searched by keyword. A word of two characters
// (予算, 会議) finds documents too. 「質問の文脈」 shows the excerpts the
// assistant would be given for a question.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";

const SNIPPET_CHARS = 160;

function snippet(text) {
  const chars = Array.from(text);
  return chars.length > SNIPPET_CHARS ? `${chars.slice(0, SNIPPET_CHARS).join("")}…` : text;
}

function entryRow(entry) {
  return h(
    "article",
    { class: "kb-entry", "data-testid": "kb-entry", "data-entry-id": entry.id },
    h("div", { class: "kb-entry-head" }, h("strong", { "data-testid": "kb-entry-title" }, entry.title), h("span", { class: "muted" }, formatDate(entry.created_at))),
    h("p", { class: "kb-entry-text" }, snippet(entry.content)),
  );
}

function uploadForm(onAdded) {
  const name = h("input", { type: "text", "data-testid": "kb-filename", placeholder: "文書の名前（例: 製品仕様.md）", "aria-label": "文書の名前" });
  const text = h("textarea", { rows: 6, "data-testid": "kb-content", placeholder: "本文を貼り付けるか、ファイルを選んでください", "aria-label": "本文" });
  const file = h("input", {
    type: "file",
    accept: ".txt,.md,.csv,.json,.html,text/*",
    "data-testid": "kb-file",
    "aria-label": "ファイルを選ぶ",
    onchange: async () => {
      const chosen = file.files?.[0];
      if (!chosen) return;
      try {
        text.value = await chosen.text();
        if (!name.value.trim()) name.value = chosen.name;
      } catch (e) {
        showError("ファイルを読めませんでした", e);
      }
    },
  });
  const add = h("button", { class: "btn primary", type: "submit", "data-testid": "kb-upload" }, "追加");
  return h(
    "form",
    {
      class: "kb-upload",
      "data-testid": "kb-upload-form",
      onsubmit: async (e) => {
        e.preventDefault();
        const filename = name.value.trim();
        if (!filename || !text.value.trim()) {
          showError("文書を追加できません", "名前と本文を入力してください。");
          return;
        }
        add.disabled = true;
        try {
          await invoke("upload_document", { filename, content: text.value });
          name.value = "";
          text.value = "";
          file.value = "";
          onAdded(); // redraws the view, which clears the message line first
          showNotice(`「${filename}」をナレッジベースに追加しました`);
        } catch (err) {
          showError("文書を追加できませんでした", err);
        } finally {
          add.disabled = false;
        }
      },
    },
    h("h2", {}, "文書を追加"),
    h("div", { class: "button-row" }, name, file),
    text,
    h("div", { class: "button-row" }, add),
  );
}

export async function renderKnowledge(root, params, { go, isCurrent }) {
  const query = params.get("q") || "";
  const results = h("div", { class: "kb-results", "data-testid": "kb-results" });
  const context = h("pre", { class: "kb-context", "data-testid": "kb-context", hidden: true });
  const input = h("input", { type: "search", value: query, "data-testid": "kb-query", placeholder: "キーワード（例: 予算 承認）", "aria-label": "ナレッジを検索" });
  const form = h(
    "form",
    {
      class: "search-form",
      onsubmit: (e) => {
        e.preventDefault();
        const q = input.value.trim();
        go("knowledge", q ? { q } : {});
      },
    },
    input,
    h("button", { class: "btn primary", type: "submit", "data-testid": "kb-search" }, "検索"),
    h(
      "button",
      {
        class: "btn",
        type: "button",
        "data-testid": "kb-ask",
        onclick: async () => {
          const question = input.value.trim();
          if (!question) return;
          try {
            context.textContent = await invoke("ask_question", { question });
            context.hidden = false;
          } catch (e) {
            showError("関連情報を集められませんでした", e);
          }
        },
      },
      "質問の文脈",
    ),
  );
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ナレッジベース")),
    form,
    context,
    results,
    uploadForm(() => go("knowledge", query ? { q: query } : {})),
  );
  if (!query) {
    fill(results, h("p", { class: "empty", "data-testid": "kb-hint" }, "キーワードを入れて、追加した文書を検索できます。"));
    return;
  }
  try {
    const entries = await invoke("search_knowledge", { query, limit: 20 });
    if (!isCurrent()) return;
    fill(
      results,
      entries.length
        ? entries.map(entryRow)
        : h("p", { class: "empty", "data-testid": "kb-empty" }, `「${query}」を含む文書はありません。`),
    );
  } catch (e) {
    if (!isCurrent()) return;
    fill(results, h("p", { class: "empty", "data-testid": "kb-error" }, "検索できませんでした。記号を含む語は \"…\" で囲んでください。"));
    showError("検索できませんでした", e);
  }
}
