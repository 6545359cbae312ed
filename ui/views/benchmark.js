// ベンチマーク: the benchmark titles' timeline. A CSV file is imported
// (the default file in Downloads, or one chosen in the program's open
// dialog: the only way a page names a file), the events are listed with
// filters, reviewed one by one against their sources, and those that
// failed review are counted first and then deleted.
import { invoke } from "../quil-api.js";
import { listen } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { benchmarkAnalysisSections } from "./benchmark-analysis.js";

const LAYERS = [
  ["", "すべての層"],
  ["action", "施策"],
  ["reaction", "反応"],
  ["metric", "指標"],
];
const STATUSES = [
  ["valid", "一致"],
  ["partial", "一部一致"],
  ["mismatch", "不一致"],
  ["unreachable", "確認不可"],
];
const DELETABLE = [
  ["mismatch", "不一致"],
  ["unreachable", "確認不可"],
  ["partial", "一部一致"],
];

// A source link from the imported file: a link only for http and https, so
// a text such as "javascript:..." can never run in the page; plain text
// otherwise.
function sourceLink(url) {
  let protocol = "";
  try {
    protocol = new URL(url).protocol;
  } catch {
    // not an address: shown as text
  }
  if (protocol !== "https:" && protocol !== "http:") return h("span", { class: "muted" }, url);
  return h("a", { href: url, target: "_blank", rel: "noopener noreferrer" }, url);
}

function section(title, ...body) {
  return h("section", { class: "dash-section" }, h("h2", {}, title), ...body);
}

const SNS_SOURCES = [
  ["reddit", "Reddit"],
  ["youtube", "YouTube"],
  ["mal", "MyAnimeList"],
  ["anilist", "AniList"],
  ["tiktok", "TikTok"],
  ["x_nitter", "X"],
  ["instagram", "Instagram"],
];

