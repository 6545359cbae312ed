// One meeting: its title (editable), the recording's player, the generated
// notes, the user's own memo, questions about this meeting and the transcript. ?t=<seconds> scrolls to
// the segment said then; clicking a line plays the recording from there;
// clicking a line's speaker renames that speaker.
import { errorCode, errorKind, invoke, listen } from "../quil-api.js";
import { autosave, confirmDialog, fill, h, modal, showError, showNotice, wasEditing } from "../lib/dom.js";
import { formatDate, formatDuration, formatOffset, meetingTitle, statusLabel } from "../lib/format.js";
import { commonError, explainError, failureError, kindError, withKeysPlace, withoutIds } from "../lib/errors.js";
import { clearStage, markStage, runEnded, stageOf } from "../lib/progress.js";
import { conversation } from "./ask.js";
import { meetingVideoSlot } from "./meeting-video.js";
import { createPlayer } from "./player.js";
import { postMeetingPanel } from "./post-meeting.js";
import { notionFailureReason, notionRowsButton } from "./notion-export.js";
import { exportMenu, tagChips } from "./tags-export.js";

// A meeting asked for that the store does not hold.
const MEETING_SENTENCES = { not_found: "このミーティングは見つかりませんでした。削除された可能性があります。" };

export async function renderMeeting(root, params, { go, isCurrent }) {
  const meetingId = params.get("id") || "";
  fill(root, h("p", { class: "muted" }, "読み込み中…"));

  const [meeting, notes, segments, memo, processing, tracked] = await Promise.allSettled([
    invoke("get_meeting", { meetingId }),
    invoke("get_notes_for_meeting", { meetingId }),
    invoke("get_segments_for_meeting", { meetingId }),
    invoke("get_user_notes", { meetingId }),
    invoke("get_processing_state", { meetingId }),
    invoke("get_meeting_action_items", { meetingId }),
  ]);
  if (!isCurrent()) return;
  if (meeting.status === "rejected") {
    fill(
      root,
      h("div", { class: "empty" }, h("p", {}, "このミーティングは表示できません。"), h("button", { class: "btn", onclick: () => go("meetings") }, "一覧へ戻る")),
    );
    showError("ミーティングを読み込めませんでした", explainError(meeting.reason, MEETING_SENTENCES));
    return;
  }
  const m = meeting.value;
  // A run of this meeting going on (the backend holds it, or this page
  // heard it start): no second run is offered meanwhile. A run whose end
  // this page heard is over, though the backend may still hold it for a
  // moment.
  const state = processing.status === "fulfilled" ? processing.value : { running: false, failure: null };
  const run = {
    running: (Boolean(state.running) && !runEnded(meetingId)) || stageOf(meetingId) !== null,
    failure: failureOf(m, state.failure),
    followUps: Array.isArray(state.follow_up_failures) ? state.follow_up_failures : [],
  };

  // The tracked items give the notes' action items their done marks and
  // the owners and deadlines the user set.
  const notesView = (result, items) => notesPanel(result, m, run, items.status === "fulfilled" ? items.value : [], refreshNotes);
  let notesElement = notesView(notes, tracked);
  async function refreshNotes() {
    const [freshNotes, freshItems] = await Promise.allSettled([
      invoke("get_notes_for_meeting", { meetingId }),
      invoke("get_meeting_action_items", { meetingId }),
    ]);
    if (!isCurrent()) return;
    const next = notesView(freshNotes, freshItems);
    notesElement.replaceWith(next);
    notesElement = next;
  }
  let stopNotion = null;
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
    const freshSegments = await Promise.allSettled([invoke("get_segments_for_meeting", { meetingId })]);
    if (!isCurrent()) return;
    await refreshNotes();
    if (!isCurrent()) return;
    showTranscript(freshSegments[0], NaN);
  }

  // A Notion page this meeting's finish could not make is told the moment
  // it fails, with 再試行, while this page is open.
  listen("notion://export-failed", (p) => {
    if (!isCurrent()) return stopNotion?.();
    if (p?.meeting_id === meetingId) run.followUpSlot?.show(p);
  }).then((off) => (isCurrent() ? (stopNotion = off) : off()));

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
        postMeetingPanel(m, go),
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
// it is one, else the sentence for the kind the failure was kept with.
export function failureText(failure) {
  const message = String(failure.message ?? "");
  if (JAPANESE.test(message)) return withKeysPlace(withoutIds(message));
  const error = failureError(failure);
  const common = commonError(error);
  if (common) return common;
  const detail = explainError(error);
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

// What each follow-up step of a finished meeting does, as the failure says
// it did not happen.
const FOLLOW_UP_STEPS = {
  notion_page: "Notion へのページ作成",
  slack_message: "Slack への投稿",
  drive_document: "Google ドキュメントへの保存",
  notion_action_items: "Notion へのアクションアイテム登録",
  insights: "インサイトの生成",
  automation_rules: "自動化ルールの実行",
  notes_email: "議事録メールの送信",
  team_share: "チームへの自動共有",
};

// Where the user looks after a refusal, by step: the services are
// connected under 設定 >「連携」 (not among the API keys), the mail and the
// team share go with the sign-in, a rule's receiver is the rule's own.
const FOLLOW_UP_REFUSAL_HINTS = {
  automation_rules: "自動化ルールの送信先を確認してください",
  notes_email: "サインインの状態を確認してください",
  team_share: "サインインの状態とワークスペースを確認してください",
};

// Why an outside service did not take the meeting, by the failure's kind as
// the application stored it. A kind without a sentence here, or a failure
// kept before failures had kinds, says so in general words.
function followUpReason(kind, step) {
  const hint = FOLLOW_UP_REFUSAL_HINTS[step] ?? "設定 >「連携」で接続を確認してください";
  const reasons = {
    key_refused: `接続先に拒否されました。${hint}`,
    not_permitted: "サインインの状態を確認してください",
    not_configured: `接続の設定がありません。${hint}`,
    payment_required: "接続先の利用残高が不足しています",
    rate_limited: "接続先の利用上限に達しました",
    service_down: "接続先のサービスが一時的に利用できませんでした",
    network: "接続先から応答がありませんでした",
    service_failed: "接続先がエラーを返しました",
    not_found: "送信先が見つかりませんでした",
    storage: "この端末のデータを読み書きできませんでした",
  };
  return reasons[kind] ?? "原因を特定できませんでした";
}

// The steps that go to Notion: their failures are told by Notion's own
// reasons where the common ones do not fit, never as Notion's raw answer.
const NOTION_STEPS = new Set(["notion_page", "notion_action_items"]);

// One failed follow-up step in Japanese: what did not happen and why (the
// step's own text when it is Japanese, else the sentence for its kind).
export function followUpFailureText(failure) {
  const what = FOLLOW_UP_STEPS[failure.step] ?? "連携";
  const message = String(failure.message ?? "");
  const kind = typeof failure.kind === "string" ? failure.kind : "";
  const notion = NOTION_STEPS.has(failure.step);
  let why = JAPANESE.test(message) && !(notion && message.includes("{")) ? withoutIds(message) : null;
  // The models of the insight rules are reached with API keys.
  if (!why && failure.step === "insights" && kind) why = kindError(failureError(failure));
  // Notion's failures are told by Notion's own reasons.
  if (!why && notion && kind && kind !== "other") why = notionFailureReason(failureError(failure));
  if (!why && kind && kind !== "other") why = followUpReason(kind, failure.step);
  if (!why && notion) why = notionFailureReason(failureError(failure));
  // A failure kept before failures had kinds says so in general words.
  return `${what}に失敗しました（${why ?? followUpReason(kind, failure.step)}）`;
}

// Failures listed in the order the steps start.
const STEP_ORDER = Object.keys(FOLLOW_UP_STEPS);
const inStepOrder = (list) => list.sort((a, b) => STEP_ORDER.indexOf(a.step) - STEP_ORDER.indexOf(b.step));

// Under the title: the outside steps of the finished meeting that failed
// (its notes and transcript are fine); nothing is tried again by itself.
// A Notion page that was not made is offered again with 再試行, and so is
// one the page's own export could not make; a failure heard while the page
// is open is added at once (notion://export-failed). Returns the slot, whose
// show(failure) adds or replaces a step's failure.
function followUpNotice(m, run) {
  const slot = h("div", { class: "follow-up-slot" });
  let busy = false;
  // Makes the meeting's page in Notion (the export menu, 再試行): on
  // success the Notion failure goes; on failure it is shown, in Japanese.
  async function exportPage(button) {
    if (busy) return;
    busy = true;
    if (button) {
      button.disabled = true;
      button.textContent = "作成中…";
    }
    try {
      await invoke("notion_export_meeting", { meetingId: m.id });
      run.followUps = run.followUps.filter((f) => f.step !== "notion_page");
      showNotice("Notion にページを作成しました");
    } catch (e) {
      run.followUps = run.followUps.filter((f) => f.step !== "notion_page");
      run.followUps = inStepOrder([...run.followUps, { step: "notion_page", message: String(e), kind: errorKind(e), code: errorCode(e) }]);
    } finally {
      busy = false;
      draw();
    }
  }
  function draw() {
    if (run.running || !run.followUps.length) return fill(slot);
    const notionFailed = run.followUps.some((f) => f.step === "notion_page");
    const button = notionFailed
      ? h("button", { class: "btn subtle", "data-testid": "notion-export-retry", onclick: () => exportPage(button) }, "再試行")
      : null;
    fill(
      slot,
      h(
        "div",
        { class: "failure meeting-problem", role: "status", "data-testid": "follow-up-failures" },
        h("h3", {}, "⚠️ 一部の連携ができませんでした"),
        h(
          "ul",
          {},
          run.followUps.map((f) =>
            h("li", { "data-testid": "follow-up-failure", "data-step": f.step, "data-kind": f.kind ?? "" }, followUpFailureText(f)),
          ),
        ),
        button,
      ),
    );
  }
  function show(failure) {
    run.followUps = inStepOrder([...run.followUps.filter((f) => f.step !== failure.step), failure]);
    draw();
  }
  slot.show = show;
  slot.exportToNotion = () => exportPage(null);
  draw();
  return slot;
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
    const before = badge.textContent;
    const marked = !stageOf(m.id);
    if (marked) markStage(m.id, statusLabel("processing"));
    run.showStage(stageOf(m.id));
    try {
      await invoke("retry_meeting_processing", { meetingId: m.id });
      showNotice("再処理を開始しました");
    } catch (e) {
      if (marked) clearStage(m.id);
      badge.className = `badge status-${m.status}`;
      badge.textContent = before;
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
  const followUps = followUpNotice(m, run);
  run.followUpSlot = followUps;
  return h(
    "header",
    { class: "meeting-header" },
    h("button", { class: "link-btn", "data-testid": "back", onclick: () => history.length > 1 ? history.back() : go("meetings") }, "‹ 戻る"),
    h(
      "div",
      { class: "meeting-heading" },
      input,
      exportMenu(m, { notion: () => followUps.exportToNotion() }),
      h("button", { class: "btn danger subtle", "data-testid": "delete-meeting", onclick: remove }, "ゴミ箱へ"),
    ),
    problem,
    followUps,
    h("div", { class: "meeting-meta muted" }, badge, " ", meta.join(" · "), problem ? null : retryButton),
    tagChips(m.id),
  );
}

function section(title, items, render = (x) => x, testid = null) {
  if (!items || !items.length) return null;
  return h("div", { class: "notes-section", "data-testid": testid }, h("h3", {}, title), h("ul", {}, items.map((x, i) => h("li", {}, render(x, i)))));
}

// A recogniser's placeholder ("Speaker 2", "speaker_2", "SPEAKER_01",
// "話者2") reads 「話者 2」; a name somebody gave stays as it is.
export function speakerLabel(name) {
  const raw = String(name ?? "").trim();
  if (!raw) return "話者";
  const generic = /^(?:speaker|話者)[ _]*(\d+)$/iu.exec(raw);
  if (!generic) return raw;
  // Two-digit forms count from zero ("SPEAKER_00" is the first speaker).
  const n = Number(generic[1]) + (generic[1].length > 1 && generic[1].startsWith("0") ? 1 : 0);
  return `話者 ${n}`;
}

const LIST_MARKER = /^\s*(?:[-*]\s+|[•・]\s*|\d+[.)．]\s+)/u;

// Summary text as paragraphs, with runs of 「- 」 lines as lists.
function summaryBlocks(entries) {
  const blocks = [];
  let list = null;
  for (const line of entries.flatMap((entry) => String(entry).split("\n"))) {
    if (!line.trim()) continue;
    if (LIST_MARKER.test(line)) {
      if (!list) blocks.push((list = h("ul", { class: "summary-list" })));
      list.append(h("li", {}, line.replace(LIST_MARKER, "")));
    } else {
      list = null;
      blocks.push(h("p", {}, line.trim()));
    }
  }
  return blocks;
}

// The day a deadline names, when it names one: "2025-03-07", "2025/3/7",
// "2025年3月7日", or "3月7日" in the meeting's year. null for "来週" and the like.
function deadlineDay(due, meetingDate) {
  const text = String(due ?? "").trim();
  let y, mo, d;
  const full = /^(\d{4})\s*[-/年]\s*(\d{1,2})\s*[-/月]\s*(\d{1,2})/u.exec(text);
  const short = /^(\d{1,2})\s*[月/]\s*(\d{1,2})\s*日?$/u.exec(text);
  if (full) [y, mo, d] = full.slice(1).map(Number);
  else if (short) {
    const year = new Date(meetingDate || Date.now()).getFullYear();
    if (!Number.isFinite(year)) return null;
    [y, mo, d] = [year, Number(short[1]), Number(short[2])];
  } else return null;
  const day = new Date(y, mo - 1, d);
  return day.getMonth() === mo - 1 ? day : null;
}

// Overdue: the deadline's day is over (today's deadline is still open).
export function isPastDeadline(due, meetingDate, now = new Date()) {
  const day = deadlineDay(due, meetingDate);
  if (!day) return false;
  return day < new Date(now.getFullYear(), now.getMonth(), now.getDate());
}

// The notes' action items paired with the tracked rows of this meeting:
// the same task first, then the row at the same place.
function pairTracked(items, tracked) {
  const free = new Set(tracked.keys());
  const take = (i) => (i !== undefined && free.delete(i) ? tracked[i] : null);
  const paired = items.map((a) => take([...free].find((i) => tracked[i].task === a.task)));
  return paired.map((row, i) => row ?? (items.length === tracked.length ? take(i) : null));
}

// Text that turns into a field on click (or its ✎ button): what is typed is
// saved as it is typed (save(value, false), quietly), Enter or leaving the
// field saves it for good (save(value, true)), Escape puts the text back.
// Where a click means something else (a transcript line plays from there),
// only the button edits. A failed save keeps the field open with what was
// typed; a field drawn again under the same key while it was being edited
// opens again with what was typed.
function editableText(display, text, save, { testid, key, multiline = false, label = "編集", clickToEdit = true }) {
  const wrap = h("span", { class: multiline ? "editable block" : "editable", "data-testid": testid });
  const view = h("span", { class: "editable-view", title: clickToEdit ? "クリックして編集" : undefined }, display);
  const button = h("button", { class: "edit-btn", type: "button", title: label, "aria-label": label, "data-testid": `${testid}-edit` }, "✎");
  wrap.append(view, button);
  let field = null;
  function open(e) {
    e?.stopPropagation();
    if (field) return;
    field = h(multiline ? "textarea" : "input", { class: "editable-field", "data-testid": `${testid}-input`, rows: multiline ? "4" : undefined,
      title: multiline ? "Enter で保存、Shift+Enter で改行、Esc で取り消し" : "Enter で保存、Esc で取り消し" });
    // Whether a quiet save changed the stored text since the field opened.
    let changed = false;
    const typing = autosave(field, {
      key: key ?? Symbol(testid),
      stored: text,
      save: async (value) => {
        await save(value, false);
        changed = value !== text;
      },
      saveOnBlur: false,
    });
    let busy = false;
    const close = () => {
      typing.forget();
      field?.replaceWith(view);
      field = null;
      button.hidden = false;
    };
    const finish = async (value) => {
      if (busy || !field) return;
      if (value === text && !changed) return close();
      busy = true;
      field.disabled = true;
      try {
        typing.forget();
        await save(value, true);
        text = value;
        changed = false;
        close();
      } catch (err) {
        showError("保存できませんでした", err);
        if (field) {
          field.disabled = false;
          field.focus();
        }
      } finally {
        busy = false;
      }
    };
    field.addEventListener("click", (ev) => ev.stopPropagation());
    field.addEventListener("keydown", (ev) => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        // What the quiet saves stored is put back as it was.
        if (changed) finish(text);
        else {
          busy = true;
          close();
          busy = false;
        }
      } else if (ev.key === "Enter" && !ev.isComposing && !(multiline && ev.shiftKey)) {
        ev.preventDefault();
        finish(field.value);
      }
    });
    field.addEventListener("blur", () => {
      if (!busy && field) finish(field.value);
    });
    view.replaceWith(field);
    button.hidden = true;
    field.focus();
  }
  if (clickToEdit) view.addEventListener("click", open);
  button.addEventListener("click", open);
  if (key && wasEditing(key)) open();
  return wrap;
}

