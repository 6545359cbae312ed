// The account section of the settings: who is signed in, with sign-out; or,
// signed out, the sign-in form (e-mail and password, or Google), sign-up
// and the forgotten-password steps (a code is e-mailed, then the code and
// a new password sign the user in).
import { errorKind, invoke } from "../quil-api.js";
import { fill, h, showNotice } from "../lib/dom.js";
import { commonError } from "../lib/errors.js";
import { currentSession, onSessionChange, signedIn, signOut } from "../lib/session.js";

// The identity service's refusals in Japanese, by kind. What a refused
// input was depends on the form: the sign-in's address and password, the
// reset's code; a weak password or an unconfirmed address is the
// service's own code, which the application gives as its kind.
const ACCOUNT_KINDS = {
  not_configured: "サーバーの接続先が設定されていません。",
  key_refused: "メールアドレスまたはパスワードが正しくありません。",
  conflict: "このメールアドレスはすでに登録されています。ログインしてください。",
  invalid_input: "パスワードが短すぎます。6 文字以上にしてください。",
  not_permitted: "ログインしていません。",
};
const FORM_KINDS = {
  "account-sign-in": { not_permitted: "メールアドレスの確認が済んでいません。届いたメールのリンクを開いてください。" },
  "account-reset-confirm": {
    key_refused: "コードが正しくないか、有効期限が切れています。",
    invalid_input: "新しいパスワードを設定できませんでした。別のパスワードをお試しください。",
  },
};
const ACCOUNT_FALLBACK = "処理できませんでした。時間をおいて再試行してください。";

// The sentence for a form's failure (form: its test id).
export function accountError(error, form = "") {
  const sentences = { ...ACCOUNT_KINDS, ...(FORM_KINDS[form] ?? {}) };
  return sentences[errorKind(error)] ?? commonError(error, sentences) ?? ACCOUNT_FALLBACK;
}

export function accountPanel() {
  const body = h("div", { class: "account-body" });
  const panel = h("section", { class: "panel settings-group", id: "account", "data-testid": "account" }, h("h2", {}, "アカウント"), body);
  const draw = () => fill(body, currentSession() ? signedInView(currentSession()) : signInView(body));
  const stop = onSessionChange(() => (panel.isConnected ? draw() : stop()));
  draw();
  return panel;
}

function signedInView(session) {
  const button = h("button", { class: "btn", "data-testid": "account-sign-out" }, "ログアウト");
  button.addEventListener("click", async () => {
    button.disabled = true;
    await signOut();
    showNotice("ログアウトしました");
  });
  return h("div", { class: "setting-row", "data-testid": "account-signed-in" },
    h("span", {}, "ログイン中: ", h("strong", { "data-testid": "account-user" }, session.email || session.user_id)), button);
}

// A small form: fields, a submit button and a status line for errors.
function form(testid, fields, submitLabel, onSubmit) {
  const status = h("p", { class: "account-error", role: "alert", "data-testid": `${testid}-error`, hidden: true });
  const submit = h("button", { class: "btn primary", type: "submit", "data-testid": `${testid}-submit` }, submitLabel);
  const el = h("form", { class: "account-form", "data-testid": testid }, fields.map(([, row]) => row), submit, status);
  el.addEventListener("submit", async (e) => {
    e.preventDefault();
    status.hidden = true;
    submit.disabled = true;
    const values = Object.fromEntries(fields.map(([name, row]) => [name, row.querySelector("input").value]));
    try {
      await onSubmit(values);
    } catch (err) {
      status.textContent = accountError(err, testid);
      status.hidden = false;
    } finally {
      submit.disabled = false;
    }
  });
  return el;
}

function field(name, label, type, testid) {
  const id = `account-${testid}`;
  return [name, h("div", { class: "setting-row" }, h("label", { for: id }, label),
    h("input", { id, type, required: true, autocomplete: type === "password" ? "current-password" : "email", "data-testid": id }))];
}

function signInView(body) {
  const switchTo = (view) => fill(body, view());
  const signIn = () => h("div", {},
    form("account-sign-in", [field("email", "メールアドレス", "email", "email"), field("password", "パスワード", "password", "password")],
      "ログイン", async ({ email, password }) => {
        await signedIn(await invoke("sign_in", { email, password }));
        showNotice("ログインしました");
      }),
    googleButton(),
    h("p", { class: "account-links" },
      h("button", { class: "link", type: "button", "data-testid": "account-to-sign-up", onclick: () => switchTo(signUp) }, "アカウントを作成"),
      h("button", { class: "link", type: "button", "data-testid": "account-to-reset", onclick: () => switchTo(reset) }, "パスワードを忘れた場合")));
  const signUp = () => h("div", {},
    form("account-sign-up", [field("email", "メールアドレス", "email", "new-email"), field("password", "パスワード（6 文字以上）", "password", "new-password")],
      "アカウントを作成", async ({ email, password }) => {
        await signedIn(await invoke("sign_up", { email, password }));
        showNotice("アカウントを作成しました");
      }),
    h("button", { class: "link", type: "button", onclick: () => switchTo(signIn) }, "ログインに戻る"));
  const reset = () => {
    const step2 = h("div", { hidden: true },
      form("account-reset-confirm", [field("token", "メールに届いたコード", "text", "reset-code"), field("newPassword", "新しいパスワード", "password", "reset-password")],
        "パスワードを変更してログイン", async ({ token, newPassword }) => {
          const email = body.querySelector("[data-testid=account-reset-email]").value;
          await signedIn(await invoke("confirm_password_reset", { email, token, newPassword }));
          showNotice("パスワードを変更しました");
        }));
    return h("div", {},
      h("p", { class: "muted" }, "登録したメールアドレスに確認コードを送ります。"),
      form("account-reset", [field("email", "メールアドレス", "email", "reset-email")], "コードを送る", async ({ email }) => {
        await invoke("request_password_reset", { email });
        step2.hidden = false;
        showNotice("確認コードを送りました");
      }),
      step2,
      h("button", { class: "link", type: "button", onclick: () => switchTo(signIn) }, "ログインに戻る"));
  };
  return signIn();
}

// Google through the backend: the browser opens, and the answer comes back
// to the program by itself.
function googleButton() {
  const status = h("p", { class: "account-error", role: "alert", "data-testid": "account-google-error", hidden: true });
  const button = h("button", { class: "btn", type: "button", "data-testid": "account-google" }, "Google でログイン");
  button.addEventListener("click", async () => {
    status.hidden = true;
    button.disabled = true;
    button.textContent = "ブラウザーでログインしてください…";
    try {
      await signedIn(await invoke("sign_in_with_google"));
      showNotice("ログインしました");
    } catch {
      status.textContent = "Google サインインを開けませんでした。";
      status.hidden = false;
    } finally {
      button.disabled = false;
      button.textContent = "Google でログイン";
    }
  });
  return h("div", { class: "account-google" }, button, status);
}
