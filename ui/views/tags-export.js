// Tags, export and import on the pages: a meeting's tag chips, the
// meeting list's tag filter, a meeting's export menu, and the import dialog
// (recordings chosen in the file dialog, or pasted minutes).
import { errorCode, invoke } from "../quil-api.js";
import { fill, h, modal, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";
import { openShareLinks, openTeamShare } from "./share-links.js";

// ---- tags -------------------------------------------------------------------

// The meeting's tags as chips (an automatic one marked 自動), each with ×,
// and a list to add one of the dictionary's tags.
export function tagChips(meetingId) {
  const box = h("div", { class: "tag-chips", "data-testid": "tag-chips" });
  let links = [];
  async function draw(fresh) {
    links = fresh;
    let tags = [];
    try {
      tags = await invoke("get_tags");
    } catch (e) {
      showError("タグを読み込めませんでした", e);
    }
    const carried = new Set(links.map((l) => l.tag_id));
    const picker = h(
      "select",
      {
        class: "tag-add",
        "data-testid": "tag-add",
        "aria-label": "タグを追加",
        onchange: (e) => {
          const value = e.target.value;
          e.target.value = "";
          if (value === NEW_TAG) openNewTagDialog(add);
          else add(value);
        },
      },
      h("option", { value: "" }, "＋ タグ"),
      tags.filter((t) => !carried.has(t.id)).map((t) => h("option", { value: t.id }, t.name)),
      h("option", { value: NEW_TAG, "data-testid": "tag-create" }, "新しいタグを作成…"),
    );
    fill(
      box,
      links.map((l) =>
        h(
          "span",
          { class: `tag-chip source-${l.source}`, "data-testid": "tag-chip", "data-tag-id": l.tag_id },
          l.name,
          l.source === "auto" ? h("small", { class: "muted" }, " 自動") : null,
          h("button", { class: "chip-remove", "aria-label": `${l.name} を外す`, onclick: () => remove(l.tag_id) }, "×"),
        ),
      ),
      picker,
    );
  }
  async function add(tagId) {
    if (!tagId) return;
    const userTags = links.filter((l) => l.source === "user").map((l) => l.tag_id);
    try {
      await draw(await invoke("set_meeting_tags", { meetingId, tagIds: [...userTags, tagId] }));
    } catch (e) {
      showError("タグを付けられませんでした", e);
    }
  }
  async function remove(tagId) {
    try {
      await draw(await invoke("remove_meeting_tag", { meetingId, tagId }));
    } catch (e) {
      showError("タグを外せませんでした", e);
    }
  }
  invoke("get_tags_for_meeting", { meetingId }).then(draw, (e) => showError("タグを読み込めませんでした", e));
  return box;
}

// The picker's entry that opens the new-tag dialog; no tag id looks like it.
const NEW_TAG = "__new_tag__";

// Asks for a new tag's name in the page's dialog. Enter or 「作成」 creates
// it and hands its id to onCreated; Escape or 「キャンセル」 leaves
// everything as it was. A refusal (an empty or taken name) is told inside
// the dialog, which stays open with the name as typed.
export function openNewTagDialog(onCreated) {
  const name = h("input", { type: "text", "data-testid": "new-tag-name", "aria-label": "タグ名", placeholder: "タグ名", maxlength: "100" });
  const error = h("p", { class: "dialog-error", "data-testid": "new-tag-error", role: "alert", hidden: true });
  let busy = false;
  async function create() {
    if (busy) return;
    busy = true;
    ok.disabled = true;
    try {
      const tag = await invoke("create_tag", { name: name.value });
      close();
      await onCreated(tag.id);
    } catch (e) {
      error.textContent = String(e);
      error.hidden = false;
      name.focus();
    } finally {
      busy = false;
      ok.disabled = false;
    }
  }
  name.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      create();
    }
  });
  name.addEventListener("input", () => (error.hidden = true));
  const ok = h("button", { class: "btn primary", "data-testid": "new-tag-ok", onclick: create }, "作成");
  const close = modal(
    "new-tag-dialog",
    [
      h("h2", { class: "dialog-title" }, "新しいタグを作成"),
      h("div", { class: "dialog-field" }, name),
      error,
      h("div", { class: "dialog-actions" }, h("button", { class: "btn", "data-testid": "new-tag-cancel", onclick: () => close() }, "キャンセル"), ok),
    ],
    () => close(),
  );
  name.focus();
}

