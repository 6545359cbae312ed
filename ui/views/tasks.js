// The task list: every action item of every meeting, plus the user's own,
// with filters (state, person, meeting, words). Finishing an item goes
// through award_task_completion, so it earns the companion's experience.
// With a Linear key saved, each item can become a Linear issue in a team
// picked from the teams the key sees.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, modal, showError, showNotice } from "../lib/dom.js";
import { formatDay } from "../lib/format.js";
import { linearTeamChoice, toolError } from "./work-tool-settings.js";

export const PRIORITY_LABELS = { high: "高", medium: "中", low: "低" };

// Finishes an item with its reward, and says what it earned.
export async function finishTask(item) {
  const result = await invoke("award_task_completion", { actionItemId: item.id });
  if (!result.awarded) {
    showNotice("完了にしました");
    return result;
  }
  const parts = [`経験値 +${result.xpDelta}`];
  if (result.leveledUp) parts.push(`レベル ${result.newLevel} に上がりました`);
  if (result.goshuinAwarded) parts.push(`${result.awardedShrineName ?? "神社"} の御朱印をいただきました`);
  if (result.pilgrimageComplete) parts.push("すべての神社を巡りました");
  showNotice(`完了: ${parts.join(" ・ ")}`);
  return result;
}

// One row: check box (finish / reopen), the task, its meeting and dates.
export function taskRow(item, onChanged, extra = []) {
  const toggle = async (e) => {
    e.target.disabled = true;
    try {
      if (item.done) await invoke("mark_action_item_done", { id: item.id, done: false });
      else await finishTask(item);
    } catch (err) {
      showError("タスクを更新できませんでした", err);
    }
    await onChanged();
  };
  const meta = [
    item.assignee && `担当: ${item.assignee}`,
    item.deadline && `期限: ${item.deadline}`,
    item.scheduled_at && `予定: ${item.scheduled_at}`,
    item.meeting_title,
    item.meeting_date && formatDay(item.meeting_date),
  ].filter(Boolean);
  return h(
    "div",
    { class: `task-row${item.done ? " done" : ""}${item.overdue ? " overdue" : ""}`, "data-testid": "task-row", "data-task-id": item.id },
    h("input", { type: "checkbox", class: "row-check", "data-testid": "task-done", checked: item.done, onchange: toggle, "aria-label": "完了" }),
    h(
      "div",
      { class: "meeting-main" },
      h("div", { class: "task-title", "data-testid": "task-title" }, item.task,
        h("span", { class: `priority priority-${item.priority}` }, PRIORITY_LABELS[item.priority] ?? item.priority),
        item.overdue ? h("span", { class: "due", "data-testid": "task-overdue" }, "期限切れ") : null),
      h("div", { class: "meeting-meta muted" }, meta.join(" · ")),
      item.subtasks.length ? h("div", { class: "meeting-meta muted" }, `サブタスク ${item.subtasks.filter((s) => s.done).length}/${item.subtasks.length}`) : null,
    ),
    ...extra,
  );
}

// The edit dialog: fields, schedule and details; each saved by its command.
function editTask(item, onChanged) {
  const field = (label, input) => h("label", { class: "task-field" }, h("span", { class: "muted" }, label), input);
  const task = h("input", { type: "text", value: item.task, "data-testid": "edit-task" });
  const assignee = h("input", { type: "text", value: item.assignee, "data-testid": "edit-assignee" });
  const deadline = h("input", { type: "text", value: item.deadline ?? "", placeholder: "YYYY-MM-DD", "data-testid": "edit-deadline" });
  const priority = h("select", { "data-testid": "edit-priority" },
    Object.entries(PRIORITY_LABELS).map(([value, label]) => h("option", { value, selected: value === item.priority }, label)));
  const project = h("input", { type: "text", value: item.project ?? "", "data-testid": "edit-project" });
  const scheduled = h("input", { type: "datetime-local", value: item.scheduled_at ?? "", "data-testid": "edit-scheduled" });
  const description = h("textarea", { class: "memo", "data-testid": "edit-description" }, item.description ?? "");
  const subtasks = h("textarea", { class: "memo", "data-testid": "edit-subtasks", placeholder: "1 行に 1 つ。先頭に [x] で完了" },
    item.subtasks.map((s) => `${s.done ? "[x] " : ""}${s.title}`).join("\n"));
  const save = async () => {
    const orNull = (text) => (text.trim() ? text : null);
    try {
      await invoke("update_action_item", {
        id: item.id, task: task.value, assignee: assignee.value, deadline: orNull(deadline.value),
        priority: priority.value, project: orNull(project.value),
      });
      await invoke("set_action_scheduled", { id: item.id, scheduledAt: orNull(scheduled.value) });
      await invoke("update_action_meta", {
        id: item.id,
        description: orNull(description.value),
        subtasks: subtasks.value.split("\n").map((line) => {
          const done = /^\s*\[x\]\s*/i.test(line);
          return { title: line.replace(/^\s*\[x\]\s*/i, ""), done };
        }),
      });
      close();
      showNotice("タスクを保存しました");
    } catch (err) {
      showError("タスクを保存できませんでした", err);
    }
    await onChanged();
  };
  const remove = async () => {
    if (!(await confirmDialog("このタスクを削除しますか？", "削除", true))) return;
    try {
      await invoke("delete_action_item", { id: item.id });
      close();
    } catch (err) {
      showError("タスクを削除できませんでした", err);
    }
    await onChanged();
  };
  const close = modal("task-dialog", [
    h("h2", { class: "dialog-title" }, "タスクを編集"),
    field("タスク", task), field("担当者", assignee), field("期限", deadline), field("優先度", priority),
    field("プロジェクト", project), field("予定", scheduled), field("説明", description), field("サブタスク", subtasks),
    h("div", { class: "dialog-actions" },
      h("button", { class: "btn danger", "data-testid": "task-delete", onclick: remove }, "削除"),
      h("button", { class: "btn", onclick: () => close() }, "キャンセル"),
      h("button", { class: "btn primary", "data-testid": "task-save", onclick: save }, "保存")),
  ], () => close());
}

