// Settings > 連携 > Slack と議事録メール: connect a Slack incoming webhook
// (the address is a secret: once stored it is never shown again), test it,
// disconnect it; and the notes e-mail: its switch, its recipients, and
// whether the backend can send mail at all.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";

// Slack's failures by kind; the address itself never appears in them.
// Slack answers a revoked or mistyped webhook with 403, 404 or 410, which
// the application gives as a refused key.
const SLACK_SENTENCES = {
  invalid_input: "Webhook URL は https://hooks.slack.com/ で始まるものを貼り付けてください。",
  not_configured: "Slack に接続されていません。Webhook URL を貼り付けて「接続」を押してください。",
  key_refused: "Slack がこの Webhook URL を受け付けませんでした。Slack で発行した URL を確認してください。",
  network: "Slack につながりませんでした。ネットワークを確認してください。",
  service_down: "Slack が一時的に利用できません。時間をおいて再試行してください。",
  rate_limited: "Slack に送信できませんでした。時間をおいて再試行してください。",
  payment_required: "Slack に送信できませんでした。時間をおいて再試行してください。",
  service_failed: "Slack に送信できませんでした。時間をおいて再試行してください。",
};

// The notes e-mail's failures by kind: nobody signed in, a session the
// backend would not renew, and the mail check that found no answer or an
// error.
const MAIL_SENTENCES = {
  not_permitted: "サインインしていません。アカウントにサインインすると確認できます。",
  key_refused: "サインインの更新に失敗しました。ネットワークを確認するか、サインインし直してください。",
  network: "メール配信の設定を確認できませんでした。ネットワークを確認してください。",
  service_down: "メール配信の設定を確認できませんでした（サーバーが一時的に利用できません）。",
  rate_limited: "メール配信の設定を確認できませんでした（サーバーが一時的に利用できません）。",
  service_failed: "メール配信の設定を確認できませんでした（サーバーがエラーを返しました）。",
  payment_required: "メール配信の設定を確認できませんでした（サーバーがエラーを返しました）。",
  invalid_input: "メールアドレスが正しくありません。",
};

// The first address the backend would refuse, so the page can name it
// before anything is sent: something before the first "@", a "." in the
// domain after it (not at its start nor at the end), no control character
// but a tab.
function refusedAddress(values) {
  return values.find((raw) => {
    if (/[\u0000-\u0008\u000a-\u001f\u007f]/u.test(raw)) return true;
    const address = raw.trim();
    const at = address.indexOf("@");
    if (at <= 0) return true;
    const domain = address.slice(at + 1);
    return !domain.includes(".") || domain.startsWith(".") || address.endsWith(".");
  });
}

export function slackError(error) {
  return kindError(error, SLACK_SENTENCES) ?? fallbackError(error);
}

export function notesMailError(error) {
  return kindError(error, MAIL_SENTENCES) ?? fallbackError(error);
}

export function slackMailPanel() {
  // Both are drawn at their full height at once, their fields waiting
  // (disabled) until the settings arrive, so nothing below them moves.
  const slackBody = h("div", { "data-testid": "slack-body" });
  const mailBody = h("div", { "data-testid": "notes-email-body" });
  drawSlack(slackBody, null);
  drawMail(mailBody, null, null);
  const section = h(
    "div",
    { class: "slack-mail-settings", id: "slack", "data-testid": "slack-mail" },
    h("h3", {}, "Slack"),
    h("p", { class: "muted" }, "会議が終わると、議事録を Slack のチャンネルに投稿します。Slack で Incoming Webhook を作成し、その URL を貼り付けてください。URL は保存後は表示されません。カレンダー設定の「機密の予定」に当てはまるタイトルの会議は投稿されません。"),
    slackBody,
    h("h3", {}, "議事録メール"),
    h("p", { class: "muted" }, "会議が終わると、議事録をメールで送ります（最大 10 件の宛先）。送信にはサインインが必要です。機密の予定に当てはまるタイトルの会議は送られません。"),
    mailBody,
  );
  refreshSlack(slackBody);
  refreshMail(mailBody);
  return section;
}

async function refreshSlack(body) {
  let status;
  try {
    status = await invoke("slack_status");
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "Slack の接続状態を取得できませんでした。"));
    showError("Slack の接続状態を取得できませんでした", slackError(e));
    return;
  }
  drawSlack(body, status);
}

