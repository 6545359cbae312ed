// クラウドワークスペース: a team's shared watch list in a cloud workspace.
// Opening the page accepts the invitations waiting for the signed-in user
// (a failure there is ignored), lists the workspaces and shows the first
// one: its members, the invitations (for owners and admins), the shared
// watches, the local watches moved up, a scrape asked of the cloud
// crawler, and the workspace's signals pulled into the local cache, which
// is what the list below reads (so it shows while offline too).
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { explainError, kindError } from "../lib/errors.js";
import { formatDate } from "../lib/format.js";
import { onSessionChange } from "../lib/session.js";

const ROLES = { owner: "オーナー", admin: "管理者", member: "メンバー", guest: "ゲスト" };
const INVITE_ROLES = ["member", "admin", "guest"];
const STATUS = { pending: "招待中", accepted: "参加済み", revoked: "取り消し済み", expired: "期限切れ" };
const KINDS = { topic: "作品", subreddit: "サブレディット" };
const CLOUD_SENTENCES = {
  not_permitted: "クラウドワークスペースを使うにはサインインしてください。",
  not_configured: "クラウドの接続先が設定されていません。設定を確認してください。",
};

function explain(e) {
  return kindError(e, CLOUD_SENTENCES) ?? explainError(e);
}

function fail(what, e) {
  showError(`${what}: ${explain(e)}`);
}

// A link only for http and https addresses from outside; plain text otherwise.
function outsideLink(url, text) {
  let protocol = "";
  try {
    protocol = new URL(url).protocol;
  } catch {
    // not an address
  }
  if (protocol !== "https:" && protocol !== "http:") return h("span", {}, text);
  return h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, text);
}

function section(title, ...body) {
  return h("section", { class: "dash-section" }, h("h2", {}, title), ...body);
}

