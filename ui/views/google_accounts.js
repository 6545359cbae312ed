// Settings > 連携 > Google アカウント: link accounts in the browser, see each
// one's state, choose the calendars that are read, and unlink an account.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";

export function googleAccountsPanel() {
  // Drawn at once as a panel without accounts, its button waiting, so what
  // is below keeps its place when the first start's status arrives.
  const body = h("div", { "data-testid": "google-accounts-body" });
  const add = connectButton(body, null, "Google アカウントを追加");
  add.disabled = true;
  fill(body, h("p", { class: "empty", "data-testid": "google-accounts-pending" }, "読み込み中…"), h("div", { class: "button-row" }, add));
  const section = h(
    "div",
    { class: "google-accounts", "data-testid": "google-accounts" },
    h("h3", {}, "Google アカウント"),
    h("p", { class: "muted" }, "Google カレンダーの予定（会議のリンク・参加者）を読み取り、今日の会議の表示・会議の検出・ノートのタイトルと参加者に使います。読み取り専用で、予定は変更しません。"),
    oauthClientFields(),
    body,
  );
  refresh(body);
  return section;
}

// ---- the OAuth client --------------------------------------------------------
// Google's sign-in needs the user's own OAuth client. Its id and secret are
// kept in the secret store like the API keys and never shown again; each
// sign-in (calendar, Drive, Sheets) reads them then, so no restart is needed.
const OAUTH_FIELDS = [
  ["google_calendar_client_id", "クライアント ID", "text", "…apps.googleusercontent.com"],
  ["google_calendar_client_secret", "クライアント シークレット", "password", "新しいシークレット"],
];

function oauthClientFields() {
  return h(
    "div",
    { class: "google-oauth-client", id: "google-oauth-client", "data-testid": "google-oauth-client" },
    h("h4", {}, "Google の OAuth クライアント"),
    h(
      "p",
      { class: "muted", "data-testid": "google-oauth-hint" },
      "Google Cloud Console の「API とサービス > 認証情報」で OAuth クライアント ID（種類: デスクトップ アプリ）を作り、そのクライアント ID とシークレットを入力してください。ログイン後の戻り先はこのコンピューター（http://127.0.0.1）です。Google カレンダー・Google Drive・スプレッドシートで共通に使います。",
    ),
    OAUTH_FIELDS.map(([name, label, type, placeholder]) => oauthClientRow(name, label, type, placeholder)),
  );
}

function oauthClientRow(name, label, type, placeholder) {
  const status = h("span", { class: "key-status muted", "data-testid": `oauth-status-${name}` }, "確認中…");
  const input = h("input", { type, autocomplete: "off", placeholder, "aria-label": `Google の ${label}`, "data-testid": `oauth-input-${name}` });
  const remove = h("button", { class: "btn danger subtle key-delete", "data-testid": `oauth-delete-${name}`, hidden: true }, "削除");
  const show = (isSet) => {
    status.textContent = isSet ? "設定済み" : "未設定";
    status.classList.toggle("ok", isSet);
    remove.hidden = !isSet;
  };
  const refresh = () =>
    invoke("get_api_key_status", { name })
      .then(show)
      .catch((e) => {
        status.textContent = "不明";
        showError(`Google の ${label} の状態を確認できませんでした`, e);
      });
  refresh();
  const save = h("button", {
    class: "btn",
    "data-testid": `oauth-save-${name}`,
    onclick: async () => {
      const value = input.value.trim();
      if (!value) {
        showError(`Google の ${label} を入力してください`);
        return;
      }
      save.disabled = true;
      try {
        await invoke("set_api_key", { name, value });
        if (input.value.trim() === value) input.value = "";
        show(true);
        showNotice(`Google の ${label} を保存しました`);
      } catch (e) {
        showError(`Google の ${label} を保存できませんでした`, e);
      } finally {
        save.disabled = false;
      }
    },
  }, "保存");
  remove.addEventListener("click", async () => {
    if (!(await confirmDialog(`Google の ${label} を削除しますか？`, "削除", true))) return;
    try {
      await invoke("delete_api_key", { name });
      await refresh();
      showNotice(status.textContent === "設定済み" ? `Google の ${label} を削除しましたが、環境変数の値が使われます` : `Google の ${label} を削除しました`);
    } catch (e) {
      showError(`Google の ${label} を削除できませんでした`, e);
    }
  });
  return h(
    "div",
    { class: "setting-row key-row", "data-testid": `oauth-row-${name}` },
    h("label", {}, label, " ", status),
    h("div", { class: "key-edit" }, input, save, remove),
  );
}

