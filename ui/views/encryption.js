// Field encryption on the pages: a banner while encryption is on but its
// key could not be loaded (encrypted text can then be neither shown nor
// saved), and the settings panel that turns encryption on and follows the
// pass through its "encryption://progress" events.
import { invoke, listen } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { fallbackError, kindError } from "../lib/errors.js";

const KEY_MISSING_TEXT =
  "暗号化の鍵を読み込めませんでした。暗号化された会議の内容は表示できず、編集も保存されません。" +
  "システムのキーリング（Secret Service）が使える状態でアプリを再起動してください。" +
  "鍵が失われた場合は「新しい鍵で再開」を押すと、新しい鍵で保存を再開できます（以前の鍵で暗号化された内容は読めないまま残ります）。";

const NEW_KEY_CONFIRM =
  "新しい暗号化の鍵を作成して、保存を再開します。以前の鍵で暗号化された内容は「読めない内容」として残り、" +
  "元の鍵が見つからない限り表示できません。続けますか？";

// A new key refused because the key is in use again (found meanwhile).
const NEW_KEY_SENTENCES = {
  not_permitted: "暗号化の鍵はすでに使われています。新しい鍵は必要ありません。",
};

const unreadableText = (n) => `以前の鍵で暗号化された ${n} 件の内容は、鍵が失われたため読めません。`;

// The way on when the key is lost: a new key, the old values kept as
// unreadable. done() runs once the new key is in use.
function newKeyButton(done) {
  const button = h("button", { class: "btn", "data-testid": "encryption-new-key" }, "新しい鍵で再開");
  button.addEventListener("click", async () => {
    if (!(await confirmDialog(NEW_KEY_CONFIRM, "新しい鍵で再開", true))) return;
    button.disabled = true;
    try {
      const result = await invoke("start_new_encryption_key");
      showNotice(
        result.unreadable > 0
          ? `新しい鍵で暗号化を再開しました。${unreadableText(result.unreadable)}`
          : "新しい鍵で暗号化を再開しました",
      );
      done();
    } catch (e) {
      showError("新しい鍵で再開できませんでした", kindError(e, NEW_KEY_SENTENCES) ?? fallbackError(e));
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// Puts the banner at the top of the page's content when the key is missing.
export async function showKeyMissingBanner() {
  let status;
  try {
    status = await invoke("get_encryption_status");
  } catch {
    return; // the state is unknown; the commands themselves will say what fails
  }
  if (!status.key_missing || document.querySelector("[data-testid=encryption-key-missing]")) return;
  const banner = h("div", { class: "key-banner", role: "alert", "data-testid": "encryption-key-missing" }, KEY_MISSING_TEXT);
  banner.append(newKeyButton(() => banner.remove()));
  (document.querySelector("main.content") || document.body).prepend(banner);
}

// ---- settings panel -------------------------------------------------------------

const PHASES = {
  encrypting: "暗号化しています",
  compacting: "検索用の索引とファイルを整理しています",
};

let showProgress = null; // the panel on screen follows the events
let subscribed = false;

function followProgress() {
  if (subscribed) return;
  subscribed = true;
  listen("encryption://progress", (step) => showProgress?.(step));
}

export function encryptionPanel() {
  const state = h("p", { class: "encryption-state", "data-testid": "encryption-state" }, "確認中…");
  const bar = h("progress", { max: "1", value: "0", hidden: true, "data-testid": "encryption-progress" });
  const button = h("button", { class: "btn", hidden: true, "data-testid": "encryption-enable" }, "暗号化を有効にする");

  const newKey = newKeyButton(() => {
    document.querySelector("[data-testid=encryption-key-missing]")?.remove();
    refresh();
  });
  newKey.hidden = true;
  const unreadable = h("p", { class: "muted", hidden: true, "data-testid": "encryption-unreadable" });

  const showStatus = (status) => {
    bar.hidden = !status.encrypting;
    button.hidden = status.enabled || status.key_missing;
    newKey.hidden = !status.key_missing;
    unreadable.hidden = !(status.unreadable > 0);
    if (status.unreadable > 0) fill(unreadable, unreadableText(status.unreadable));
    if (status.key_missing) fill(state, "鍵を読み込めないため、暗号化されたデータを開けません。");
    else if (status.encrypting) showStep({ phase: "encrypting", done: status.done, total: status.total });
    else fill(state, status.enabled ? "有効（保存された内容は暗号化されています）" : "無効");
  };
  const showStep = ({ phase, done, total }) => {
    if (!PHASES[phase]) return;
    bar.hidden = false;
    bar.max = Math.max(total, 1);
    bar.value = phase === "compacting" ? bar.max : done;
    fill(state, phase === "encrypting" ? `${PHASES[phase]}（${done} / ${total}）` : PHASES[phase]);
  };
  const refresh = () =>
    invoke("get_encryption_status")
      .then(showStatus)
      .catch((e) => {
        fill(state, "不明");
        showError("暗号化の状態を確認できませんでした", e);
      });

  button.addEventListener("click", async () => {
    const ok = await confirmDialog(
      "保存済みの文字起こしとノートを暗号化します。件数が多いと数分かかることがあります。暗号化は元に戻せません。",
      "暗号化する",
    );
    if (!ok) return;
    button.disabled = true;
    try {
      await invoke("enable_encryption");
      showNotice("暗号化を有効にしました");
    } catch (e) {
      showError("暗号化を有効にできませんでした", e);
    } finally {
      button.disabled = false;
      refresh();
    }
  });

  followProgress();
  showProgress = (step) => {
    if (!state.isConnected) return;
    if (PHASES[step.phase]) showStep(step);
    else refresh(); // finished or failed
  };
  refresh();
  return h(
    "section",
    { class: "panel settings-group", "data-testid": "encryption-panel" },
    h("h2", {}, "データの暗号化"),
    h("p", { class: "muted" }, "文字起こし、ノート、メモをこのコンピューターのキーリングにある鍵で暗号化して保存します。会議の題名は暗号化されません。"),
    state,
    unreadable,
    bar,
    button,
    newKey,
  );
}
