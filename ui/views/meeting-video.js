// The meeting's screen video and where it is kept: uploading to the cloud
// (with its progress), in the cloud, on this computer only, or expired.
// A local copy plays from the recordings scheme; a cloud copy from the
// signed address get_video_info gives, asked again when that address has
// run out while the page stayed open.
import { invoke, listen } from "../quil-api.js";
import { confirmDialog, h, showError, showNotice } from "../lib/dom.js";

const STATE_TEXT = {
  local: "この PC のみに保存されています",
  failed: "この PC のみに保存されています（前回のクラウドへのアップロードに失敗しました）",
  uploading: "クラウドにアップロード中…",
  uploaded: "クラウドに保存済み（この PC にも保存されています）",
  cloud: "クラウドに保存されています（クラウドから再生します）",
  expired: "クラウドの保存期限が切れたため、この動画は再生できません",
};

// "2026/03/01" from Unix seconds as decimal text; "" when there is none.
function expiryText(expiresAt) {
  const secs = Number(expiresAt);
  if (!expiresAt || !Number.isFinite(secs)) return "";
  const d = new Date(secs * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `クラウドの保存期限: ${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())}`;
}

function localSrc(path) {
  return `quil-rec://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
}

export function meetingVideoSlot(meetingId, isCurrent) {
  const slot = h("section", { class: "panel meeting-video", "data-testid": "meeting-video", hidden: true });

  async function render(progress) {
    let state;
    let info;
    try {
      [state, info] = await Promise.all([invoke("get_video_state", { meetingId }), invoke("get_video_info", { meetingId })]);
    } catch {
      return;
    }
    if (!isCurrent()) return;
    if (!state || state.state === "none") {
      slot.hidden = true;
      return;
    }
    const children = [h("h2", {}, "画面録画")];
    const status = h("p", { class: "muted", "data-testid": "meeting-video-state", "data-state": state.state }, STATE_TEXT[state.state] ?? "");
    children.push(status);
    if (state.state === "uploading") {
      const percent = progress ?? 0;
      children.push(
        h("progress", { max: 100, value: percent, "data-testid": "meeting-video-progress" }),
        h("span", { class: "muted", "data-testid": "meeting-video-percent" }, ` ${percent}%`),
      );
    }
    const expiry = state.state === "expired" ? "" : expiryText(state.expires_at);
    if (expiry) children.push(h("p", { class: "muted" }, expiry));
    if (info) {
      const video = h("video", {
        controls: true,
        preload: "metadata",
        src: info.location === "local" ? localSrc(info.src) : info.src,
        "data-testid": "meeting-video-player",
      });
      if (info.location === "cloud") video.addEventListener("error", () => resign(video), { once: true });
      children.push(video);
    } else if (state.state === "cloud" || state.state === "uploaded") {
      children.push(
        h("p", { class: "muted", "data-testid": "meeting-video-unavailable" }, "クラウドの動画を読み込めませんでした。サインインしているか確認してください。"),
      );
    }
    const actions = [];
    if (state.state === "local" || state.state === "failed") {
      actions.push(h("button", { class: "btn", "data-testid": "meeting-video-upload", onclick: upload }, "クラウドにアップロード"));
    }
    actions.push(h("button", { class: "btn danger", "data-testid": "meeting-video-delete", onclick: remove }, "動画を削除"));
    children.push(h("div", { class: "actions" }, ...actions));
    slot.replaceChildren(...children);
    slot.hidden = false;
  }

  // The cloud address ran out: ask for a new one and go on where it stopped.
  async function resign(video) {
    const at = video.currentTime;
    try {
      const info = await invoke("get_video_info", { meetingId });
      if (!info || info.location !== "cloud" || !isCurrent()) return render();
      video.src = info.src;
      video.currentTime = at;
    } catch {
      /* the player keeps its own error */
    }
  }

  async function upload() {
    showNotice("クラウドへのアップロードを始めました");
    const pending = invoke("upload_video", { meetingId });
    setTimeout(() => render(0), 300);
    await pending.catch(() => {});
    if (isCurrent()) render();
  }

  async function remove() {
    if (!(await confirmDialog("この会議の画面録画を、この PC とクラウドの両方から削除しますか？", "削除", true))) return;
    try {
      await invoke("delete_video", { meetingId });
      showNotice("画面録画を削除しました");
    } catch (e) {
      showError("画面録画を削除できませんでした", e);
    }
    if (isCurrent()) render();
  }

  // Events reach this slot while its page is shown; the first one after
  // that stops both listeners.
  const offs = [];
  const watch = (event, cb) =>
    listen(event, (p) => {
      if (!isCurrent()) return offs.splice(0).forEach((off) => off());
      if (p?.meeting_id === meetingId) cb(p);
    }).then((off) => offs.push(off));
  watch("video://upload-progress", (p) => {
    const bar = slot.querySelector("[data-testid=meeting-video-progress]");
    if (!bar) return render(p.percent);
    bar.value = p.percent;
    slot.querySelector("[data-testid=meeting-video-percent]").textContent = ` ${p.percent}%`;
  });
  watch("video://upload-ended", () => render());
  render();
  return slot;
}
