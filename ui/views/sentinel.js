// センチネル: titles and subreddits watched for what people say about them.
// Watches are added one at a time or many at once (one a line, the first
// 20), switched off and on, and removed; a crawl runs hourly by itself
// when local crawling is on, or now on request. The collected signals are
// shown sorted by importance with their reasons and suggested actions, and
// a tracked title's daily buzz and timeline events are counted from them.
// The backend acts for the signed-in user whatever user the page names.
import { invoke } from "../quil-api.js";
import { confirmDialog, fill, h, showError, showNotice } from "../lib/dom.js";
import { formatDate } from "../lib/format.js";

const USER = "local";
const LOOKBACKS = [
  [24, "直近 24 時間"],
  [72, "直近 3 日"],
  [168, "直近 7 日"],
];
const CLASSES = [
  ["critical", "重要"],
  ["normal", "通常"],
  ["archive", "アーカイブ"],
];
const EVENT_TYPES = {
  broadcast_start: "放送開始",
  movie_release: "劇場公開",
  pv_publish: "PV・トレーラー",
  manga_volume: "単行本発売",
  event_appearance: "イベント出演",
  license_announce: "ライセンス発表",
  other: "その他",
};
const KIND_LABELS = { topic: "作品", subreddit: "サブレディット" };

// A link only for http and https addresses from outside; plain text otherwise.
function outsideLink(url, text) {
  let protocol = "";
  try {
    protocol = new URL(url).protocol;
  } catch {
    // not an address
  }
  if (protocol !== "https:" && protocol !== "http:") return h("span", {}, text);
  return h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, text);
}

function section(title, ...body) {
  return h("section", { class: "dash-section" }, h("h2", {}, title), ...body);
}

function isoDay(offsetDays) {
  const d = new Date(Date.now() + offsetDays * 86400000);
  return d.toISOString().slice(0, 10);
}

