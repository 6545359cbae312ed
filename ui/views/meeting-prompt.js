// "Record this meeting?": when a meeting application or a browser meeting
// is noticed and the detection mode asks first, the main window offers to
// record it. A recording that started by itself and failed says why.
import { invoke, listen } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";

// Why the program asks instead of recording by itself.
const REASONS = {
  calendar_consent_pending: "カレンダーの予定を自動で録音する設定がオフです。",
  no_calendar_event: "カレンダーに該当する予定がありません。",
};

export function mountMeetingPrompt(slot) {
  let appName = "";
  let eventId = "";
  const text = h("span", { class: "meeting-prompt-text", "data-testid": "meeting-prompt-message" });
  const reason = h("span", { class: "meeting-prompt-reason muted", "data-testid": "meeting-prompt-reason" });
  const record = h("button", { class: "btn primary", "data-testid": "meeting-prompt-record" }, "録音する");
  const dismiss = h("button", { class: "btn", "data-testid": "meeting-prompt-dismiss" }, "今回は録音しない");
  fill(slot, h("span", { class: "meeting-prompt-body" }, text, reason), h("span", { class: "meeting-prompt-actions" }, record, dismiss));

  record.addEventListener("click", async () => {
    record.disabled = true;
    try {
      await invoke("start_recording", { targetApp: appName });
      slot.hidden = true;
      showNotice("録音を開始しました");
    } catch (e) {
      showError("録音を開始できませんでした", e);
    } finally {
      record.disabled = false;
    }
  });
  dismiss.addEventListener("click", async () => {
    slot.hidden = true;
    // A calendar event declined once is not offered or recorded again.
    if (!eventId) return;
    try {
      await invoke("meeting_detect_decline_event", { eventId });
    } catch (e) {
      showError("「今回は録音しない」を保存できませんでした", e);
    }
  });

  listen("recording://confirm-requested", (payload) => {
    appName = payload?.app_name || "会議";
    eventId = payload?.event_id || "";
    text.textContent = `「${appName}」で会議が始まったようです。録音しますか？`;
    reason.textContent = REASONS[payload?.reason] || "";
    slot.hidden = false;
  });
  // A recording started by any means answers the question.
  listen("recording://started", () => (slot.hidden = true));
  listen("recording://start-failed", (payload) =>
    showError(`「${payload?.app_name || "会議"}」の録音を開始できませんでした`, payload?.error || ""),
  );
}
