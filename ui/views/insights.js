// Insights: the user's insight rules (switched on and off, created and
// edited here) and what they found across meetings, one group per rule,
// each line linking to its meeting and, for a structured record, to the
// transcript line its evidence starts at.
import { invoke } from "../quil-api.js";
import { fill, h, showError, showNotice } from "../lib/dom.js";
import { explainError } from "../lib/errors.js";
import { formatDay } from "../lib/format.js";
import { isAutomationRule, saveRule } from "../lib/rule-kinds.js";

// "金額:金額, 発言者:who" style field lines: one "key:label" per line.
function parseFieldLines(text) {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((line) => {
      const at = line.indexOf(":");
      const key = (at < 0 ? line : line.slice(0, at)).trim();
      const label = (at < 0 ? line : line.slice(at + 1)).trim() || key;
      return { key, label, type: "text" };
    });
}

function fieldLinesOf(rule) {
  try {
    const fields = JSON.parse(rule.action_config || "{}").fields;
    return Array.isArray(fields) ? fields.map((f) => `${f.key}:${f.label}`).join("\n") : "";
  } catch {
    return "";
  }
}

function ruleForm(rule, onSaved) {
  const name = h("input", { type: "text", value: rule?.name ?? "", "data-testid": "rule-name", "aria-label": "ルール名" });
  const prompt = h("textarea", { rows: 3, "data-testid": "rule-prompt", "aria-label": "指示" });
  prompt.value = rule?.prompt ?? "";
  const filter = h("input", { type: "text", value: rule?.meeting_type_filter ?? "", "data-testid": "rule-filter", "aria-label": "対象の会議" });
  const fields = h("textarea", { rows: 2, "data-testid": "rule-fields", "aria-label": "抽出する項目" });
  fields.value = rule ? fieldLinesOf(rule) : "";
  const save = async () => {
    if (name.value.trim() === "" || prompt.value.trim() === "") {
      showError("ルールを保存できませんでした", "ルール名と指示を入力してください");
      return;
    }
    const defs = parseFieldLines(fields.value);
    let config = {};
    try {
      config = JSON.parse(rule?.action_config || "{}");
    } catch {
      config = {};
    }
    if (defs.length > 0) config.fields = defs;
    else delete config.fields;
    const payload = {
      id: rule?.id ?? "",
      name: name.value.trim(),
      prompt: prompt.value.trim(),
      meeting_type_filter: filter.value.trim(),
      enabled: rule?.enabled ?? true,
      action_type: rule?.action_type ?? "insight",
      action_config: JSON.stringify(config),
      conditions_json: rule?.conditions_json ?? "",
      actions_json: rule?.actions_json ?? "",
    };
    await saveRule(payload, onSaved);
  };
  return h(
    "div",
    { class: "rule-form", "data-testid": "rule-form" },
    h("label", {}, "ルール名", name),
    h("label", {}, "指示（例: 顧客は予算に触れたか？）", prompt),
    h("label", {}, "対象の会議（タグ・種類・タイトルに含む語。空欄ですべて）", filter),
    h("label", {}, "抽出する項目（1行に「キー:表示名」。空欄なら箇条書き）", fields),
    h("div", { class: "button-row" }, h("button", { class: "primary", onclick: save, "data-testid": "rule-save" }, "保存")),
  );
}

function rulesPanel(rules, refresh) {
  const list = rules
    .filter((rule) => !isAutomationRule(rule))
    .map((rule) => {
      const toggle = h("input", { type: "checkbox", checked: rule.enabled, "data-testid": "rule-enabled", "aria-label": `${rule.name} を有効にする` });
      toggle.addEventListener("change", async () => {
        try {
          await invoke("toggle_automation_rule", { id: rule.id, enabled: toggle.checked });
        } catch (e) {
          showError("ルールを切り替えられませんでした", e);
        }
        await refresh();
      });
      const editArea = h("div", {});
      const edit = () => fill(editArea, ruleForm(rule, refresh));
      return h(
        "li",
        { class: "rule", "data-testid": "rule", "data-rule-id": rule.id },
        h("label", { class: "rule-head" }, toggle, h("strong", {}, rule.name)),
        rule.meeting_type_filter ? h("span", { class: "muted" }, ` 対象: ${rule.meeting_type_filter}`) : null,
        h("p", { class: "muted" }, rule.prompt),
        h("button", { onclick: edit, "data-testid": "rule-edit" }, "編集"),
        editArea,
      );
    });
  const adding = h("div", {});
  return h(
    "section",
    { class: "panel", "data-testid": "insight-rules" },
    h("h2", {}, "インサイトルール"),
    h("p", { class: "muted" }, "新しい会議のノートができるたびに、有効なルールが会議を読み取ります。"),
    list.length ? h("ul", { class: "rules" }, list) : h("p", { class: "muted" }, "ルールはまだありません"),
    h("button", { onclick: () => fill(adding, ruleForm(null, refresh)), "data-testid": "rule-add" }, "ルールを追加"),
    adding,
  );
}

function lineLink(line) {
  const params = new URLSearchParams({ page: "meeting", id: line.meeting_id });
  if (typeof line.source_seek_sec === "number") params.set("t", String(line.source_seek_sec));
  return `?${params}`;
}

