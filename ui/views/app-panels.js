// Two panels of the settings page: the application's own updates (check,
// then install and restart), and, where the desktop shows no tray, the
// tray's menu itself, so none of its actions is out of reach.
import { invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";

// ---- updates ----------------------------------------------------------------

export function updatePanel() {
  const version = h("strong", { "data-testid": "app-version" }, "Quil v-");
  const message = h("p", { class: "muted", "data-testid": "update-message" }, "");
  const button = h("button", { class: "btn", "data-testid": "update-button" }, "アップデートを確認");
  let current = null;
  let offered = false;

  const say = (text) => {
    message.textContent = text || (current ? `現在のバージョン v${current}` : "");
  };
  invoke("cmd_app_version")
    .then((v) => {
      current = v;
      version.textContent = `Quil v${v}`;
      say("");
    })
    .catch(() => {});

  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      if (!offered) {
        say("確認中…");
        const status = await invoke("cmd_check_update");
        if (status.available && status.version) {
          say(`新しいバージョン v${status.version} があります`);
          button.textContent = "今すぐ更新して再起動";
          offered = true;
        } else {
          say(`最新版です（v${status.current}）`);
        }
      } else {
        say("ダウンロード中… 完了後に自動で再起動します");
        await invoke("cmd_install_update"); // on success the application restarts first
      }
    } catch (e) {
      say(String(e));
    } finally {
      button.disabled = false;
    }
  });

  return h(
    "section",
    { class: "panel settings-group", id: "updates", "data-testid": "update-panel" },
    h("h2", {}, "アプリのアップデート"),
    h("div", { class: "setting-row" }, version, button),
    message,
  );
}

// ---- the tray's menu, where no tray shows it --------------------------------

function trayEntry(entry, refresh) {
  const act = async () => {
    try {
      await invoke("tray_menu_action", { id: entry.id });
      refresh();
    } catch (e) {
      showError("操作できませんでした", e);
    }
  };
  switch (entry.kind) {
    case "separator":
      return null;
    case "submenu":
      return h("div", { class: "tray-group" }, h("h3", {}, entry.label), entry.children.map((c) => trayEntry(c, refresh)));
    case "check":
      return h(
        "label",
        { class: "setting-row", "data-testid": `tray-${entry.id}` },
        h("span", {}, entry.label),
        h("input", { type: "checkbox", class: "switch", checked: entry.checked, onchange: act }),
      );
    case "disabled":
      return h("p", { class: "muted" }, entry.label);
    default:
      return h("button", { class: "btn", "data-testid": `tray-${entry.id}`, onclick: act }, entry.label);
  }
}

export function trayPanel() {
  const section = h("section", { class: "panel settings-group", id: "tray", "data-testid": "tray-panel", hidden: true });
  const refresh = async () => {
    try {
      const menu = await invoke("get_tray_menu");
      section.replaceChildren(
        h("h2", {}, "トレイのメニュー"),
        h(
          "p",
          { class: "muted", "data-testid": "tray-note" },
          "デスクトップにトレイが見つからないため、トレイのメニューをここに表示しています。このウィンドウを閉じると Quil は終了します。",
        ),
        menu.map((entry) => trayEntry(entry, refresh)),
      );
    } catch (e) {
      showError("トレイのメニューを読めませんでした", e);
    }
  };
  invoke("get_tray_status")
    .then((status) => {
      if (status.shown) return;
      section.hidden = false;
      refresh();
    })
    .catch(() => {});
  return section;
}

// ---- the recording panel's switch ----------------------------------------------

// Switched on during a recording the panel shows at once; switched off it goes.
export async function recordingPanelSwitched(on) {
  try {
    if (!on) {
      await invoke("hide_recording_panel");
      return;
    }
    const state = await invoke("get_capture_state");
    if (state?.state === "Recording") await invoke("show_recording_panel");
  } catch (e) {
    showNotice(`録音パネル: ${e}`);
  }
}