// A list of the dictionary's tags; onChange gets the ids of the meetings
// that carry the chosen tag, or null for すべて.
export function tagFilter(onChange) {
  const select = h(
    "select",
    {
      class: "tag-filter",
      "data-testid": "tag-filter",
      "aria-label": "タグで絞り込み",
      onchange: async (e) => {
        const name = e.target.value;
        if (!name) return onChange(null);
        try {
          onChange(new Set(await invoke("get_meeting_ids_by_tag", { tagName: name })));
        } catch (err) {
          showError("タグで絞り込めませんでした", err);
        }
      },
    },
    h("option", { value: "" }, "すべてのタグ"),
  );
  invoke("get_tags").then(
    (tags) => select.append(...tags.map((t) => h("option", { value: t.name }, t.name))),
    (e) => showError("タグを読み込めませんでした", e),
  );
  return select;
}

// ---- export -----------------------------------------------------------------

function fileName(m, ext) {
  const base = (m.title || "会議メモ").replace(/[\\/:*?"<>|\n\r\t]/g, "_").slice(0, 80);
  return `${base}.${ext}`;
}

// Why a meeting could not be exported or shared, by the refusal's code and
// kind.
const EXPORT_CODE_SENTENCES = {
  no_notes: "このミーティングにはまだ議事録がありません。議事録ができてからもう一度お試しください。",
  notes_unreadable: "議事録を読み取れませんでした。議事録を作り直してからもう一度お試しください。",
};
const EXPORT_KIND_SENTENCES = {
  not_found: "このミーティングが見つかりませんでした。",
  invalid_input: "メールアドレスが正しくありません。宛先を確認してください。",
  not_permitted: "保存先は保存ダイアログで選んでください。",
};

export function exportError(error) {
  return EXPORT_CODE_SENTENCES[errorCode(error)] ?? kindError(error, EXPORT_KIND_SENTENCES) ?? fallbackError(error);
}

// The meeting's export menu: save as Markdown or JSON, copy, e-mail, link,
// share into a team workspace, public links; with notion (the meeting page's
// own export, which tells its failure on the page), a page in Notion.
export function exportMenu(m, { notion = null } = {}) {
  async function save(format) {
    const ext = format === "json" ? "json" : "md";
    try {
      const path = await invoke("plugin:dialog|save", {
        options: { title: "エクスポート先を選択", defaultPath: fileName(m, ext), filters: [{ name: format === "json" ? "JSON" : "Markdown", extensions: [ext] }] },
      });
      if (!path) return;
      await invoke("export_meeting_to_file", { meetingId: m.id, format, destPath: path });
      showNotice(`${path} に保存しました`);
    } catch (e) {
      showError("エクスポートできませんでした", exportError(e));
    }
  }
  async function copy() {
    try {
      await invoke("share_meeting_clipboard", { meetingId: m.id });
      showNotice("Markdown をクリップボードにコピーしました");
    } catch (e) {
      showError("コピーできませんでした", exportError(e));
    }
  }
  async function email() {
    const to = window.prompt("送信先のメールアドレス", "");
    if (to === null) return;
    try {
      const link = await invoke("share_meeting_email", { meetingId: m.id, to: to.trim() });
      await invoke("plugin:shell|open", { path: link });
    } catch (e) {
      showError("メールを作成できませんでした", exportError(e));
    }
  }
  async function link() {
    try {
      const text = await invoke("share_meeting_link", { meetingId: m.id });
      await navigator.clipboard.writeText(text);
      showNotice("アプリリンクをコピーしました");
    } catch (e) {
      showError("リンクをコピーできませんでした", e);
    }
  }
  const item = (testid, label, action) =>
    h("button", { class: "menu-item", "data-testid": testid, onclick: () => { details.open = false; action(); } }, label);
  const details = h(
    "details",
    { class: "export-menu", "data-testid": "export-menu" },
    h("summary", { class: "btn subtle" }, "エクスポート"),
    h(
      "div",
      { class: "menu" },
      item("export-markdown", "Markdown で保存…", () => save("markdown")),
      item("export-json", "JSON で保存…", () => save("json")),
      item("export-copy", "Markdown をコピー", copy),
      item("export-email", "メールで共有…", email),
      item("export-link", "アプリリンクをコピー", link),
      notion ? item("export-notion", "Notion にページを作成", notion) : null,
      item("share-team", "チームに共有…", () => openTeamShare(m)),
      item("share-public-link", "公開リンク…", () => openShareLinks(m)),
    ),
  );
  return details;
}

// ---- import -----------------------------------------------------------------

const kAudio = ["wav", "mp3", "m4a", "aac", "flac", "aiff", "aif", "caf"];
const kVideo = ["mp4", "m4v", "mov"];

// The import dialog; onDone() after something was imported.
export function openImportDialog(onDone) {
  const progress = h("div", { class: "import-progress", "data-testid": "import-progress", role: "status" });
  const title = h("input", { type: "text", "data-testid": "paste-title", "aria-label": "タイトル", placeholder: "タイトル（任意）" });
  const date = h("input", { type: "text", "data-testid": "paste-date", "aria-label": "日付", placeholder: "日付（任意、例: 2024-05-01）" });
  const text = h("textarea", { "data-testid": "paste-text", "aria-label": "議事録", rows: "8", placeholder: "議事録やメモを貼り付け（100文字以上）" });
  const busy = (on) => {
    for (const b of buttons) b.disabled = on;
  };
  async function recordings() {
    let paths;
    try {
      paths = await invoke("plugin:dialog|open", {
        options: { title: "録音・動画ファイルを選択", multiple: true, filters: [{ name: "音声・動画", extensions: [...kAudio, ...kVideo] }] },
      });
    } catch (e) {
      showError("ファイルを選べませんでした", e);
      return;
    }
    if (!paths || !paths.length) return;
    busy(true);
    fill(progress, h("p", {}, `${paths.length} 件のファイルを取り込んでいます…`));
    try {
      const results = await invoke("import_recording", { paths });
      fill(
        progress,
        results.map((r) =>
          h(
            "p",
            { class: r.error ? "error" : "ok", "data-testid": "import-result" },
            `${r.path.split("/").pop()}: ${r.error ? r.error : "取り込みました（文字起こし中）"}`,
          ),
        ),
      );
      if (results.some((r) => r.meeting_id)) onDone();
    } catch (e) {
      fill(progress);
      showError("取り込めませんでした", e);
    } finally {
      busy(false);
    }
  }
  async function pasted() {
    busy(true);
    fill(progress, h("p", {}, "議事録を作成しています…"));
    try {
      await invoke("import_pasted_text", { text: text.value, titleHint: title.value || null, meetingDateHint: date.value || null });
      fill(progress, h("p", { class: "ok", "data-testid": "import-result" }, "取り込みました"));
      text.value = "";
      onDone();
    } catch (e) {
      fill(progress, h("p", { class: "error", "data-testid": "import-result" }, String(e)));
    } finally {
      busy(false);
    }
  }
  const buttons = [
    h("button", { class: "btn primary", "data-testid": "import-recordings", onclick: recordings }, "録音・動画ファイルを選ぶ…"),
    h("button", { class: "btn primary", "data-testid": "import-paste", onclick: pasted }, "貼り付けた議事録を取り込む"),
  ];
  const close = modal(
    "import-dialog",
    [
      h("h2", { class: "dialog-title" }, "インポート"),
      h("h3", {}, "録音・動画ファイル"),
      h("p", { class: "muted" }, `対応形式: ${[...kAudio, ...kVideo].join(", ")}（3GBまで）`),
      h("div", { class: "dialog-field" }, buttons[0]),
      h("h3", {}, "議事録の貼り付け"),
      h("div", { class: "dialog-field" }, title, date, text, buttons[1]),
      progress,
      h("div", { class: "dialog-actions" }, h("button", { class: "btn", "data-testid": "import-close", onclick: () => close() }, "閉じる")),
    ],
    () => close(),
  );
}
