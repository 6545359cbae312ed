// One meeting: its title (editable), the recording's player, the generated
// notes, the user's own memo, questions about this meeting and the transcript. ?t=<seconds> scrolls to
// the segment said then; clicking a line plays the recording from there;
// clicking a line's speaker renames that speaker.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, modal, showError, showNotice } from "../lib/dom.js";
import { formatDate, formatDuration, formatOffset, meetingTitle, statusLabel } from "../lib/format.js";
import { commonError, explainError, withKeysPlace, withoutIds } from "../lib/errors.js";
import { markStage, stageOf } from "../lib/progress.js";
import { conversation } from "./ask.js";
import { meetingVideoSlot } from "./meeting-video.js";
import { createPlayer } from "./player.js";
import { postMeetingPanel } from "./post-meeting.js";
import { exportMenu, tagChips } from "./tags-export.js";

export async function renderMeeting(root, params, { go, isCurrent }) {
  const meetingId = params.get("id") || "";
  fill(root, h("p", { class: "muted" }, "読み込み中…"));

  const [meeting, notes, segments, memo, processing] = await Promise.allSettled([
    invoke("get_meeting", { meetingId }),
    invoke("get_notes_for_meeting", { meetingId }),
    invoke("get_segments_for_meeting", { meetingId }),
    invoke("get_user_notes", { meetingId }),
    invoke("get_processing_state", { meetingId }),
  ]);
  if (!isCurrent()) return;
  if (meeting.status === "rejected") {
    fill(
      root,
      h("div", { class: "empty" }, h("p", {}, "このミーティングは表示できません。"), h("button", { class: "btn", onclick: () => go("meetings") }, "一覧へ戻る")),
    );
    showError("ミーティングを読み込めませんでした", meeting.reason);
    return;
  }
  const m = meeting.value;
  // A run of this meeting going on (the backend holds it, or this page
  // heard it start): no second run is offered meanwhile.
  const state = processing.status === "fulfilled" ? processing.value : { running: false, failure: null };
  const run = { running: Boolean(state.running) || stageOf(meetingId) !== null, failure: failureOf(m, state.failure) };

  const notesView = (result) => notesPanel(result, m, run);
  let notesElement = notesView(notes);
  let transcript = null;
  const player = m.audio_path ? createPlayer(m.audio_path, { isCurrent, onPosition: (s) => transcript?.markPlaying(s) }) : null;
  const showTranscript = (result, focusSec) => {
    const next = transcriptPanel(result, focusSec, renameSpeaker);
    if (player) next.onLineClick(player.seek);
    transcript?.element.replaceWith(next.element);
    transcript = next;
  };
  showTranscript(segments, params.has("t") ? Number(params.get("t")) : NaN);

  // A rename reaches the notes' action items too, so both are read again.
  async function renameSpeaker(segment) {
    const answer = await speakerNameDialog(segment);
    if (!answer || answer.name === segment.speaker) return;
    try {
      if (answer.wholeMeeting) {
        const count = await invoke("update_speaker_name", { meetingId, oldName: segment.speaker, newName: answer.name });
        showNotice(`「${segment.speaker}」を「${answer.name}」に変更しました（${count}件）`);
      } else {
        await invoke("update_segment_speaker", { segmentId: segment.id, newName: answer.name });
        showNotice(`話者を「${answer.name}」に変更しました`);
      }
    } catch (e) {
      showError("話者名を変更できませんでした", e);
      return;
    }
    const [freshNotes, freshSegments] = await Promise.allSettled([
      invoke("get_notes_for_meeting", { meetingId }),
      invoke("get_segments_for_meeting", { meetingId }),
    ]);
    if (!isCurrent()) return;
    const nextNotes = notesView(freshNotes);
    notesElement.replaceWith(nextNotes);
    notesElement = nextNotes;
    showTranscript(freshSegments, NaN);
  }

  fill(
    root,
    header(m, go, run),
    player?.element,
    meetingVideoSlot(meetingId, isCurrent),
    h(
      "div",
      { class: "meeting-columns" },
      h(
        "div",
        { class: "column" },
        notesElement,
        memoPanel(meetingId, memo),
        postMeetingPanel(meetingId),
        askPanel(meetingId, go, isCurrent),
      ),
      transcript.element,
    ),
  );
}

