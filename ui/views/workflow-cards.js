// The card dialog: a processed meeting's follow-up cards (post to Notion,
// share in Slack, copy the next meeting's invitation, add progress to the
// registered page, draft the follow-up mail). The user unticks what is not
// wanted and runs the rest, one after another; each card shows its result.
// The kinds that succeeded are recorded as an approval of the meeting's
// pattern (its title and participants, so unrelated meetings stay apart);
// closing before any card succeeded records the ticked kinds as a
// rejection. A card whose effect these notes already had (the follow-up
// steps after the meeting, an earlier run, another window) says so and
// cannot be ticked: the program sends each effect once per notes
// generation and refuses a second run. 設定 > 自動実行のワークフロー lists
// the patterns (recurringPatternsPanel).
import { errorCode, invoke } from "../quil-api.js";
import { fill, h, modal, showError } from "../lib/dom.js";
import { explainError } from "../lib/errors.js";

// The command behind each card kind; what it shows on success.
const RUNNERS = {
  action_items: async (meetingId) => invoke("workflow_execute_action_items", { meetingId }),
  slack_share: async (meetingId) => invoke("workflow_execute_slack_share", { meetingId }),
  // The program's own clipboard: the web view's refuses pages.
  calendar_invite: async (meetingId) => {
    const ics = await invoke("workflow_build_ics", { meetingId });
    try {
      await invoke("copy_to_clipboard", { text: ics });
    } catch {
      throw new Error("招待をクリップボードにコピーできませんでした。");
    }
    return "招待（ICS）をクリップボードにコピーしました。カレンダーに貼り付けてください。";
  },
  monthly_update: async (meetingId, card) => {
    const targetDocId = card.payload?.target_doc_id;
    if (typeof targetDocId !== "string" || !targetDocId) throw new Error("追記先の Notion ページが登録されていません。");
    return invoke("workflow_execute_monthly_update", { meetingId, targetDocId, filterSource: null });
  },
  decision_log: async (meetingId) => invoke("workflow_execute_decisions_to_db", { meetingId }),
  followup_email_draft: async (meetingId) => invoke("workflow_execute_followup_email_draft", { meetingId }),
};

// Every card sends to a service the user connects in 設定 >「連携」.
const CARD_SENTENCES = {
  not_configured: "連携先に接続されていません。設定 →「連携」で接続してください。",
};
// The meeting's own notes, by the refusal's code.
const CARD_CODE_SENTENCES = {
  no_notes: "このミーティングにはまだ議事録がありません。",
  notes_unreadable: "議事録を読み取れませんでした。議事録を作り直してからもう一度お試しください。",
};

// An error as the dialog shows it: in Japanese (by its code or kind, else
// its own text), without a leading "Error:".
export function cardErrorText(error) {
  const raw = error instanceof Error ? error.message : error;
  const text = CARD_CODE_SENTENCES[errorCode(raw)] ?? explainError(raw ?? "", CARD_SENTENCES);
  return String(text).replace(/^Error:\s*/u, "");
}

// Where in 設定 a card whose texts name a missing setting points (null:
// none): the mapping of the registered page, or the connections.
function settingsSection(card) {
  const destination = String(card.destination ?? "");
  const detail = String(card.detail ?? "");
  if (card.kind === "monthly_update" && detail.includes("未設定")) return "notion-documents";
  return destination.includes("未登録") || detail.includes("未登録") || detail.includes("未設定") ? "notion" : null;
}

// The participants text of a meeting ("a, b,c") as the list the patterns keep.
export function participantList(text) {
  return String(text ?? "").split(",").map((p) => p.trim()).filter(Boolean);
}