export async function renderSentinel(root, params, { isCurrent }) {
  // ---- watches
  const watches = h("div", { "data-testid": "sentinel-watches" });
  const loadWatches = async () => {
    try {
      const list = await invoke("sentinel_list_watches", { userId: USER });
      if (!isCurrent()) return;
      fill(
        watches,
        list.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "対象"), h("th", {}, "種類"), h("th", {}, "登録日時"), h("th", {}, "状態"), h("th", {}, "")),
              list.map((w) =>
                h("tr", { "data-testid": "sentinel-watch", "data-watch-id": String(w.id) },
                  h("td", { class: "task-title" }, w.watch_type === "subreddit" ? `r/${w.topic}` : w.topic),
                  h("td", {}, KIND_LABELS[w.watch_type] ?? w.watch_type),
                  h("td", {}, formatDate(w.created_at)),
                  h("td", { "data-testid": "sentinel-watch-state" }, w.enabled ? "巡回中" : "停止中"),
                  h("td", { class: "button-row" },
                    h("button", {
                      class: "btn",
                      "data-testid": "sentinel-watch-toggle",
                      onclick: async () => {
                        try {
                          await invoke("sentinel_toggle_watch", { watchId: w.id, enabled: !w.enabled });
                          await loadWatches();
                        } catch (e) {
                          showError("ウォッチを切り替えられませんでした", e);
                        }
                      },
                    }, w.enabled ? "停止" : "再開"),
                    h("button", {
                      class: "btn danger",
                      "data-testid": "sentinel-watch-remove",
                      onclick: async () => {
                        if (!(await confirmDialog(`「${w.topic}」のウォッチを削除しますか？集めたシグナルは残ります。`, "削除", true))) return;
                        try {
                          await invoke("sentinel_remove_watch", { watchId: w.id });
                          await loadWatches();
                        } catch (e) {
                          showError("ウォッチを削除できませんでした", e);
                        }
                      },
                    }, "削除")))))
          : h("p", { class: "muted" }, "ウォッチはまだありません"),
      );
    } catch (e) {
      showError("ウォッチを読み込めませんでした", e);
    }
  };

  const topic = h("input", { type: "text", class: "title-input", "data-testid": "sentinel-topic", placeholder: "作品名 (例: 葬送のフリーレン)", "aria-label": "作品名" });
  const addOne = async () => {
    if (topic.value.trim() === "") return showError("作品名を入力してください");
    try {
      await invoke("sentinel_add_watch", { userId: USER, vertical: "anime-ip", topic: topic.value.trim() });
      topic.value = "";
      await loadWatches();
    } catch (e) {
      showError("ウォッチを追加できませんでした", e);
    }
  };
  const bulk = h("textarea", { rows: 4, "data-testid": "sentinel-bulk", placeholder: "1 行に 1 作品 (最大 20 件)", "aria-label": "まとめて追加する作品" });
  const addMany = async () => {
    const topics = bulk.value.split("\n").map((t) => t.trim()).filter((t) => t !== "");
    if (topics.length === 0) return showError("作品名を 1 行に 1 つずつ入力してください");
    try {
      const added = await invoke("sentinel_bulk_add_watches", { userId: USER, vertical: "anime-ip", topics });
      showNotice(`${added.length} 件のウォッチを登録しました${topics.length > 20 ? " (21 件目以降は登録されません)" : ""}`);
      bulk.value = "";
      await loadWatches();
    } catch (e) {
      showError("ウォッチをまとめて追加できませんでした", e);
    }
  };
  const addBenchmark = async () => {
    try {
      const added = await invoke("sentinel_bootstrap_benchmark_watches", { userId: USER });
      showNotice(`ベンチマーク作品 ${added.length} 件をウォッチしています`);
      await loadWatches();
    } catch (e) {
      showError("ベンチマーク作品を追加できませんでした", e);
    }
  };
  const runButton = h("button", { class: "btn primary", "data-testid": "sentinel-run-now" }, "今すぐ巡回");
  const runResult = h("span", { class: "muted", "data-testid": "sentinel-run-result" });
  runButton.onclick = async () => {
    runButton.disabled = true;
    fill(runResult, "巡回中…");
    try {
      const added = await invoke("sentinel_run_now", { userId: USER });
      fill(runResult, `新しいシグナル ${added} 件`);
      await loadSignals();
    } catch (e) {
      fill(runResult);
      showError("巡回できませんでした", e);
    } finally {
      runButton.disabled = false;
    }
  };

  // ---- triage
  const lookback = h("select", { "data-testid": "sentinel-lookback", "aria-label": "期間" }, LOOKBACKS.map(([v, l]) => h("option", { value: String(v) }, l)));
  const triage = h("div", { class: "sentinel-triage", "data-testid": "sentinel-triage" });
  const loadSignals = async () => {
    try {
      const classified = await invoke("sentinel_classified_signals", { userId: USER, lookbackHours: Number(lookback.value) });
      if (!isCurrent()) return;
      fill(
        triage,
        CLASSES.map(([key, label]) =>
          h("div", { class: "dash-card", "data-testid": `sentinel-class-${key}` },
            h("h3", {}, `${label} (${classified[key].length})`),
            classified[key].length
              ? classified[key].map((s) =>
                  h("div", { class: "sentinel-signal", "data-testid": "sentinel-signal" },
                    h("div", { class: "task-title" }, s.url ? outsideLink(s.url, s.title) : s.title),
                    h("div", { class: "muted" }, `${s.source} ・ ${formatDate(s.timestamp)}`),
                    h("div", { "data-testid": "sentinel-signal-reason" }, s.reason),
                    s.suggested_action ? h("div", { class: "sentinel-action", "data-testid": "sentinel-signal-action" }, `推奨アクション: ${s.suggested_action}`) : null))
              : h("p", { class: "muted" }, "該当なし"))),
      );
    } catch (e) {
      showError("シグナルを読み込めませんでした", e);
    }
  };
  lookback.onchange = loadSignals;

  // ---- buzz and timeline of a tracked title
  const ipId = h("input", { type: "text", "data-testid": "sentinel-buzz-ip", placeholder: "作品 ID (例: frieren)", "aria-label": "作品 ID" });
  const buzzTopic = h("input", { type: "text", "data-testid": "sentinel-buzz-topic", placeholder: "シグナルのトピック", "aria-label": "トピック" });
  const fromDate = h("input", { type: "date", value: isoDay(-30), "data-testid": "sentinel-buzz-from", "aria-label": "開始日" });
  const toDate = h("input", { type: "date", value: isoDay(0), "data-testid": "sentinel-buzz-to", "aria-label": "終了日" });
  const buzz = h("div", { "data-testid": "sentinel-buzz" });
  const loadBuzz = async () => {
    if (ipId.value.trim() === "") return showError("作品 ID を入力してください");
    try {
      const args = { userId: USER, ipId: ipId.value.trim(), fromDate: fromDate.value, toDate: toDate.value };
      const [metrics, events] = await Promise.all([invoke("list_buzz_metrics", args), invoke("list_timeline_events", args)]);
      if (!isCurrent()) return;
      const most = Math.max(1, ...metrics.map((m) => m.mention_count));
      fill(
        buzz,
        metrics.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "日付"), h("th", {}, "ソース"), h("th", {}, "言及数"), h("th", {}, "")),
              metrics.map((m) =>
                h("tr", { "data-testid": "sentinel-buzz-row" },
                  h("td", {}, m.bucket_date), h("td", {}, m.source), h("td", {}, String(m.mention_count)),
                  h("td", {}, h("span", { class: "dash-bar" }, h("span", { class: "dash-bar-fill", style: `width: ${Math.round((m.mention_count / most) * 100)}%` }))))))
          : h("p", { class: "muted" }, "この期間のバズはありません"),
        h("h3", {}, "タイムライン"),
        events.length
          ? h("ul", {}, events.map((e) =>
              h("li", { "data-testid": "sentinel-event" }, `${e.event_date} ${EVENT_TYPES[e.event_type] ?? e.event_type}: `,
                e.source_url ? outsideLink(e.source_url, e.title) : e.title)))
          : h("p", { class: "muted" }, "この期間のイベントはありません"),
      );
    } catch (e) {
      showError("バズ推移を読み込めませんでした", e);
    }
  };
  const aggregate = async () => {
    if (ipId.value.trim() === "" || buzzTopic.value.trim() === "") return showError("作品 ID とトピックを入力してください");
    try {
      const rows = await invoke("aggregate_buzz_from_sentinel", { userId: USER, ipId: ipId.value.trim(), topic: buzzTopic.value.trim(), days: 90 });
      showNotice(`${rows} 日分のバズを集計しました`);
      await loadBuzz();
    } catch (e) {
      showError("バズを集計できませんでした", e);
    }
  };
  const crawlTitles = async () => {
    try {
      const s = await invoke("animeip_crawl_now", {});
      showNotice(`追跡作品を集計しました: バズ ${s.buzz_rows} 件 ・ 新しいイベント ${s.events_added} 件`);
      if (ipId.value.trim() !== "") await loadBuzz();
    } catch (e) {
      showError("追跡作品を集計できませんでした", e);
    }
  };

  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "センチネル"), h("span", { class: "muted" }, "作品とサブレディットの反応を巡回します")),
    section("ウォッチ",
      h("div", { class: "button-row" }, topic, h("button", { class: "btn", "data-testid": "sentinel-add", onclick: addOne }, "追加"), runButton, runResult),
      h("div", { class: "button-row" }, bulk, h("button", { class: "btn", "data-testid": "sentinel-bulk-add", onclick: addMany }, "まとめて追加"),
        h("button", { class: "btn", "data-testid": "sentinel-benchmark", onclick: addBenchmark }, "ベンチマーク作品を追加")),
      watches),
    section("トリアージ", h("div", { class: "button-row" }, lookback, h("button", { class: "btn", "data-testid": "sentinel-refresh", onclick: loadSignals }, "更新")), triage),
    section("バズ推移",
      h("div", { class: "button-row" }, ipId, buzzTopic, fromDate, "〜", toDate,
        h("button", { class: "btn", "data-testid": "sentinel-buzz-show", onclick: loadBuzz }, "表示"),
        h("button", { class: "btn", "data-testid": "sentinel-buzz-aggregate", onclick: aggregate }, "集計する"),
        h("button", { class: "btn", "data-testid": "sentinel-title-crawl", onclick: crawlTitles }, "追跡作品を今すぐ集計")),
      buzz),
  );
  await Promise.all([loadWatches(), loadSignals()]);
}