// 指標の更新 and 過去の SNS 取り込み: the events' figures brought up to date
// from YouTube, Reddit and TikTok, and past posts of the benchmark titles
// back-filled into the signals (minutes long; its progress is shown as it
// goes), with the back-filled signals listed.
function sourceSections({ isCurrent, afterRefresh }) {
  const refreshIp = h("input", { type: "text", "data-testid": "bench-refresh-ip", placeholder: "作品 ID (空欄: すべて)", "aria-label": "更新する作品 ID" });
  const refreshReport = h("div", { "data-testid": "bench-refresh-report" });
  const refreshButton = h("button", { class: "btn primary", "data-testid": "bench-refresh" }, "指標を更新");
  refreshButton.onclick = async () => {
    refreshButton.disabled = true;
    fill(refreshReport, h("p", { class: "muted" }, "更新中…"));
    try {
      const r = await invoke("refresh_event_metrics", { ipId: refreshIp.value.trim() === "" ? null : refreshIp.value.trim() });
      fill(
        refreshReport,
        h("p", { "data-testid": "bench-refresh-summary" }, `更新 ${r.updated} 件 ・ スキップ ${r.skipped} 件 ・ 失敗 ${r.failed} 件`),
        r.errors.length ? h("ul", { class: "failure" }, r.errors.map((line) => h("li", { "data-testid": "bench-refresh-error" }, line))) : null,
      );
      await afterRefresh();
    } catch (e) {
      fill(refreshReport);
      showError("指標を更新できませんでした", e);
    } finally {
      refreshButton.disabled = false;
    }
  };

  const progress = h("p", { class: "muted", "data-testid": "bench-crawl-progress" });
  const crawlReport = h("div", { "data-testid": "bench-crawl-report" });
  const crawlButton = h("button", { class: "btn primary", "data-testid": "bench-crawl" }, "取り込みを開始");
  // The crawl takes minutes: the call answers once it has started, and
  // where it is and how it ended come as events. Only one runs at a time;
  // a second start is refused with a message.
  let stopCrawlEvents = [];
  const endCrawl = () => {
    for (const stop of stopCrawlEvents) stop();
    stopCrawlEvents = [];
    crawlButton.disabled = false;
  };
  const showCrawlReport = (r) => {
    progress.textContent = "完了しました";
    fill(
      crawlReport,
      h("p", { "data-testid": "bench-crawl-summary" }, `取得 ${r.total_fetched} 件 ・ 追加 ${r.total_inserted} 件`),
      h("table", { class: "audit-table" },
        h("tr", {}, SNS_SOURCES.map(([, label]) => h("th", {}, label))),
        h("tr", {}, SNS_SOURCES.map(([key]) => h("td", { "data-testid": `bench-crawl-${key}` }, `${r.per_source[key]}`)))),
      h("table", { class: "audit-table" },
        h("tr", {}, h("th", {}, "作品"), h("th", {}, "取得"), h("th", {}, "追加")),
        r.per_ip.map((ip) => h("tr", { "data-testid": "bench-crawl-ip" }, h("td", {}, ip.ip_id), h("td", {}, `${ip.fetched}`), h("td", {}, `${ip.inserted}`)))),
      r.errors.length ? h("ul", { class: "failure" }, r.errors.map((line) => h("li", { "data-testid": "bench-crawl-error" }, line))) : null,
    );
  };
  crawlButton.onclick = async () => {
    crawlButton.disabled = true;
    progress.textContent = "開始しています…";
    fill(crawlReport);
    try {
      stopCrawlEvents.push(await listen("benchmark://crawl-progress", (p) => {
        if (!p || !isCurrent()) return;
        const source = SNS_SOURCES.find(([key]) => key === p.source.replace("-", "_"))?.[1] ?? p.source;
        progress.textContent = `${p.title + 1}/${p.titles} ${p.ip_id}: ${source} ・ 追加 ${p.inserted} 件`;
      }));
      stopCrawlEvents.push(await listen("benchmark://crawl-done", (p) => {
        endCrawl();
        if (!p || !isCurrent()) return;
        if (p.report) {
          showCrawlReport(p.report);
        } else {
          progress.textContent = "";
          showError("過去の SNS を取り込めませんでした", p.error);
        }
      }));
      await invoke("crawl_historical_sns", {});
    } catch (e) {
      endCrawl();
      progress.textContent = "";
      showError("過去の SNS を取り込めませんでした", e);
    }
  };

  const signals = h("div", { "data-testid": "bench-sns-signals" });
  const loadSignals = async () => {
    try {
      const list = await invoke("list_benchmark_sns_signals", { limit: 100 });
      if (!isCurrent()) return;
      fill(
        signals,
        list.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "日時"), h("th", {}, "作品"), h("th", {}, "種類"), h("th", {}, "見出し")),
              list.map((s) => h("tr", { "data-testid": "bench-sns-signal" }, h("td", {}, s.captured_at), h("td", {}, s.topic), h("td", {}, s.signal_kind), h("td", {}, s.title))))
          : h("p", { class: "muted" }, "取り込んだシグナルはありません"),
      );
    } catch (e) {
      showError("シグナルを読み込めませんでした", e);
    }
  };

  return [
    section("指標の更新",
      h("p", { class: "muted" }, "リンク先の YouTube 再生数・Reddit スコア・TikTok いいね数でイベントの指標を置き換えます。"),
      h("div", { class: "button-row" }, refreshIp, refreshButton), refreshReport),
    section("過去の SNS 取り込み",
      h("p", { class: "muted" }, "ベンチマーク作品の過去の投稿を 7 つのソースから取り込みます。数分かかります。"),
      h("div", { class: "button-row" }, crawlButton, h("button", { class: "btn", "data-testid": "bench-sns-load", onclick: loadSignals }, "取り込み済みを表示")),
      progress, crawlReport, signals),
  ];
}