// Opens the dialog for the meeting; returns a function that closes it
// without recording anything. onClose runs once the dialog is gone.
// onOpenSettings(section) opens 設定 at the section with that id.
export function openCardDialog({ meetingId, meetingTitle = "", participants = [], onClose = () => {}, onOpenSettings = () => {} }) {
  const cards = [];
  const ticked = new Map();
  const status = new Map(); // id -> {state: "running" | "success" | "error", message}
  let loading = true;
  let loadError = null;
  let runningAll = false;
  let closed = false;

  const body = h("div", { class: "workflow-body", "data-testid": "workflow-body" });
  const dismissButton = h("button", { class: "btn", "data-testid": "workflow-dismiss", onclick: () => dismiss(true) });
  const runButton = h("button", { class: "btn primary", "data-testid": "workflow-run", onclick: runAll });
  const removeDialog = modal(
    "workflow-dialog",
    [
      h(
        "div",
        { class: "workflow-header" },
        h("h2", { class: "dialog-title" }, "AI が会議後の作業を提案しました"),
        h("button", { class: "message-close", "aria-label": "閉じる", "data-testid": "workflow-close", onclick: () => dismiss(false) }, "×"),
      ),
      body,
      h("div", { class: "dialog-actions" }, dismissButton, runButton),
    ],
    () => dismiss(false),
  );

  const tickedCount = () => cards.filter((c) => ticked.get(c.id)).length;
  const succeeded = (c) => status.get(c.id)?.state === "success";
  const allDone = () => cards.length > 0 && cards.every((c) => !ticked.get(c.id) || succeeded(c));

  function close() {
    if (closed) return;
    closed = true;
    removeDialog();
    onClose();
  }

  // The dismiss button once everything is done closes without a word;
  // otherwise closing before anything succeeded says the ticked cards were
  // not wanted.
  function dismiss(fromButton) {
    if (closed) return;
    if (!(fromButton && allDone()) && cards.length > 0 && !cards.some(succeeded)) {
      const kinds = cards.filter((c) => ticked.get(c.id)).map((c) => c.kind);
      if (kinds.length) {
        invoke("recurring_record_rejection", { meetingTitle, participants, cardKinds: kinds }).catch(() => {});
      }
    }
    close();
  }

  async function runOne(card) {
    status.set(card.id, { state: "running", message: "" });
    draw();
    try {
      const runner = RUNNERS[card.kind];
      if (!runner) throw new Error(`この種類のカードは実行できません: ${card.kind}`);
      const message = await runner(meetingId, card);
      status.set(card.id, { state: "success", message: String(message ?? "") });
    } catch (e) {
      status.set(card.id, { state: "error", message: cardErrorText(e) });
    }
    if (!closed) draw();
  }

  async function runAll() {
    if (runningAll || closed) return;
    runningAll = true;
    draw();
    for (const card of cards) {
      if (closed) break;
      if (!ticked.get(card.id) || succeeded(card)) continue;
      await runOne(card);
    }
    const kinds = cards.filter((c) => ticked.get(c.id) && succeeded(c)).map((c) => c.kind);
    if (kinds.length) {
      invoke("recurring_record_approval", { payload: { meeting_title: meetingTitle, participants, card_kinds: kinds } }).catch(() => {});
    }
    runningAll = false;
    if (!closed) draw();
  }

  function cardRow(card) {
    const st = status.get(card.id);
    const on = Boolean(ticked.get(card.id));
    const sent = typeof card.sent === "string" && card.sent ? card.sent : null;
    const mark = st?.state === "error" ? "✗" : on || st?.state === "success" ? "✓" : "";
    const toggle = h(
      "button",
      {
        class: `workflow-toggle${on ? " on" : ""}`,
        "data-testid": "workflow-card-toggle",
        "aria-label": sent ? sent : on ? "承認しない" : "承認する",
        "aria-pressed": on ? "true" : "false",
        disabled: Boolean(sent) || st?.state === "running" || st?.state === "success" || st?.state === "error",
        onclick: () => {
          ticked.set(card.id, !on);
          draw();
        },
      },
      mark,
    );
    return h(
      "li",
      { class: `workflow-card${st ? ` ${st.state}` : ""}${sent ? " sent" : ""}`, "data-testid": "workflow-card", "data-kind": card.kind },
      toggle,
      h(
        "div",
        { class: "workflow-card-text" },
        h("div", { class: "workflow-card-title", "data-testid": "workflow-card-title" }, card.title),
        h("span", { class: "badge", "data-testid": "workflow-card-destination" }, card.destination),
        h("p", { class: "muted", "data-testid": "workflow-card-detail" }, card.detail),
        sent && !st ? h("p", { class: "workflow-result success", "data-testid": "workflow-card-sent" }, `✓ ${sent}`) : null,
        st?.state === "running" ? h("p", { class: "muted", "data-testid": "workflow-card-status" }, "実行中…") : null,
        st?.state === "success" || st?.state === "error"
          ? h("p", { class: `workflow-result ${st.state}`, "data-testid": "workflow-card-status" }, `${st.state === "success" ? "✓" : "✗"} ${st.message}`)
          : null,
        settingsSection(card)
          ? h("button", {
              class: "link-btn",
              "data-testid": "workflow-card-settings",
              onclick: () => {
                close();
                onOpenSettings(settingsSection(card));
              },
            }, "設定を開く →")
          : null,
      ),
    );
  }

  function draw() {
    if (loading) {
      fill(body, h("p", { class: "muted" }, "読み込み中…"));
    } else if (loadError !== null) {
      fill(body, h("p", { class: "dialog-error", "data-testid": "workflow-error" }, loadError));
    } else {
      fill(
        body,
        h("p", { class: "muted" }, "会議後の作業を AI が提案。 不要な項目はチェックを外して、 「すべて承認・実行」 で一括処理。"),
        h("ul", { class: "workflow-cards" }, cards.map(cardRow)),
      );
    }
    const done = allDone();
    dismissButton.textContent = done ? "閉じる" : "× 却下";
    runButton.textContent = runningAll ? "実行中…" : done ? "✓ 完了" : `✓ すべて承認・実行 (${tickedCount()} 件)`;
    runButton.disabled = loading || runningAll || tickedCount() === 0 || done;
  }

  draw();
  invoke("workflow_get_cards_for_meeting", { meetingId })
    .then((list) => {
      if (closed) return;
      loading = false;
      if (!Array.isArray(list) || list.length === 0) return close();
      for (const card of list) {
        cards.push(card);
        ticked.set(card.id, Boolean(card.default_checked));
      }
      draw();
    })
    .catch((e) => {
      if (closed) return;
      loading = false;
      loadError = cardErrorText(e);
      draw();
    });
  return close;
}

