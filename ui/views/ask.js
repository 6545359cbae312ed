// Asking Quil about past meetings. The answer rests only on the user's own
// minutes, shows the meetings it comes from (each opens the meeting at the
// transcript moment that matches the question) and grows on screen as the
// model writes it. Conversations are kept: the list on the left reopens
// them, and an open conversation is the context of the next question.
import { invoke, listen } from "../quil-api.js";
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
    [meetingTitle(c), formatDate(c.date), Number.isFinite(c.time_offset_sec) ? formatOffset(c.time_offset_sec) : null]
      .filter(Boolean)
      .join(" · "),
  );
}

function bubble(message, go) {
  const mine = message.role !== "assistant";
  const citations = Array.isArray(message.citations) ? message.citations : [];
  return h(
    "div",
    { class: `ask-message ${mine ? "mine" : "theirs"}`, "data-testid": mine ? "ask-question" : "ask-answer" },
    h("div", { class: "ask-text" }, message.content),
    citations.length
      ? h("div", { class: "ask-citations" }, h("span", { class: "muted" }, "出典:"), citations.map((c) => citationLink(c, go)))
      : null,
  );
}

export async function renderAsk(root, params, { go, isCurrent }) {
  let sessionId = null;
  let messages = [];
  let busy = false;

  const list = h("ul", { class: "ask-sessions", "data-testid": "ask-sessions" });
  const thread = h("div", { class: "ask-thread", "data-testid": "ask-thread", "aria-live": "polite" });
  const input = h("textarea", {
    class: "ask-input",
    rows: 3,
    "data-testid": "ask-input",
    placeholder: "過去の会議について質問（例: 来期の予算はどう決まった？）",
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

  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "AI に質問")),
    h("p", { class: "muted" }, "これまでの議事録だけを根拠に答えます。出典をクリックすると、その会議の該当箇所を開きます。"),
    h(
      "div",
      { class: "ask-layout" },
      h(
        "aside",
        { class: "ask-side" },
        h("button", { class: "btn", "data-testid": "ask-new", onclick: () => openSession(null) }, "新しい会話"),
        list,
      ),
      h("div", { class: "ask-main" }, thread, form),
    ),
  );

  function showThread(extra = null) {
    const shown = messages.map((m) => bubble(m, go));
    if (!shown.length && !extra) shown.push(h("p", { class: "muted", "data-testid": "ask-empty" }, "質問を入力してください。"));
    fill(thread, shown, extra);
    thread.scrollTop = thread.scrollHeight;
  }

  async function refreshList() {
    const sessions = (await quietly("chat_list_sessions", { meetingId: null })) || [];
    if (!isCurrent()) return sessions;
    fill(
      list,
      sessions.map((s) =>
        h(
          "li",
          { class: s.id === sessionId ? "active" : "", "data-testid": "ask-session", "data-session-id": s.id },
          h("button", { class: "ask-session-open", onclick: () => openSession(s.id) }, s.title || "無題の会話"),
          h(
            "button",
            {
              class: "ask-session-delete",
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

  async function openSession(id) {
    if (busy) return;
    sessionId = id;
    messages = id ? (await quietly("chat_get_messages", { sessionId: id })) || [] : [];
    if (!isCurrent()) return;
    showThread();
    await refreshList();
    input.focus();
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

  async function ask() {
    const question = input.value.trim();
    if (!question || busy) return;
    busy = true;
    send.disabled = true;
    input.value = "";
    const history = messages.map((m) => ({ role: m.role, content: m.content }));
    if (!sessionId) {
      sessionId = await quietly("chat_create_session", { meetingId: null, title: sessionTitle(question) });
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
      answer = await invoke("ask_quil", { query: question, history, requestId });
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
      showThread(
        h("div", { class: "ask-message theirs failed", "data-testid": "ask-failed" }, h("div", { class: "ask-text" }, `回答できませんでした: ${failure}`)),
      );
    }
    input.focus();
  }

  const sessions = await refreshList();
  if (!isCurrent()) return;
  if (sessionId === null && sessions.length) {
    await openSession(sessions[0].id);
  } else {
    showThread();
  }
}