// status null: not known yet. The connected panel's buttons keep their row,
// held empty while not connected.
function drawSlack(body, status) {
  const waiting = status === null;
  const connected = Boolean(status?.connected);
  const input = h("input", {
    type: "password",
    disabled: waiting,
    autocomplete: "off",
    placeholder: "https://hooks.slack.com/services/…",
    "aria-label": "Slack の Incoming Webhook URL",
    "data-testid": "slack-webhook",
  });
  const connect = h("button", {
    class: "btn primary",
    disabled: waiting,
    "data-testid": "slack-connect",
    onclick: async () => {
      connect.disabled = true;
      try {
        await invoke("slack_connect", { webhookUrl: input.value });
        input.value = "";
        showNotice("Slack に接続しました。チャンネルにテストメッセージを送りました");
        await refreshSlack(body);
      } catch (e) {
        showError("Slack に接続できませんでした", slackError(e));
      } finally {
        connect.disabled = false;
      }
    },
  }, connected ? "接続し直す" : "接続");
  const test = h("button", {
    class: "btn",
    "data-testid": "slack-test",
    onclick: async () => {
      test.disabled = true;
      try {
        await invoke("slack_test");
        showNotice("Slack にテストメッセージを送りました");
      } catch (e) {
        showError("接続テストに失敗しました", slackError(e));
      } finally {
        test.disabled = false;
      }
    },
  }, "接続テスト");
  const disconnect = h("button", {
    class: "btn danger",
    "data-testid": "slack-disconnect",
    onclick: async () => {
      const yes = await confirmDialog("Slack との接続を切断しますか？保存した Webhook URL が削除されます。", "切断", true);
      if (!yes) return;
      try {
        await invoke("slack_disconnect");
        showNotice("Slack との接続を切断しました");
      } catch (e) {
        showError("切断できませんでした", slackError(e));
      }
      refreshSlack(body);
    },
  }, "切断");
  const buttons = h("div", { class: "button-row" }, test, disconnect);
  if (!connected) {
    buttons.classList.add("reserved");
    buttons.inert = true;
    buttons.setAttribute("aria-hidden", "true");
  }
  fill(
    body,
    waiting
      ? h("p", { class: "state", "data-testid": "slack-status-pending" }, "読み込み中…")
      : h("p", { class: `state ${connected ? "ok" : ""}`, "data-testid": "slack-status" }, connected ? "接続済み" : "未接続"),
    h("div", { class: "button-row" }, input, connect),
    buttons,
  );
}

async function refreshMail(body) {
  let enabled;
  let recipients;
  try {
    [enabled, recipients] = await Promise.all([invoke("notes_email_enabled_get"), invoke("notes_email_recipients_get")]);
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "議事録メールの設定を取得できませんでした。"));
    showError("議事録メールの設定を取得できませんでした", notesMailError(e));
    return;
  }
  drawMail(body, enabled, recipients);
}

// enabled and recipients null: not known yet (the fields wait, disabled).
function drawMail(body, enabled, recipients) {
  const waiting = recipients === null;
  const box = h("input", {
    type: "checkbox",
    checked: Boolean(enabled),
    disabled: waiting,
    "data-testid": "notes-email-enabled",
    onchange: async () => {
      box.disabled = true;
      try {
        await invoke("notes_email_enabled_set", { value: box.checked });
        showNotice("保存しました");
      } catch (e) {
        box.checked = !box.checked;
        showError("設定を保存できませんでした", notesMailError(e));
      } finally {
        box.disabled = false;
      }
    },
  });
  const list = h("textarea", {
    rows: 4,
    "aria-label": "宛先（1 行に 1 件）",
    placeholder: "name@example.com（1 行に 1 件）",
    "data-testid": "notes-email-recipients",
    disabled: waiting,
  });
  list.value = waiting ? "" : recipients.join("\n");
  const save = h("button", {
    class: "btn",
    disabled: waiting,
    "data-testid": "notes-email-save",
    onclick: async () => {
      const values = list.value.split(/[\n,]/).map((v) => v.trim()).filter((v) => v !== "");
      const refused = refusedAddress(values);
      if (refused !== undefined) {
        showError("宛先を保存できませんでした", `メールアドレスが正しくありません: ${refused}`);
        return;
      }
      save.disabled = true;
      try {
        await invoke("notes_email_recipients_set", { values });
        list.value = values.join("\n");
        showNotice(values.length > 10 ? "保存しました（送信は先頭の 10 件までです）" : "保存しました");
      } catch (e) {
        showError("宛先を保存できませんでした", notesMailError(e));
      } finally {
        save.disabled = false;
      }
    },
  }, "宛先を保存");
  const state = h("p", { class: "muted", "data-testid": "notes-email-configured" }, "");
  const check = h("button", {
    class: "btn",
    disabled: waiting,
    "data-testid": "notes-email-check",
    onclick: async () => {
      check.disabled = true;
      state.className = "muted";
      state.textContent = "確認中…";
      try {
        const configured = await invoke("notes_email_configured_check");
        state.className = `state ${configured ? "ok" : ""}`;
        state.textContent = configured ? "メール配信は設定済みです" : "メール配信はまだ設定されていません（サーバー側の準備が必要です）";
      } catch (e) {
        state.className = "state";
        state.textContent = notesMailError(e);
      } finally {
        check.disabled = false;
      }
    },
  }, "配信設定を確認");
  fill(
    body,
    h("label", { class: "switch-row" }, box, " 会議のノートができたら、議事録をメールで送る"),
    h("label", { class: "stacked" }, "宛先（1 行に 1 件）", list),
    h("div", { class: "button-row" }, save, check),
    state,
  );
}
