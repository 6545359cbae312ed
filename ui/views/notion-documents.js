// Settings > 連携 > Notion の生きたドキュメント: find the team's living Notion
// pages and databases (a project log, a decision log) and register them,
// read a document's headings and databases into sections, say in plain
// Japanese which meeting content goes under which section (the AI proposes
// the rules, the user saves them), and append lines under a section.
import { errorCode, invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";
import { notionError } from "./notion-settings.js";

export const CATEGORY_LABELS = {
  progress: "進捗",
  decision: "決定事項",
  issue: "課題",
  plan: "計画",
  metric: "指標",
  summary: "要約",
  appendix: "付録",
  action_items: "アクションアイテム",
};

const KIND_LABELS = { page: "ページ", database: "データベース" };

// The refusals of these commands that a kind alone does not tell, by the
// error's code; the rest by kind.
const DOCUMENT_SENTENCES = {
  already_registered: "このドキュメントはすでに登録されています。",
  not_connected: "Notion に接続されていません。上の Notion の設定でトークンを貼り付け、データベースを選んでください。",
  too_large: "ドキュメントが大きすぎるため読み取れませんでした。ページを分けてからもう一度お試しください。",
  section_not_found: "この見出しは見つかりません。構造をもう一度読み取ってください。",
  document_not_found: "このドキュメントの登録が見つかりません。",
  invalid_id: "Notion のページ ID が正しくありません。",
  no_model_key: "Anthropic の API キーが設定されていません。設定 > API キー で登録してください。",
  mapping_unreadable: "AI の応答を読み取れませんでした。指示を言い換えてもう一度お試しください。",
  save_failed: "保存できませんでした。構造を読み取り直した場合は、もう一度提案してもらってください。",
};

export function documentError(error) {
  const sentence = DOCUMENT_SENTENCES[errorCode(error)];
  if (sentence) return sentence;
  // The model's failures are not Notion's: the generic sentences fit them.
  if (errorCode(error) === "model_failed") return kindError(error) ?? fallbackError(error);
  return notionError(error);
}

export function notionDocumentsPanel() {
  const list = h("div", { "data-testid": "notion-docs-list" }, h("p", { class: "muted" }, "読み込み中…"));
  const section = h(
    "div",
    { class: "notion-documents", id: "notion-documents", "data-testid": "notion-documents" },
    h("h3", {}, "Notion の生きたドキュメント"),
    h("p", { class: "muted" }, "プロジェクトログや決定ログのように、会議のたびに書き足していく Notion のページやデータベースを登録します。見出しの構成を読み取ったら、議事録のどの内容をどの見出しの下に追記するかを日本語で指示できます。"),
    searchForm(list),
    list,
  );
  refreshDocs(list);
  return section;
}

// ---- search and registration ------------------------------------------------

function searchForm(list) {
  const input = h("input", {
    type: "text",
    placeholder: "ページやデータベースの名前で検索",
    "aria-label": "Notion のドキュメントを検索",
    "data-testid": "notion-docs-query",
  });
  const kind = h(
    "select",
    { "aria-label": "種類", "data-testid": "notion-docs-kind" },
    h("option", { value: "" }, "すべて"),
    h("option", { value: "page" }, "ページ"),
    h("option", { value: "database" }, "データベース"),
  );
  const results = h("div", { "data-testid": "notion-docs-results" });
  const button = h("button", {
    class: "btn",
    "data-testid": "notion-docs-search",
    onclick: async () => {
      button.disabled = true;
      try {
        const docs = await invoke("notion_search_docs", { query: input.value, kinds: kind.value ? [kind.value] : null });
        fill(results, docs.length ? docs.map((d) => searchHit(d, list)) : h("p", { class: "muted" }, "見つかりませんでした。Notion でページをインテグレーションと共有しているか確認してください。"));
      } catch (e) {
        showError("Notion を検索できませんでした", documentError(e));
      } finally {
        button.disabled = false;
      }
    },
  }, "検索");
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") button.click();
  });
  return h("div", {}, h("div", { class: "button-row" }, input, kind, button), results);
}

function searchHit(doc, list) {
  const add = h("button", {
    class: "btn",
    "data-testid": "notion-docs-register",
    onclick: async () => {
      add.disabled = true;
      try {
        await invoke("notion_register_target_doc", { doc });
        showNotice(`「${doc.title || "無題"}」を登録しました`);
        await refreshDocs(list);
      } catch (e) {
        showError("登録できませんでした", documentError(e));
      } finally {
        add.disabled = false;
      }
    },
  }, "登録");
  return h(
    "div",
    { class: "setting-row", "data-testid": "notion-docs-hit" },
    h("span", {}, doc.icon_emoji ? `${doc.icon_emoji} ` : "", doc.title || "無題", h("span", { class: "muted" }, `（${KIND_LABELS[doc.doc_type] ?? doc.doc_type}）`)),
    add,
  );
}

