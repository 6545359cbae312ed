// Display forms of dates, lengths and states, in Japanese.

const dateFormat = new Intl.DateTimeFormat("ja-JP", {
  year: "numeric",
  month: "short",
  day: "numeric",
  weekday: "short",
  hour: "2-digit",
  minute: "2-digit",
});

// "2025年3月1日(土) 09:15"; the text as given when it is no date; "" for none.
export function formatDate(text) {
  if (!text) return "";
  // SQLite's CURRENT_TIMESTAMP ("2025-03-01 09:15:42") is UTC without a zone.
  const normal = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?$/.test(text) ? text.replace(" ", "T") + "Z" : text;
  const date = new Date(normal);
  return Number.isNaN(date.getTime()) ? text : dateFormat.format(date);
}

// The day a meeting belongs to, for grouping the list: "2025年3月1日(土)".
export function formatDay(text) {
  const full = formatDate(text);
  const cut = full.lastIndexOf(" ");
  return cut > 0 ? full.slice(0, cut) : full;
}

// 42 -> "42秒", 754 -> "12分34秒", 3720 -> "1時間2分".
export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || seconds < 0) return "";
  const s = Math.round(seconds);
  if (s < 60) return `${s}秒`;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  if (hours > 0) return `${hours}時間${minutes}分`;
  const rest = s % 60;
  return rest ? `${minutes}分${rest}秒` : `${minutes}分`;
}

// Seconds into the recording: "3:07", "1:02:03".
export function formatOffset(seconds) {
  const s = Math.max(0, Math.floor(seconds || 0));
  const hours = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(mm).padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}

const STATUS = {
  recording: "録音中",
  processing: "処理中",
  ready: "完了",
  error: "エラー",
  interrupted: "中断",
};

export function statusLabel(status) {
  return STATUS[status] || status || "";
}

export function meetingTitle(meeting) {
  const title = (meeting.title ?? meeting.meeting_title ?? "").trim();
  return title || "無題のミーティング";
}