export async function renderBenchmark(root, params, { isCurrent }) {
  const count = h("span", { "data-testid": "bench-count" }, "…");
  const refreshCount = async () => {
    try {
      count.textContent = `${await invoke("benchmark_event_count")} 件`;
    } catch (e) {
      count.textContent = "—";
      showError("イベント数を読み込めませんでした", e);
    }
  };

  // ---- import
  let csvPath = null; // what the open dialog returned; null: the default file
  const DEFAULT_FILE = "未選択: ダウンロードの quil_benchmark_phase2_all.csv を取り込みます";
  const fileName = h("span", { class: "file-name muted", "data-testid": "bench-csv-file" }, DEFAULT_FILE);
  const choose = async () => {
    let picked;
    try {
      picked = await invoke("plugin:dialog|open", { options: { title: "取り込む CSV ファイルを選択", multiple: false, filters: [{ name: "CSV", extensions: ["csv"] }] } });
    } catch (e) {
      showError("ファイルを選べませんでした", e);
      return;
    }
    if (typeof picked !== "string" || picked === "") return;
    csvPath = picked;
    fileName.textContent = picked;
    fileName.classList.remove("muted");
  };
  const report = h("div", { "data-testid": "bench-import-report" });
  const runImport = async () => {
    try {
      const r = await invoke("import_benchmark_csv", { csvPath });
      fill(
        report,
        h("p", { "data-testid": "bench-import-summary" }, `読み込み ${r.total} 件 ・ 追加 ${r.inserted} 件 ・ 重複 ${r.skipped} 件 ・ エラー ${r.errors.length} 件`),
        r.errors.length ? h("ul", { class: "failure" }, r.errors.map((line) => h("li", { "data-testid": "bench-import-error" }, line))) : null,
      );
      await Promise.all([refreshCount(), loadEvents(), loadReview()]);
    } catch (e) {
      showError("CSV を取り込めませんでした", e);
    }
  };

  // ---- the timeline
  const ipFilter = h("input", { type: "text", "data-testid": "bench-filter-ip", placeholder: "作品 ID", "aria-label": "作品 ID" });
  const layerFilter = h("select", { "data-testid": "bench-filter-layer", "aria-label": "層" }, LAYERS.map(([v, l]) => h("option", { value: v }, l)));
  const fromDate = h("input", { type: "date", "data-testid": "bench-filter-from", "aria-label": "開始日" });
  const toDate = h("input", { type: "date", "data-testid": "bench-filter-to", "aria-label": "終了日" });
  const events = h("div", { "data-testid": "bench-events" });
  const loadEvents = async () => {
    const text = (input) => (input.value.trim() === "" ? null : input.value);
    try {
      const list = await invoke("list_benchmark_events", { ipId: text(ipFilter), layer: text(layerFilter), fromDate: text(fromDate), toDate: text(toDate) });
      if (!isCurrent()) return;
      fill(
        events,
        list.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "日付"), h("th", {}, "作品"), h("th", {}, "層"), h("th", {}, "見出し"), h("th", {}, "指標"), h("th", {}, "確認")),
              list.map((e) =>
                h("tr", { "data-testid": "bench-event" },
                  h("td", {}, e.event_date), h("td", {}, e.ip_id), h("td", {}, LAYERS.find(([v]) => v === e.layer)?.[1] ?? e.layer),
                  h("td", {}, e.summary_short ?? e.title),
                  h("td", {}, e.metric_value === null ? "—" : `${e.metric_type ?? ""} ${e.metric_value}`),
                  h("td", {}, STATUSES.find(([v]) => v === e.validation_status)?.[1] ?? "未確認"))))
          : h("p", { class: "muted" }, "イベントはありません"),
      );
    } catch (e) {
      showError("イベントを読み込めませんでした", e);
    }
  };

  // ---- review
  const review = h("div", { "data-testid": "bench-review" });
  const loadReview = async () => {
    try {
      const list = await invoke("list_unvalidated_events", { limit: 50 });
      if (!isCurrent()) return;
      fill(
        review,
        list.length
          ? list.map((e) => {
              const note = h("input", { type: "text", "data-testid": "bench-review-note", placeholder: "メモ (任意)", "aria-label": "メモ" });
              return h("div", { class: "task-row", "data-testid": "bench-review-item" },
                h("div", { class: "task-title" }, `${e.event_date} ${e.ip_id}: ${e.title}`),
                h("div", { class: "muted" }, e.description),
                sourceLink(e.source_url),
                h("div", { class: "button-row" }, note,
                  STATUSES.map(([status, label]) =>
                    h("button", {
                      class: "btn",
                      "data-testid": `bench-review-${status}`,
                      onclick: async () => {
                        try {
                          await invoke("record_event_validation", { eventId: e.id, status, note: note.value.trim() === "" ? null : note.value });
                          await Promise.all([loadReview(), loadEvents()]);
                        } catch (err) {
                          showError("確認結果を保存できませんでした", err);
                        }
                      },
                    }, label))));
            })
          : h("p", { class: "muted" }, "確認待ちのイベントはありません"),
      );
    } catch (e) {
      showError("確認待ちのイベントを読み込めませんでした", e);
    }
  };

  // ---- clean-up: a dry run first, the deletion only after it
  const picks = DELETABLE.map(([status, label]) => [status, h("input", { type: "checkbox", checked: status !== "partial", "data-testid": `bench-clean-${status}` }), label]);
  const cleanResult = h("div", { "data-testid": "bench-clean-result" });
  const chosen = () => picks.filter(([, box]) => box.checked).map(([status]) => status);
  const dryRun = async () => {
    const statusIn = chosen();
    if (statusIn.length === 0) return showError("削除する確認結果を 1 つ以上選んでください");
    try {
      const n = await invoke("delete_unverifiable_events", { statusIn, dryRun: true });
      fill(
        cleanResult,
        h("p", { "data-testid": "bench-clean-count" }, `${n} 件が削除の対象です`),
        n > 0
          ? h("button", {
              class: "btn danger",
              "data-testid": "bench-clean-confirm",
              onclick: async () => {
                try {
                  const deleted = await invoke("delete_unverifiable_events", { statusIn, dryRun: false });
                  showNotice(`${deleted} 件を削除しました`);
                  fill(cleanResult);
                  await Promise.all([refreshCount(), loadEvents()]);
                } catch (e) {
                  showError("削除できませんでした", e);
                }
              },
            }, `${n} 件を削除`)
          : null,
      );
    } catch (e) {
      showError("削除の対象を数えられませんでした", e);
    }
  };

  fill(
    root,
    h("header", { class: "view-header" }, h("h1", {}, "ベンチマーク"), h("span", { class: "muted" }, "タイムライン ", count)),
    section("CSV 取り込み",
      h("div", { class: "file-pick" },
        h("button", { class: "btn", "data-testid": "bench-csv-choose", onclick: choose }, "ファイルを選ぶ…"),
        fileName,
        h("button", { class: "btn primary", "data-testid": "bench-import", onclick: runImport }, "取り込む")),
      report),
    section("タイムライン",
      h("div", { class: "button-row" }, ipFilter, layerFilter, fromDate, "〜", toDate, h("button", { class: "btn", "data-testid": "bench-filter", onclick: loadEvents }, "絞り込む")),
      events),
    section("ソース確認", review),
    benchmarkAnalysisSections({ isCurrent, onLabelsSaved: loadEvents }),
    section("クリーンアップ",
      h("div", { class: "check-group" }, picks.map(([, box, label]) => h("label", { class: "check-label" }, box, label))),
      h("div", { class: "button-row" }, h("button", { class: "btn", "data-testid": "bench-clean-dry-run", onclick: dryRun }, "対象を数える")),
      cleanResult),
    ...sourceSections({ isCurrent, afterRefresh: () => loadEvents() }),
  );
  await Promise.all([refreshCount(), loadEvents(), loadReview()]);
}