async function refreshDocs(list) {
  let docs;
  try {
    docs = await invoke("notion_list_target_docs");
  } catch (e) {
    fill(list, h("p", { class: "empty" }, "登録したドキュメントを読み込めませんでした。"));
    showError("登録したドキュメントを読み込めませんでした", documentError(e));
    return;
  }
  if (!docs.length) {
    fill(list, h("p", { class: "muted", "data-testid": "notion-docs-none" }, "登録したドキュメントはまだありません。上で検索して登録してください。"));
    return;
  }
  fill(list, docs.map((doc) => docCard(doc, docs, list)));
}

// ---- one registered document ---------------------------------------------------

function docCard(doc, docs, list) {
  const body = h("div", { "data-testid": "notion-doc-body" }, h("p", { class: "muted" }, "読み込み中…"));
  body.docs = docs;
  loadDoc(doc, body);
  return h(
    "div",
    { class: "notion-doc", "data-testid": "notion-doc", "data-doc-id": doc.id },
    h("h4", { class: "notion-doc-title" }, doc.icon_emoji ? `${doc.icon_emoji} ` : "", doc.title || "無題", h("span", { class: "muted" }, `（${KIND_LABELS[doc.notion_doc_type] ?? ""}）`)),
    docButtons(doc, body, list),
    body,
  );
}

function docButtons(doc, body, list) {
  const scan = h("button", {
    class: "btn primary",
    "data-testid": "notion-doc-scan",
    onclick: async () => {
      scan.disabled = true;
      try {
        const sections = await invoke("notion_scan_structure", { targetDocId: doc.id });
        showNotice(`見出しを ${sections.length} 件読み取りました`);
        await loadDoc(doc, body);
      } catch (e) {
        showError("構造を読み取れませんでした", documentError(e));
      } finally {
        scan.disabled = false;
      }
    },
  }, "構造を読み取る");
  const clear = h("button", {
    class: "btn",
    "data-testid": "notion-doc-clear",
    onclick: async () => {
      if (!(await confirmDialog("読み取った見出しを消去しますか？見出しを指すマッピングも消えます。", "消去", true))) return;
      try {
        await invoke("notion_clear_doc_sections", { targetDocId: doc.id });
        await loadDoc(doc, body);
      } catch (e) {
        showError("消去できませんでした", documentError(e));
      }
    },
  }, "見出しを消去");
  const remove = h("button", {
    class: "btn danger",
    "data-testid": "notion-doc-unregister",
    onclick: async () => {
      if (!(await confirmDialog(`「${doc.title || "無題"}」の登録を解除しますか？読み取った見出しとマッピングも削除されます。Notion のページは変わりません。`, "解除", true))) return;
      try {
        await invoke("notion_unregister_target_doc", { id: doc.id });
        showNotice("登録を解除しました");
        await refreshDocs(list);
      } catch (e) {
        showError("登録を解除できませんでした", documentError(e));
      }
    },
  }, "登録を解除");
  return h("div", { class: "button-row" }, scan, clear, remove);
}

// The document's sections, rules and append form; body.docs holds every
// registered document (the databases a rule may point at).
async function loadDoc(doc, body) {
  let sections;
  let rules;
  try {
    [sections, rules] = await Promise.all([
      invoke("notion_list_doc_sections", { targetDocId: doc.id }),
      invoke("notion_list_mapping_rules", { targetDocId: doc.id }),
    ]);
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "見出しを読み込めませんでした。"));
    showError("見出しを読み込めませんでした", documentError(e));
    return;
  }
  if (!sections.length) {
    fill(body, h("p", { class: "muted", "data-testid": "notion-doc-no-sections" }, "見出しはまだありません。「構造を読み取る」を押してください。"));
    return;
  }
  const databases = (body.docs ?? []).filter((d) => d.notion_doc_type === "database" && d.id !== doc.id);
  fill(
    body,
    sectionList(sections),
    mappingView(doc, sections, databases, rules, body),
    appendForm(doc, sections),
  );
}

function sectionLabel(section) {
  return section.level === 0 ? `🗂 ${section.title || "無題"}` : section.title;
}

function sectionList(sections) {
  return h(
    "ul",
    { class: "notion-sections", "data-testid": "notion-sections" },
    sections.map((s) =>
      h(
        "li",
        { class: `level-${s.level}`, "data-testid": "notion-section" },
        h("span", { class: "title" }, sectionLabel(s)),
        s.semantic_category ? h("span", { class: "category" }, CATEGORY_LABELS[s.semantic_category] ?? s.semantic_category) : null,
        s.preview ? h("span", { class: "muted preview" }, s.preview) : null,
      ),
    ),
  );
}

