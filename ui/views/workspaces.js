// Local workspaces, kept on this machine only: the ones the signed-in user
// belongs to, a new one (its creator is its owner), and for the chosen one
// its name, its members with their roles, invitations and the IP allow-list.
// Who may change what is decided by the commands (owner or admin; only an
// owner makes owners); the page offers the controls and shows the refusal.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { explainError } from "../lib/errors.js";
import { formatDate } from "../lib/format.js";
import { onSessionChange } from "../lib/session.js";

// An address range the application cannot read.
const IP_SENTENCES = { invalid_input: "アドレス範囲の形式が正しくありません。203.0.113.0/24 や 2001:db8::/48 の形で入力してください。" };

const ROLE_LABELS = { owner: "オーナー", admin: "管理者", member: "メンバー", guest: "ゲスト" };

function roleSelect(current, mayGiveOwner, testid) {
  const roles = Object.keys(ROLE_LABELS).filter((r) => r !== "owner" || mayGiveOwner || r === current);
  const select = h("select", { "data-testid": testid, "aria-label": "役割" }, roles.map((r) => h("option", { value: r }, ROLE_LABELS[r])));
  select.value = current;
  return select;
}

export async function renderWorkspaces(root, params, { isCurrent }) {
  const picker = h("select", { "data-testid": "ws-picker", "aria-label": "ワークスペース" });
  const note = h("p", { class: "muted", "data-testid": "ws-note" });
  const detail = h("div", { "data-testid": "ws-detail" });
  const newName = h("input", { type: "text", placeholder: "ワークスペース名", "data-testid": "ws-new-name", "aria-label": "新しいワークスペースの名前" });
  const create = async () => {
    try {
      const id = await invoke("create_workspace", { name: newName.value.trim() });
      showNotice("ワークスペースを作成しました");
      newName.value = "";
      await start(id);
    } catch (e) {
      showError("ワークスペースを作成できませんでした", explainError(e));
    }
  };
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ローカルワークスペース"), h("div", { class: "header-actions" }, picker)),
    h("p", { class: "muted" }, "このパソコンの中だけで管理するワークスペースです。クラウドには送信されません。"),
    note,
    h("section", { class: "panel" }, h("h2", {}, "新しいワークスペース"),
      h("div", { class: "button-row" }, newName, h("button", { class: "btn primary", "data-testid": "ws-create", onclick: create }, "作成"))),
    detail,
  );

  let mine = [];
  const chosen = () => mine.find((w) => w.id === picker.value) ?? null;

  async function renamePanel(ws) {
    const name = h("input", { type: "text", value: ws.name, "data-testid": "ws-name", "aria-label": "ワークスペース名" });
    const save = async () => {
      try {
        await invoke("update_workspace", { id: ws.id, name: name.value });
        showNotice("名前を変更しました");
        await start(ws.id);
      } catch (e) {
        showError("名前を変更できませんでした", explainError(e));
      }
    };
    return h("section", { class: "panel settings-group", "data-testid": "ws-settings" },
      h("h2", {}, "ワークスペースの名前"),
      h("div", { class: "button-row" }, name, h("button", { class: "btn", "data-testid": "ws-rename", onclick: save }, "名前を変更")),
      h("p", { class: "muted" }, `作成: ${formatDate(ws.created_at)}`));
  }

  async function membersPanel(ws) {
    let members;
    try {
      members = await invoke("cmd_list_members", { workspaceId: ws.id });
    } catch (e) {
      return h("section", { class: "panel" }, h("h2", {}, "メンバー"), h("p", { class: "muted" }, `メンバーを読み込めませんでした: ${explainError(e)}`));
    }
    const owner = ws.role === "owner";
    const rows = members.map((m) => {
      const role = roleSelect(m.role, owner, "ws-member-role");
      role.disabled = m.role === "owner";
      role.addEventListener("change", async () => {
        try {
          await invoke("cmd_update_role", { workspaceId: ws.id, userId: m.user_id, role: role.value });
          showNotice("役割を変更しました");
        } catch (e) {
          role.value = m.role;
          showError("役割を変更できませんでした", explainError(e));
        }
      });
      const remove = async () => {
        if (!(await confirmDialog(`${m.email || m.user_id} をワークスペースから外しますか？`, "外す", true))) return;
        try {
          await invoke("cmd_remove_member", { workspaceId: ws.id, userId: m.user_id });
          showNotice("メンバーを外しました");
          await start(ws.id);
        } catch (e) {
          showError("メンバーを外せませんでした", explainError(e));
        }
      };
      return h("tr", { "data-testid": "ws-member", "data-user-id": m.user_id },
        h("td", {}, m.full_name ?? m.email ?? m.user_id),
        h("td", {}, m.email),
        h("td", {}, role),
        h("td", {}, formatDate(m.joined_at)),
        h("td", {}, m.role === "owner" ? null : h("button", { class: "btn subtle danger", "data-testid": "ws-member-remove", onclick: remove }, "外す")));
    });
    const email = h("input", { type: "email", placeholder: "name@example.co.jp", "data-testid": "ws-invite-email", "aria-label": "招待するメールアドレス" });
    const inviteRole = roleSelect("member", owner, "ws-invite-role");
    const invite = async () => {
      try {
        await invoke("cmd_invite_member", { workspaceId: ws.id, email: email.value.trim(), role: inviteRole.value });
        showNotice("招待を作成しました");
        email.value = "";
      } catch (e) {
        showError("招待できませんでした", explainError(e));
      }
    };
    return h("section", { class: "panel", "data-testid": "ws-members" },
      h("h2", {}, "メンバー"),
      h("table", { class: "run-log" },
        h("thead", {}, h("tr", {}, h("th", {}, "名前"), h("th", {}, "メール"), h("th", {}, "役割"), h("th", {}, "参加日"), h("th", {}, ""))),
        h("tbody", {}, rows)),
      h("h3", {}, "メンバーを招待"),
      h("div", { class: "button-row" }, email, inviteRole, h("button", { class: "btn", "data-testid": "ws-invite", onclick: invite }, "招待")));
  }

  async function allowlistPanel(ws) {
    let entries;
    try {
      entries = await invoke("cmd_list_workspace_ip_allowlist", { workspaceId: ws.id });
    } catch (e) {
      return h("section", { class: "panel" }, h("h2", {}, "IP 許可リスト"), h("p", { class: "muted" }, `読み込めませんでした: ${explainError(e)}`));
    }
    const cidr = h("input", { type: "text", placeholder: "203.0.113.0/24 または 2001:db8::/48", "data-testid": "ws-ip-cidr", "aria-label": "アドレス範囲" });
    const label = h("input", { type: "text", placeholder: "ラベル（任意）", "data-testid": "ws-ip-label", "aria-label": "ラベル" });
    const add = async () => {
      try {
        await invoke("cmd_add_workspace_ip_allowlist", { workspaceId: ws.id, cidr: cidr.value, label: label.value === "" ? null : label.value });
        showNotice("アドレス範囲を追加しました");
        await start(ws.id);
      } catch (e) {
        showError("アドレス範囲を追加できませんでした", explainError(e, IP_SENTENCES));
      }
    };
    const remove = async (entry) => {
      try {
        await invoke("cmd_remove_workspace_ip_allowlist", { entryId: entry.id });
        showNotice("アドレス範囲を削除しました");
        await start(ws.id);
      } catch (e) {
        showError("アドレス範囲を削除できませんでした", explainError(e));
      }
    };
    return h("section", { class: "panel", "data-testid": "ws-allowlist" },
      h("h2", {}, "IP 許可リスト"),
      h("p", { class: "muted" }, "空のときはすべてのアドレスを許可します。"),
      entries.length
        ? h("ul", { class: "rules" }, entries.map((entry) =>
            h("li", { "data-testid": "ws-ip-entry", "data-entry-id": entry.id },
              h("code", {}, entry.cidr), entry.label ? h("span", {}, ` ${entry.label}`) : null,
              h("button", { class: "btn subtle danger", "data-testid": "ws-ip-remove", onclick: () => remove(entry) }, "削除"))))
        : h("p", { class: "muted", "data-testid": "ws-ip-empty" }, "登録された範囲はありません。"),
      h("div", { class: "button-row" }, cidr, label, h("button", { class: "btn", "data-testid": "ws-ip-add", onclick: add }, "追加")));
  }

  async function showWorkspace() {
    const ws = chosen();
    if (!ws) {
      fill(detail);
      return;
    }
    history.replaceState(null, "", `${location.pathname}?page=workspaces&workspace=${encodeURIComponent(ws.id)}`);
    const panels = await Promise.all([renamePanel(ws), membersPanel(ws), allowlistPanel(ws)]);
    if (isCurrent() && picker.value === ws.id) fill(detail, ...panels);
  }
  picker.addEventListener("change", showWorkspace);

  async function start(wanted = params.get("workspace")) {
    try {
      mine = await invoke("list_workspaces");
    } catch (e) {
      if (!isCurrent()) return;
      note.textContent = explainError(e);
      picker.hidden = true;
      fill(detail);
      return;
    }
    if (!isCurrent()) return;
    picker.hidden = !mine.length;
    note.textContent = mine.length ? "" : "参加しているローカルワークスペースはありません。";
    fill(picker, mine.map((w) => h("option", { value: w.id }, `${w.name || "（名前なし）"}（${ROLE_LABELS[w.role] ?? w.role}）`)));
    if (wanted && mine.some((w) => w.id === wanted)) picker.value = wanted;
    await showWorkspace();
  }
  const stop = onSessionChange(() => {
    if (!isCurrent()) return stop();
    start();
  });
  await start();
}
