// Asking Quil about past meetings. The answer rests only on the user's own
// minutes, or on the meetings shared into one of the user's team
// workspaces; it shows the meetings it comes from (each opens the meeting,
// at the transcript moment that matches the question when there is one)
// and grows on screen as the model writes it. Conversations are kept: the
// list reopens them, and an open conversation is the context of the next
// question. The meeting page holds the same conversation over one meeting.
import { invoke, listen } from "../quil-api.js";
import { explainError, kindError } from "../lib/errors.js";
import { confirmDialog, fill, h } from "../lib/dom.js";
import { formatDate, formatOffset, meetingTitle } from "../lib/format.js";

const TITLE_UNITS = 30;

// The first question names the conversation: whole when it is short,
// otherwise cut (UTF-16 code units, as the list shows it) with "…".
export function sessionTitle(question) {
  return question.length <= TITLE_UNITS ? question : `${question.slice(0, TITLE_UNITS - 2)}…`;
}

let requestCounter = 0;

// Chat commands that fail leave the conversation unsaved; the page goes on.
async function quietly(cmd, args) {
  try {
    return await invoke(cmd, args);
  } catch {
    return null;
  }
}

// Meetings of this computer, asked once per id: a team answer may cite a
// meeting a colleague shared, which cannot be opened here.
const localMeetings = new Map();
function isLocalMeeting(id) {
  if (!localMeetings.has(id)) {
    localMeetings.set(
      id,
      invoke("get_meeting", { meetingId: id }).then(
        (m) => Boolean(m),
        () => false,
      ),
    );
  }
  return localMeetings.get(id);
}

function citationText(c) {
  const offset = Number.isFinite(c.time_offset_sec) ? formatOffset(c.time_offset_sec) : null;
  return [meetingTitle(c), formatDate(c.date), offset].filter(Boolean).join(" · ");
}

function citationLink(c, go) {
  const params = { page: "meeting", id: c.meeting_id };
  if (Number.isFinite(c.time_offset_sec)) params.t = c.time_offset_sec;
  const { page, ...rest } = params;
  return h(
    "a",
    {
      class: "ask-citation",
      href: `?${new URLSearchParams(params)}`,
      "data-testid": "ask-citation",
      "data-meeting-id": c.meeting_id,
      "data-offset": Number.isFinite(c.time_offset_sec) ? c.time_offset_sec : null,
      onclick: (e) => {
        e.preventDefault();
        go(page, rest);
      },
    },
    citationText(c),
  );
}

// A citation with a transcript moment comes from this computer's store; any
// other is a link only once the meeting is found here, else its title and date.
function citationView(c, go) {
  if (Number.isFinite(c.time_offset_sec)) return citationLink(c, go);
  const plain = h(
    "span",
    { class: "ask-citation remote", "data-testid": "ask-citation-remote", "data-meeting-id": c.meeting_id },
    citationText(c),
  );
  isLocalMeeting(c.meeting_id).then((local) => {
    if (local) plain.replaceWith(citationLink(c, go));
  });
  return plain;
}

function bubble(message, go, hiddenCitation) {
  const mine = message.role !== "assistant";
  const citations = (Array.isArray(message.citations) ? message.citations : []).filter(
    (c) => c && c.meeting_id !== hiddenCitation,
  );
  return h(
    "div",
    { class: `ask-message ${mine ? "mine" : "theirs"}`, "data-testid": mine ? "ask-question" : "ask-answer" },
    h("div", { class: "ask-text" }, message.content),
    citations.length
      ? h("div", { class: "ask-citations" }, h("span", { class: "muted" }, "出典:"), citations.map((c) => citationView(c, go)))
      : null,
  );
}

