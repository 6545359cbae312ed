// センチネル: titles and subreddits watched for what people say about them.
// Watches are added one at a time or many at once (one a line, the first
// 20), switched off and on, and removed; a crawl runs hourly by itself
// when local crawling is on, or now on request. The collected signals are
// shown sorted by importance with their reasons and suggested actions, and
// a tracked title's daily buzz and timeline events are counted from them
// (or entered by hand); the newest signals are listed as they came.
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
  // A figure or an event the crawl cannot see (a count from elsewhere, an
  // announcement) is entered by hand for the title of 作品 ID.
  const manualSource = h("input", { type: "text", value: "manual", "data-testid": "sentinel-manual-source", "aria-label": "ソース" });
  const manualDate = h("input", { type: "date", value: isoDay(0), "data-testid": "sentinel-manual-date", "aria-label": "日付" });
  const manualCount = h("input", { type: "number", min: "0", step: "1", "data-testid": "sentinel-manual-count", "aria-label": "言及数", placeholder: "言及数" });
  const recordMetric = async () => {
    const count = manualCount.value.trim();
    if (ipId.value.trim() === "") return showError("作品 ID を入力してください");
    if (!/^[0-9]+$/.test(count) || Number(count) > 4294967295) return showError("言及数は 0 以上の整数で入力してください");
    if (manualSource.value.trim() === "" || manualDate.value === "") return showError("ソースと日付を入力してください");
    try {
      await invoke("record_buzz_metric", {
        userId: USER,
        metric: { ip_id: ipId.value.trim(), source: manualSource.value.trim(), bucket_date: manualDate.value, mention_count: Number(count) },
      });
      showNotice("バズを記録しました");
      manualCount.value = "";
      await loadBuzz();
    } catch (e) {
      showError("バズを記録できませんでした", e);
    }
  };
  const eventType = h("select", { "data-testid": "sentinel-event-type", "aria-label": "イベントの種類" },
    Object.entries(EVENT_TYPES).map(([value, label]) => h("option", { value }, label)));
  const eventTitle = h("input", { type: "text", "data-testid": "sentinel-event-title", placeholder: "イベント名", "aria-label": "イベント名" });
  const eventDate = h("input", { type: "date", value: isoDay(0), "data-testid": "sentinel-event-date", "aria-label": "イベントの日付" });
  const eventUrl = h("input", { type: "url", "data-testid": "sentinel-event-url", placeholder: "https://… (任意)", "aria-label": "出典 URL" });
  const addEvent = async () => {
    if (ipId.value.trim() === "") return showError("作品 ID を入力してください");
    if (eventTitle.value.trim() === "" || eventDate.value === "") return showError("イベント名と日付を入力してください");
    const url = eventUrl.value.trim();
    if (url !== "" && !/^https?:\/\//i.test(url)) return showError("出典 URL は http:// か https:// で始めてください");
    try {
      await invoke("add_timeline_event", {
        userId: USER,
        event: {
          ip_id: ipId.value.trim(), event_type: eventType.value, title: eventTitle.value.trim(), event_date: eventDate.value,
          source: url === "" ? "manual" : null, source_url: url === "" ? null : url,
        },
      });
      showNotice("イベントを追加しました");
      eventTitle.value = "";
      eventUrl.value = "";
      await loadBuzz();
    } catch (e) {
      showError("イベントを追加できませんでした", e);
    }
  };

  // ---- the newest signals the crawls stored, as they came
  const recent = h("div", { "data-testid": "sentinel-recent" });
  const loadRecent = async () => {
    try {
      const signals = await invoke("sentinel_recent_signals", { userId: USER, limit: 20 });
      if (!isCurrent()) return;
      fill(recent, signals.length
        ? h("ul", {}, signals.map((s) =>
            h("li", { "data-testid": "sentinel-recent-signal" },
              s.url ? outsideLink(s.url, s.title) : s.title,
              h("span", { class: "muted" }, ` ${s.topic} ・ ${s.signal_kind} ・ ${formatDate(s.captured_at)}`))))
        : h("p", { class: "muted" }, "まだシグナルはありません"));
    } catch (e) {
      fill(recent);
      showError("最近のシグナルを読み込めませんでした", e);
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
      h("div", { class: "button-row" }, "バズを手入力:", manualSource, manualDate, manualCount,
        h("button", { class: "btn", "data-testid": "sentinel-manual-record", onclick: recordMetric }, "記録")),
      h("div", { class: "button-row" }, "イベントを追加:", eventType, eventTitle, eventDate, eventUrl,
        h("button", { class: "btn", "data-testid": "sentinel-event-add", onclick: addEvent }, "追加")),
      buzz),
    section("最近のシグナル",
      h("div", { class: "button-row" }, h("button", { class: "btn", "data-testid": "sentinel-recent-refresh", onclick: loadRecent }, "更新")),
      recent),
  );
  await Promise.all([loadWatches(), loadSignals(), loadRecent()]);
}
