// After a meeting: the follow-up cards to run (workflow-cards.js), and the
// personal agent's suggestions: the next actions it reads from the
// meeting's notes, each with who, by when, where it would go (Slack,
// Notion, ...) and a draft to send.
import { invoke } from "../quil-api.js";
import { fill, h, showError } from "../lib/dom.js";
import { openCardDialog, participantList } from "./workflow-cards.js";

const TARGETS = { slack: "Slack", notion: "Notion", asana: "Asana", calendar: "カレンダー", email: "メール" };

// meeting: the stored meeting (its id, title and participants).
export function postMeetingPanel(meeting, go) {
  const meetingId = meeting.id;
  const cards = h("button", {
    class: "btn primary",
    "data-testid": "workflow-open",
    onclick: () => openCardDialog({
      meetingId,
      meetingTitle: meeting.title ?? "",
      participants: participantList(meeting.participants),
      onOpenSettings: (section = "notion") => go("settings", { section }),
    }),
  }, "ワークフロー案を開く");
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
  return h("section", { class: "panel" }, h("h2", {}, "会議後のアクション"), h("div", { class: "button-row" }, cards, button), out);
}
