// How far each meeting's processing has come, from the pipeline's events:
// the stage a run announced last, until the run ends. The pages show it in
// place of the bare 処理中 and keep 「再処理」 off meanwhile.

const STAGES = {
  "pipeline://started": "文字起こし中",
  "pipeline://transcribed": "ノート作成中",
};
const ENDS = new Set(["pipeline://notes-ready", "pipeline://notes-failed"]);

const stages = new Map();
// The meetings whose run this page heard end, until one of theirs starts
// again: the backend answers "running" until the run has let go of the
// meeting, a moment after its last event, and a view drawn on that last
// event must not wait for a run that is over.
const ended = new Set();

// The meeting an event is about: its payload is the id, or {meetingId, ...}.
export function eventMeetingId(payload) {
  return typeof payload === "string" ? payload : payload?.meetingId || payload?.meeting_id || "";
}

// Takes one event into account; true when it ended a run.
export function trackProgress(event, payload) {
  const id = eventMeetingId(payload);
  if (!id) return false;
  if (event in STAGES) {
    stages.set(id, STAGES[event]);
    ended.delete(id);
  }
  if (!ENDS.has(event)) return false;
  stages.delete(id);
  ended.add(id);
  return true;
}

// A run this page is about to start. Marked before the command is sent:
// a short run's events (its end among them) can arrive before the
// command's reply, and a mark made after them would never be cleared.
export function markStage(meetingId, stage) {
  stages.set(meetingId, stage);
  ended.delete(meetingId);
}

// The run the page asked for was refused: nothing will end it.
export function clearStage(meetingId) {
  stages.delete(meetingId);
}

// The stage text while a run of the meeting goes on; null otherwise.
export function stageOf(meetingId) {
  return stages.get(meetingId) ?? null;
}

// Whether this page heard the meeting's last run end, and none start since.
export function runEnded(meetingId) {
  return ended.has(meetingId);
}
