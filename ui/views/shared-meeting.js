// One meeting shared into a team workspace, as its members see it: the
// notes and the transcript, each summary line, decision, action item and
// transcript segment with the comments anchored to it, and the thread of
// the chosen place beside them. The author of a comment is always the
// signed-in session; the page only decides which buttons to offer, the
// backend decides what is allowed.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError } from "../lib/dom.js";
import { formatDate, formatDuration, formatOffset, meetingTitle } from "../lib/format.js";
import { signedInUserId, teamError } from "./team.js";

// Comments are read a page at a time until a short page.
const COMMENT_PAGE = 200;
const commentTime = new Intl.DateTimeFormat("ja-JP", { month: "numeric", day: "numeric", hour: "2-digit", minute: "2-digit" });

// The key a comment's anchor groups under.
export function anchorKey(anchor) {
  if (anchor.kind === "segment") return `segment:${anchor.segment_idx}`;
  return `note:${anchor.path}:${anchor.paragraph_idx}`;
}

// Every comment of the thread. A backend may answer fewer rows than asked
// for (its own row cap), so a short page is no end: the thread ends at the
// first empty page, or at a page that brings no comment not seen yet (a
// backend that does not page at all).
async function allComments(sharedMeetingId) {
  const out = [];
  const seen = new Set();
  for (let offset = 0; ; ) {
    const page = await invoke("team_comment_list", { sharedMeetingId, limit: COMMENT_PAGE, offset });
    const fresh = page.filter((c) => !seen.has(c.id));
    if (!fresh.length) return out;
    for (const c of fresh) seen.add(c.id);
    out.push(...fresh);
    offset += page.length;
  }
}

