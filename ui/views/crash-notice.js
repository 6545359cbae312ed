// After Quil ended unexpectedly, the next run says so at the top of the main
// window, with where the crash log is; the user can close the notice.
import { invoke } from "../quil-api.js";
import { h } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";

export function crashNoticeText(notice) {
  const when = formatDate(notice.crashed_at);
  const what =
    notice.crashes > 1
      ? `前回の起動以降、Quil が ${notice.crashes} 回予期せず終了しました（最後: ${when}）。`
      : `前回、Quil が予期せず終了しました（${when}）。`;
  return `${what}詳細はクラッシュログに記録されています: `;
}

export async function showCrashNotice() {
  let notice;
  try {
    notice = await invoke("get_crash_notice");
  } catch {
    return; // no notice is better than a wrong one
  }
  if (!notice || document.querySelector("[data-testid=crash-notice]")) return;
  const banner = h(
    "div",
    { class: "crash-notice", role: "status", "data-testid": "crash-notice" },
    h("span", {}, crashNoticeText(notice), h("code", { "data-testid": "crash-log-path" }, notice.log_path)),
    h("button", { class: "crash-notice-close", "data-testid": "crash-notice-close", onclick: () => banner.remove() }, "閉じる"),
  );
  (document.querySelector("main.content") || document.body).prepend(banner);
}
