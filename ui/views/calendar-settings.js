// Settings > カレンダー: the desktop's own calendar (switched off at every
// start until the user turns it on), what notes do with calendar context,
// the pattern of event titles never used, and the events the user opted out
// of. Every change is saved at once through the calendar commands.
import { invoke } from "../quil-api.js";
import { h, fill, showError, showNotice } from "../lib/dom.js";

const BEHAVIORS = [
  ["always", "常に使う"],
  ["ask", "確認する"],
  ["never", "使わない"],
];

export function calendarPanel() {
  const status = h("p", { class: "muted", "data-testid": "calendar-status" }, "読み込み中…");
  const desktop = h("input", { type: "checkbox", id: "calendar-desktop", class: "switch", "data-testid": "calendar-desktop" });
  const behavior = h("select", { id: "calendar-behavior", "data-testid": "calendar-behavior" },
    BEHAVIORS.map(([value, label]) => h("option", { value }, label)));
  const pattern = h("input", { type: "text", id: "calendar-sensitive", "data-testid": "calendar-sensitive", placeholder: "例: 人事|面談" });
  const optouts = h("ul", { class: "calendar-optouts", "data-testid": "calendar-optouts" });
  const eventId = h("input", { type: "text", id: "calendar-optout-id", "data-testid": "calendar-optout-id", placeholder: "予定の ID" });
  const reason = h("input", { type: "text", id: "calendar-optout-reason", "data-testid": "calendar-optout-reason", placeholder: "理由（任意）" });
  const shown = [];

  function showStatus(s) {
    if (s.error) fill(status, `デスクトップのカレンダーに接続できません: ${s.error}`);
    else if (!s.enabled) fill(status, "オフ");
    else fill(status, `${s.calendar_count} 件のカレンダーを読み取れます`);
    desktop.checked = Boolean(s.enabled);
  }

  function renderOptouts(ids) {
    fill(optouts, ids.length ? ids.map((id) => h("li", {},
      h("code", {}, id), " ",
      h("button", { class: "btn", "data-testid": "calendar-optout-clear", onclick: () => setOptout(id, false) }, "解除"),
    )) : h("li", { class: "muted" }, "なし"));
  }

  async function refreshOptouts() {
    try {
      renderOptouts(await invoke("calendar_optout_ids", { eventIds: shown }));
    } catch (e) {
      showError("使わない予定を読み込めませんでした", e);
    }
  }

  async function setOptout(id, optout) {
    try {
      await invoke("calendar_set_optout", { eventId: id, optout, reason: optout && reason.value.trim() ? reason.value.trim() : null });
      if (optout && !shown.includes(id)) shown.push(id);
      showNotice(optout ? "この予定は使いません" : "解除しました");
      await refreshOptouts();
    } catch (e) {
      showError("保存できませんでした", e);
    }
  }

  desktop.addEventListener("change", async () => {
    desktop.disabled = true;
    try {
      showStatus(await invoke(desktop.checked ? "request_calendar_permission" : "set_calendar_enabled", { enabled: false }));
    } catch (e) {
      showError("カレンダーの設定を変更できませんでした", e);
      desktop.checked = !desktop.checked;
    } finally {
      desktop.disabled = false;
    }
  });

  let lastBehavior = "ask";
  behavior.addEventListener("change", async () => {
    try {
      await invoke("calendar_default_behavior_set", { value: behavior.value });
      lastBehavior = behavior.value;
      showNotice("保存しました");
    } catch (e) {
      behavior.value = lastBehavior;
      showError("保存できませんでした", e);
    }
  });

  let lastPattern = "";
  pattern.addEventListener("change", async () => {
    try {
      await invoke("calendar_sensitive_regex_set", { value: pattern.value });
      lastPattern = pattern.value;
      showNotice("保存しました");
    } catch (e) {
      pattern.value = lastPattern;
      showError("パターンを保存できませんでした", e);
    }
  });

  const add = h("button", { class: "btn", "data-testid": "calendar-optout-add", onclick: () => {
    const id = eventId.value.trim();
    if (!id) return showError("予定の ID を入力してください");
    eventId.value = "";
    setOptout(id, true);
  } }, "使わない予定に追加");

  (async () => {
    try {
      const [s, b, p] = await Promise.all([
        invoke("get_calendar_status").catch(() => ({ enabled: false })),
        invoke("calendar_default_behavior_get"),
        invoke("calendar_sensitive_regex_get"),
      ]);
      showStatus(s);
      behavior.value = lastBehavior = b;
      pattern.value = lastPattern = p;
      const active = await invoke("calendar_get_active_event").catch(() => null);
      if (active) shown.push(active.id);
      await refreshOptouts();
    } catch (e) {
      showError("カレンダーの設定を読み込めませんでした", e);
    }
  })();

  return h(
    "section",
    { class: "panel settings-group", id: "calendar", "data-testid": "calendar-settings" },
    h("h2", {}, "カレンダー"),
    h("div", { class: "setting-row kind-bool" }, h("label", { for: "calendar-desktop" }, "デスクトップのカレンダーを使う"), desktop),
    status,
    h("div", { class: "setting-row kind-select" }, h("label", { for: "calendar-behavior" }, "ノートに予定の情報を使う"), behavior),
    h("div", { class: "setting-row kind-text" }, h("label", { for: "calendar-sensitive" }, "使わない予定名のパターン（正規表現）"), pattern),
    h("p", { class: "muted" }, "パターンに一致する名前の予定は、ノートに使いません。"),
    h("h3", {}, "使わない予定"),
    h("p", { class: "muted" }, "ここに加えた予定は、ノートの予定情報にも自動録音にも使いません。"),
    optouts,
    h("div", { class: "button-row" }, eventId, reason, add),
  );
}