// The saved conversations of the library (meetingId null) or of one meeting,
// the open one's thread and the question box. target() names the command
// and arguments of the next question ({cmd, args}), or a Japanese reason
// why none can be asked now. Returns {side, main, start}; start() lists the
// conversations and opens the newest.
export function conversation({ go, isCurrent, meetingId = null, placeholder, target }) {
  let sessionId = null;
  let messages = [];
  let busy = false;

  const list = h("ul", { class: "ask-sessions", "data-testid": "ask-sessions" });
  const thread = h("div", { class: "ask-thread", "data-testid": "ask-thread", "aria-live": "polite" });
  const input = h("textarea", {
    class: "ask-input",
    rows: 3,
    "data-testid": "ask-input",
    placeholder,
    "aria-label": "質問",
  });
  const send = h("button", { class: "btn primary", type: "submit", "data-testid": "ask-send" }, "質問する");
  const form = h("form", { class: "ask-form", onsubmit: (e) => (e.preventDefault(), ask()) }, input, send);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.isComposing) {
      e.preventDefault();
      ask();
    }
  });
  const side = h(
    "aside",
    { class: "ask-side" },
    h("button", { class: "btn", type: "button", "data-testid": "ask-new", onclick: () => openSession(null) }, "新しい会話"),
    list,
  );
  const main = h("div", { class: "ask-main" }, thread, form);

  function showThread(extra = null) {
    const shown = messages.map((m) => bubble(m, go, meetingId));
    if (!shown.length && !extra) shown.push(h("p", { class: "muted", "data-testid": "ask-empty" }, "質問を入力してください。"));
    fill(thread, shown, extra);
    thread.scrollTop = thread.scrollHeight;
  }

  async function refreshList() {
    const sessions = (await quietly("chat_list_sessions", { meetingId })) || [];
    if (!isCurrent()) return sessions;
    fill(
      list,
      sessions.map((s) =>
        h(
          "li",
          { class: s.id === sessionId ? "active" : "", "data-testid": "ask-session", "data-session-id": s.id },
          h("button", { class: "ask-session-open", type: "button", onclick: () => openSession(s.id) }, s.title || "無題の会話"),
          h(
            "button",
            {
              class: "ask-session-delete",
              type: "button",
              title: "削除",
              "aria-label": "会話を削除",
              "data-testid": "ask-session-delete",
              onclick: () => removeSession(s.id),
            },
            "×",
          ),
        ),
      ),
    );
    return sessions;
  }

  async function openSession(id, focus = true) {
    if (busy) return;
    sessionId = id;
    messages = id ? (await quietly("chat_get_messages", { sessionId: id })) || [] : [];
    if (!isCurrent()) return;
    showThread();
    await refreshList();
    if (focus) input.focus();
  }

  async function removeSession(id) {
    if (!(await confirmDialog("この会話を削除しますか？", "削除", true))) return;
    await quietly("chat_delete_session", { sessionId: id });
    if (id === sessionId) {
      sessionId = null;
      messages = [];
      showThread();
    }
    await refreshList();
  }

  function showFailure(text) {
    showThread(
      h("div", { class: "ask-message theirs failed", "data-testid": "ask-failed" }, h("div", { class: "ask-text" }, text)),
    );
  }

  async function ask() {
    const question = input.value.trim();
    if (!question || busy) return;
    const request = target();
    if (typeof request === "string") {
      showFailure(request);
      return;
    }
    busy = true;
    send.disabled = true;
    input.value = "";
    const history = messages.map((m) => ({ role: m.role, content: m.content }));
    if (!sessionId) {
      sessionId = await quietly("chat_create_session", { meetingId, title: sessionTitle(question) });
      await refreshList();
    }
    if (sessionId) await quietly("chat_save_message", { sessionId, role: "user", content: question });
    messages.push({ role: "user", content: question });

    // Until the first words arrive the answer shows that it is being written.
    const text = h("div", { class: "ask-text pending" }, "回答を作成中…");
    const pending = h("div", { class: "ask-message theirs", "data-testid": "ask-pending" }, text);
    showThread(pending);
    const requestId = `ask-${Date.now()}-${++requestCounter}`;
    let streamed = "";
    const stop = await listen("ask://delta", (payload) => {
      if (!payload || payload.requestId !== requestId || !isCurrent()) return;
      streamed += payload.text;
      text.classList.remove("pending");
      text.textContent = streamed;
      thread.scrollTop = thread.scrollHeight;
    });
    let answer = null;
    let failure = null;
    try {
      answer = await invoke(request.cmd, { ...request.args, query: question, history, requestId });
    } catch (e) {
      failure = String(e);
    } finally {
      stop();
    }
    busy = false;
    send.disabled = false;
    if (!isCurrent()) return;
    if (answer) {
      const saved = { role: "assistant", content: answer.answer, citations: answer.citations };
      messages.push(saved);
      showThread();
      if (sessionId) {
        const args = { sessionId, role: "assistant", content: answer.answer };
        if (answer.citations.length) args.citations = answer.citations;
        await quietly("chat_save_message", args);
        await refreshList();
      }
    } else {
      showFailure(`回答できませんでした: ${failure}`);
    }
    input.focus();
  }

  async function start() {
    const sessions = await refreshList();
    if (!isCurrent()) return;
    if (sessionId === null && sessions.length) {
      // The library page opens on its newest conversation ready for the next
      // question; a meeting page keeps its reader at the top.
      await openSession(sessions[0].id, meetingId === null);
    } else {
      showThread();
    }
  }

  return { side, main, start };
}