// Questions answered from this meeting's notes alone, with the meeting's own
// saved conversations.
function askPanel(meetingId, go, isCurrent) {
  const chat = conversation({
    go,
    isCurrent,
    meetingId,
    placeholder: "この会議について質問（例: 決まったことは？）",
    target: () => ({ cmd: "ask_quil", args: { meetingId } }),
  });
  chat.start();
  return h(
    "section",
    { class: "panel meeting-ask", "data-testid": "meeting-ask" },
    h("h2", {}, "この会議に質問"),
    h("div", { class: "ask-layout" }, chat.side, chat.main),
  );
}

// The failure to show: the one the backend recorded, else (a meeting
// processed before failures were recorded) the warning its title carries.
function failureOf(m, recorded) {
  if (recorded) return recorded;
  const title = (m.title ?? "").trim();
  if (m.status === "error" && title.startsWith("⚠️")) {
    return { stage: "processing", code: "unknown", message: title.replace(/^(⚠️\s*)+/u, "") };
  }
  return null;
}

const JAPANESE = /[\u3040-\u30ff\u4e00-\u9fff]/u;

// What went wrong, in Japanese: the service's or the run's own sentence when
// it is one, the common failures in words, anything else as it came.
export function failureText(failure) {
  const message = String(failure.message ?? "");
  if (JAPANESE.test(message)) return withKeysPlace(withoutIds(message));
  const common = commonError(message);
  if (common) return common;
  const detail = explainError(message);
  return failure.stage === "notes"
    ? `ノートの作成中にエラーが発生しました（${detail}）`
    : `処理中にエラーが発生しました（${detail}）`;
}

// What to do about a processing failure, by its kind: the title stays the
// meeting's own, so this line says what went wrong and how to get the
// meeting processed.
const ADVICE = {
  missing_api_key: "文字起こしに失敗しました。API キーを確認して 再処理 してください",
  unauthorized: "文字起こしに失敗しました。API キーを確認して 再処理 してください",
  payment_required: "文字起こしに失敗しました。プランとクレジットを確認して 再処理 してください",
  rate_limited: "文字起こしサービスの利用上限に達しました。時間をおいて 再処理 してください",
  network: "文字起こしサービスに接続できませんでした。ネットワークを確認して 再処理 してください",
  server: "文字起こしに失敗しました。時間をおいて 再処理 してください",
  parse: "文字起こしに失敗しました。時間をおいて 再処理 してください",
  unknown: "文字起こしに失敗しました。設定の文字起こし方法を確認して 再処理 してください",
  empty_audio: "録音に音声がありませんでした。マイクの接続とミュートを確認して、もう一度録音してください",
  too_short: "話された内容が短く、文字起こしできませんでした",
  too_short_recording: "録音が短すぎるため処理しませんでした（8 秒以上の録音が必要です）",
};

export function failureAdvice(failure) {
  return ADVICE[failure.code] ?? "処理中にエラーが発生しました。しばらくしてから 再処理 してください";
}

// Beside the title: the last run's failure, or a recording the app's exit
// cut short, with 「再処理」 (retry) to process it from its recording.
function problemNotice(m, run, retryButton) {
  if (run.running || !retryButton) return null;
  if (run.failure?.stage === "processing") {
    const failure = run.failure;
    return h(
      "div",
      { class: "failure meeting-problem", role: "alert", "data-testid": "meeting-failure", "data-code": failure.code },
      h("h3", {}, "⚠️ 処理に失敗しました"),
      h("p", { "data-testid": "failure-advice" }, failureAdvice(failure)),
      h("p", { class: "muted", "data-testid": "failure-message" }, failureText(failure)),
      retryButton,
    );
  }
  if (m.status === "interrupted") {
    return h(
      "div",
      { class: "failure meeting-problem", role: "status", "data-testid": "meeting-interrupted" },
      h("h3", {}, "⚠️ 録音が中断されました"),
      h(
        "p",
        {},
        m.audio_path
          ? "アプリの終了で録音が途中で止まりました。保存された録音から議事録を作るには 再処理 してください"
          : "アプリの終了で録音が途中で止まり、録音は保存されませんでした",
      ),
      retryButton,
    );
  }
  return null;
}

