// The team: the meetings shared into one of the user's cloud workspaces,
// newest share first and a page at a time, a search of their passages, the
// back-fill of this computer's past meetings, and the workspace's settings
// (retention, enforced automatic sharing). Who may withdraw a meeting or
// change the settings is the backend's decision; the page offers the
// buttons to whom they are meant for and shows the backend's answer.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { explainError, kindError } from "../lib/errors.js";
import { formatDate, formatDuration, meetingTitle } from "../lib/format.js";
import { onSessionChange } from "../lib/session.js";

const PAGE = 50;
const RETENTION_CHOICES = [
  [null, "無期限"],
  [30, "30 日"],
  [90, "90 日"],
  [180, "180 日"],
  [365, "1 年"],
];

// The team backend refuses by the session, never by an API key.
export const TEAM_SENTENCES = {
  not_permitted: "チーム機能を使うには、設定 > アカウントでサインインしてください。",
  key_refused: "サインインの有効期限が切れたか、権限がありません。設定 > アカウントでサインインし直してください。",
};

export function teamError(error) {
  return kindError(error, TEAM_SENTENCES) ?? explainError(error);
}

// The id of the user the backend acts as (its session slot), or null.
export async function signedInUserId() {
  try {
    return (await invoke("get_session"))?.user_id ?? null;
  } catch {
    return null;
  }
}