// The team backend's failures by kind: its refusals are about the
// signed-in session, not an API key.
const WORKSPACE_SENTENCES = {
  not_permitted: "チームで共有された会議に質問するには、設定 > アカウントでサインインしてください。",
  key_refused: "サインインの有効期限が切れたか、権限がありません。設定 > アカウントでサインインし直してください。",
};

// Why the team workspaces could not be listed, in Japanese.
function workspaceError(error) {
  return kindError(error, WORKSPACE_SENTENCES) ?? `ワークスペースを読み込めませんでした: ${explainError(error)}`;
}

// The choice between the user's own meetings and a team workspace's shared
// meetings. Returns {element, target}: target() as conversation() wants it.
function scopePicker(isCurrent) {
  let workspaces = null; // null until listed
  let reason = "";
  const note = h("span", { class: "muted", "data-testid": "ask-workspace-note" });
  const workspace = h("select", { "data-testid": "ask-workspace", "aria-label": "ワークスペース", hidden: true });
  const scope = h(
    "select",
    { "data-testid": "ask-scope", "aria-label": "質問の対象", onchange: () => scope.value === "team" && loadWorkspaces() },
    h("option", { value: "mine" }, "自分の会議"),
    h("option", { value: "team" }, "チームで共有された会議"),
  );
  function showWorkspaces() {
    const team = scope.value === "team";
    workspace.hidden = !team || !workspaces?.length;
    note.textContent = team ? reason : "";
  }
  scope.addEventListener("change", showWorkspaces);
  async function loadWorkspaces() {
    reason = "ワークスペースを読み込み中…";
    showWorkspaces();
    try {
      workspaces = await invoke("cloud_list_workspaces");
      reason = workspaces.length ? "" : "参加しているワークスペースがありません。";
    } catch (e) {
      workspaces = null;
      reason = workspaceError(e);
    }
    if (!isCurrent()) return;
    fill(
      workspace,
      (workspaces || []).map((w) => h("option", { value: w.id }, w.name || w.id)),
    );
    showWorkspaces();
  }
  function target() {
    if (scope.value !== "team") return { cmd: "ask_quil", args: {} };
    if (!workspaces?.length || !workspace.value) return reason || "ワークスペースを選んでください。";
    return { cmd: "ask_quil_team", args: { workspaceId: workspace.value } };
  }
  const element = h("div", { class: "ask-scope" }, h("label", {}, "対象: ", scope), workspace, note);
  return { element, target };
}

export async function renderAsk(root, params, { go, isCurrent }) {
  const picker = scopePicker(isCurrent);
  const chat = conversation({
    go,
    isCurrent,
    meetingId: null,
    placeholder: "過去の会議について質問（例: 来期の予算はどう決まった？）",
    target: picker.target,
  });
  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "AI に質問")),
    h(
      "p",
      { class: "muted" },
      "これまでの議事録、またはチームで共有された会議だけを根拠に答えます。出典をクリックすると、その会議の該当箇所を開きます。",
    ),
    picker.element,
    h("div", { class: "ask-layout" }, chat.side, chat.main),
  );
  await chat.start();
}
