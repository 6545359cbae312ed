// Settings > クラウドの会議動画: how long a meeting video's cloud copy is
// kept, whether the copy on this computer goes once the upload is
// confirmed, and freeing this computer's disk of videos already in the cloud.
import { invoke } from "../quil-api.js";
import { h, showError, showNotice } from "../lib/dom.js";
import { savePreference } from "../lib/preferences.js";

const RETENTION_DAYS = [30, 90, 180, 365];

export function videoCloudPanel(prefs) {
  const current = RETENTION_DAYS.includes(Number(prefs.video_retention_days)) ? Number(prefs.video_retention_days) : 365;
  const retention = h("select", { id: "pref-video_retention_days", "data-testid": "pref-video_retention_days" },
    RETENTION_DAYS.map((days) => h("option", { value: String(days), selected: days === current }, `${days}日`)));
  let lastRetention = retention.value;
  retention.addEventListener("change", async () => {
    if (await savePreference("video_retention_days", Number(retention.value), retention)) lastRetention = retention.value;
    else retention.value = lastRetention;
  });

  const deleteLocal = h("input", { type: "checkbox", class: "switch", id: "pref-video_delete_local_after_upload",
    "data-testid": "pref-video_delete_local_after_upload", checked: Boolean(prefs.video_delete_local_after_upload) });
  deleteLocal.addEventListener("change", async () => {
    const wanted = deleteLocal.checked;
    if (!(await savePreference("video_delete_local_after_upload", wanted, deleteLocal))) deleteLocal.checked = !wanted;
  });

  const migrate = h("button", { type: "button", class: "btn", "data-testid": "video-migrate" }, "クラウドにある動画をこの PC から削除");
  migrate.addEventListener("click", async () => {
    migrate.disabled = true;
    try {
      const r = await invoke("migrate_local_videos_to_cloud");
      const rest = r.remaining > 0 ? `（残り ${r.remaining} 件はもう一度押すと続けます）` : "";
      const failed = r.failed > 0 ? ` ${r.failed} 件はクラウドのコピーを確認できなかったため残しました。` : "";
      showNotice(`${r.migrated} 件の動画をクラウドのみにしました${rest}。${failed}`);
    } catch (e) {
      showError("動画をクラウドに移せませんでした", e);
    } finally {
      migrate.disabled = false;
    }
  });

  return h("section", { class: "panel settings-group", id: "video-cloud", "data-testid": "video-cloud-settings" },
    h("h2", {}, "クラウドの会議動画"),
    h("p", { class: "muted" }, "サインイン中は、会議動画をクラウドにもアップロードし、ほかの端末やチームで再生できるようにします。"),
    h("div", { class: "setting-row kind-select" }, h("label", { for: "pref-video_retention_days" }, "クラウドの保存期間"), retention),
    h("div", { class: "setting-row kind-bool" },
      h("label", { for: "pref-video_delete_local_after_upload" }, "アップロードが済んだらこの PC の動画を削除する"), deleteLocal),
    h("div", { class: "setting-row" }, h("span", {}, "ディスクを空ける"), migrate));
}