// Notes again from the stored transcript; the run's events redraw the view.
function regenerateButton(m, onStart) {
  const button = h("button", {
    class: "btn primary",
    "data-testid": "regenerate-notes",
    onclick: async () => {
      button.disabled = true;
      const marked = !stageOf(m.id);
      if (marked) markStage(m.id, "ノート作成中");
      try {
        await invoke("regenerate_meeting_notes", { meetingId: m.id });
        onStart();
      } catch (e) {
        if (marked) clearStage(m.id);
        button.disabled = false;
        showError("ノートを再生成できませんでした", e);
      }
    },
  }, "ノートを再生成");
  return button;
}

function notesPanel(result, m, run, tracked, refresh) {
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
  // Each field is saved whole, quietly while it is typed; once the edit
  // ends the panel is drawn again from the store.
  const saveField = async (field, value, final = true) => {
    await invoke("update_note_field", { meetingId: m.id, field, value });
    if (!final) return;
    showNotice("ノートを保存しました");
    refresh();
  };
  const keyOf = (name) => `notes:${m.id}:${name}`;
  const replaced = (list, i, value) => list.map((x, k) => (k === i ? value.replace(/\s*\n\s*/gu, " ") : x)).join("\n");
  const summary = notes.summary || [];
  const summaryText = summary.join(summary.some((p) => p.includes("\n")) ? "\n\n" : "\n");
  const items = notes.action_items || [];
  const rows = pairTracked(items, tracked);
  const tasks = items.map((a) => a.task);
  const summaryEditor = editableText(summaryBlocks(summary), summaryText, (v, final) => saveField("summary", v, final), {
    testid: "summary-edit-area",
    key: keyOf("summary"),
    multiline: true,
    label: "要約を編集",
  });
  panel.append(
    h("div", { class: "notes-section", "data-testid": "notes-summary" }, h("h3", {}, "要約"), summaryEditor),
    section("決定事項", notes.decisions, (d, i) =>
      editableText(d, d, (v, final) => saveField("decisions", replaced(notes.decisions, i, v), final), {
        testid: "decision",
        key: keyOf(`decision:${i}`),
        label: "決定事項を編集",
      }),
      "notes-decisions",
    ) || "",
    section("アクションアイテム", items, (a, i) => actionItem(a, rows[i], m, {
      key: keyOf(`action:${i}`),
      saveTask: async (v, final) => {
        const task = v.replace(/\s*\n\s*/gu, " ").trim();
        await saveField("action_items", replaced(tasks, i, v), final);
        if (!final) return;
        // The task list shows the same item: it follows the new wording.
        const row = rows[i];
        if (row && task) {
          await invoke("update_action_item", {
            id: row.id, task, assignee: row.assignee, deadline: row.deadline, priority: row.priority, project: row.project,
          }).catch((e) => showError("タスク一覧の項目を更新できませんでした", e));
          refresh();
        }
      },
    }), "notes-actions") || "",
    items.length && tracked.length ? notionRowsButton(m.id) : "",
    section("提案", notes.suggestions) || "",
    section("未解決のトピック", notes.open_topics) || "",
    ...(notes.topics || []).map((t) => section(t.title, t.bullets) || ""),
  );
  return panel;
}