function header(m, go, run) {
  let saved = m.title ?? "";
  const input = h("input", {
    class: "title-input",
    "data-testid": "meeting-title-input",
    value: saved,
    placeholder: "無題のミーティング",
    "aria-label": "タイトル",
    maxlength: "300",
  });
  async function saveTitle() {
    const title = input.value.trim();
    if (title === saved.trim()) return;
    try {
      await invoke("update_meeting_title_cmd", { meetingId: m.id, title });
      saved = title;
      input.value = title;
      document.title = `${meetingTitle({ title })} - Quil`;
      showNotice("タイトルを保存しました");
    } catch (e) {
      showError("タイトルを保存できませんでした", e);
    }
  }
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") input.blur();
    if (e.key === "Escape") {
      input.value = saved;
      input.blur();
    }
  });
  input.addEventListener("blur", saveTitle);
  document.title = `${meetingTitle(m)} - Quil`;

  async function remove() {
    if (!(await confirmDialog(`「${meetingTitle(m)}」をゴミ箱へ移動しますか？`, "ゴミ箱へ移動", true))) return;
    try {
      await invoke("delete_meeting", { meetingId: m.id });
      showNotice("ゴミ箱へ移動しました");
      go("meetings");
    } catch (e) {
      showError("ミーティングを削除できませんでした", e);
    }
  }

  // A meeting whose processing failed, was cut short or seems stuck can be
  // processed again from its recording; the pipeline's events then redraw
  // this view.
  const badge = h("span", { class: `badge status-${m.status}`, "data-testid": "meeting-status" }, statusLabel(m.status));
  // Shows the stage of a run this page started, until its events redraw the view.
  run.showStage = (text) => {
    badge.className = "badge status-processing";
    badge.textContent = text;
  };
  const stage = stageOf(m.id);
  if (stage) run.showStage(stage);
  async function retry() {
    retryButton.disabled = true;
    try {
      await invoke("retry_meeting_processing", { meetingId: m.id });
      if (!stageOf(m.id)) markStage(m.id, statusLabel("processing"));
      run.showStage(stageOf(m.id));
      showNotice("再処理を開始しました");
    } catch (e) {
      retryButton.disabled = false;
      showError("再処理を開始できませんでした", e);
    }
  }
  const retriable = ["error", "interrupted", "processing"].includes(m.status);
  const retryButton = retriable
    ? h("button", {
        class: "btn subtle",
        "data-testid": "retry-processing",
        onclick: retry,
        disabled: run.running,
        title: run.running ? "処理中です。終わると再処理できます。" : "録音からもう一度処理します",
      }, "再処理")
    : null;

  const meta = [formatDate(m.date || m.created_at), formatDuration(m.duration_sec), m.participants && `参加者: ${m.participants}`].filter(Boolean);
  const problem = problemNotice(m, run, retryButton);
  return h(
    "header",
    { class: "meeting-header" },
    h("button", { class: "link-btn", "data-testid": "back", onclick: () => history.length > 1 ? history.back() : go("meetings") }, "‹ 戻る"),
    h(
      "div",
      { class: "meeting-heading" },
      input,
      exportMenu(m),
      h("button", { class: "btn danger subtle", "data-testid": "delete-meeting", onclick: remove }, "ゴミ箱へ"),
    ),
    problem,
    h("div", { class: "meeting-meta muted" }, badge, " ", meta.join(" · "), problem ? null : retryButton),
    tagChips(m.id),
  );
}

function section(title, items, render = (x) => x) {
  if (!items || !items.length) return null;
  return h("div", { class: "notes-section" }, h("h3", {}, title), h("ul", {}, items.map((x) => h("li", {}, render(x)))));
}

// Notes again from the stored transcript; the run's events redraw the view.
function regenerateButton(m, onStart) {
  const button = h("button", {
    class: "btn primary",
    "data-testid": "regenerate-notes",
    onclick: async () => {
      button.disabled = true;
      try {
        await invoke("regenerate_meeting_notes", { meetingId: m.id });
        if (!stageOf(m.id)) markStage(m.id, "ノート作成中");
        onStart();
      } catch (e) {
        button.disabled = false;
        showError("ノートを再生成できませんでした", e);
      }
    },
  }, "ノートを再生成");
  return button;
}

