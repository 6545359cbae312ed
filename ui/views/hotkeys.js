// Settings: the system-wide shortcuts. Each slot is changed by pressing the
// new keys; keys another slot already has, or another application holds,
// are refused with the reason. The Super-key hold is chosen below them.
import { errorKind, invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";

const SLOTS = [
  ["type_mode", "音声入力（押している間）"],
  ["hands_free", "ハンズフリー音声入力（押すたびに開始・停止）"],
  ["capture_mode", "会議の録音（押すたびに開始・停止）"],
  ["voice_ask", "選択した文について音声で質問（押している間）"],
  ["paste_last", "最後の結果をもう一度貼り付け（保存のみ・まだ反応しません）"],
];

const SIDES = [["off", "使わない"], ["left", "左の Super キー"], ["right", "右の Super キー"]];
const ACTIONS = [["type_mode", "押している間だけ音声入力"], ["hands_free", "押すたびにハンズフリー音声入力を切り替え"]];

// Accelerator words as the keyboard shows them.
export function formatAccelerator(accel) {
  if (!accel) return "未設定";
  return accel
    .split("+")
    .map((part) => ({ CommandOrControl: "Ctrl", Control: "Ctrl", Alt: "Alt", Option: "Alt", Shift: "Shift", Command: "Super", Super: "Super" })[part] ?? part)
    .join(" + ");
}

// The accelerator a key press stands for, or null for a modifier alone.
export function acceleratorOf(event) {
  const code = event.code || "";
  if (/^(Control|Shift|Alt|Meta|OS)(Left|Right)$/.test(code)) return null;
  let key = null;
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) key = code;
  else if (/^Numpad[0-9]$/.test(code)) key = `Num${code.slice(6)}`;
  else if (/^Arrow(Up|Down|Left|Right)$/.test(code)) key = code.slice(5);
  else {
    key = {
      Enter: "Enter", NumpadEnter: "NumEnter", Space: "Space", Tab: "Tab", Escape: "Escape", Backspace: "Backspace",
      Delete: "Delete", Insert: "Insert", Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
      Minus: "Minus", Equal: "Equal", Comma: "Comma", Period: "Period", Slash: "Slash", Semicolon: "Semicolon",
      Quote: "Quote", Backquote: "Backquote", BracketLeft: "BracketLeft", BracketRight: "BracketRight",
      Backslash: "Backslash", Convert: "変換", NonConvert: "無変換", KanaMode: "かな", Lang2: "英数",
    }[code] ?? null;
  }
  if (!key) return null;
  const parts = [];
  if (event.ctrlKey) parts.push("Control");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  parts.push(key);
  return parts.join("+");
}

// Two texts for the same keys ("Control" and "CommandOrControl" are both Ctrl here).
function sameKeys(a, b) {
  const norm = (s) =>
    s
      .split("+")
      .map((p) => p.trim().toLowerCase().replace(/^(commandorcontrol|cmdorctrl|ctrl)$/, "control").replace(/^option$/, "alt").replace(/^command$/, "super"))
      .sort()
      .join("+");
  return !!a && !!b && norm(a) === norm(b);
}

export function hotkeysPanel() {
  const body = h("div", { "data-testid": "hotkeys-body" }, h("p", { class: "muted" }, "読み込み中…"));
  const note = h("p", { class: "muted", "data-testid": "hotkeys-x11", hidden: true },
    "グローバルショートカットには X11 セッションが必要です。Wayland だけのセッションでは、ショートカットと他のアプリへの貼り付けは使えません。");
  Promise.all([invoke("get_hotkey_config"), invoke("get_cmd_hold_binding"), invoke("check_accessibility_permission")])
    .then(([config, hold, x11]) => {
      note.hidden = !!x11;
      body.replaceChildren(...SLOTS.map(([slot, label]) => slotRow(slot, label, config)), holdRows(hold));
    })
    .catch((e) => {
      body.replaceChildren(h("p", { class: "empty" }, "ショートカットを読み込めませんでした。"));
      showError("ショートカットを読み込めませんでした", e);
    });
  return h(
    "section",
    { class: "panel settings-group", id: "hotkeys", "data-testid": "hotkeys" },
    h("h2", {}, "ショートカット"),
    h("p", { class: "muted" }, "どのアプリを使っていても、このキーで録音や音声入力を始められます。「変更」を押してから、新しいキーを押してください（Esc で取り消し）。"),
    note,
    body,
  );
}

function slotRow(slot, label, config) {
  const keys = h("kbd", { "data-testid": `hotkey-${slot}` }, formatAccelerator(config[slot]));
  const status = h("span", { class: "muted", role: "status", "data-testid": `hotkey-status-${slot}` });
  const change = h("button", { class: "btn", "data-testid": `hotkey-change-${slot}` }, "変更");
  change.addEventListener("click", () => {
    status.textContent = "新しいキーを押してください…";
    change.disabled = true;
    const onKey = async (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.code === "Escape" && !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) {
        finish("");
        return;
      }
      const accel = acceleratorOf(event);
      if (!accel) return; // a modifier alone: wait for the key
      const taken = SLOTS.find(([other]) => other !== slot && sameKeys(config[other], accel));
      if (taken) {
        finish(`「${taken[1]}」と同じキーです。別のキーを選んでください。`);
        return;
      }
      finish("保存中…");
      try {
        const updated = await invoke("update_hotkey", { target: slot, accelerator: accel });
        Object.assign(config, updated);
        keys.textContent = formatAccelerator(updated[slot]);
        status.textContent = "";
        showNotice("ショートカットを保存しました");
      } catch (e) {
        status.textContent = errorKind(e) === "conflict"
          ? "このキーは他のアプリが使っています。別のキーを選んでください。"
          : "このキーは使えません。";
        showError("ショートカットを保存できませんでした", e);
      }
    };
    function finish(text) {
      window.removeEventListener("keydown", onKey, true);
      change.disabled = false;
      status.textContent = text;
    }
    window.addEventListener("keydown", onKey, true);
  });
  return h("div", { class: "setting-row" }, h("span", { class: "setting-label" }, label), keys, change, status);
}

function holdRows(hold) {
  const select = (id, options, value) =>
    h("select", { id, "data-testid": id }, options.map(([v, text]) => h("option", { value: v, selected: v === value }, text)));
  const side = select("cmd-hold-side", SIDES, hold.side);
  const action = select("cmd-hold-action", ACTIONS, hold.action);
  const save = async () => {
    side.disabled = action.disabled = true;
    try {
      await invoke("set_cmd_hold_binding", { side: side.value, action: action.value });
      showNotice(side.value === "off" ? "Super キーの長押しを止めました" : "Super キーの長押しを保存しました");
    } catch (e) {
      showError("Super キーの長押しを保存できませんでした", e);
    } finally {
      side.disabled = action.disabled = false;
    }
  };
  side.addEventListener("change", save);
  action.addEventListener("change", save);
  return h(
    "div",
    { class: "hotkey-hold" },
    h("h3", {}, "Super キーの長押し"),
    h("p", { class: "muted" }, "Super キーを押している間だけ音声入力するか、押すたびにハンズフリー音声入力を切り替えます。選んだ動作のショートカットは、長押しに置き換わります。"),
    h("div", { class: "setting-row" }, h("label", { for: "cmd-hold-side", class: "setting-label" }, "使うキー"), side),
    h("div", { class: "setting-row" }, h("label", { for: "cmd-hold-action", class: "setting-label" }, "動作"), action),
  );
}