// 設定 > 自動実行のワークフロー: the learned patterns, their approval counts,
// the automatic-approval switch and deletion.
export function recurringPatternsPanel() {
  const body = h("div", { "data-testid": "recurring-body" });
  const refresh = h("button", { class: "btn subtle", "aria-label": "更新", title: "更新", "data-testid": "recurring-refresh" }, "↻");
  async function load() {
    fill(body, h("p", { class: "muted" }, "読み込み中…"));
    refresh.disabled = true;
    try {
      const patterns = await invoke("recurring_list_active");
      fill(
        body,
        patterns.length
          ? h("ul", { class: "recurring-patterns" }, patterns.map(patternRow))
          : h("p", { class: "empty", "data-testid": "recurring-empty" }, "自動実行パターンはまだありません。", h("br"), "同じ会議のワークフロー案を 3 回承認すると登録されます。"),
      );
    } catch (e) {
      fill(body, h("p", { class: "dialog-error" }, cardErrorText(e)));
    } finally {
      refresh.disabled = false;
    }
  }
  refresh.addEventListener("click", load);
  load();
  return h(
    "section",
    { class: "panel settings-group", id: "recurring", "data-testid": "recurring" },
    h("div", { class: "panel-heading" }, h("h2", {}, "自動実行のワークフロー"), refresh),
    h("p", { class: "muted" }, "同じ会議パターンを 3 回承認すると 4 回目から自動実行します。"),
    body,
  );
}

function patternRow(pattern) {
  let enabled = Boolean(pattern.auto_approve_enabled);
  let busy = false;
  const count = Number(pattern.approval_count) || 0;
  const badge = h("span", { class: `badge${count >= 3 ? " highlight" : ""}`, "data-testid": "recurring-count" },
    count >= 3 ? `${count} 回承認済` : `${count} / 3 回`);
  const toggle = h("button", { class: "btn subtle", "data-testid": "recurring-switch" });
  const remove = h("button", { class: "btn danger subtle", "data-testid": "recurring-delete", "aria-label": `「${pattern.title_label}」を削除` }, "✕");
  const row = h("li", { class: "recurring-pattern", "data-testid": "recurring-pattern" },
    h("span", { class: "recurring-label" }, pattern.title_label), badge, toggle, remove);
  const show = () => {
    toggle.textContent = enabled ? "自動" : "手動";
    toggle.title = enabled ? "自動実行オン — クリックでオフ" : "自動実行オフ — クリックでオン";
    toggle.setAttribute("aria-pressed", enabled ? "true" : "false");
  };
  show();
  toggle.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    toggle.disabled = true;
    try {
      await invoke("recurring_set_auto_approve", { patternHash: pattern.pattern_hash, enabled: !enabled });
      enabled = !enabled;
      show();
    } catch (e) {
      showError("自動実行を切り替えられませんでした", cardErrorText(e));
    } finally {
      busy = false;
      toggle.disabled = false;
    }
  });
  remove.addEventListener("click", async () => {
    if (busy) return;
    busy = true;
    remove.disabled = true;
    remove.textContent = "…";
    try {
      await invoke("recurring_delete_pattern", { patternHash: pattern.pattern_hash });
      row.remove();
    } catch (e) {
      showError("パターンを削除できませんでした", cardErrorText(e));
      remove.textContent = "✕";
    } finally {
      busy = false;
      remove.disabled = false;
    }
  });
  return row;
}
