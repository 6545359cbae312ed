// The meeting list: the meetings outside the trash, newest first, grouped
// by day, a page at a time (さらに表示 asks for the next), with selection
// for moving several to the trash at once.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate, formatDay, formatDuration, meetingTitle, statusLabel } from "../lib/format.js";
import { stageOf } from "../lib/progress.js";
import { keyGuide } from "../lib/key_guide.js";
import { openImportDialog, tagFilter } from "./tags-export.js";

// The status, or the stage of the run going on (文字起こし中, ノート作成中).
export function statusBadge(m) {
  const stage = stageOf(m.id);
  return h(
    "span",
    { class: `badge status-${stage ? "processing" : m.status}`, "data-testid": "meeting-status" },
    stage ?? statusLabel(m.status),
  );
}

// Meetings asked for at a time: a library of thousands answers at once.
const MEETINGS_PAGE = 100;

export async function renderMeetings(root, _params, { go, isCurrent }) {
  const selected = new Set();
  const list = h("div", { class: "meeting-list", "data-testid": "meeting-list" }, h("p", { class: "muted" }, "読み込み中…"));
  const deleteButton = h(
    "button",
    { class: "btn danger", "data-testid": "delete-selected", disabled: true, onclick: () => deleteSelected() },
    "選択をゴミ箱へ",
  );
  const count = h("span", { class: "muted", "data-testid": "meeting-count" });
  // The ids of the meetings carrying the chosen tag; null shows them all.
  let onlyIds = null;
  // How many of the newest meetings the list shows; a tag filter looks at all.
  let shown = MEETINGS_PAGE;
  const filter = tagFilter((ids) => {
    onlyIds = ids;
    shown = MEETINGS_PAGE;
    load();
  });
  const moreButton = h(
    "button",
    {
      class: "btn",
      "data-testid": "meetings-more",
      onclick: () => {
        shown += MEETINGS_PAGE;
        load();
      },
    },
    "さらに表示",
  );
  const importButton = h("button", { class: "btn", "data-testid": "open-import", onclick: () => openImportDialog(() => load()) }, "インポート");
  const guide = h("div", { "data-testid": "key-guide-slot" });
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ミーティング"), h("div", { class: "header-actions" }, count, filter, importButton, deleteButton)),
    guide,
    list,
  );
  keyGuide(() => go("settings", { section: "api-keys" })).then((element) => {
    if (element && isCurrent()) fill(guide, element);
  });

  const refreshSelection = () => {
    deleteButton.disabled = selected.size === 0;
    deleteButton.textContent = selected.size ? `選択をゴミ箱へ (${selected.size})` : "選択をゴミ箱へ";
  };

  async function deleteSelected() {
    const ids = [...selected];
    if (!ids.length) return;
    if (!(await confirmDialog(`${ids.length} 件のミーティングをゴミ箱へ移動しますか？`, "ゴミ箱へ移動", true))) return;
    try {
      await invoke("delete_meetings", { meetingIds: ids });
      showNotice(`${ids.length} 件をゴミ箱へ移動しました`);
      await load();
    } catch (e) {
      showError("ミーティングを削除できませんでした", e);
    }
  }

  async function load() {
    let meetings;
    // One more than shown tells whether there are more.
    const args = onlyIds ? {} : { limit: shown + 1, offset: 0 };
    try {
      meetings = await invoke("get_meetings", args);
    } catch (e) {
      if (isCurrent()) {
        fill(list, h("p", { class: "empty" }, "ミーティングを読み込めませんでした。"));
        showError("ミーティングを読み込めませんでした", e);
      }
      return;
    }
    if (!isCurrent()) return;
    if (onlyIds) meetings = meetings.filter((m) => onlyIds.has(m.id));
    const more = !onlyIds && meetings.length > shown;
    if (more) meetings = meetings.slice(0, shown);
    selected.clear();
    refreshSelection();
    count.textContent = more ? `${meetings.length} 件以上` : `${meetings.length} 件`;
    if (!meetings.length) {
      fill(list, h("div", { class: "empty", "data-testid": "meetings-empty" }, h("p", {}, "まだミーティングがありません。"), h("p", { class: "muted" }, "録音したミーティングがここに並びます。")));
      return;
    }
    const groups = new Map();
    for (const m of meetings) {
      const day = formatDay(m.date || m.created_at) || "日付なし";
      if (!groups.has(day)) groups.set(day, []);
      groups.get(day).push(m);
    }
    fill(
      list,
      [...groups].map(([day, items]) =>
        h("div", { class: "day-group" }, h("h2", { class: "day-title" }, day), items.map((m) => meetingRow(m))),
      ),
      more ? h("div", { class: "list-more" }, moreButton) : null,
    );
  }

  function meetingRow(m) {
    const box = h("input", {
      type: "checkbox",
      class: "row-check",
      "aria-label": "選択",
      "data-testid": "meeting-check",
      onclick: (e) => e.stopPropagation(),
      onchange: (e) => {
        if (e.target.checked) selected.add(m.id);
        else selected.delete(m.id);
        refreshSelection();
      },
    });
    const meta = [formatDate(m.date || m.created_at), formatDuration(m.duration_sec), m.participants].filter(Boolean);
    return h(
      "div",
      {
        class: "meeting-row",
        role: "link",
        tabindex: "0",
        "data-testid": "meeting-row",
        "data-meeting-id": m.id,
        onclick: () => go("meeting", { id: m.id }),
        onkeydown: (e) => e.key === "Enter" && go("meeting", { id: m.id }),
      },
      box,
      h(
        "div",
        { class: "meeting-main" },
        h("div", { class: "meeting-title", "data-testid": "meeting-title" }, meetingTitle(m)),
        h("div", { class: "meeting-meta muted" }, meta.join(" · ")),
      ),
      statusBadge(m),
    );
  }

  await load();
}