export async function renderTeam(root, params, { go, isCurrent }) {
  const picker = h("select", { "data-testid": "team-workspace", "aria-label": "ワークスペース" });
  const note = h("p", { class: "muted", "data-testid": "team-note" });
  const enforced = h("p", { class: "muted", "data-testid": "team-enforced", hidden: true });
  const list = h("div", { class: "meeting-list", "data-testid": "team-library" });
  const more = h("button", { class: "btn subtle", "data-testid": "team-more", hidden: true }, "さらに表示");
  const settings = h("section", { class: "panel settings-group", "data-testid": "team-settings", hidden: true });
  const domains = h("section", { class: "panel settings-group", "data-testid": "team-domains", hidden: true });
  const searchInput = h("input", { type: "search", class: "search-input", "data-testid": "team-search-input", placeholder: "共有された会議を検索", "aria-label": "共有された会議を検索" });
  const searchResults = h("div", { "data-testid": "team-search-results" });
  const searchForm = h("form", { class: "search-form", "data-testid": "team-search", hidden: true }, searchInput,
    h("button", { class: "btn", type: "submit", "data-testid": "team-search-run" }, "検索"));
  const backfill = h("section", { class: "panel settings-group", "data-testid": "team-backfill", hidden: true });
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "チーム"),
      h("div", { class: "header-actions" }, picker,
        h("button", { class: "btn subtle", "data-testid": "team-local-admin", onclick: () => go("workspaces") }, "ローカルワークスペースの管理"))),
    note,
    enforced,
    searchForm,
    searchResults,
    list,
    more,
    settings,
    domains,
    backfill,
  );

  let workspaces = [];
  let offset = 0;
  let userId = null;
  const me = () => userId;
  const chosen = () => workspaces.find((w) => w.id === picker.value) ?? null;
  const isAdmin = () => ["owner", "admin"].includes(chosen()?.role);

  function sharedRow(m) {
    const mine = m.owner_user_id === me();
    const unshare = async (e) => {
      e.stopPropagation();
      if (!(await confirmDialog(`「${meetingTitle(m)}」の共有を解除しますか？ワークスペースのメンバーは開けなくなります。`, "共有を解除", true))) return;
      try {
        await invoke("team_unshare_meeting", { meetingId: m.id });
        showNotice("共有を解除しました");
        row.remove();
        // The backend's list no longer holds the row: the next page starts one earlier.
        offset = Math.max(0, offset - 1);
      } catch (err) {
        showError("共有を解除できませんでした", teamError(err));
      }
    };
    const row = h(
      "div",
      { class: "meeting-row", "data-testid": "team-row", "data-shared-id": m.id, onclick: () => go("shared", { id: m.id }) },
      h(
        "div",
        { class: "meeting-main" },
        h("div", { class: "meeting-title" }, meetingTitle(m)),
        h(
          "div",
          { class: "meeting-meta muted" },
          [formatDate(m.date), formatDuration(m.duration_sec), m.participants && `参加者: ${m.participants}`, `共有: ${formatDate(m.shared_at)}`]
            .filter(Boolean)
            .join(" · "),
        ),
      ),
      mine || isAdmin()
        ? h("button", { class: "btn subtle danger", "data-testid": "team-unshare", onclick: unshare }, "共有を解除")
        : null,
    );
    return row;
  }

  async function loadPage(first) {
    if (first) {
      offset = 0;
      fill(list);
    }
    let rows;
    try {
      rows = await invoke("team_list_shared", { workspaceId: picker.value, limit: PAGE, offset });
    } catch (e) {
      if (isCurrent()) fill(list, h("p", { class: "empty", "data-testid": "team-error" }, `共有された会議を読み込めませんでした: ${teamError(e)}`));
      more.hidden = true;
      return;
    }
    if (!isCurrent()) return;
    offset += rows.length;
    if (first && !rows.length) {
      fill(list, h("p", { class: "empty", "data-testid": "team-empty" }, "このワークスペースに共有された会議はまだありません。"));
    } else {
      list.append(...rows.map(sharedRow));
    }
    more.hidden = rows.length < PAGE;
  }
  more.addEventListener("click", () => loadPage(false));

  // A workspace that enforces automatic sharing turns it on here too.
  async function syncEnforcement() {
    try {
      const status = await invoke("team_sync_auto_share_enforcement", { workspaceId: picker.value });
      if (!isCurrent()) return;
      enforced.hidden = !status.enforced;
      enforced.textContent = "このワークスペースでは会議の自動共有が必須です。完成した会議は自動でチームに共有されます。";
    } catch {
      enforced.hidden = true;
    }
  }

  async function loadSettings() {
    let current;
    try {
      current = await invoke("team_get_settings", { workspaceId: picker.value });
    } catch (e) {
      fill(settings, h("h2", {}, "ワークスペースの設定"), h("p", { class: "muted" }, `設定を読み込めませんでした: ${teamError(e)}`));
      settings.hidden = false;
      return;
    }
    if (!isCurrent()) return;
    const admin = isAdmin();
    const retention = h(
      "select",
      { "data-testid": "team-retention", disabled: !admin },
      RETENTION_CHOICES.map(([days, label]) => h("option", { value: days ?? "" }, label)),
    );
    if (current.retention_days !== null && !RETENTION_CHOICES.some(([d]) => d === current.retention_days)) {
      retention.append(h("option", { value: current.retention_days }, `${current.retention_days} 日`));
    }
    retention.value = current.retention_days ?? "";
    const enforce = h("input", { type: "checkbox", "data-testid": "team-enforce", checked: current.enforce_auto_share === true, disabled: !admin });
    retention.addEventListener("change", async () => {
      try {
        await invoke("team_update_settings", { workspaceId: picker.value, retentionDays: retention.value === "" ? null : Number(retention.value) });
        showNotice("保持期間を保存しました");
      } catch (e) {
        showError("保持期間を保存できませんでした", teamError(e));
      }
    });
    enforce.addEventListener("change", async () => {
      try {
        await invoke("team_update_enforce_auto_share", { workspaceId: picker.value, enforce: enforce.checked });
        showNotice(enforce.checked ? "メンバー全員の自動共有を必須にしました" : "自動共有の必須を解除しました");
      } catch (e) {
        enforce.checked = !enforce.checked;
        showError("ワークスペースの方針を保存できませんでした", teamError(e));
      }
    });
    fill(
      settings,
      h("h2", {}, "ワークスペースの設定"),
      admin ? null : h("p", { class: "muted" }, "設定を変更できるのはワークスペースのオーナーと管理者です。"),
      h("label", { class: "setting-row" }, h("span", {}, "共有された会議の保持期間"), retention),
      h("div", { class: "setting-row" }, h("span", {}, "削除された会議の保管期間"), h("span", { "data-testid": "team-hold-days" }, `${current.deleted_hold_days} 日`)),
      h("label", { class: "setting-row" }, h("span", {}, "メンバー全員に会議の自動共有を必須にする"), enforce),
    );
    settings.hidden = false;
  }

  // The company's e-mail domains: a colleague who signs in with an address
  // of one joins the workspace. Owners and admins register and delete them;
  // the backend decides, and its refusal is shown as it explains it.
  async function loadDomains() {
    const workspaceId = picker.value;
    let rows;
    try {
      rows = await invoke("team_list_domains", { workspaceId });
    } catch (e) {
      if (!isCurrent()) return;
      fill(domains, h("h2", {}, "会社のメールドメイン"), h("p", { class: "muted", "data-testid": "team-domains-error" }, `ドメインを読み込めませんでした: ${teamError(e)}`));
      domains.hidden = false;
      return;
    }
    if (!isCurrent() || picker.value !== workspaceId) return;
    const admin = isAdmin();
    const typed = h("input", { type: "text", placeholder: "example.co.jp", "data-testid": "team-domain-input", "aria-label": "ドメイン" });
    const add = async () => {
      try {
        await invoke("team_add_domain", { workspaceId, domain: typed.value });
        showNotice("ドメインを追加しました");
        await loadDomains();
      } catch (e) {
        showError("ドメインを追加できませんでした", teamError(e));
      }
    };
    const remove = async (row) => {
      if (!(await confirmDialog(`ドメイン「${row.domain}」を削除しますか？このドメインの新しいメンバーは自動で参加しなくなります。`, "削除", true))) return;
      try {
        await invoke("team_remove_domain", { domainId: row.id });
        showNotice("ドメインを削除しました");
        await loadDomains();
      } catch (e) {
        showError("ドメインを削除できませんでした", teamError(e));
      }
    };
    fill(
      domains,
      h("h2", {}, "会社のメールドメイン"),
      h("p", { class: "muted" }, "登録したドメインのメールアドレスでサインインした人は、このワークスペースに自動で参加します。"),
      rows.length
        ? h("ul", { class: "rules", "data-testid": "team-domain-list" }, rows.map((row) =>
            h("li", { "data-testid": "team-domain", "data-domain-id": row.id },
              h("strong", {}, row.domain),
              h("span", { class: "muted" }, ` 追加: ${formatDate(row.created_at)}`),
              admin ? h("button", { class: "btn subtle danger", "data-testid": "team-domain-remove", onclick: () => remove(row) }, "削除") : null)))
        : h("p", { class: "muted", "data-testid": "team-domains-empty" }, "登録されたドメインはありません。"),
      admin
        ? h("div", { class: "button-row" }, typed, h("button", { class: "btn", "data-testid": "team-domain-add", onclick: add }, "ドメインを追加"))
        : h("p", { class: "muted" }, "ドメインを登録できるのはワークスペースのオーナーと管理者です。"),
    );
    domains.hidden = false;
  }

  // Team search: passages of the meetings shared into the chosen workspace.
  searchForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    const query = searchInput.value.trim();
    if (query === "") {
      fill(searchResults, h("p", { class: "muted", "data-testid": "team-search-error" }, "検索する言葉を入力してください。"));
      return;
    }
    const workspaceId = picker.value;
    fill(searchResults, h("p", { class: "muted" }, "検索しています…"));
    let hits;
    try {
      hits = await invoke("team_search", { workspaceId, query });
    } catch (err) {
      if (isCurrent()) fill(searchResults, h("p", { class: "muted", "data-testid": "team-search-error" }, `検索できませんでした: ${teamError(err)}`));
      return;
    }
    if (!isCurrent() || picker.value !== workspaceId) return;
    fill(searchResults, hits.length
      ? h("ul", { class: "rules" }, hits.map((hit) =>
          h("li", { class: "meeting-row", "data-testid": "team-search-hit", "data-meeting-id": hit.meeting_id, onclick: () => go("shared", { id: hit.meeting_id }) },
            h("div", { class: "meeting-main" },
              h("div", { class: "meeting-title" }, hit.title || "無題の会議"),
              h("div", { class: "meeting-meta muted" }, [formatDate(hit.date), hit.excerpt].filter(Boolean).join(" · "))))))
      : h("p", { class: "muted", "data-testid": "team-search-empty" }, `「${query}」に一致する共有された会議はありません。`));
  });

  // Back-fill: the past meetings shared into a workspace, a batch per call
  // until one whole pass is through, with the count as it goes.
  let backfilling = false;
  function drawBackfill() {
    const progress = h("p", { class: "muted", "data-testid": "team-backfill-progress" });
    const intoChosen = h("button", { class: "btn", "data-testid": "team-backfill-run", disabled: !picker.value }, "選んだワークスペースに共有");
    const intoPersonal = h("button", { class: "btn", "data-testid": "team-backfill-personal" }, "マイワークスペースに共有");
    const run = async (target) => {
      if (backfilling) return;
      backfilling = true;
      intoChosen.disabled = intoPersonal.disabled = true;
      try {
        progress.textContent = "共有先を準備しています…";
        const workspaceId = target === "personal" ? await invoke("ensure_personal_workspace") : picker.value;
        let total = null;
        let shared = 0;
        let failed = 0;
        for (;;) {
          progress.textContent = total === null ? "過去の会議を共有しています…" : `過去の会議を共有しています… ${shared + failed} / ${total} 件`;
          const step = await invoke("team_share_backfill_all", { workspaceId });
          if (total === null) total = step.total;
          shared += step.shared;
          failed += step.failed;
          if (step.shared + step.failed === 0 || shared + failed >= total) break;
        }
        progress.textContent = shared + failed === 0
          ? "共有する過去の会議はありません（すべて共有済みです）。"
          : `過去の会議を共有しました: 共有 ${shared} 件・失敗 ${failed} 件（全 ${total} 件）`;
        if (target === "personal" && !workspaces.some((w) => w.id === workspaceId)) await start();
        else if (workspaceId === picker.value) await loadPage(true);
      } catch (err) {
        progress.textContent = `過去の会議を共有できませんでした: ${teamError(err)}`;
      } finally {
        backfilling = false;
        intoChosen.disabled = !picker.value;
        intoPersonal.disabled = false;
      }
    };
    intoChosen.addEventListener("click", () => run("chosen"));
    intoPersonal.addEventListener("click", () => run("personal"));
    fill(
      backfill,
      h("h2", {}, "過去の会議を共有"),
      h("p", { class: "muted" }, "このパソコンにある完成した会議を、まとめてワークスペースに共有します。共有済みの会議は置き換えられます。"),
      h("div", { class: "button-row" }, intoChosen, intoPersonal),
      progress,
    );
    backfill.hidden = false;
  }

  async function showWorkspace() {
    if (!picker.value) return;
    fill(searchResults);
    await Promise.all([loadPage(true), syncEnforcement(), loadSettings(), loadDomains()]);
  }
  picker.addEventListener("change", () => {
    history.replaceState(null, "", `${location.pathname}?page=team&workspace=${encodeURIComponent(picker.value)}`);
    showWorkspace();
  });

  async function start() {
    note.textContent = "ワークスペースを読み込み中…";
    picker.hidden = true;
    userId = await signedInUserId();
    try {
      workspaces = await invoke("cloud_list_workspaces");
    } catch (e) {
      if (!isCurrent()) return;
      const sentence = kindError(e, TEAM_SENTENCES);
      note.textContent = sentence ?? `ワークスペースを読み込めませんでした: ${explainError(e)}`;
      return;
    }
    if (!isCurrent()) return;
    if (!workspaces.length) {
      note.textContent = "参加しているワークスペースがありません。";
      picker.hidden = true;
      if (!backfilling) drawBackfill();
      return;
    }
    note.textContent = "";
    picker.hidden = false;
    searchForm.hidden = false;
    fill(picker, workspaces.map((w) => h("option", { value: w.id }, w.name || w.id)));
    const wanted = params.get("workspace");
    if (wanted && workspaces.some((w) => w.id === wanted)) picker.value = wanted;
    if (!backfilling) drawBackfill();
    await showWorkspace();
  }
  const stop = onSessionChange(() => {
    if (!isCurrent()) return stop();
    start();
  });
  await start();
}