async function refresh(body) {
  let status;
  try {
    status = await invoke("google_calendar_status");
  } catch (e) {
    fill(body, h("p", { class: "empty" }, "Google アカウントの状態を取得できませんでした。"));
    showError("Google アカウントの状態を取得できませんでした", e);
    return;
  }
  fill(
    body,
    accountList(status, body),
    reauthList(status, body),
    h("div", { class: "button-row" }, connectButton(body, null, "Google アカウントを追加")),
    status.connected ? calendarChoice() : null,
  );
}

function accountList(status, body) {
  if (!status.accounts.length) return h("p", { class: "empty", "data-testid": "google-no-account" }, "連携している Google アカウントはありません。");
  return h(
    "ul",
    { class: "google-account-list" },
    status.accounts.map((account) =>
      h(
        "li",
        { class: "google-account", "data-testid": "google-account", "data-email": account.email },
        account.picture_url ? h("img", { class: "avatar", src: account.picture_url, alt: "", referrerpolicy: "no-referrer" }) : null,
        h("span", { class: "email" }, account.email),
        account.error
          ? h("span", { class: "state error", title: account.error }, "要再接続")
          : h("span", { class: "state ok" }, "接続済み"),
        account.error ? connectButton(body, account.email, "再接続") : null,
        h("button", {
          class: "btn danger",
          "data-testid": "google-disconnect",
          onclick: async () => {
            const yes = await confirmDialog(`${account.email} の連携を解除しますか？このアカウントのカレンダーは読み取られなくなります。`, "連携を解除", true);
            if (!yes) return;
            try {
              await invoke("google_calendar_disconnect", { email: account.email });
              showNotice(`${account.email} の連携を解除しました`);
            } catch (e) {
              showError("連携を解除できませんでした", e);
            }
            refresh(body);
          },
        }, "連携を解除"),
      ),
    ),
  );
}

function reauthList(status, body) {
  if (!status.needs_reauth.length) return null;
  return h(
    "div",
    { class: "notice warning", "data-testid": "google-needs-reauth" },
    h("p", {}, "次のアカウントは Google での許可が取り消されたため、連携が外れました。もう一度許可してください。"),
    status.needs_reauth.map((email) => h("div", { class: "button-row" }, h("span", {}, email), connectButton(body, email, "再接続"))),
  );
}

function connectButton(body, loginHint, label) {
  const button = h("button", {
    class: "btn primary",
    "data-testid": loginHint ? "google-reconnect" : "google-connect",
    onclick: async () => {
      button.disabled = true;
      const original = button.textContent;
      button.textContent = "ブラウザで許可してください…";
      try {
        await invoke("google_calendar_connect", loginHint ? { loginHint } : {});
        showNotice("Google アカウントを連携しました");
      } catch (e) {
        showError("Google アカウントを連携できませんでした", e);
      }
      button.disabled = false;
      button.textContent = original;
      refresh(body);
    },
  }, label);
  return button;
}

// The calendars read: none chosen means each account's main calendar.
function calendarChoice() {
  const list = h("div", { class: "google-calendars", "data-testid": "google-calendars" }, h("p", { class: "muted" }, "カレンダーを読み込み中…"));
  Promise.all([invoke("list_google_calendars"), invoke("calendar_selected_ids_get")])
    .then(([calendars, selected]) => {
      const chosen = new Set(selected);
      const save = async () => {
        const values = [...list.querySelectorAll("input[type=checkbox]:checked")].map((box) => box.value);
        try {
          await invoke("calendar_selected_ids_set", { values: [...new Set(values)] });
        } catch (e) {
          showError("カレンダーの選択を保存できませんでした", e);
        }
      };
      if (!calendars.length) {
        fill(list, h("p", { class: "empty" }, "カレンダーを取得できませんでした。"));
        return;
      }
      fill(
        list,
        h("p", { class: "muted" }, "読み取るカレンダーを選んでください（選ばないときは各アカウントのメインのカレンダー）。"),
        calendars.map((c) =>
          h(
            "label",
            { class: "setting-row kind-bool" },
            h("input", { type: "checkbox", value: c.id, checked: chosen.has(c.id), "data-testid": "google-calendar", onchange: save }),
            `${c.summary}${c.primary ? "（メイン）" : ""}`,
            h("span", { class: "muted" }, ` ${c.account}`),
          ),
        ),
      );
    })
    .catch((e) => {
      fill(list, h("p", { class: "empty" }, "カレンダーを取得できませんでした。"));
      showError("カレンダーを取得できませんでした", e);
    });
  return list;
}