// ---- mapping ---------------------------------------------------------------------

function destinationLabel(kind, id, sections, databases) {
  if (kind === "section") {
    const s = sections.find((x) => x.id === id);
    return s ? `見出し「${s.title}」` : "（なくなった見出し）";
  }
  const d = databases.find((x) => x.id === id);
  return d ? `データベース「${d.title}」` : "（登録を解除したデータベース）";
}

function ruleLine(source, kind, id, sections, databases, reason) {
  return h(
    "li",
    { "data-testid": "notion-rule" },
    `${CATEGORY_LABELS[source] ?? source} → ${destinationLabel(kind, id, sections, databases)}`,
    reason ? h("span", { class: "muted" }, `（${reason}）`) : null,
  );
}

function mappingView(doc, sections, databases, rules, body) {
  const saved = rules.length
    ? h("ul", { "data-testid": "notion-rules" }, rules.map((r) =>
        ruleLine(r.source_type, r.dest.kind, r.dest.kind === "section" ? r.dest.dest_section_id : r.dest.dest_doc_id, sections, databases)))
    : h("p", { class: "muted", "data-testid": "notion-rules-none" }, "マッピングはまだありません。");
  const instruction = h("textarea", {
    rows: 3,
    placeholder: "例: 決定事項は「決定ログ」の下に、課題は「課題」の下に追記して",
    "aria-label": "マッピングの指示",
    "data-testid": "notion-mapping-instruction",
  });
  const proposals = h("div", { "data-testid": "notion-mapping-proposals" });
  const ask = h("button", {
    class: "btn",
    "data-testid": "notion-mapping-parse",
    onclick: async () => {
      ask.disabled = true;
      try {
        const proposed = await invoke("notion_parse_mapping", { targetDocId: doc.id, instruction: instruction.value });
        fill(proposals, proposalView(doc, proposed, sections, databases, body));
      } catch (e) {
        showError("マッピングを提案できませんでした", documentError(e));
      } finally {
        ask.disabled = false;
      }
    },
  }, "AI に提案してもらう");
  return h(
    "div",
    { class: "notion-mapping" },
    h("h4", {}, "マッピング（どの内容をどこに追記するか）"),
    saved,
    instruction,
    h("div", { class: "button-row" }, ask),
    proposals,
  );
}

function proposalView(doc, proposed, sections, databases, body) {
  if (!proposed.length) {
    return h("p", { class: "muted", "data-testid": "notion-mapping-empty" }, "指示に合うマッピングが見つかりませんでした。見出しの名前をそのまま書いてみてください。");
  }
  const save = h("button", {
    class: "btn primary",
    "data-testid": "notion-mapping-save",
    onclick: async () => {
      save.disabled = true;
      try {
        await invoke("notion_save_mapping_rules", { targetDocId: doc.id, rules: proposed });
        showNotice("マッピングを保存しました");
        await loadDoc(doc, body);
      } catch (e) {
        showError("マッピングを保存できませんでした", documentError(e));
      } finally {
        save.disabled = false;
      }
    },
  }, "この内容で保存（今のマッピングと置き換え）");
  return h(
    "div",
    {},
    h("ul", {}, proposed.map((p) => ruleLine(p.source_type, p.dest_kind, p.dest_id, sections, databases, p.reason))),
    h("div", { class: "button-row" }, save),
  );
}

// ---- appending -------------------------------------------------------------------

function appendForm(doc, sections) {
  const select = h(
    "select",
    { "aria-label": "追記する見出し", "data-testid": "notion-append-section" },
    sections.map((s) => h("option", { value: s.id }, sectionLabel(s))),
  );
  const lines = h("textarea", {
    rows: 3,
    placeholder: "1 行に 1 項目。見出しのすぐ下に箇条書きで追記します。",
    "aria-label": "追記する内容",
    "data-testid": "notion-append-items",
  });
  const button = h("button", {
    class: "btn",
    "data-testid": "notion-append",
    onclick: async () => {
      const items = lines.value.split("\n").map((l) => l.trim()).filter((l) => l);
      if (!items.length) {
        showError("追記する内容を入力してください");
        return;
      }
      button.disabled = true;
      try {
        const count = await invoke("notion_append_to_section", { targetDocId: doc.id, sectionId: select.value, items });
        lines.value = "";
        showNotice(`${count} 件を Notion に追記しました`);
      } catch (e) {
        showError("Notion に追記できませんでした", documentError(e));
      } finally {
        button.disabled = false;
      }
    },
  }, "追記");
  return h("div", { class: "notion-append" }, h("h4", {}, "見出しの下に追記"), h("div", { class: "button-row" }, select), lines, h("div", { class: "button-row" }, button));
}