function resultsPanel(groups) {
  const body = groups.map((group) =>
    h(
      "div",
      { class: "insight-group", "data-testid": "insight-group", "data-rule-id": group.rule_id },
      h("h3", {}, group.rule_name, h("span", { class: "muted" }, ` （${group.source_meeting_count}件の会議）`)),
      h(
        "ul",
        {},
        group.items.map((line) =>
          h(
            "li",
            { "data-testid": "insight-line" },
            h("span", { class: "insight-text" }, line.text),
            " ",
            line.meeting_id
              ? h(
                  "a",
                  { href: lineLink(line), "data-testid": typeof line.source_seek_sec === "number" ? "insight-evidence" : "insight-meeting" },
                  typeof line.source_seek_sec === "number" ? "発言へ" : line.meeting_title || "会議",
                )
              : null,
            line.date ? h("span", { class: "muted" }, ` ${formatDay(line.date)}`) : null,
          ),
        ),
      ),
    ),
  );
  return h(
    "section",
    { class: "panel", "data-testid": "insight-results" },
    h("h2", {}, "インサイト"),
    body.length ? body : h("p", { class: "muted" }, "まだインサイトはありません"),
  );
}

// Why the conflict check did not run, by the program's code for it.
const CONFLICT_SKIPS = {
  too_few_decisions: "決定が 2 件以上そろうと、矛盾を確認できます",
  no_model_key: "矛盾の確認には Anthropic の API キーが必要です（設定 > API キー）",
};

function decisionsPanel(log, stats) {
  const conflicts = h("div", { "data-testid": "decision-conflicts" });
  const detect = async () => {
    fill(conflicts, h("p", { class: "muted" }, "矛盾を確認しています…"));
    try {
      const result = await invoke("decision_log_detect_conflicts");
      if (result.detection_skipped) {
        fill(conflicts, h("p", { class: "muted", "data-testid": "decision-conflicts-skipped" }, CONFLICT_SKIPS[result.skip_code] ?? "矛盾を確認できませんでした"));
      } else if (result.conflicts.length === 0) {
        fill(conflicts, h("p", {}, "矛盾する決定は見つかりませんでした"));
      } else {
        fill(conflicts, h("ul", {}, result.conflicts.map((c) =>
          h("li", { "data-testid": "decision-conflict" }, `「${c.content_a}」と「${c.content_b}」: ${c.reason}`))));
      }
    } catch (e) {
      showError("矛盾を確認できませんでした", e);
      fill(conflicts);
    }
  };
  const rate = Math.round(stats.completion_rate * 100);
  return h(
    "section",
    { class: "panel", "data-testid": "decision-log" },
    h("h2", {}, "決定ログ"),
    h("p", { class: "muted", "data-testid": "decision-stats" },
      `決定 ${stats.total_decisions}件 ・ 前回タスク 完了 ${stats.completed_actions} / 進行中 ${stats.in_progress_actions} / 未着手 ${stats.not_started_actions} / 持ち越し ${stats.carried_over_actions}（完了率 ${rate}%）`),
    log.decisions.length
      ? h("ul", {}, log.decisions.map((d) =>
          h("li", { "data-testid": "decision" }, d.content, " ",
            h("a", { href: `?${new URLSearchParams({ page: "meeting", id: d.meeting_id })}` }, d.meeting_title))))
      : h("p", { class: "muted" }, "まだ決定事項はありません"),
    h("button", { onclick: detect, "data-testid": "detect-conflicts" }, "矛盾する決定を確認"),
    conflicts,
  );
}

// The personal agent asks whichever model key is set.
const AGENT_SENTENCES = {
  not_configured: "Anthropic または Gemini の API キーが設定されていません。設定 > API キー で登録してください。",
};

function agentPanel() {
  const out = h("div", { class: "agent-answer", "data-testid": "agent-answer" });
  const run = async (label, cmd, args, show) => {
    fill(out, h("p", { class: "muted" }, `${label}を作成しています…`));
    try {
      show(await invoke(cmd, { userId: "local", ...args }));
    } catch (e) {
      // Said as it is: the banner's own reading would drop which key to set.
      showError(`${label}を作成できませんでした: ${explainError(e, AGENT_SENTENCES)}`);
      fill(out);
    }
  };
  const query = h("input", { type: "search", "data-testid": "agent-query", "aria-label": "質問", placeholder: "過去の記録に質問" });
  return h(
    "section",
    { class: "panel", "data-testid": "agent" },
    h("h2", {}, "パーソナルエージェント"),
    h("div", { class: "button-row" },
      h("button", { "data-testid": "agent-weekly", onclick: () => run("週次レビュー", "agent_weekly_review", {}, (r) =>
        fill(out, h("pre", { class: "agent-body" }, r.body))) }, "週次レビュー"),
      h("button", { "data-testid": "agent-brief", onclick: () => run("会議前ブリーフ", "agent_morning_brief", {}, (r) =>
        fill(out, r ? h("div", {}, h("h3", {}, `${r.meeting_title}（${r.starts_in_minutes}分後）`), h("pre", { class: "agent-body" }, r.body))
          : h("p", { class: "muted" }, "1時間以内に始まる予定はありません"))) }, "会議前ブリーフ")),
    h("div", { class: "button-row" }, query,
      h("button", { "data-testid": "agent-search", onclick: () => run("回答", "agent_smart_search", { query: query.value }, (r) =>
        fill(out, h("pre", { class: "agent-body" }, r.answer),
          h("ul", {}, r.citations.map((c) => h("li", { class: "muted" }, `${c.title}: ${c.snippet}`))))) }, "質問する")),
    out,
  );
}

export async function renderInsights(container, _params, { isCurrent }) {
  const refresh = async () => {
    const [rules, groups, log, stats] = await Promise.all([
      invoke("get_automation_rules"),
      invoke("get_insight_results"),
      invoke("decision_log_list_all"),
      invoke("decision_log_stats"),
    ]);
    if (!isCurrent()) return;
    fill(container, h("h1", {}, "インサイト"), resultsPanel(groups), rulesPanel(rules, refresh), decisionsPanel(log, stats),
      agentPanel());
  };
  await refresh();
}