// One action item: its done box (through the task list's item), its text
// (editable), its owner and its deadline, red only once the day is over.
function actionItem(a, row, m, { key, saveTask }) {
  const owner = row?.assignee || a.owner;
  const due = row ? row.deadline : a.due;
  let done = row ? Boolean(row.done) : Boolean(a.done);
  const line = h("span", { class: done ? "action done" : "action", "data-testid": "action-item" });
  const box = h("input", {
    type: "checkbox",
    class: "check",
    checked: done,
    disabled: !row,
    "data-testid": "action-done",
    "aria-label": "完了",
    title: row ? "完了にする" : "この項目はタスク一覧にないため完了にできません",
  });
  box.addEventListener("change", async () => {
    const want = box.checked;
    box.disabled = true;
    try {
      await invoke("mark_action_item_done", { id: row.id, done: want });
      done = want;
      line.classList.toggle("done", done);
      showNotice(done ? "完了にしました" : "未完了に戻しました");
    } catch (e) {
      box.checked = done;
      showError("完了の状態を変更できませんでした", e);
    } finally {
      box.disabled = false;
    }
  });
  const overdue = !done && isPastDeadline(due, m.date || m.created_at);
  line.append(
    box,
    " ",
    editableText(a.task, a.task, saveTask, { testid: "action-task", key, label: "アクションアイテムを編集" }),
    owner ? h("span", { class: "muted" }, `（${speakerLabel(owner)}）`) : "",
    due ? h("span", { class: overdue ? "due overdue" : "due", "data-testid": "action-due" }, `期限: ${due}`) : "",
  );
  return line;
}

