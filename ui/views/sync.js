// Settings: device sync between the user's own computers. The switches are
// preferences; pairing shows this computer's sync key and takes the other
// computer's; the state line shows what is still waiting and the last run.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";

const PAIR_HELP =
  "エンドツーエンド暗号化を使うときは、すべてのコンピューターで同じ同期キーが必要です。" +
  "最初のコンピューターで「同期キーを表示」を押し、表示されたキーを別のコンピューターの「同期キーを読み込む」に貼り付けてください。";

function formatWhen(text) {
  if (!text) return "まだ同期していません";
  const when = new Date(text);
  return Number.isNaN(when.getTime()) ? text : when.toLocaleString("ja-JP");
}

async function savePreference(key, value) {
  await invoke("update_preference", { key, value: JSON.stringify(value) });
}

// A switch row as the other settings have it: the label on the left, the
// switch on the right.
function switchRow(label, testid, checked, onChange) {
  const id = `sync-switch-${testid}`;
  const input = h("input", { type: "checkbox", class: "switch", id, "data-testid": testid });
  input.checked = Boolean(checked);
  input.addEventListener("change", async () => {
    input.disabled = true;
    try {
      await onChange(input.checked);
      showNotice("保存しました");
    } catch (e) {
      input.checked = !input.checked;
      showError("設定を保存できませんでした", e);
    } finally {
      input.disabled = false;
    }
  });
  return h("div", { class: "setting-row" }, h("label", { for: id }, label), input);
}

export function syncPanel(prefs) {
  const state = h("span", { class: "muted", "data-testid": "sync-state" }, "確認中…");
  const refresh = () =>
    invoke("get_sync_status")
      .then((status) =>
        fill(state, `未送信の変更: ${status.pending} 件 ・ 最終同期: ${formatWhen(status.last_synced_at)}`),
      )
      .catch((e) => fill(state, `同期の状態を確認できませんでした: ${e}`));

  const syncNow = h("button", { class: "btn", "data-testid": "sync-now" }, "今すぐ同期");
  syncNow.addEventListener("click", async () => {
    syncNow.disabled = true;
    try {
      const report = await invoke("sync_now");
      showNotice(`同期しました（送信 ${report.pushed} 件・受信 ${report.pulled} 件）`);
    } catch (e) {
      showError("同期できませんでした", e);
    } finally {
      syncNow.disabled = false;
      refresh();
    }
  });

  const keyView = h("textarea", { class: "sync-key", readonly: true, rows: 2, hidden: true, "aria-label": "このコンピューターの同期キー", "data-testid": "sync-key" });
  const showKey = h("button", { class: "btn", "data-testid": "sync-key-show" }, "同期キーを表示");
  showKey.addEventListener("click", async () => {
    try {
      keyView.value = await invoke("export_sync_key");
      keyView.hidden = false;
      keyView.select();
    } catch (e) {
      showError("同期キーを表示できませんでした", e);
    }
  });
  const keyInput = h("input", { type: "text", placeholder: "別のコンピューターの同期キー", "aria-label": "別のコンピューターの同期キー", "data-testid": "sync-key-input" });
  const importKey = h("button", { class: "btn", "data-testid": "sync-key-import" }, "同期キーを読み込む");
  importKey.addEventListener("click", async () => {
    const text = keyInput.value.trim();
    if (!text) return;
    const ok = await confirmDialog(
      "このコンピューターの同期キーを置き換えます。以前のキーで暗号化された同期データは読めなくなります。続けますか？",
      "読み込む",
    );
    if (!ok) return;
    try {
      await invoke("import_sync_key", { keyB64: text });
      keyInput.value = "";
      showNotice("同期キーを読み込みました");
    } catch (e) {
      showError("同期キーを読み込めませんでした", e);
    }
  });

  refresh();
  return h(
    "section",
    { class: "panel settings-group", id: "sync", "data-testid": "sync-panel" },
    h("h2", {}, "デバイス間の同期"),
    h("p", { class: "muted" }, "サインインしたアカウントのコンピューター同士で、会議・文字起こし・ノートを同期します（5分ごと）。"),
    switchRow("同期する", "sync-enabled", prefs.device_sync_enabled, (on) => savePreference("device_sync_enabled", on)),
    switchRow("エンドツーエンド暗号化（ノートと文字起こしをサーバーに読めない形で送る）", "sync-e2ee", prefs.sync_e2ee_enabled,
      async (on) => {
        // Turning it on makes this computer's key now, on purpose, so the
        // first push can go out encrypted.
        if (on) await invoke("export_sync_key");
        await savePreference("sync_e2ee_enabled", on);
      }),
    h("div", { class: "setting-row" }, state, syncNow),
    h("h3", {}, "別のコンピューターとペアリング"),
    h("p", { class: "muted" }, PAIR_HELP),
    h("div", { class: "setting-row" }, h("span", {}, "このコンピューターの同期キー"), showKey),
    keyView,
    h("div", { class: "setting-row" }, keyInput, importKey),
  );
}