function notesPanel(result, m, run) {
  const panel = h("section", { class: "panel", "data-testid": "notes" }, h("h2", {}, "ノート"));
  if (result.status === "rejected") {
    panel.append(h("p", { class: "muted" }, "ノートを読み込めませんでした。"));
    showError("ノートを読み込めませんでした", result.reason);
    return panel;
  }
  const notes = result.value;
  if (!notes) {
    const working = h("p", { class: "muted", "data-testid": "notes-working" }, "ノートを作成しています…");
    if (run.running) {
      panel.append(working);
      return panel;
    }
    const failed = run.failure?.stage === "notes" ? run.failure : null;
    const body = failed
      ? h(
          "div",
          { class: "failure", role: "alert", "data-testid": "meeting-failure", "data-code": failed.code },
          h("h3", {}, "⚠️ ノートを作成できませんでした"),
          h("p", { "data-testid": "failure-message" }, failureText(failed)),
        )
      : h("p", { class: "muted", "data-testid": "notes-empty" }, "ノートはまだありません。");
    panel.append(body);
    // Notes can be written again only from a finished transcript.
    if (m.status === "ready") {
      const actions = h("div", { class: "panel-actions" });
      actions.append(
        regenerateButton(m, () => {
          fill(actions, working);
          run.showStage?.(stageOf(m.id));
        }),
      );
      panel.append(actions);
    }
    return panel;
  }
  panel.append(
    notes.summary?.length
      ? h("div", { class: "notes-section", "data-testid": "notes-summary" }, h("h3", {}, "要約"), notes.summary.map((p) => h("p", {}, p)))
      : null,
    section("決定事項", notes.decisions) || "",
    section("アクションアイテム", notes.action_items, (a) =>
      h(
        "span",
        { class: a.done ? "action done" : "action" },
        h("span", { class: "check" }, a.done ? "☑" : "☐"),
        " ",
        a.task,
        a.owner ? h("span", { class: "muted" }, `（${a.owner}）`) : "",
        a.due ? h("span", { class: "due" }, `期限: ${a.due}`) : "",
      ),
    ) || "",
    section("提案", notes.suggestions) || "",
    section("未解決のトピック", notes.open_topics) || "",
    ...(notes.topics || []).map((t) => section(t.title, t.bullets) || ""),
  );
  return panel;
}

function memoPanel(meetingId, result) {
  const area = h("textarea", {
    class: "memo",
    "data-testid": "user-notes",
    rows: "5",
    placeholder: "このミーティングについての自分用メモ",
    value: result.status === "fulfilled" ? result.value ?? "" : "",
  });
  const button = h("button", {
    class: "btn primary",
    "data-testid": "save-user-notes",
    onclick: async () => {
      button.disabled = true;
      try {
        await invoke("set_user_notes", { meetingId, notes: area.value });
        showNotice("メモを保存しました");
      } catch (e) {
        showError("メモを保存できませんでした", e);
      } finally {
        button.disabled = false;
      }
    },
  }, "メモを保存");
  if (result.status === "rejected") showError("メモを読み込めませんでした", result.reason);
  return h("section", { class: "panel" }, h("h2", {}, "メモ"), area, h("div", { class: "panel-actions" }, button));
}

