// Sharing one meeting of this computer: into a team workspace, or as a
// read-only public link to its notes (30 days, revocable). Both act as the
// signed-in session.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, modal, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";
import { teamError } from "./team.js";

const LINK_PAGE = 20;

// The dialog choosing the workspace to share the meeting into.
export async function openTeamShare(m) {
  let workspaces;
  try {
    workspaces = await invoke("cloud_list_workspaces");
  } catch (e) {
    showError("ワークスペースを読み込めませんでした", teamError(e));
    return;
  }
  if (!workspaces.length) {
    showError("参加しているワークスペースがありません");
    return;
  }
  const picker = h("select", { "data-testid": "team-share-workspace" }, workspaces.map((w) => h("option", { value: w.id }, w.name || w.id)));
  const error = h("p", { class: "dialog-error", "data-testid": "team-share-error", hidden: true });
  const ok = h("button", { class: "btn primary", "data-testid": "team-share-ok" }, "共有する");
  const close = modal(
    "team-share-dialog",
    [
      h("h3", { class: "dialog-title" }, "チームに共有"),
      h("p", { class: "dialog-text" }, "ノートと文字起こしをワークスペースのメンバーが見られるようになります。"),
      h("label", { class: "dialog-field" }, "ワークスペース", picker),
      error,
      h("div", { class: "dialog-actions" }, h("button", { class: "btn", onclick: () => close() }, "キャンセル"), ok),
    ],
    () => close(),
  );
  ok.addEventListener("click", async () => {
    ok.disabled = true;
    try {
      await invoke("team_share_meeting", { meetingId: m.id, workspaceId: picker.value });
      close();
      showNotice("チームに共有しました");
    } catch (e) {
      error.textContent = teamError(e);
      error.hidden = false;
      ok.disabled = false;
    }
  });
}

// The dialog of the meeting's public links: publish a new one, copy or
// revoke the ones in force, a page at a time.
export function openShareLinks(m) {
  const list = h("ul", { class: "link-list", "data-testid": "share-links" });
  const more = h("button", { class: "btn subtle", "data-testid": "share-links-more", hidden: true }, "さらに表示");
  const error = h("p", { class: "dialog-error", "data-testid": "share-links-error", hidden: true });
  const publish = h("button", { class: "btn primary", "data-testid": "share-link-publish" }, "リンクを発行");
  let offset = 0;
  const fail = (text) => {
    error.textContent = text;
    error.hidden = false;
  };

  async function copy(url) {
    try {
      await invoke("copy_to_clipboard", { text: url });
      showNotice("リンクをコピーしました");
    } catch (e) {
      fail(`コピーできませんでした: ${teamError(e)}`);
    }
  }
  function linkItem(link) {
    const item = h(
      "li",
      { class: "link-item", "data-testid": "share-link", "data-token": link.token },
      h("input", { type: "text", readonly: true, value: link.url, "aria-label": "公開リンク" }),
      h("span", { class: "muted" }, `有効期限: ${formatDate(link.expires_at) || "なし"}`),
      h("button", { class: "btn subtle", "data-testid": "share-link-copy", onclick: () => copy(link.url) }, "コピー"),
      h(
        "button",
        {
          class: "btn subtle danger",
          "data-testid": "share-link-revoke",
          onclick: async () => {
            if (!(await confirmDialog("このリンクを取り消しますか？リンクを知っている人も開けなくなります。", "取り消す", true))) return;
            try {
              await invoke("share_link_revoke", { token: link.token });
              item.remove();
              // A revoked link leaves the backend's list: the next page starts one earlier.
              offset = Math.max(0, offset - 1);
              showNotice("リンクを取り消しました");
            } catch (e) {
              fail(`リンクを取り消せませんでした: ${teamError(e)}`);
            }
          },
        },
        "取り消す",
      ),
    );
    return item;
  }
  async function load(first) {
    if (first) {
      offset = 0;
      fill(list);
    }
    try {
      const links = await invoke("share_link_list", { meetingId: m.id, limit: LINK_PAGE, offset });
      offset += links.length;
      if (first && !links.length) list.append(h("li", { class: "muted", "data-testid": "share-links-empty" }, "有効なリンクはありません。"));
      list.append(...links.map(linkItem));
      more.hidden = links.length < LINK_PAGE;
    } catch (e) {
      fail(`リンクを読み込めませんでした: ${teamError(e)}`);
    }
  }
  more.addEventListener("click", () => load(false));
  publish.addEventListener("click", async () => {
    publish.disabled = true;
    error.hidden = true;
    try {
      const url = await invoke("share_link_publish", { meetingId: m.id });
      await copy(url);
      await load(true);
    } catch (e) {
      fail(`リンクを発行できませんでした: ${teamError(e)}`);
    }
    publish.disabled = false;
  });
  const close = modal(
    "share-links-dialog",
    [
      h("h3", { class: "dialog-title" }, "公開リンク"),
      h("p", { class: "dialog-text" }, "ノートだけを読み取り専用で公開します（文字起こしは含みません）。リンクは 30 日間有効です。"),
      error,
      list,
      more,
      h("div", { class: "dialog-actions" }, h("button", { class: "btn", onclick: () => close() }, "閉じる"), publish),
    ],
    () => close(),
  );
  load(true);
}
