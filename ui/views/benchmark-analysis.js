// ベンチマーク分析: the parts of the benchmark page that read the timeline
// for analysis. The action-to-outcome pairs are listed, events get short
// labels by keyword rules or by the model, and a target title receives
// ranked, evidence-backed recommendations (kept for a day, so asking the
// same question again costs no model call unless a refresh is forced).
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";

const OUTCOME_LAYERS = { metric: "指標", reaction: "反応" };

// A link only for http and https, so an address from the model or the
// imported file can never run script in the page; plain text otherwise.
function evidenceLink(url) {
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

function patternsSection(isCurrent) {
  const list = h("div", { "data-testid": "bench-patterns" });
  const load = async () => {
    try {
      const patterns = await invoke("extract_benchmark_patterns", { targetIps: null });
      if (!isCurrent()) return;
      fill(
        list,
        patterns.length
          ? h("table", { class: "audit-table" },
              h("tr", {}, h("th", {}, "作品"), h("th", {}, "施策"), h("th", {}, "施策日"), h("th", {}, "結果"), h("th", {}, "結果の見出し"), h("th", {}, "値"), h("th", {}, "経過日数")),
              patterns.map((p) =>
                h("tr", { "data-testid": "bench-pattern" },
                  h("td", {}, p.ip_id), h("td", {}, p.action_title), h("td", {}, p.action_date),
                  h("td", {}, OUTCOME_LAYERS[p.linked_layer] ?? p.linked_layer), h("td", {}, p.linked_title),
                  h("td", {}, p.linked_metric_value === null ? "—" : `${p.linked_metric_type ?? ""} ${p.linked_metric_value}`),
                  h("td", {}, `${p.days_after} 日後`))))
          : h("p", { class: "muted" }, "施策と結果の組はまだありません"),
      );
    } catch (e) {
      showError("因果パターンを読み込めませんでした", e);
    }
  };
  return section("因果パターン",
    h("div", { class: "button-row" }, h("button", { class: "btn", "data-testid": "bench-patterns-load", onclick: load }, "施策と結果の組を表示")),
    list);
}

function labelsSection(onSaved) {
  const ip = h("input", { type: "text", "data-testid": "bench-label-ip", placeholder: "作品 ID (空欄: すべて)", "aria-label": "ラベルを付ける作品 ID" });
  const run = (cmd, what) => async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      const n = await invoke(cmd, { ipId: ip.value.trim() === "" ? null : ip.value });
      showNotice(`${n} 件のラベルを保存しました`);
      await onSaved();
    } catch (e) {
      showError(`${what}でラベルを作れませんでした`, e);
    } finally {
      button.disabled = false;
    }
  };
  return section("タイムラインのラベル",
    h("div", { class: "button-row" }, ip,
      h("button", { class: "btn", "data-testid": "bench-label-rule", onclick: run("generate_summaries_rule", "ルール") }, "ルールで付ける"),
      h("button", { class: "btn", "data-testid": "bench-label-llm", onclick: run("generate_summaries_llm", "AI") }, "AI で付ける")));
}

function recommendation(r) {
  const impact = r.expected_impact;
  return h("div", { class: "task-row", "data-testid": "bench-recommendation" },
    h("div", { class: "task-title" }, `${r.rank}. ${r.priority} ${r.action}`),
    h("p", {}, r.rationale_summary),
    h("p", { class: "muted" }, `時期: ${r.timing} ・ 期待効果: ${impact.metric} (ベンチマーク: ${impact.benchmark_value}、${impact.benchmark_source})`),
    h("ul", {}, r.evidence.map((e) =>
      h("li", { "data-testid": "bench-evidence" },
        `${e.ip_id}: ${e.action_title} `,
        e.related_metrics.map((m) => `(${m.title}: ${m.value}) `),
        evidenceLink(e.source_url)))));
}

function recommendationsSection() {
  const target = h("input", { type: "text", "data-testid": "bench-target-ip", placeholder: "対象の作品 ID", "aria-label": "対象の作品 ID" });
  const status = h("textarea", { "data-testid": "bench-target-status", rows: 3, placeholder: "現状・課題・機会", "aria-label": "対象の現状" });
  const force = h("input", { type: "checkbox", "data-testid": "bench-force-refresh" });
  const result = h("div", { "data-testid": "bench-analysis" });
  const analyze = async (event) => {
    if (target.value.trim() === "" || status.value.trim() === "") return showError("対象の作品 ID と現状を入力してください");
    const button = event.currentTarget;
    button.disabled = true;
    fill(result, h("p", { class: "muted" }, "推奨を作成しています…"));
    try {
      const a = await invoke("analyze_benchmark", { targetIp: target.value, targetStatus: status.value, forceRefresh: force.checked });
      fill(result,
        h("p", { class: "muted", "data-testid": "bench-analysis-generated" }, `${a.target_ip} ・ 作成 ${a.generated_at}`),
        a.recommendations.map(recommendation));
    } catch (e) {
      fill(result);
      showError("推奨を作れませんでした", e);
    } finally {
      button.disabled = false;
    }
  };
  return section("推奨アクション",
    h("div", { class: "setting-row" }, target),
    h("div", { class: "setting-row" }, status),
    h("div", { class: "button-row" },
      h("label", { class: "check-label" }, force, "キャッシュを使わずに作り直す"),
      h("button", { class: "btn primary", "data-testid": "bench-analyze", onclick: analyze }, "推奨を作る")),
    result);
}

// The analysis sections, in page order. onLabelsSaved reloads the timeline.
export function benchmarkAnalysisSections({ isCurrent, onLabelsSaved }) {
  return [patternsSection(isCurrent), labelsSection(onLabelsSaved), recommendationsSection()];
}