export async function renderSharedMeeting(root, params, { go, isCurrent }) {
  const id = params.get("id");
  fill(root, h("p", { class: "muted" }, "読み込み中…"));
  const [meetingResult, commentsResult, userResult] = await Promise.allSettled([
    invoke("team_get_shared", { id }),
    allComments(id),
    signedInUserId(),
  ]);
  if (!isCurrent()) return;
  if (meetingResult.status === "rejected") {
    fill(
      root,
      h("button", { class: "link-btn", "data-testid": "back", onclick: () => go("team") }, "‹ チームへ"),
      h("p", { class: "empty", "data-testid": "shared-error" }, teamError(meetingResult.reason)),
    );
    return;
  }
  const m = meetingResult.value;
  let comments = commentsResult.status === "fulfilled" ? commentsResult.value : [];
  const listError = commentsResult.status === "rejected" ? `コメントを読み込めませんでした: ${teamError(commentsResult.reason)}` : "";
  const userId = userResult.status === "fulfilled" ? userResult.value : null;
  const me = () => userId;

  // The text now at each anchor, to tell a comment whose line has changed.
  const places = new Map();
  const counters = new Map();
  let open = null; // {key, anchor}
  const thread = h("aside", { class: "panel thread", "data-testid": "comment-thread" });

  function count(key) {
    return comments.filter((c) => anchorKey(c.anchor) === key).length;
  }
  function refreshCounts() {
    for (const [key, button] of counters) {
      const n = count(key);
      button.textContent = n ? `💬 ${n}` : "💬";
      button.classList.toggle("has-comments", n > 0);
    }
  }
  // A comment button for one place of the meeting.
  function commentButton(anchor) {
    const key = anchorKey(anchor);
    places.set(key, anchor.quote);
    const button = h("button", {
      class: "comment-btn",
      type: "button",
      "data-testid": "comment-button",
      "data-anchor": key,
      title: "コメント",
      onclick: () => showThread(anchor),
    });
    counters.set(key, button);
    return button;
  }

  function commentItem(c) {
    const mine = c.author_user_id === me();
    const sharer = m.owner_user_id === me();
    const resolve = async () => {
      const want = !c.resolved_at;
      try {
        await invoke("team_comment_resolve", { commentId: c.id, resolved: want });
        c.resolved_at = want ? new Date().toISOString() : null;
        showThread(open.anchor);
      } catch (e) {
        composerError(`コメントを更新できませんでした: ${teamError(e)}`);
      }
    };
    const remove = async () => {
      if (!(await confirmDialog("このコメントを削除しますか？", "削除", true))) return;
      try {
        await invoke("team_comment_delete", { commentId: c.id });
        comments = comments.filter((x) => x.id !== c.id);
        refreshCounts();
        showThread(open.anchor);
      } catch (e) {
        composerError(`コメントを削除できませんでした: ${teamError(e)}`);
      }
    };
    const now = places.get(anchorKey(c.anchor));
    const changed = now !== undefined && now !== c.anchor.quote;
    return h(
      "li",
      { class: "comment", "data-testid": "comment", "data-comment-id": c.id },
      h(
        "div",
        { class: "comment-head muted" },
        h("span", { "data-testid": "comment-author" }, c.author_email),
        " ",
        h("span", {}, formatCommentTime(c.created_at)),
        c.resolved_at ? h("span", { class: "tag-chip", "data-testid": "comment-resolved" }, "解決済み") : null,
      ),
      changed ? h("p", { class: "muted", "data-testid": "comment-stale" }, "元のテキストが更新されています") : null,
      h("p", { class: "comment-body", "data-testid": "comment-body" }, c.body),
      mine || sharer
        ? h(
            "div",
            { class: "button-row" },
            h("button", { class: "btn subtle", "data-testid": "comment-resolve", onclick: resolve }, c.resolved_at ? "未解決に戻す" : "解決にする"),
            mine ? h("button", { class: "btn subtle danger", "data-testid": "comment-delete", onclick: remove }, "削除") : null,
          )
        : null,
    );
  }

  let composerMessage = null;
  function composerError(text) {
    if (!composerMessage) return showError(text);
    composerMessage.textContent = text;
    composerMessage.hidden = false;
  }

  function showThread(anchor) {
    open = { key: anchorKey(anchor), anchor };
    const here = comments.filter((c) => anchorKey(c.anchor) === open.key);
    const input = h("textarea", { class: "comment-input", "data-testid": "comment-input", placeholder: "コメントを入力…", rows: 3 });
    const send = h("button", { class: "btn primary", "data-testid": "comment-send", disabled: true }, "コメントする");
    composerMessage = h("p", { class: "dialog-error", "data-testid": "comment-error", hidden: true });
    let sending = false;
    const refresh = () => {
      send.disabled = sending || !input.value.trim();
      send.textContent = sending ? "送信中…" : "コメントする";
    };
    input.addEventListener("input", refresh);
    send.addEventListener("click", async () => {
      const body = input.value.trim();
      if (!body) return;
      sending = true;
      composerMessage.hidden = true;
      refresh();
      try {
        const added = await invoke("team_comment_add", { sharedMeetingId: m.id, anchor, body });
        comments.push(added);
        refreshCounts();
        showThread(anchor);
        return;
      } catch (e) {
        composerError(`コメントを投稿できませんでした: ${teamError(e)}`);
      }
      sending = false;
      refresh();
    });
    fill(
      thread,
      h("h2", {}, "コメント"),
      h("blockquote", { class: "muted", "data-testid": "thread-quote" }, anchor.quote),
      here.length
        ? h("ul", { class: "comment-list" }, here.map(commentItem))
        : h("p", { class: "muted", "data-testid": "thread-empty" }, "まだコメントはありません"),
      input,
      composerMessage,
      h("div", { class: "panel-actions" }, send),
    );
    input.focus();
  }

  const notes = m.notes;
  const noteLines = (title, path, items, text, testid) =>
    items && items.length
      ? h(
          "div",
          { class: "notes-section", "data-testid": testid },
          h("h3", {}, title),
          h(
            "ul",
            {},
            items.map((item, i) =>
              h("li", { "data-testid": "note-line" }, h("span", {}, text(item)), commentButton({ kind: "note", path, paragraph_idx: i, quote: text(item) })),
            ),
          ),
        )
      : null;
  const notesPanel = h(
    "section",
    { class: "panel", "data-testid": "shared-notes" },
    h("h2", {}, "ノート"),
    notes
      ? [
          noteLines("要約", "summary", notes.summary, (x) => x, "shared-summary"),
          noteLines("決定事項", "decisions", notes.decisions, (x) => x, "shared-decisions"),
          noteLines("アクションアイテム", "action_items", notes.action_items, (x) => x.task, "shared-actions"),
        ]
      : h("p", { class: "muted" }, "この会議にはノートがありません。"),
  );
  const transcriptPanel = h(
    "section",
    { class: "panel transcript", "data-testid": "shared-transcript" },
    h("h2", {}, "文字起こし"),
    m.transcript.length
      ? h(
          "div",
          { class: "segments" },
          m.transcript.map((s, i) =>
            h(
              "div",
              { class: "segment", "data-testid": "shared-segment" },
              h("span", { class: "seg-time" }, formatOffset(s.start_sec)),
              h("span", { class: "seg-speaker" }, s.speaker || ""),
              h("span", { class: "seg-text" }, s.text, commentButton({ kind: "segment", segment_idx: i, quote: s.text })),
            ),
          ),
        )
      : h("p", { class: "muted" }, "文字起こしはありません。"),
  );
  fill(
    thread,
    h("h2", {}, "コメント"),
    listError ? h("p", { class: "dialog-error", "data-testid": "thread-list-error" }, listError) : h("p", { class: "muted" }, "💬 を押すと、その箇所のコメントを表示します。"),
  );
  refreshCounts();
  const meta = [formatDate(m.date), formatDuration(m.duration_sec), m.participants && `参加者: ${m.participants}`, `共有: ${formatDate(m.shared_at)}`];
  fill(
    root,
    h(
      "header",
      { class: "meeting-header" },
      h("button", { class: "link-btn", "data-testid": "back", onclick: () => (history.length > 1 ? history.back() : go("team")) }, "‹ 戻る"),
      h("h1", { "data-testid": "shared-title" }, meetingTitle(m)),
      h("div", { class: "meeting-meta muted" }, meta.filter(Boolean).join(" · ")),
    ),
    h("div", { class: "shared-columns" }, h("div", { class: "shared-main" }, notesPanel, transcriptPanel), thread),
  );
}

function formatCommentTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : commentTime.format(date);
}
