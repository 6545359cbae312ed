// The trash: meetings moved there can be restored or deleted for good.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate, meetingTitle } from "../lib/format.js";

export async function renderTrash(root, _params, { isCurrent }) {
  const selected = new Set();
  const list = h("div", { class: "meeting-list", "data-testid": "trash-list" });
  const restoreButton = h("button", { class: "btn", "data-testid": "restore-selected", disabled: true, onclick: restore }, "元に戻す");
  const purgeButton = h("button", { class: "btn danger", "data-testid": "purge-selected", disabled: true, onclick: purge }, "完全に削除");
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ゴミ箱"), h("div", { class: "header-actions" }, restoreButton, purgeButton)),
    h("p", { class: "muted" }, "ゴミ箱のミーティングは 30 日後に自動で完全に削除されます。"),
    list,
  );

  const refreshSelection = () => {
    restoreButton.disabled = purgeButton.disabled = selected.size === 0;
  };

  async function restore() {
    const ids = [...selected];
    try {
      const count = await invoke("restore_meetings", { meetingIds: ids });
      showNotice(`${count} 件を元に戻しました`);
      await load();
    } catch (e) {
      showError("元に戻せませんでした", e);
    }
  }

  async function purge() {
    const ids = [...selected];
    if (!(await confirmDialog(`${ids.length} 件のミーティングを完全に削除しますか？録音・文字起こし・ノートも削除され、元に戻せません。`, "完全に削除", true))) return;
    purgeButton.disabled = true;
    try {
      await invoke("permanently_delete_meetings", { meetingIds: ids });
      showNotice(`${ids.length} 件を完全に削除しました`);
      await load();
    } catch (e) {
      showError("完全に削除できませんでした", e);
      refreshSelection();
    }
  }

  async function load() {
    let rows;
    try {
      rows = await invoke("list_deleted_meetings");
    } catch (e) {
      if (isCurrent()) showError("ゴミ箱を読み込めませんでした", e);
      return;
    }
    if (!isCurrent()) return;
    selected.clear();
    refreshSelection();
    if (!rows.length) {
      fill(list, h("p", { class: "empty", "data-testid": "trash-empty" }, "ゴミ箱は空です。"));
      return;
    }
    fill(
      list,
      rows.map((m) =>
        h(
          "label",
          { class: "meeting-row", "data-testid": "trash-row", "data-meeting-id": m.id },
          h("input", {
            type: "checkbox",
            class: "row-check",
            "data-testid": "trash-check",
            onchange: (e) => {
              if (e.target.checked) selected.add(m.id);
              else selected.delete(m.id);
              refreshSelection();
            },
          }),
          h(
            "div",
            { class: "meeting-main" },
            h("div", { class: "meeting-title" }, meetingTitle(m)),
            h("div", { class: "meeting-meta muted" }, [formatDate(m.date), `削除: ${formatDate(m.deleted_at)}`].filter(Boolean).join(" · ")),
          ),
        ),
      ),
    );
  }

  await load();
}
