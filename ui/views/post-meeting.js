// The personal agent's suggestions after a meeting: the next actions it
// reads from the meeting's notes, each with who, by when, where it would go
// (Slack, Notion, ...) and a draft to send.
import { invoke } from "../quil-api.js";
import { fill, h, showError } from "../lib/dom.js";

const TARGETS = { slack: "Slack", notion: "Notion", asana: "Asana", calendar: "カレンダー", email: "メール" };

export function postMeetingPanel(meetingId) {
  const out = h("div", { "data-testid": "post-meeting-actions" });
  const button = h("button", { class: "btn", "data-testid": "post-meeting-suggest" }, "会議後のアクションを提案");
  button.addEventListener("click", async () => {
    button.disabled = true;
    fill(out, h("p", { class: "muted" }, "提案を作成しています…"));
    try {
      const actions = await invoke("agent_post_meeting_actions", { userId: "local", meetingId });
      fill(
        out,
        actions.length
          ? h("ul", {}, actions.map((a) =>
              h("li", { "data-testid": "post-meeting-action" },
                h("strong", {}, a.task),
                ` （${[a.owner, a.deadline, a.priority].filter(Boolean).join("・")}）`,
                a.recommended_target ? h("span", { class: "muted" }, ` → ${TARGETS[a.recommended_target] || a.recommended_target}`) : null,
                a.draft ? h("pre", { class: "agent-body" }, a.draft) : null)))
          : h("p", { class: "muted" }, "提案できるアクションはありません"),
      );
    } catch (e) {
      fill(out);
      showError("アクションを提案できませんでした", e);
    } finally {
      button.disabled = false;
    }
  });
  return h("section", { class: "panel" }, h("h2", {}, "会議後のアクション"), button, out);
}