function newTaskForm(onChanged) {
  const task = h("input", { type: "text", placeholder: "新しいタスク", "data-testid": "new-task", class: "search-input" });
  const submit = async (e) => {
    e.preventDefault();
    try {
      await invoke("create_action_item", { task: task.value });
      task.value = "";
      await onChanged();
    } catch (err) {
      showError("タスクを追加できませんでした", err);
    }
  };
  return h("form", { class: "search-form", onsubmit: submit }, task, h("button", { class: "btn primary", type: "submit", "data-testid": "add-task" }, "追加"));
}

const STATES = { open: "未完了", overdue: "期限切れ", done: "完了", all: "すべて" };

// Sends one item to Linear as an issue, once: the button stays off while
// the request runs and names the issue once it exists.
async function sendToLinear(item, button, teamId) {
  button.disabled = true;
  try {
    const issue = await invoke("linear_send_action_item", { itemId: item.id, teamId });
    button.textContent = `Linear に作成済み（${issue.identifier}）`;
    button.dataset.issue = issue.identifier;
    showNotice(`Linear に課題を作成しました（${issue.identifier}）`);
  } catch (e) {
    button.disabled = false;
    showError(`Linear に課題を作成できませんでした: ${toolError("Linear", e)}`);
  }
}

export async function renderTasks(root, _params, { isCurrent }) {
  const filters = { state: "open", assignee: "", meeting: "", text: "" };
  const list = h("div", { class: "task-list", "data-testid": "task-list" });
  const stateSelect = h("select", { "data-testid": "filter-state", onchange: (e) => { filters.state = e.target.value; show(); } },
    Object.entries(STATES).map(([value, label]) => h("option", { value }, label)));
  const assigneeSelect = h("select", { "data-testid": "filter-assignee", onchange: (e) => { filters.assignee = e.target.value; show(); } });
  const meetingSelect = h("select", { "data-testid": "filter-meeting", onchange: (e) => { filters.meeting = e.target.value; show(); } });
  const textInput = h("input", { type: "search", placeholder: "タスクを絞り込む", "data-testid": "filter-text", oninput: (e) => { filters.text = e.target.value; show(); } });
  // Linear: where its key is saved, the team the issues go to and a button per item.
  const linear = { connected: false, teamId: null, sent: new Map() };
  const linearSlot = h("div", { class: "task-filters", "data-testid": "tasks-linear", hidden: true });
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "タスク")),
    newTaskForm(load),
    h("div", { class: "task-filters" }, stateSelect, assigneeSelect, meetingSelect, textInput),
    linearSlot,
    list,
  );
  let items = [];

  async function loadLinear() {
    try {
      linear.connected = (await invoke("linear_status")).connected === true;
    } catch {
      linear.connected = false;
    }
    if (!isCurrent() || !linear.connected) return;
    const input = h("input", { type: "text", placeholder: "空欄なら最初のチーム", "data-testid": "tasks-linear-team-id", "aria-label": "Linear のチーム ID" });
    input.addEventListener("input", () => (linear.teamId = input.value.trim() || null));
    fill(linearSlot, h("label", {}, "Linear のチーム ", linearTeamChoice(input, (id) => (linear.teamId = id))));
    linearSlot.hidden = false;
  }

  function linearButton(item) {
    if (!linear.connected) return null;
    const button = h("button", { class: "btn", "data-testid": "task-linear" }, "Linear に課題を作成");
    const sent = linear.sent.get(item.id);
    if (sent) {
      button.disabled = true;
      button.textContent = `Linear に作成済み（${sent}）`;
    }
    button.addEventListener("click", async () => {
      await sendToLinear(item, button, linear.teamId);
      if (button.dataset.issue) linear.sent.set(item.id, button.dataset.issue);
    });
    return button;
  }

  function options(select, label, values, current) {
    fill(select, h("option", { value: "" }, label), [...values].map(([value, text]) => h("option", { value, selected: value === current }, text)));
  }

  function show() {
    const text = filters.text.trim().toLowerCase();
    const shown = items.filter((item) =>
      (filters.state === "all" || (filters.state === "done" ? item.done : filters.state === "overdue" ? item.overdue : !item.done)) &&
      (!filters.assignee || item.assignee === filters.assignee) &&
      (!filters.meeting || item.meeting_id === filters.meeting) &&
      (!text || `${item.task} ${item.description ?? ""} ${item.meeting_title}`.toLowerCase().includes(text)));
    if (!shown.length) {
      fill(list, h("p", { class: "empty", "data-testid": "tasks-empty" }, items.length ? "条件に合うタスクはありません。" : "タスクはまだありません。"));
      return;
    }
    fill(list, shown.map((item) => taskRow(item, load, [
      linearButton(item),
      h("button", { class: "btn", "data-testid": "task-edit", onclick: () => editTask(item, load) }, "編集"),
    ].filter(Boolean))));
  }

  async function load() {
    try {
      items = await invoke("get_action_items");
    } catch (e) {
      if (isCurrent()) showError("タスクを読み込めませんでした", e);
      return;
    }
    if (!isCurrent()) return;
    options(assigneeSelect, "担当者: すべて", new Map(items.filter((i) => i.assignee).map((i) => [i.assignee, i.assignee])), filters.assignee);
    options(meetingSelect, "会議: すべて", new Map(items.map((i) => [i.meeting_id, i.meeting_title])), filters.meeting);
    show();
  }

  await loadLinear();
  await load();
}