// Asks for a new name of the segment's speaker, for every line of that
// speaker in the meeting or for this line alone, offering the names used
// before. Resolves {name, wholeMeeting}, or null when cancelled.
function speakerNameDialog(segment) {
  return new Promise((resolve) => {
    const answer = (value) => {
      close();
      resolve(value);
    };
    const known = h("datalist", { id: "known-speaker-names" });
    invoke("list_known_speaker_names").then(
      (names) => fill(known, names.map((name) => h("option", { value: name }))),
      () => {}, // suggestions only
    );
    const input = h("input", {
      type: "text",
      class: "speaker-name-input",
      "data-testid": "speaker-name-input",
      value: segment.speaker ?? "",
      list: "known-speaker-names",
      "aria-label": "新しい話者名",
      maxlength: "100",
    });
    // A line without a speaker has no label to rename elsewhere.
    const scope = (value, label, checked, disabled = false) =>
      h("label", { class: "speaker-scope" }, h("input", { type: "radio", name: "speaker-scope", value, checked, disabled, "data-testid": `speaker-scope-${value}` }), label);
    const wholeMeeting = scope("meeting", "このミーティング全体で変更", Boolean(segment.speaker), !segment.speaker);
    const thisLine = scope("segment", "この発言だけ変更", !segment.speaker);
    const submit = () => {
      const name = input.value.trim();
      if (!name) {
        input.focus();
        return;
      }
      answer({ name, wholeMeeting: wholeMeeting.querySelector("input").checked });
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") submit();
    });
    const close = modal(
      "speaker-dialog",
      [
        h("h3", { class: "dialog-title" }, "話者名を変更"),
        input,
        known,
        h("div", { class: "speaker-scopes" }, wholeMeeting, thisLine),
        h(
          "div",
          { class: "dialog-actions" },
          h("button", { class: "btn", "data-testid": "speaker-rename-cancel", onclick: () => answer(null) }, "キャンセル"),
          h("button", { class: "btn primary", "data-testid": "speaker-rename-ok", onclick: submit }, "変更"),
        ),
      ],
      () => answer(null),
    );
    input.focus();
    input.select();
  });
}

// The transcript, with markPlaying(seconds) to mark the line said then and
// onLineClick(f) to call f(start) when a line is clicked; clicking a
// speaker calls onSpeakerClick(segment) instead.
const PLACEHOLDERS = ["オンデバイスASRは無効", "Whisperモデル未インストール", "Whisperモデルを確認してください"];

function transcriptPanel(result, focusSec, onSpeakerClick) {
  const panel = h("section", { class: "panel transcript", "data-testid": "transcript" }, h("h2", {}, "文字起こし"));
  const none = { element: panel, markPlaying: () => {}, onLineClick: () => {} };
  if (result.status === "rejected") {
    panel.append(h("p", { class: "muted" }, "文字起こしを読み込めませんでした。"));
    showError("文字起こしを読み込めませんでした", result.reason);
    return none;
  }
  // A recogniser that could not run leaves a line of its own instead of
  // speech; nobody said it, so it is not shown as said.
  const all = result.value || [];
  const segments = all.filter((s) => !PLACEHOLDERS.some((marker) => String(s.text).includes(marker)));
  if (!segments.length) {
    const text = all.length ? "文字起こしに失敗したため、発言はありません。" : "文字起こしはまだありません。";
    panel.append(h("p", { class: "muted", "data-testid": "transcript-empty" }, text));
    return none;
  }
  let focus = null;
  let onClick = null;
  const rows = segments.map((s) => {
    const row = h(
      "div",
      { class: "segment", "data-testid": "segment", "data-start": s.start_sec },
      h("span", { class: "seg-time" }, formatOffset(s.start_sec)),
      h(
        "button",
        {
          class: "seg-speaker",
          type: "button",
          title: "話者名を変更",
          "data-testid": "segment-speaker",
          onclick: (e) => {
            e.stopPropagation();
            onSpeakerClick(s);
          },
        },
        s.speaker || "話者",
      ),
      h("span", { class: "seg-text" }, s.text),
    );
    row.addEventListener("click", () => onClick?.(s.start_sec));
    if (Number.isFinite(focusSec) && focus === null && s.start_sec >= focusSec - 0.001) focus = row;
    return row;
  });
  panel.append(h("div", { class: "segments" }, rows));
  if (focus) {
    focus.classList.add("focused");
    requestAnimationFrame(() => focus.scrollIntoView({ block: "center" }));
  }
  let marked = null;
  function markPlaying(seconds) {
    let at = null;
    segments.forEach((s, i) => {
      if (s.start_sec <= seconds + 0.001) at = rows[i];
    });
    if (at === marked) return;
    marked?.classList.remove("playing");
    at?.classList.add("playing");
    marked = at;
  }
  function onLineClick(f) {
    onClick = f;
    panel.classList.add("seekable");
    for (const row of rows) row.title = "ここから再生";
  }
  return { element: panel, markPlaying, onLineClick };
}