export async function renderSentinelCloud(root, params, { isCurrent }) {
  let current = null; // the workspace shown: {id, name, role}
  let watchList = [];

  const picker = h("select", { "data-testid": "cloud-workspace", "aria-label": "ワークスペース" });
  const roleNote = h("span", { class: "muted", "data-testid": "cloud-role" });
  const newName = h("input", { type: "text", "data-testid": "cloud-new-name", placeholder: "新しいワークスペース名", "aria-label": "ワークスペース名" });
  const members = h("div", { "data-testid": "cloud-members" });
  const invites = h("div", { "data-testid": "cloud-invites" });
  const watches = h("div", { "data-testid": "cloud-watches" });
  const signals = h("div", { "data-testid": "cloud-signals" });
  const body = h("div", { "data-testid": "cloud-body" });

  const manager = () => current && (current.role === "owner" || current.role === "admin");

  const loadMembers = async () => {
    try {
      const list = await invoke("cloud_list_members", { workspaceId: current.id });
      if (!isCurrent()) return;
      fill(members, h("table", { class: "audit-table" },
        h("tr", {}, h("th", {}, "メールアドレス"), h("th", {}, "役割"), h("th", {}, "参加日時")),
        list.map((m) => h("tr", { "data-testid": "cloud-member", "data-user-id": m.user_id },
          h("td", {}, m.email), h("td", {}, ROLES[m.role] ?? m.role), h("td", {}, formatDate(m.joined_at))))));
    } catch (e) {
      fill(members, h("p", { class: "muted" }, `メンバーを読み込めませんでした: ${explain(e)}`));
    }
  };

  const inviteEmail = h("input", { type: "email", "data-testid": "cloud-invite-email", placeholder: "招待するメールアドレス", "aria-label": "メールアドレス" });
  const inviteRole = h("select", { "data-testid": "cloud-invite-role", "aria-label": "役割" }, INVITE_ROLES.map((r) => h("option", { value: r }, ROLES[r])));
  const loadInvites = async () => {
    if (!manager()) return fill(invites);
    try {
      const list = await invoke("cloud_list_invites", { workspaceId: current.id });
      if (!isCurrent()) return;
      fill(invites,
        h("div", { class: "button-row" }, inviteEmail, inviteRole, h("button", { class: "btn", "data-testid": "cloud-invite", onclick: invite }, "招待")),
        list.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "メールアドレス"), h("th", {}, "役割"), h("th", {}, "状態"), h("th", {}, "期限"), h("th", {}, "")),
              list.map((i) => h("tr", { "data-testid": "cloud-invite-row" },
                h("td", {}, i.email), h("td", {}, ROLES[i.role] ?? i.role), h("td", {}, STATUS[i.status] ?? i.status),
                h("td", {}, formatDate(i.expires_at)),
                h("td", {}, i.status === "pending"
                  ? h("button", { class: "btn danger", "data-testid": "cloud-invite-revoke", onclick: () => revoke(i) }, "取り消す")
                  : null))))
          : h("p", { class: "muted" }, "招待はまだありません"));
    } catch (e) {
      fill(invites, h("p", { class: "muted" }, `招待を読み込めませんでした: ${explain(e)}`));
    }
  };
  const invite = async () => {
    const email = inviteEmail.value.trim();
    if (email === "") return showError("招待するメールアドレスを入力してください");
    try {
      await invoke("cloud_invite_member", { workspaceId: current.id, email, role: inviteRole.value });
      showNotice(`${email} を招待しました`);
      inviteEmail.value = "";
      await loadInvites();
    } catch (e) {
      fail("招待できませんでした", e);
    }
  };
  const revoke = async (i) => {
    if (!(await confirmDialog(`${i.email} への招待を取り消しますか？`, "取り消す", true))) return;
    try {
      await invoke("cloud_revoke_invite", { inviteId: i.id });
      await loadInvites();
    } catch (e) {
      fail("招待を取り消せませんでした", e);
    }
  };

  const topic = h("input", { type: "text", "data-testid": "cloud-watch-topic", placeholder: "作品名またはサブレディット", "aria-label": "トピック" });
  const kind = h("select", { "data-testid": "cloud-watch-kind", "aria-label": "種類" }, Object.entries(KINDS).map(([v, l]) => h("option", { value: v }, l)));
  const loadWatches = async () => {
    try {
      watchList = await invoke("cloud_list_watches", { workspaceId: current.id });
      if (!isCurrent()) return;
      fill(watches, watchList.length
        ? h("table", { class: "audit-table" },
            h("tr", {}, h("th", {}, "対象"), h("th", {}, "種類"), h("th", {}, "状態"), h("th", {}, "")),
            watchList.map((w) => h("tr", { "data-testid": "cloud-watch", "data-watch-id": String(w.id) },
              h("td", { class: "task-title" }, w.watch_type === "subreddit" ? `r/${w.topic}` : w.topic),
              h("td", {}, KINDS[w.watch_type] ?? w.watch_type),
              h("td", { "data-testid": "cloud-watch-state" }, w.enabled ? "巡回中" : "停止中"),
              h("td", { class: "button-row" },
                h("button", { class: "btn", "data-testid": "cloud-watch-toggle", onclick: () => toggle(w) }, w.enabled ? "停止" : "再開"),
                h("button", { class: "btn", "data-testid": "cloud-watch-scrape", onclick: () => scrape(w) }, "今すぐ収集"),
                h("button", { class: "btn danger", "data-testid": "cloud-watch-remove", onclick: () => remove(w) }, "削除")))))
        : h("p", { class: "muted" }, "共有ウォッチはまだありません"));
    } catch (e) {
      fill(watches, h("p", { class: "muted" }, `共有ウォッチを読み込めませんでした: ${explain(e)}`));
    }
  };
  const addWatch = async () => {
    const t = topic.value.trim();
    if (t === "") return showError("作品名を入力してください");
    try {
      await invoke("cloud_add_watch", { workspaceId: current.id, vertical: "anime-ip", topic: t, watchType: kind.value });
      topic.value = "";
      await loadWatches();
      await pull([t]);
    } catch (e) {
      fail("共有ウォッチを追加できませんでした", e);
    }
  };
  const toggle = async (w) => {
    try {
      await invoke("cloud_toggle_watch", { watchId: w.id, enabled: !w.enabled });
      await loadWatches();
    } catch (e) {
      fail("共有ウォッチを切り替えられませんでした", e);
    }
  };
  const remove = async (w) => {
    if (!(await confirmDialog(`「${w.topic}」を共有ウォッチから削除しますか？取り込んだシグナルは残ります。`, "削除", true))) return;
    try {
      await invoke("cloud_remove_watch", { watchId: w.id });
      await loadWatches();
    } catch (e) {
      fail("共有ウォッチを削除できませんでした", e);
    }
  };
  const scrape = async (w) => {
    try {
      await invoke("cloud_trigger_scrape", { topic: w.topic, watchType: w.watch_type, ...(w.mal_id != null ? { malId: w.mal_id } : {}) });
      showNotice(`「${w.topic}」の収集をクラウドに依頼しました`);
    } catch (e) {
      fail("クラウドに収集を依頼できませんでした", e);
    }
  };
  const migrate = async () => {
    if (!(await confirmDialog("この PC のウォッチをこのワークスペースにコピーしますか？この PC のウォッチはそのまま残ります。", "コピー"))) return;
    try {
      const r = await invoke("cloud_migrate_local_watches", { workspaceId: current.id });
      showNotice(`${r.total} 件中 ${r.migrated} 件のウォッチをコピーしました`);
      await loadWatches();
    } catch (e) {
      fail("ウォッチをコピーできませんでした", e);
    }
  };

  const pullResult = h("span", { class: "muted", "data-testid": "cloud-pull-result" });
  const loadSignals = async () => {
    try {
      const list = await invoke("sentinel_cache_recent", { workspaceId: current.id, limit: 200 });
      if (!isCurrent()) return;
      fill(signals, list.length
        ? list.map((s) => h("div", { class: "sentinel-signal", "data-testid": "cloud-signal" },
            h("div", { class: "task-title" }, s.url ? outsideLink(s.url, s.title) : s.title),
            h("div", { class: "muted" }, `${s.topic} ・ ${s.signal_kind} ・ ${formatDate(s.post_created_at ?? s.captured_at)}`)))
        : h("p", { class: "muted" }, "取り込んだシグナルはまだありません"));
    } catch (e) {
      fill(signals, h("p", { class: "muted" }, `シグナルを読み込めませんでした: ${explain(e)}`));
    }
  };
  const pull = async (topics) => {
    fill(pullResult, "取り込み中…");
    try {
      const r = await invoke("sentinel_cloud_sync", { workspaceId: current.id, topics });
      // The count shows with the list that holds them, not a moment before it.
      await loadSignals();
      fill(pullResult, `新しいシグナル ${r.pulled} 件`);
    } catch (e) {
      fill(pullResult);
      fail("シグナルを取り込めませんでした", e);
    }
  };
  const pullAll = () => pull(watchList.map((w) => w.topic));

  const show = async () => {
    fill(roleNote, current ? `あなたの役割: ${ROLES[current.role] ?? current.role}` : "");
    if (!current) return fill(body, h("p", { class: "muted", "data-testid": "cloud-none" }, "参加しているワークスペースはありません。名前を付けて作成してください。"));
    fill(body,
      section("メンバー", members),
      manager() ? section("招待", invites) : null,
      section("共有ウォッチ",
        h("div", { class: "button-row" }, topic, kind, h("button", { class: "btn", "data-testid": "cloud-watch-add", onclick: addWatch }, "追加"),
          h("button", { class: "btn", "data-testid": "cloud-migrate", onclick: migrate }, "この PC のウォッチをコピー")),
        watches),
      section("シグナル",
        h("div", { class: "button-row" }, h("button", { class: "btn primary", "data-testid": "cloud-pull", onclick: pullAll }, "クラウドから取り込む"), pullResult),
        signals));
    await Promise.all([loadMembers(), loadInvites(), loadWatches(), loadSignals()]);
  };

  let workspaces = [];
  const loadWorkspaces = async (select) => {
    try {
      workspaces = await invoke("cloud_list_workspaces", {});
    } catch (e) {
      if (!isCurrent()) return;
      fill(body, h("p", { class: "muted", "data-testid": "cloud-unavailable" }, `ワークスペースを読み込めませんでした: ${explain(e)}`));
      return;
    }
    if (!isCurrent()) return;
    fill(picker, workspaces.map((w) => h("option", { value: w.id }, w.name)));
    current = workspaces.find((w) => w.id === select) ?? current ?? workspaces[0] ?? null;
    if (current) picker.value = current.id;
    await show();
  };
  picker.onchange = async () => {
    current = workspaces.find((w) => w.id === picker.value) ?? null;
    await show();
  };
  const create = async () => {
    const name = newName.value.trim();
    if (name === "") return showError("ワークスペース名を入力してください");
    try {
      const id = await invoke("cloud_create_workspace", { name });
      newName.value = "";
      current = null;
      await loadWorkspaces(id);
    } catch (e) {
      fail("ワークスペースを作成できませんでした", e);
    }
  };

  fill(root,
    h("header", { class: "view-header" }, h("h1", {}, "クラウドワークスペース"), h("span", { class: "muted" }, "チームでウォッチを共有し、クラウドで集めたシグナルを取り込みます")),
    h("div", { class: "button-row" }, picker, roleNote, newName, h("button", { class: "btn", "data-testid": "cloud-create", onclick: create }, "作成")),
    body);
  try {
    const joined = await invoke("cloud_accept_invites", {});
    if (joined > 0) showNotice(`${joined} 件のワークスペースに参加しました`);
  } catch {
    // Waiting invitations are accepted again the next time the page opens.
  }
  await loadWorkspaces();
}

// The main window: whenever the signed-in user changes, the invitations
// waiting for them are looked up (a failure counts as none) and, when there
// are some, offered to be accepted all at once.
export function watchCloudInvitations() {
  let lastUser = null;
  onSessionChange(async (session) => {
    const user = session?.user_id ?? null;
    if (user === lastUser) return;
    lastUser = user;
    if (!user) return;
    let pending = [];
    try {
      pending = await invoke("cloud_list_my_invites", {});
    } catch {
      return;
    }
    if (pending.length === 0 || lastUser !== user) return;
    if (!(await confirmDialog(`クラウドワークスペースへの招待が ${pending.length} 件届いています。参加しますか？`, "参加する"))) return;
    try {
      const joined = await invoke("cloud_accept_invites", {});
      showNotice(`${joined} 件のワークスペースに参加しました`);
    } catch (e) {
      fail("招待を受け入れられませんでした", e);
    }
  });
}