// The memo saves itself as it is typed (and at once when the view is left
// or drawn again, or the window hides); the button saves at once too.
const MEMO_STATES = { saving: "保存中…", saved: "保存しました", failed: "保存できませんでした" };

function memoPanel(meetingId, result) {
  const loaded = result.status === "fulfilled";
  const area = h("textarea", {
    class: "memo",
    "data-testid": "user-notes",
    rows: "5",
    placeholder: "このミーティングについての自分用メモ",
    // A memo that could not be read is not written over.
    disabled: !loaded,
  });
  const state = h("span", { class: "muted memo-state", role: "status", "data-testid": "user-notes-state" });
  const memo = autosave(area, {
    key: `memo:${meetingId}`,
    stored: loaded ? result.value ?? "" : "",
    save: (notes) => invoke("set_user_notes", { meetingId, notes }),
    failMessage: "メモを保存できませんでした",
    onState: (s) => {
      state.textContent = MEMO_STATES[s] ?? "";
    },
  });
  const button = h("button", {
    class: "btn primary",
    "data-testid": "save-user-notes",
    disabled: !loaded,
    onclick: async () => {
      button.disabled = true;
      try {
        if (await memo.flush()) showNotice("メモを保存しました");
      } finally {
        button.disabled = false;
      }
    },
  }, "メモを保存");
  if (!loaded) showError("メモを読み込めませんでした", result.reason);
  return h("section", { class: "panel" }, h("h2", {}, "メモ"), area, h("div", { class: "panel-actions" }, state, button));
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
      value: segment.speaker ? speakerLabel(segment.speaker) : "",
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
        speakerLabel(s.speaker),
      ),
      h(
        "span",
        { class: "seg-text" },
        editableText(s.text, s.text, async (v, final) => {
          await invoke("update_segment", { segmentId: s.id, newText: v });
          s.text = v;
          if (final) showNotice("発言を保存しました");
        }, { testid: "segment-text", key: `segment:${s.id}`, label: "発言を編集", clickToEdit: false }),
      ),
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
