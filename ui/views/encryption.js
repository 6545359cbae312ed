// Field encryption on the pages: a banner while encryption is on but its
// key could not be loaded (encrypted text can then be neither shown nor
// saved), and the settings panel that turns encryption on and follows the
// pass through its "encryption://progress" events.
import { invoke, listen } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";

const KEY_MISSING_TEXT =
  "暗号化の鍵を読み込めませんでした。暗号化された会議の内容は表示できず、編集も保存されません。" +
  "システムのキーリング（Secret Service）が使える状態でアプリを再起動してください。";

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

  const showStatus = (status) => {
    bar.hidden = !status.encrypting;
    button.hidden = status.enabled || status.key_missing;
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
    bar,
    button,
  );
}
